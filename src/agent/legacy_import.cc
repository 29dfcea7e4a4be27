/*
 * Moves a login from a file into the credential store and then the settings, through the hooks it
 * is given. A guard set up once the file has been read wipes and removes it on every later return.
 * The password goes in first, so the settings are not given an account whose password could not be
 * saved.
 */
#include "agent/legacy_import.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/mount_folder.h"
#include "base/file.h"
#include "legacy/login_file.h"

namespace zumro::agent {
namespace {

// Overwrites the file's first n bytes with zeros and removes it; failures are
// of no matter.
void WipeAndRemove(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)base::WriteAll(fd, std::string(n, '\0'), path);
    ::fsync(fd);
    ::close(fd);
  }
  ::unlink(path.c_str());
}

}  // namespace

std::optional<std::string> ImportLegacyLogin(const LegacyImport& in) {
  auto text = base::ReadFile(in.file);
  if (!text) return std::nullopt;
  struct Wipe {
    const std::string& path;
    size_t n;
    ~Wipe() { WipeAndRemove(path, n); }
  } wipe{in.file, text->size()};

  auto login = legacy::Parse(*text);
  if (!login) return std::nullopt;
  if (in.signed_in()) return std::nullopt;

  auto store = in.open_store(in.credential_store, in.credentials_file);
  if (auto st = store->Set(login->user, login->key); !st) {
    in.log.Warn("legacy import: save password", {{"err", st.error()}});
    return std::nullopt;
  }
  std::string mount_point;
  // "D:" and "/mnt/z" pass, while "DD:" leaves mount_point empty.
  if (!login->drive.empty() && (IsDriveLetter(login->drive) || !login->drive.ends_with(':'))) {
    mount_point = login->drive;
  }
  // Kind() names the store that was opened, which an empty in.credential_store would not.
  if (auto st = in.adopt(login->user, store->Kind(), mount_point); !st) {
    in.log.Warn("legacy import: save settings", {{"err", st.error()}});
    return std::nullopt;
  }
  in.log.Info("imported login from Zumro Go 2.x", {{"email", login->user}});
  return login->user;
}

}  // namespace zumro::agent
