// Whole-file replacement for state files.
//
// WriteFileAtomic is the one way the program writes a state file (settings,
// credentials, pinned items, storage levels, update state): the data goes to
// a fresh temporary file beside the target, gets its exact mode, is flushed to
// stable storage and is then renamed over the target. Readers see the old
// contents or the new ones in full, never a part; no temporary file is left
// behind by a failure (only by the process dying halfway).
//
// Thread-safe: holds no locks. Concurrent writers of one path each leave a
// complete file; the last rename wins.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace zumro::config {

// Replaces the file at path with data, mode exactly `mode` whatever the umask.
// Missing folders on the way are created with mode 0700. Errors are the
// system's, naming the operation and the path, without a prefix of our own.
base::Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

}  // namespace zumro::config
