#include "agent/mount_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/slashpath.h"

extern char** environ;

namespace zumro::agent {

namespace {

// The value of name in env ("" when it is not there); the first entry counts,
// as it does for the child that gets env.
std::string Lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& kv : env) {
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name)) {
      return kv.substr(name.size() + 1);
    }
  }
  return "";
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Whether program ran and exited with success.
bool RunHelper(std::string_view program, const std::string& folder,
               const std::vector<std::string>& env) {
  auto bin = base::LookPath(program, Lookup(env, "PATH"));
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

// Whether folder has any entry besides "." and "..".
base::Result<bool> HasEntries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (dir == nullptr) return base::Fail(base::PathError("open", folder, errno));
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::PathError("readdirent", folder, errno));
      return false;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return true;
  }
}

}  // namespace

std::string DefaultMountPoint() {
  const char* home = std::getenv("HOME");
  return DefaultMountPoint(home == nullptr ? "" : home);
}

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
  return PrepareMountPoint(configured, ProcessEnv());
}

base::Result<std::string> PrepareMountPoint(std::string_view configured,
                                            const std::vector<std::string>& env) {
  std::string folder =
      configured.empty() ? DefaultMountPoint(Lookup(env, "HOME")) : std::string(configured);
  CleanupStaleMount(folder, env);
  if (auto st = base::MkdirAll(folder, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "create mount folder " + folder));
  }
  auto full = HasEntries(folder);
  if (!full) return base::Fail(base::Wrap(full.error(), "read mount folder " + folder));
  if (*full) return base::Fail("mount folder " + folder + " is not empty; choose an empty folder");
  return folder;
}

}  // namespace zumro::agent
