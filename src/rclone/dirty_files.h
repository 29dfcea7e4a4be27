// The uploads that rclone's file cache still holds, read from the cache's
// metadata on disk: the answer while rclone is not running or has nothing
// mounted.
//
// rclone keeps one small JSON record per cached file under "vfsMeta" in its
// cache folder, at the file's path (vfs_cache.h reads it); "Dirty" marks a
// file that changed here and has not been uploaded yet, "Size" its size.
//
// Thread-safe: reads files only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rclone/records.h"

namespace zumro::rclone {

struct DirtyFilesResult {
  // The dirty files found, in the walk's order; also those found before a
  // failure.
  std::vector<QueueItem> items{};
  // What ended the walk early; success when it went through.
  base::Status status{};
};

// Walks the metadata below cache_dir/vfsMeta (folders in lexical order) and
// lists each dirty file with its name (relative to the metadata folder,
// "/"-separated) and size; the other fields stay zero. A missing metadata
// folder, and entries that vanish during the walk, are no error; metadata
// files that cannot be read or decoded, and anything but regular files, are
// skipped. Any other failure to read a folder ends the walk.
DirtyFilesResult DirtyFiles(std::string_view cache_dir);

}  // namespace zumro::rclone
