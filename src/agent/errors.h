// The engine's errors.
//
// Thread-safe: immutable values.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zumro::agent {

inline const base::Error kErrNotSignedIn{"not signed in to Zumro"};
inline const base::Error kErrCannotKeep{"this drive mode cannot keep files on this computer"};
inline const base::Error kErrNotPinned{"that is not kept on this computer"};
inline const base::Error kErrShuttingDown{"Zumro Drive is shutting down"};

// Files still to upload, which block unmount, sign-out, mode switch, quit and
// uninstall unless forced. Found with base::As<PendingUploads>.
struct PendingUploads {
  int64_t files = 0;
  int64_t bytes = 0;
};
// "%d file(s) (%s) have not finished uploading to Zumro".
base::Error PendingUploadsError(int64_t files, int64_t bytes);

// Marks an error that a retry cannot mend (an unusable mount folder, no usable
// rclone): the text and cause are the wrapped error's. Found with
// base::As<ConfigError>.
struct ConfigError {};
base::Error MakeConfigError(const base::Error& err);
inline bool IsConfigError(const base::Error& err) { return base::As<ConfigError>(err) != nullptr; }

}  // namespace zumro::agent
