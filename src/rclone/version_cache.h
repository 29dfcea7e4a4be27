// The rclone version answer, remembered between runs.
//
// "rclone version" takes a quarter of a second (rclone also inspects the
// operating system for it), and every start of the drive or the tool server
// asks it. The answer cannot change while the program file stays the same, so
// it is kept in a small file of the cache root, one entry per program path,
// keyed by the file's size, modification time and inode: a new or replaced
// program does not match its entry and is asked again. Only answers that
// carry a version are kept; a failing program is asked every time.
//
//   auto version = rclone::CachedBinaryVersion(ctx, *bin, dirs.RcloneVersionCache());
//
// The cache file is JSON, mode 0600:
//   {"/usr/lib/roverevodo/rclone": {"size": 1, "mtime_ns": 2, "inode": 3, "version": "1.68.2"}}
// An unreadable or malformed file counts as empty and is replaced at the next
// answer; a failure to write it is ignored.
//
// Thread-safe: holds no state; concurrent writers each leave a whole file.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zumro::rclone {

// The most entries the cache file keeps; the oldest answers go first.
inline constexpr size_t kVersionCacheEntries = 16;

// BinaryVersion(ctx, path), answered from cache_file when the program at
// path is the file it was when the version was read; "" for cache_file asks
// the program every time. The errors are BinaryVersion's.
base::Result<std::string> CachedBinaryVersion(const base::Context& ctx, const std::string& path,
                                              const std::string& cache_file);

}  // namespace zumro::rclone
