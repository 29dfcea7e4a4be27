// The upload queue that a newer rclone reports through "vfs/queue", made up
// from what the older one leaves visible: the dirty entries of its cache
// metadata (a file written but not yet uploaded) and the files that
// "core/stats" lists as transferring (an upload running now).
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

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
};

// The dirty files below meta_root (vfs/stats' diskCache.pathMeta), in path
// order. Files whose metadata cannot be read or decoded are left out; a
// missing folder holds none.
std::vector<DirtyFile> ReadDirtyFiles(const std::string& meta_root);

// The names in a core/stats reply's "transferring" list.
std::set<std::string> TransferringNames(const base::Json& core_stats);

class UploadQueue {
 public:
  // The "queue" array of the vfs/queue reply for the VFS whose metadata is at
  // meta_root: one object per queued file with "name", "id", "size",
  // "expiry", "tries", "delay" and "uploading", soonest due first.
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
  };

  std::mutex mu_;
  int64_t next_id_ = 1;
  // By metadata folder, then by file name.
  std::map<std::string, std::map<std::string, Entry>> vfs_;
};

}  // namespace zumro::testbed::compat
