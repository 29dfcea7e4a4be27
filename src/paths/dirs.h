// Where the program keeps what it holds for one user.
//
// Everything hangs from three roots: the configuration root (settings,
// credentials, state files, rclone's configuration and process-id file, the
// older app's login file, and by default both sockets), the cache root
// (rclone's file cache, downloaded updates, the badge catalog) and the log
// root. Default finds the roots for this process, Under puts them inside one
// home folder, and every fixed path is derived here: no other module builds a
// path of its own from the roots.
//
//   auto dirs = paths::Default();
//   if (!dirs) return Fail(dirs.error());
//   if (auto st = dirs->Ensure(); !st) return st;
//   ... dirs->SettingsFile() ... dirs->ControlSocket() ...
//
// Every join cleans its result ("a//b/./c/" is "a/b/c").
//
// Socket paths stay short enough to be socket addresses (at most 100 bytes).
// When the configuration root is too deep for that, both sockets move into a
// private folder "roverevodo-<12 hex digits of SHA-256 of the root>" under
// $XDG_RUNTIME_DIR, or under /tmp when that does not fit either, created on
// demand. When that folder cannot be made or is not private, the long path is
// returned and whoever listens on it or dials it reports the failure.
//
// Thread-safe: Dirs is a plain value; all functions may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace zumro::paths {

// Reads one environment variable; "" when it is unset.
using Getenv = base::EnvLookup;

// Reads the environment of this process.
Getenv ProcessEnv();

// The longest socket path used as it is, in bytes.
inline constexpr size_t kMaxSocketPath = 100;

struct Dirs {
  std::string config;
  std::string cache;
  std::string logs;

  friend bool operator==(const Dirs&, const Dirs&) = default;

  // Creates config, cache and logs in that order, with every missing parent,
  // owner-only; folders that exist are left as they are. The first failure
  // ends the walk: "create <root>: <cause>".
  base::Status Ensure() const;

  std::string SettingsFile() const;
  std::string CredentialsFile() const;
  std::string RclonePIDFile() const;
  std::string PinsFile() const;
  std::string StorageLevelsFile() const;
  std::string RcloneConfig() const;
  std::string UpdateState() const;
  std::string LegacyImport() const;
  // Folders.
  std::string VFSCache() const;
  std::string UpdateDir() const;
  std::string BadgesCache() const;
  // The remembered rclone version answers (rclone/version_cache.h).
  std::string RcloneVersionCache() const;
  // Log files.
  std::string AppLog() const;
  std::string RcloneLog() const;

  // The sockets; may create their private folder. The forms without getenv
  // read $XDG_RUNTIME_DIR of this process.
  std::string ControlSocket() const;
  std::string ControlSocket(const Getenv& getenv) const;
  std::string RcloneSocket() const;
  std::string RcloneSocket(const Getenv& getenv) const;
};

// The roots for this process: all three inside $RIDIZAZ_HOME when it is set
// (see Under); otherwise "roverevodo" in the user configuration and cache
// folders of the XDG rules, with the logs in "logs" inside the cache root.
// Fails with "RIDIZAZ_HOME must be an absolute path" for a relative home, or
// with "locate config dir: <cause>" or "locate cache dir: <cause>".
base::Result<Dirs> Default();
base::Result<Dirs> Default(const Getenv& getenv);

// home/config, home/cache and home/logs; a relative home stays relative.
Dirs Under(std::string_view home);

// Creates the folder path (not its parents) owner-only, or accepts it when it
// exists already, and then checks that it is a folder (not a symbolic link)
// owned by this process's real user with no permission for group or others:
// "<path> is not a private directory owned by this user". Changes nothing of
// a folder that is there already.
base::Status PrivateDir(const std::string& path);

}  // namespace zumro::paths
