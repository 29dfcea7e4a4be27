// How this installation is updated: whether it belongs to the system package
// manager, and the install step, which on this platform never installs
// anything (the package manager replaces the executable itself, see
// relaunch.h). Also the lookups of a setup file kept beside the executable,
// which the desktop app offers the health tracker as a fallback installer.
//
// Thread-safe: pure functions over the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "update/health_file.h"

namespace zumro::update {

inline const base::Error kErrPackageManaged{
    "Zumro Drive was installed by the system package manager; it updates from Zumro's package "
    "repository"};
inline const base::Error kErrInstallUnsupported{
    "automatic install is not supported for this platform"};

// Whether the running executable, links resolved (unresolved when that
// fails), lies under "/usr/" but not under "/usr/local/", where local
// installs go; false when its path cannot be learned. Asked afresh each time.
bool PackageManaged();
// The same test for the executable at path.
bool PackageManagedPath(std::string_view path);

// Installs a package. On this platform it always fails, with
// kErrPackageManaged for a package-managed install, else with
// kErrInstallUnsupported; nothing on disk changes.
base::Status Apply(const Installer& installer);

// Whether Apply can install anything on this installation, asked before
// anything is stopped or recorded for an install: on this platform never,
// with the error Apply would give.
base::Status Applicable();

// Restores a kept installer after a crash loop: its file must match its
// digest (the reading error, or kErrChecksumMismatch), then it is applied
// as Apply does, which fails here.
base::Status ApplyRevert(const Installer& installer);

// The folder "setup" beside the executable (its path as the system names
// it); empty when that path cannot be learned.
std::string KeptSetupDir();

// The first file in folder, by name, that matches "roverevodo-<version>-*"
// and ends with "-setup.exe" or ".pkg", as its whole path; empty when folder
// or version is empty, or when there is none.
std::string FallbackInstaller(std::string_view folder, std::string_view version);

}  // namespace zumro::update
