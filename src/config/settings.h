// The user's settings: "settings.json" in the configuration root.
//
// Load is forgiving: a missing file gives the defaults, and a file that
// cannot be read or decoded gives the defaults together with the error, so
// the program always has a usable record. Save writes the whole record
// through WriteFileAtomic, mode 0600, indented by two spaces, in the order of
// the fields below; empty strings and transfers 0 are left out, the booleans
// are always written.
//
// Thread-safe: holds no locks; callers that read, change and write the file
// serialise themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::config {

struct Settings {
  // Signed-in account; empty when signed out.
  std::string email;
  // Drive mode; empty stands for "drive".
  std::string mode;
  // Folder the drive is mounted on; empty for the default mount folder.
  std::string mount_point;
  bool auto_mount = true;
  bool auto_start = true;
  bool auto_update = true;
  std::string update_channel = "stable";
  // rclone's file-cache limit, in rclone's size notation.
  std::string cache_max_size = "10G";
  // Parallel transfers rclone runs.
  int64_t transfers = 8;
  // "file", "keyring", or empty for the automatic choice.
  std::string credential_store;
  // Account service base URL; empty for the built-in one.
  std::string api_url;
  bool badge_notifications = true;

  bool operator==(const Settings&) const = default;
};

// The record with every default.
Settings Defaults();

struct LoadResult {
  // Always usable: the defaults when err is set.
  Settings settings;
  // "read settings: ..." or "parse settings <path>: ..."; nothing for a
  // missing file.
  std::optional<base::Error> err;
};

// Reads the settings file at path over the defaults, and repairs an empty
// update_channel, an empty cache_max_size and transfers below 1.
LoadResult Load(std::string_view path);

// Writes settings to path (mode 0600); WriteFileAtomic's error unchanged.
base::Status Save(std::string_view path, const Settings& settings);

}  // namespace zumro::config
