/*
 * Works out the three roots from environment variables and joins every other path onto them. A
 * caller gets a Dirs from Default or Under, creates the roots with Ensure, and then asks for
 * paths. File and folder paths are pure string work; the socket paths may also create and check a
 * folder through PrivateDir, so their answer depends on the disk as well as on the roots.
 * Environment reads go through a Getenv argument, which lets a caller supply its own variables.
 */
#include "paths/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "base/slashpath.h"

namespace zumro::paths {

namespace {

using base::JoinSlashPath;

constexpr std::string_view kAppName = "roverevodo";

// The user folder of one XDG variable, as Go's os.UserConfigDir finds it.
base::Result<std::string> UserDir(const Getenv& getenv, std::string_view var,
                                  std::string_view in_home) {
  // An empty variable counts as unset and falls back to HOME, but a relative one is an error and
  // no reason to fall back. With HOME=/home/u and no XDG_CONFIG_HOME the result is
  // /home/u/.config.
  std::string dir = getenv(var);
  if (dir.empty()) {
    std::string home = getenv("HOME");
    if (home.empty()) {
      return base::Fail("neither $" + std::string(var) + " nor $HOME are defined");
    }
    return home + "/" + std::string(in_home);
  }
  if (dir[0] != '/') return base::Fail("path in $" + std::string(var) + " is relative");
  return dir;
}

// The socket path for name: inside the configuration root when that is short
// enough, else in a private folder under the runtime folder or /tmp.
std::string SocketPath(const std::string& config, std::string_view name, const Getenv& getenv) {
  std::string long_path = JoinSlashPath(config, name);
  if (long_path.size() <= kMaxSocketPath) return long_path;

  // The name depends on the root alone, so both sockets of one root can share a folder, and two
  // roots get different ones unless their first 48 hash bits agree. It is 23 bytes long however
  // deep the root is: under /tmp, control.sock comes to 4+1+23+1+12 = 41 bytes.
  std::string folder =
      std::string(kAppName) + "-" + base::HexLower(base::Sha256(config)).substr(0, 12);
  std::string runtime = getenv("XDG_RUNTIME_DIR");
  for (std::string_view base_dir : {std::string_view(runtime), std::string_view("/tmp")}) {
    if (base_dir.empty()) continue;
    std::string dir = JoinSlashPath(base_dir, folder);
    std::string path = JoinSlashPath(dir, name);
    if (path.size() > kMaxSocketPath) continue;
    // The first candidate that fits decides, whether its folder works or not.
    return PrivateDir(dir) ? path : long_path;
  }
  return long_path;
}

}  // namespace

Getenv ProcessEnv() { return base::Getenv; }

base::Result<Dirs> Default() { return Default(ProcessEnv()); }

base::Result<Dirs> Default(const Getenv& getenv) {
  if (std::string home = getenv("RIDIZAZ_HOME"); !home.empty()) {
    // A relative home would move with the current folder: a daemon and a
    // command started elsewhere would use different folders, and a removal
    // of local data would delete relative to wherever it ran.
    if (!home.starts_with('/')) return base::Fail("RIDIZAZ_HOME must be an absolute path");
    return Under(home);
  }
  auto config = UserDir(getenv, "XDG_CONFIG_HOME", ".config");
  if (!config) return base::Fail(base::Wrap(config.error(), "locate config dir"));
  auto cache = UserDir(getenv, "XDG_CACHE_HOME", ".cache");
  if (!cache) return base::Fail(base::Wrap(cache.error(), "locate cache dir"));
  Dirs d;
  d.config = JoinSlashPath(*config, kAppName);
  d.cache = JoinSlashPath(*cache, kAppName);
  // Built from d.cache, so it has to follow the line that sets it. Under puts the logs beside the
  // cache instead.
  d.logs = JoinSlashPath(d.cache, "logs");
  return d;
}

Dirs Under(std::string_view home) {
  Dirs d;
  d.config = JoinSlashPath(home, "config");
  d.cache = JoinSlashPath(home, "cache");
  d.logs = JoinSlashPath(home, "logs");
  return d;
}

base::Status Dirs::Ensure() const {
  for (const std::string* root : {&config, &cache, &logs}) {
    if (auto st = base::MkdirAll(*root, 0700); !st)
      return base::Fail(base::Wrap(st.error(), "create " + *root));
  }
  return {};
}

base::Status PrivateDir(const std::string& path) {
  // Create first and inspect afterwards: looking first would leave a gap in which another process
  // could put something there. EEXIST is not yet a success, just a reason to go on to the checks.
  if (auto made = base::Mkdir(path, 0700); !made && base::ErrnoOf(made.error()) != EEXIST) {
    return made;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link is judged as a link and fails S_ISDIR even
  // when its target is a private folder.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  // The mask keeps the group and other bits: 0710 leaves 0010 and is refused, 0700 leaves 0 and
  // passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return base::Fail(path + " is not a private directory owned by this user");
  }
  return {};
}

std::string Dirs::SettingsFile() const { return JoinSlashPath(config, "settings.json"); }
std::string Dirs::CredentialsFile() const { return JoinSlashPath(config, "credentials.json"); }
std::string Dirs::RclonePIDFile() const { return JoinSlashPath(config, "rclone.pid"); }
std::string Dirs::PinsFile() const { return JoinSlashPath(config, "pinned.json"); }
std::string Dirs::StorageLevelsFile() const { return JoinSlashPath(config, "storage-levels.json"); }
std::string Dirs::RcloneConfig() const { return JoinSlashPath(config, "rclone.conf"); }
std::string Dirs::UpdateState() const { return JoinSlashPath(config, "update-state.json"); }
std::string Dirs::LegacyImport() const { return JoinSlashPath(config, "legacy-zumro.config"); }
std::string Dirs::VFSCache() const { return JoinSlashPath(cache, "vfs"); }
std::string Dirs::UpdateDir() const { return JoinSlashPath(cache, "updates"); }
std::string Dirs::BadgesCache() const { return JoinSlashPath(cache, "badges"); }
std::string Dirs::RcloneVersionCache() const {
  return JoinSlashPath(cache, "rclone-version.json");
}
std::string Dirs::AppLog() const { return JoinSlashPath(logs, "roverevodo.log"); }
std::string Dirs::RcloneLog() const { return JoinSlashPath(logs, "rclone.log"); }

std::string Dirs::ControlSocket() const { return ControlSocket(ProcessEnv()); }
// When the path inside the root is too long, the private folder is made or checked again at each
// call, so the answer can change if that folder does.
std::string Dirs::ControlSocket(const Getenv& getenv) const {
  return SocketPath(config, "control.sock", getenv);
}
std::string Dirs::RcloneSocket() const { return RcloneSocket(ProcessEnv()); }
std::string Dirs::RcloneSocket(const Getenv& getenv) const {
  return SocketPath(config, "rclone.sock", getenv);
}

}  // namespace zumro::paths
