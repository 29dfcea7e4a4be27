/*
 * Refuses every install on this platform and finds a setup file kept beside the executable. Apply
 * and Applicable pick their error by asking PackageManaged, which looks up and resolves the
 * executable's path on each call, while ApplyRevert puts a digest check in front of Apply. An
 * empty result from KeptSetupDir can be passed straight to FallbackInstaller, which answers it
 * with an empty string.
 */
#include "update/package.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/slashpath.h"
#include "update/download.h"
#include "update/relaunch.h"

namespace zumro::update {

bool PackageManagedPath(std::string_view path) {
  const std::string p = base::ResolvePath(path);
  // The slash after "usr" matters: "/usrlocal/bin/roverevodo" does not start with "/usr/" and so
  // is not managed.
  return p.starts_with("/usr/") && !p.starts_with("/usr/local/");
}

bool PackageManaged() {
  base::Result<std::string> exe = base::ExecutablePath();
  return exe && PackageManagedPath(*exe);
}

base::Status Apply(const Installer&) {
  return base::Fail(PackageManaged() ? kErrPackageManaged : kErrInstallUnsupported);
}

base::Status Applicable() {
  return base::Fail(PackageManaged() ? kErrPackageManaged : kErrInstallUnsupported);
}

base::Status ApplyRevert(const Installer& installer) {
  base::Result<bool> ok = FileMatches(installer.path, installer.sha256);
  if (!ok) return base::Fail(ok.error());
  if (!*ok) return base::Fail(kErrChecksumMismatch);
  return Apply(installer);
}

std::string KeptSetupDir() {
  base::Result<std::string> exe = base::ExecutablePath();
  if (!exe) return "";
  return base::JoinSlashPath(base::SlashDir(*exe), "setup");
}

std::string FallbackInstaller(std::string_view folder, std::string_view version) {
  if (folder.empty() || version.empty()) return "";
  const std::string pattern = "roverevodo-" + std::string(version) + "-*";
  std::vector<std::string> names;
  // A folder that cannot be opened leaves names empty, which ends in the same empty result as no
  // match.
  if (DIR* d = ::opendir(std::string(folder).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting makes the choice repeatable: "roverevodo-3.2.3-a.pkg"
  // wins over "roverevodo-3.2.3-b-setup.exe".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.ends_with("-setup.exe") || name.ends_with(".pkg")) {
      return base::JoinSlashPath(folder, name);
    }
  }
  return "";
}

}  // namespace zumro::update
