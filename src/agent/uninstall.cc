#include "agent/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "config/settings.h"
#include "creds/store.h"
#include "explorermenu/explorermenu.h"

namespace zumro::agent {
namespace {

// Where an entry lies: its mount (the kernel's mount id where it reports one,
// else the device) and its type.
struct Place {
  bool has_mount_id = false;
  uint64_t mount_id = 0;
  dev_t dev = 0;
  mode_t mode = 0;

  bool SameMount(const Place& other) const {
    if (has_mount_id && other.has_mount_id) return mount_id == other.mount_id;
    return dev == other.dev;
  }
};

// statx of name in dirfd (links not followed, nothing automounted), or of
// dirfd itself when name is "". -1 with errno on failure.
int PlaceOf(int dirfd, const char* name, Place& out) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return -1;
  out.has_mount_id = (sx.stx_mask & STATX_MNT_ID) != 0;
  out.mount_id = sx.stx_mnt_id;
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.mode = sx.stx_mode;
  return 0;
}

// The removal of one root: every folder on the root's own mount is emptied
// and removed; a folder on another mount is left alone and reported.
class TreeRemoval {
 public:
  explicit TreeRemoval(std::string root) : root_(std::move(root)) {}

  void Run() {
    Place top;
    if (PlaceOf(AT_FDCWD, root_.c_str(), top) != 0) {
      if (errno != ENOENT) Failed(base::PathError("stat", root_, errno));
      return;
    }
    if (!S_ISDIR(top.mode)) {
      // A file or a link in the root's place: it goes, not what a link names.
      if (::unlink(root_.c_str()) != 0 && errno != ENOENT) {
        Failed(base::PathError("unlinkat", root_, errno));
      }
      return;
    }
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) Failed(base::PathError("open", root_, errno));
      return;
    }
    if (PlaceOf(fd, "", mount_) != 0) {
      Failed(base::PathError("stat", root_, errno));
      ::close(fd);
      return;
    }
    const bool empty = Empty(fd, root_);
    ::close(fd);
    if (empty && ::rmdir(root_.c_str()) != 0 && errno != ENOENT) {
      Failed(base::PathError("unlinkat", root_, errno));
    }
  }

  // Every folder left in place for its mount, then the first other failure.
  std::vector<base::Error> Errors() const {
    std::vector<base::Error> out;
    for (const std::string& folder : mounted_) {
      out.push_back(
          base::Error("remove " + root_ + ": " + folder + " is a mounted folder; left in place"));
    }
    if (first_failure_) out.push_back(base::Wrap(*first_failure_, "remove " + root_));
    return out;
  }

 private:
  void Failed(base::Error err) {
    if (!first_failure_) first_failure_ = std::move(err);
  }

  // Empties the folder open at fd; whether it is empty now.
  bool Empty(int fd, const std::string& path) {
    std::vector<std::string> names;
    if (!Names(fd, path, names)) return false;
    bool all_gone = true;
    for (const std::string& name : names) {
      if (!RemoveEntry(fd, path + "/" + name, name)) all_gone = false;
    }
    return all_gone;
  }

  // The names in the folder open at fd, read before anything is removed.
  bool Names(int fd, const std::string& path, std::vector<std::string>& names) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (d == nullptr) {
      Failed(base::PathError("open", path, errno));
      if (dup >= 0) ::close(dup);
      return false;
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) {
      Failed(base::PathError("readdirent", path, read_errno));
      return false;
    }
    return true;
  }

  // Removes one entry of the folder open at parent; whether it is gone.
  bool RemoveEntry(int parent, const std::string& path, const std::string& name) {
    Place place;
    if (PlaceOf(parent, name.c_str(), place) != 0) {
      if (errno == ENOENT) return true;
      // Only a mount point whose file system has gone answers so.
      if (errno == ENOTCONN) return Mounted(path);
      Failed(base::PathError("stat", path, errno));
      return false;
    }
    if (!S_ISDIR(place.mode)) {
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
      Failed(base::PathError("unlinkat", path, errno));
      return false;
    }
    if (!place.SameMount(mount_)) return Mounted(path);
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return true;
      Failed(base::PathError("open", path, errno));
      return false;
    }
    // Something may have been mounted there since the look above.
    Place opened;
    if (PlaceOf(fd, "", opened) != 0 || !opened.SameMount(mount_)) {
      ::close(fd);
      return Mounted(path);
    }
    const bool empty = Empty(fd, path);
    ::close(fd);
    if (!empty) return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    Failed(base::PathError("unlinkat", path, errno));
    return false;
  }

  bool Mounted(const std::string& path) {
    mounted_.push_back(path);
    return false;
  }

  const std::string root_;
  Place mount_;
  std::vector<std::string> mounted_;
  std::optional<base::Error> first_failure_;
};

}  // namespace

