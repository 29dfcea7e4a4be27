// Keeping pinned paths wholly on this computer: the walk of a pinned path
// through the mount and the reader that pulls each file into rclone's cache.
//
// The drive is an rclone mount with a full file cache, so reading a file
// through the mount leaves its bytes in the cache. KeepTree walks a pinned
// path and hands every regular file to a reader; ReadThrough is that reader:
// a file that rclone's cache record already shows as whole is opened and
// closed without reading a byte, any other file is read once, in full, in
// 8 KiB blocks that are thrown away.
//
//   auto out = agent::KeepTree(ctx, "/home/ann/Zumro", "Photos",
//       [&](const std::string& file, int64_t size) {
//         return agent::ReadThrough(ctx, file, size, meta_file_of(file));
//       });
//
// Thread-safe: pure functions over the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/backend.h"
#include "base/context.h"
#include "base/error.h"

namespace zumro::agent {

// "the drive is not running".
inline const base::Error kErrDriveNotRunning{"the drive is not running"};

// The local path of a drive path under location (a drive letter gets "\"
// first), cleaned.
std::string LocalPath(const std::string& location, const std::string& path);

// Whether path exists under location, following links, and is a folder. An
// empty location fails with kErrDriveNotRunning; a look-up failure comes back
// unchanged (a missing path: base::IsNotExist).
base::Result<bool> LookupLocal(const std::string& location, const std::string& path);

// Reads one file (its local path and size) into the cache.
using KeepReader = std::function<base::Status(const std::string& local_path, int64_t size)>;

// Walks the drive path under location, the path itself included, in the byte
// order of the names within each folder and without following links below
// it; folders ".zumro-trash" and ".file-segments" at any depth and
// ".thumbnails" directly in the drive's root are left out. Every regular file
// is counted with its size and handed to read; those it reads count as
// local. The first failure comes back beside the counts: a look-up of the
// path itself (with no counts), a folder that cannot be read, a size that
// cannot be read, or a file read as "<path in the drive>: <cause>". When ctx
// ends, the walk stops with the counts so far and ctx's error.
KeepOutcome KeepTree(const base::Context& ctx, const std::string& location, const std::string& path,
                     const KeepReader& read);

// Opens the file; when meta_file (when not empty) shows it as wholly cached
// (rclone::VfsCachedWhole), reads its first byte only (rclone then checks the
// cached copy against the storage) and is done if the record still says so. Otherwise reads it to
// the end in 8 KiB blocks, checking ctx before each block, and fails with
// "read %d of %d bytes" when the count is not size. Open and read failures
// (ctx's error included) come back unchanged.
base::Status ReadThrough(const base::Context& ctx, const std::string& local_path, int64_t size,
                         const std::string& meta_file);

}  // namespace zumro::agent
