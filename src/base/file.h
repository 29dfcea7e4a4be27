// Files and folders at the system-call level: making folders with their
// parents, reading a whole file, writing every byte to a descriptor.
//
// Interrupted calls are retried and short writes continued, so callers never
// see EINTR; every failure is a PathError naming the operation and the path,
// so ErrnoOf and IsNotExist work on the result.
//
//   if (auto st = base::MkdirAll(dir, 0700); !st) return st;
//   auto text = base::ReadFile(path);
//   if (!text && base::IsNotExist(text.error())) ... use the defaults ...
//
// Thread-safe: no shared state. MkdirAll may run at once with other threads
// or processes making the same folders; whoever loses the race still succeeds.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::base {

// One mkdir(2) of path with mode (subject to the umask), retried on EINTR;
// fails with PathError("mkdir", path, errno), EEXIST included.
Status Mkdir(std::string_view path, mode_t mode);

// Makes path and every missing parent with mode (subject to the umask). A
// folder that exists already, or a link to one, is success and is left as it
// is, mode included; so is one that another process makes meanwhile. Anything
// else in the way fails as PathError("mkdir", path, ENOTDIR). A failure names
// the part that failed: for a path through a file, that file.
Status MkdirAll(std::string_view path, mode_t mode);

// The whole content of the file at path, byte for byte. Fails with
// PathError("open", path, errno) or PathError("read", path, errno).
Result<std::string> ReadFile(std::string_view path);

// path with every link resolved (realpath(3)); path itself when that fails.
std::string ResolvePath(std::string_view path);

// Removes path and, for a folder, everything in it, links not followed.
// Errors are dropped: for clean-ups that have nothing to do with a failure.
void RemoveTree(std::string_view path);

// Writes all of data to fd. Fails with PathError("write", name_for_errors,
// errno); a write that takes nothing fails with EIO. On failure some leading
// part of data may have been written.
Status WriteAll(int fd, std::string_view data, std::string_view name_for_errors);

}  // namespace zumro::base
