// The rclone version the compatibility layer poses as, which a test chooses
// through ZUMRO_COMPAT_VERSION ("1.70.0"; "v" in front allowed) and which is
// kDefaultVersion when unset. The layer then behaves as that version does
// where the program's use of rclone depends on it:
//
//   from 1.68.0  durations as text in mount/mount's options; vfs/queue and
//                vfs/queue-set-expiry (before: 404 "couldn't find method")
//   from 1.69.0  queue-set-expiry's "relative"; basic authentication on a
//                unix socket (before: none asked); exit status 2 for a
//                command line it refuses (before: 1)
//   from 1.71.0  --log-file-max-size and --log-file-max-backups (before:
//                "Fatal error: unknown flag")
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::testbed::compat {

inline constexpr char kVersionEnv[] = "ZUMRO_COMPAT_VERSION";
inline constexpr char kDefaultVersion[] = "1.71.0";

struct Version {
  int major = 0, minor = 0, patch = 0;

  bool AtLeast(int want_major, int want_minor) const {
    return major != want_major ? major > want_major : minor >= want_minor;
  }
  // "v1.71.0", as rclone writes its own.
  std::string Text() const;

  // What changed between the versions the program meets.
  bool TextDurations() const { return AtLeast(1, 68); }
  bool HasQueue() const { return AtLeast(1, 68); }
  bool RelativeExpiry() const { return AtLeast(1, 69); }
  bool AuthOnUnixSocket() const { return AtLeast(1, 69); }
  int UsageExitCode() const { return AtLeast(1, 69) ? 2 : 1; }
  bool LogFileRotation() const { return AtLeast(1, 71); }
};

// Three numbers joined by dots, with or without a leading "v".
base::Result<Version> ParseVersion(std::string_view text);

// The version chosen by the environment value given (empty: the default).
base::Result<Version> PosedVersion(std::string_view env_value);

}  // namespace zumro::testbed::compat
