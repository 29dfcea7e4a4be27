// The records that rclone's remote-control API answers with, and how each is
// read from JSON and written back to it (for the fake server, and wherever
// the program hands a record on).
//
// Decoding follows Go's encoding/json, as rclone's own clients do: keys match
// without regard to ASCII case, absent keys and nulls leave a field as it is,
// unknown keys are ignored, and a value of the wrong type is an error.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::rclone {

// One file in rclone's upload queue ("vfs/queue").
struct QueueItem {
  std::string name{};      // "name": path of the file inside the mounted remote
  int64_t id = 0;          // "id": the queue id, the argument of Client::Expedite
  int64_t size = 0;        // "size": bytes
  double expiry = 0;       // "expiry": when the upload is due, in seconds, as rclone reports it
  int tries = 0;           // "tries": upload attempts so far
  bool uploading = false;  // "uploading": the upload runs now

  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

// One mount that rclone keeps ("mount/listmounts").
struct ActiveMount {
  std::string fs{};           // "Fs": the remote
  std::string mount_point{};  // "MountPoint"

  friend bool operator==(const ActiveMount&, const ActiveMount&) = default;
};

// One stored file or folder ("operations/list", "operations/stat").
struct Entry {
  std::string path{};       // "Path": inside the remote, "/"-separated
  std::string name{};       // "Name": the last element
  int64_t size = 0;         // "Size"
  std::string mime_type{};  // "MimeType"
  base::Time mod_time{};    // "ModTime"
  bool is_dir = false;      // "IsDir"

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The remote's capacity ("operations/about"); a count rclone does not report
// stays empty.
struct About {
  std::optional<int64_t> total{};
  std::optional<int64_t> used{};
  std::optional<int64_t> free{};

  friend bool operator==(const About&, const About&) = default;
};

// The file cache of the mounted file system ("vfs/stats": "diskCache").
struct DiskCache {
  int64_t bytes_used = 0;       // "bytesUsed"
  int errored_files = 0;        // "erroredFiles"
  int files = 0;                // "files"
  bool out_of_space = false;    // "outOfSpace"
  int uploads_in_progress = 0;  // "uploadsInProgress"
  int uploads_queued = 0;       // "uploadsQueued"
  std::string path{};           // "path": the cache folder
  std::string path_meta{};      // "pathMeta": the remote's metadata folder, when reported

  friend bool operator==(const DiskCache&, const DiskCache&) = default;
};

struct VFSStats {
  DiskCache disk_cache{};  // "diskCache"

  friend bool operator==(const VFSStats&, const VFSStats&) = default;
};

// What rclone says of a remote ("operations/fsinfo").
struct FsInfo {
  std::string name{};  // "Name": as the cache names the remote's folder ("zumro{_CPSF}")
  std::string root{};  // "Root": the remote's root, the container

  friend bool operator==(const FsInfo&, const FsInfo&) = default;
};

// Field by field from a JSON object, as described above. A failure names the
// key; fields read before it keep their new values.
base::Status DecodeJson(const base::Json& v, QueueItem& out);
base::Status DecodeJson(const base::Json& v, ActiveMount& out);
base::Status DecodeJson(const base::Json& v, Entry& out);
base::Status DecodeJson(const base::Json& v, About& out);
base::Status DecodeJson(const base::Json& v, DiskCache& out);
base::Status DecodeJson(const base::Json& v, VFSStats& out);
base::Status DecodeJson(const base::Json& v, FsInfo& out);

// The records as rclone writes them, keys in the order above. Counts of
// About that are empty, and an empty "pathMeta", are left out.
base::Json ToJson(const QueueItem& item);
base::Json ToJson(const ActiveMount& mount);
base::Json ToJson(const Entry& entry);
base::Json ToJson(const About& about);
base::Json ToJson(const DiskCache& cache);
base::Json ToJson(const VFSStats& stats);
base::Json ToJson(const FsInfo& info);

}  // namespace zumro::rclone