base::Status RemoveLocalData(const std::string& config, const std::string& cache,
                             const std::string& logs) {
  std::vector<base::Error> errs;
  for (const std::string& root : {logs, cache, config}) {
    if (root.empty()) continue;
    TreeRemoval removal(root);
    removal.Run();
    for (base::Error& e : removal.Errors()) errs.push_back(std::move(e));
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

UninstallResult Agent::Uninstall(const base::Context& ctx, const UninstallOptions& options) {
  auto op = LockOp();
  if (!options.discard_pending) {
    if (auto st = CheckPending(ctx); !st) return {{}, st};
  }
  std::vector<std::string> lines;
  std::vector<base::Error> errs;

  {
    std::lock_guard lock(mu_);
    want_mounted_ = false;
  }
  // Waiting uploads stay in the cache.
  if (auto st = StopBackend(ctx, kStopped); !st) {
    errs.push_back(base::Wrap(st.error(), "stop drive"));
  } else {
    lines.emplace_back("Disconnected the drive");
  }

  // The file, not the engine's copy: the saved password belongs to the
  // account the file names. A file that cannot be read names none, and its
  // password must not be left behind silently.
  const config::LoadResult loaded = config::Load(dirs_.SettingsFile());
  const config::Settings& settings = loaded.settings;

  // No presentation on this platform registers itself with the system
  // (Deps::backends is empty on Linux): nothing to unregister.

  bool autostart_failed = false;
  std::vector<std::shared_ptr<autostart::Manager>> managers{deps_.autostart};
  managers.insert(managers.end(), options.autostart.begin(), options.autostart.end());
  for (const auto& m : managers) {
    if (m == nullptr) continue;
    if (auto st = m->Disable(); !st) {
      errs.push_back(base::Wrap(st.error(), "remove start at login"));
      autostart_failed = true;
    }
  }
  if (!autostart_failed) lines.emplace_back("Removed start at login");

  if (auto st = explorermenu::Unregister(); !st) {
    errs.push_back(base::Wrap(st.error(), "remove the file manager menu entry"));
  } else {
    lines.push_back("Removed \"" + std::string(explorermenu::kLabel) + "\" from the file manager");
  }

  if (options.remove_data && loaded.err) {
    errs.push_back(base::Wrap(*loaded.err, "remove saved password"));
  } else if (options.remove_data && !settings.email.empty()) {
    auto store = deps_.open_store(settings.credential_store, dirs_.CredentialsFile());
    EndAPISession(ctx, *store, settings);
    if (auto st = store->Delete(settings.email); !st) {
      errs.push_back(base::Wrap(st.error(), "remove saved password"));
    } else {
      lines.push_back("Removed the saved password for " + settings.email);
    }
    if (auto st = store->Delete(creds::RefreshTokenKey(settings.email)); !st) {
      errs.push_back(base::Wrap(st.error(), "remove saved API session"));
    }
    std::lock_guard lock(mu_);
    account_.reset();
  }

  if (errs.empty()) return {std::move(lines), {}};
  return {std::move(lines), base::Fail(base::Join(std::move(errs)))};
}

}  // namespace zumro::agent
