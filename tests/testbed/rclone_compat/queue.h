// The upload queue that a newer rclone reports through "vfs/queue", made up
// from what the older one leaves visible: the dirty entries of its cache
// metadata (a file written but not yet uploaded), the cache files it holds
// open (a file open in the drive) and the files that "core/stats" lists as
// transferring (an upload running now).
//
// As rclone does, a file written while it is open leaves the queue until it
// is closed; a queued file opened without being written stays (the layer
// knows it by its metadata and data being as they were when it was last
// seen closed). Uploading items come first, then the soonest due.
//
// Each queued file gets a queue id when it is first seen, kept while it stays
// queued; a file that leaves the queue and comes back gets a new one. An
// expiry set through "vfs/queue-set-expiry" is remembered per id and reported
// from then on. Without one, the expiry is estimated the way rclone sets it:
// the write-back delay after the file's metadata was last written. Expiries
// are seconds from now, as rclone reports them (negative: overdue).
//
// What an older rclone does not show stays zero: tries is 1 for an upload
// running now and 0 otherwise. Setting an expiry changes only the reports:
// the real rclone still uploads on its own schedule.
//
// Thread-safe: an UploadQueue may be used from any number of threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::testbed::compat {

// One file that the cache metadata marks dirty.
struct DirtyFile {
  // The path below the metadata folder, with "/" between its parts.
  std::string name;
  int64_t size = 0;
  // When its metadata file was last written.
  base::Time changed;
  // When its data file was last written (zero: none there), and whether the
  // real rclone holds that file open.
  base::Time data_changed{};
  bool open = false;
};

// The dirty files below meta_root (vfs/stats' diskCache.pathMeta), in path
// order, with their data files below data_root (diskCache.path; empty: not
// looked at) and whether one of open_files (absolute paths) is theirs. Files
// whose metadata cannot be read or decoded are left out; a missing folder
// holds none.
std::vector<DirtyFile> ReadDirtyFiles(const std::string& meta_root,
                                      const std::string& data_root = "",
                                      const std::set<std::string>& open_files = {});

// The files process pid holds open (/proc/<pid>/fd), by absolute path.
std::set<std::string> OpenFiles(pid_t pid);

// The names in a core/stats reply's "transferring" list.
std::set<std::string> TransferringNames(const base::Json& core_stats);

class UploadQueue {
 public:
  // The "queue" array of the vfs/queue reply for the VFS whose metadata is at
  // meta_root: one object per queued file with "name", "id", "size",
  // "expiry", "tries", "delay" and "uploading", uploading ones first, then
  // soonest due first.
  base::Json Items(const std::string& meta_root, const std::vector<DirtyFile>& dirty,
                   const std::set<std::string>& transferring, base::Duration write_back,
                   base::Time now);

  // Sets the expiry of item id of that VFS to expiry_s seconds from now, or
  // from its current expiry when relative. False when the last Items of that
  // VFS did not hold the id.
  bool SetExpiry(const std::string& meta_root, int64_t id, double expiry_s, bool relative,
                 base::Time now);

 private:
  struct Entry {
    int64_t id = 0;
    // The due time set through SetExpiry, and the one estimated last.
    std::optional<base::Time> due{};
    base::Time estimated_due{};
    // The file's metadata and data times when it was last seen closed.
    std::optional<std::pair<base::Time, base::Time>> closed{};
  };

  std::mutex mu_;
  int64_t next_id_ = 1;
  // By metadata folder, then by file name.
  std::map<std::string, std::map<std::string, Entry>> vfs_;
};

}  // namespace zumro::testbed::compat
