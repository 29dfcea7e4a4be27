// The commands that look after this computer rather than the drive:
// autostart, doctor and update check. None of them needs a running instance
// or the engine, and none installs anything.
//
//   autostart enable|disable|status [--headless]
//   doctor
//   update check
//
// Each has a form over its seams (AutostartEnv, DoctorEnv, the checker) for
// tests; the plain form uses this process's environment.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "autostart/manager.h"
#include "base/context.h"
#include "base/error.h"
#include "paths/dirs.h"
#include "update/checker.h"

namespace zumro::cli {

base::Status CmdAutostart(std::span<const std::string> args);
base::Status CmdDoctor(std::span<const std::string> args);
base::Status CmdUpdate(std::span<const std::string> args);

// What autostart needs from the system.
struct AutostartEnv {
  // The manager of a kind; autostart::New by default.
  std::function<base::Result<std::unique_ptr<autostart::Manager>>(autostart::ManagerKind)> manager;
  // Whether the desktop app is built in (cli::AppHook set) by default.
  std::function<bool()> has_app;
  // The value of USER ("" when unset).
  std::function<std::string()> user;
  std::ostream* out = nullptr;  // standard output by default
  std::ostream* err = nullptr;  // for the flag set's complaints
};
AutostartEnv DefaultAutostartEnv();
base::Status RunAutostart(std::span<const std::string> args, const AutostartEnv& env);

// The sentences of "update check" for one check's result: what the checker
// offers, then, for an upgrade or rollback of a package-managed install, the
// package-manager line. current is the running version.
void WriteUpdateCheck(std::ostream& out, const update::CheckResult& result,
                      std::string_view current, bool package_managed);
// The whole check with checker (its errors returned unchanged), written to out.
base::Status RunUpdateCheck(const base::Context& ctx, update::Checker& checker,
                            bool package_managed, std::ostream& out);

// One row of the doctor's report.
struct CheckRow {
  bool ok = false;
  std::string detail;
};

// What doctor looks at; each member has this process's default.
struct DoctorEnv {
  // The per-user roots.
  std::function<base::Result<paths::Dirs>()> dirs;
  // The rclone program and its version.
  std::function<base::Result<std::string>()> find_rclone;
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> rclone_version;
  // Whether the keyring accepts a probe write.
  std::function<bool()> keyring_writable;
  // The identity endpoint to reach.
  std::string auth_url;
  // The FUSE device and the search path for its helpers.
  std::string fuse_device = "/dev/fuse";
  std::string path_env;
  std::ostream* out = nullptr;  // standard output by default
  // The whole run's limit.
  base::Duration limit = std::chrono::seconds(60);
};
DoctorEnv DefaultDoctorEnv();
base::Status RunDoctor(const DoctorEnv& env);

// The doctor's data-folder and filesystem-driver checks.
CheckRow DataFoldersCheck(const paths::Dirs& dirs);
CheckRow FuseCheck(std::string_view fuse_device, std::string_view path_env);

}  // namespace zumro::cli
