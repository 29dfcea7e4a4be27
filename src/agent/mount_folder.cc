#include "agent/mount_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/slashpath.h"
#include "base/text.h"

namespace zumro::agent {

namespace {

// Whether program ran and exited with success.
bool RunHelper(std::string_view program, const std::string& folder,
               const std::vector<std::string>& env) {
  auto bin = base::LookPath(program, base::LookupEnv(env, "PATH"));
  if (!bin) return false;
  // "--": a folder whose name begins with "-" is not an option.
  auto out = base::Run(base::Context::Background(), {*bin, "-uz", "--", folder}, env);
  return out && out->status.Success();
}

// Lazily unmounts folder when it is a FUSE mount whose process is gone; what
// the helpers say is of no interest, the steps after this tell what is left.
void CleanupStaleMount(const std::string& folder, const std::vector<std::string>& env) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0 || errno != ENOTCONN) return;
  if (RunHelper("fusermount3", folder, env)) return;
  RunHelper("fusermount", folder, env);
}

// What a folder holds besides "." and "..": how many entries, and the
// names of the first few in byte order.
struct Entries {
  size_t count = 0;
  std::vector<std::string> first;
};
constexpr size_t kNamedEntries = 3;

base::Result<Entries> ListEntries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (dir == nullptr) return base::Fail(base::PathError("open", folder, errno));
  Entries out;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::PathError("readdirent", folder, errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++out.count;
    names.emplace_back(e->d_name);
    // Only the smallest few are kept, however many there are.
    std::sort(names.begin(), names.end());
    if (names.size() > kNamedEntries) names.pop_back();
  }
  out.first = std::move(names);
  return out;
}

// "mount folder F is not empty: it holds N item(s) ("a", "b", "c" and M
// more), perhaps written while the drive was stopped; ...".
std::string NotEmptySentence(const std::string& folder, const Entries& e) {
  std::string names;
  for (const std::string& n : e.first) {
    if (!names.empty()) names += ", ";
    names += base::Quote(n);
  }
  if (e.count > e.first.size()) names += " and " + std::to_string(e.count - e.first.size()) + " more";
  return "mount folder " + folder + " is not empty: it holds " + std::to_string(e.count) +
         " item(s) (" + names +
         ") that the drive would hide; move them out of the folder (nothing was deleted or "
         "moved), then run `roverevodo mount`";
}

}  // namespace

std::string DefaultMountPoint() { return DefaultMountPoint(base::Getenv("HOME")); }

std::string DefaultMountPoint(std::string_view home) {
  if (home.empty()) return "Zumro";
  return base::JoinSlashPath(home, "Zumro");
}

bool IsDriveLetter(std::string_view s) {
  if (s.size() != 2 || s[1] != ':') return false;
  char c = s[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z';
}

base::Result<std::string> PrepareMountPoint(std::string_view configured) {
  return PrepareMountPoint(configured, base::ProcessEnvironment());
}

base::Result<std::string> PrepareMountPoint(std::string_view configured,
                                            const std::vector<std::string>& env) {
  std::string folder = configured.empty() ? DefaultMountPoint(base::LookupEnv(env, "HOME"))
                                          : std::string(configured);
  CleanupStaleMount(folder, env);
  if (auto st = base::MkdirAll(folder, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "create mount folder " + folder));
  }
  auto entries = ListEntries(folder);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "read mount folder " + folder));
  if (entries->count > 0) return base::Fail(NotEmptySentence(folder, *entries));
  // Locked while the drive was stopped; the mount needs it writable.
  if (auto st = SetOwnerWrite(folder, true); !st) {
    return base::Fail(base::Wrap(st.error(), "create mount folder " + folder));
  }
  return folder;
}

base::Status SetOwnerWrite(const std::string& folder, bool on) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return base::Fail(base::PathError("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return {};
  // A live mount's root belongs to the drive, not to the folder below it.
  struct stat parent;
  const std::string up = folder + "/..";
  if (::stat(up.c_str(), &parent) == 0 && parent.st_dev != st.st_dev) return {};
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = on ? (mode | S_IWUSR) : (mode & ~S_IWUSR);
  if (want == mode) return {};
  if (::chmod(folder.c_str(), want) != 0) return base::Fail(base::PathError("chmod", folder, errno));
  return {};
}

void LockMountFolder(const std::string& folder) { (void)SetOwnerWrite(folder, false); }

CoveredFolder::CoveredFolder(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

CoveredFolder::~CoveredFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void CoveredFolder::Lock() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & S_IWUSR) != 0) ::fchmod(fd_, mode & ~S_IWUSR);
}

}  // namespace zumro::agent
