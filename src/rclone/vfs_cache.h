// rclone's file cache on disk: where it keeps each cached file, and the
// record it keeps beside it.
//
// Below the cache folder rclone keeps a file pair per cached file: its bytes
// under "vfs" and a small JSON record under "vfsMeta", both at
// "<remote's folder>/<container>/<path in the drive>". The remote's folder is
// the remote's name with a suffix derived from its configuration
// ("zumro{_CPSF}"), and the configuration holds the password: a new password
// gives a new folder, and rclone resumes only the uploads of the folder of its
// current configuration. The record says the file's size ("Size"), whether it
// changed here and waits to upload ("Dirty") and which of its bytes are
// cached ("Rs": ranges of "Pos" and "Size").
//
//   auto meta = rclone::ReadCacheMeta(cache + "/vfsMeta/zumro/ann@x/a.txt");
//   if (meta && meta->dirty) ... waits to upload ...
//   auto [uploads, walked] = rclone::CachedUploads(cache, "zumro", "ann@x");
//
// Every reading of these records goes through ReadCacheMeta.
//
// Thread-safe: functions over the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rclone/records.h"

namespace zumro::rclone {

// One cached stretch of a file's bytes; -1 where the record leaves it out.
struct CacheRange {
  int64_t pos = -1;   // "Pos"
  int64_t size = -1;  // "Size"

  friend bool operator==(const CacheRange&, const CacheRange&) = default;
};

// The metadata record of one cached file.
struct CacheMeta {
  std::optional<int64_t> size{};  // "Size"; none when the record leaves it out
  bool dirty = false;             // "Dirty"
  // "Rs"; none when the record leaves it out or it is no list of ranges.
  std::optional<std::vector<CacheRange>> ranges{};

  // Whether the record shows a file of size bytes as wholly cached: its
  // "Size" equals size and it is "Dirty", or size is 0, or "Rs" is one range
  // from 0 covering size bytes.
  bool Whole(int64_t size) const;

  friend bool operator==(const CacheMeta&, const CacheMeta&) = default;
};

// Reads the record at path, keys in any ASCII case as rclone reads them
// (unknown keys ignored). Fails with the reading's error, or when the text is
// no JSON object or "Size" or "Dirty" is not of its kind; damaged ranges only
// leave ranges empty.
base::Result<CacheMeta> ReadCacheMeta(const std::string& path);

// Whether the record at meta_file shows a file of size bytes as wholly
// cached (CacheMeta::Whole). A record that is missing or damaged says no.
bool VfsCachedWhole(const std::string& meta_file, int64_t size);

// The remote's name and its path ("zumro" and "alice@example.com" of
// "zumro:alice@example.com"); both empty without a ":" or a name.
std::pair<std::string, std::string> SplitRemote(std::string_view remote);

// Whether a folder under "vfsMeta" belongs to the remote name: the name
// itself, or the name with rclone's configuration suffix ("zumro{_CPSF}").
// Every folder belongs to an empty name.
bool FolderOfRemote(std::string_view folder, std::string_view name);

// One upload that the cache's records hold: the remote's folder under
// "vfsMeta" it lies in, and the file as a path in the drive with its size.
struct CachedUpload {
  std::string folder;
  QueueItem item;
};

// Every upload the cache at cache_dir holds for the container of the remote
// named name, in the order of DirtyFiles. With an empty name, those of every
// remote's folder; with an empty container, those of every container. The
// status is that of DirtyFiles: what was found before a failure comes back
// beside it.
std::pair<std::vector<CachedUpload>, base::Status> CachedUploads(const std::string& cache_dir,
                                                                 std::string_view name,
                                                                 std::string_view container);

// Moves the cached data and record of one upload (rel, a path in the drive)
// from the remote's folder `from` to `to`, where rclone resumes it at the next
// mount. A clean cached copy in the way is replaced; another waiting change
// of the same file is not ("another change of the file waits to upload").
// Fails with "no cached data" when the data file is missing or no regular
// file; a record that cannot be moved puts the data back.
base::Status MoveUpload(const std::string& cache_dir, const std::string& from,
                        const std::string& to, const std::string& container,
                        const std::string& rel);

// The remote's folder under "vfsMeta" that a metadata root rclone reports
// ("vfs/stats": diskCache.pathMeta) lies in: "zumro{_CPSF}" of
// "<cache_dir>/vfsMeta/zumro{_CPSF}/<container>"; empty when path_meta is not
// below cache_dir's "vfsMeta".
std::string MetaFolderOf(const std::string& cache_dir, const std::string& path_meta);

// The metadata root of the container in the cache while rclone does not say:
// "<cache_dir>/vfsMeta/<folder>/<container>" of a folder of the remote named
// name, the one changed last when earlier configurations left theirs; empty
// when none holds the container.
std::string NewestMetaRoot(const std::string& cache_dir, std::string_view name,
                           std::string_view container);

}  // namespace zumro::rclone
