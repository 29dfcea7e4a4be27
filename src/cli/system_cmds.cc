/*
 * Runs the autostart, update check and doctor commands. Each Cmd function gathers the real
 * environment and passes it to a Run function that reaches the system through replaceable
 * functions, paths or a checker. Autostart picks one manager and applies the action to it, and the
 * update check turns the checker's offer into sentences. Doctor collects one row per check and
 * goes on after a failure, so that a single run reports everything before the command fails.
 */
#include "cli/system_cmds.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "cli/runtime.h"
#include "creds/keyring.h"
#include "paths/dirs.h"
#include "rclone/daemon.h"
#include "update/package.h"
#include "version/version.h"
#include "zumro/storage.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

constexpr base::Duration kUpdateCheckLimit = std::chrono::seconds(60);

// "ok" is padded to the four letters of "FAIL" and the label to 22 characters, so the details line
// up. A longer label would not be cut but would push its detail to the right.
void Row(std::ostream& out, bool ok, std::string_view label, std::string_view detail) {
  out << fmt::format("[{}] {:<22} {}\n", ok ? "ok  " : "FAIL", label, detail);
}

}  // namespace

// --- autostart --------------------------------------------------------------

AutostartEnv DefaultAutostartEnv() {
  // The out and err members stay null here, which RunAutostart takes to mean std::cout and
  // std::cerr.
  return AutostartEnv{
      .manager = [](autostart::ManagerKind kind) { return autostart::New(kind); },
      .has_app = [] { return static_cast<bool>(AppHook()); },
      .user = [] { return base::Getenv("USER"); },
  };
}

base::Status RunAutostart(Args args, const AutostartEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  if (args.empty()) return base::Fail(UsageError("autostart"));
  const std::string& action = args[0];
  bool headless = false;
  FlagSet flags("autostart");
  flags.Bool(&headless, "headless", false,
             "start the headless daemon (systemd user service) instead of the app");
  if (auto st = flags.Parse(args.subspan(1), err); !st) return st;

  // Without a built-in app the headless manager is used even if the flag is absent. The choice is
  // made before the action is looked at, so disable and status also act on the kind selected here.
  const bool use_headless = headless || !env.has_app();
  auto manager = env.manager(use_headless ? autostart::kKindHeadless : autostart::kKindDesktop);
  if (!manager) return base::Fail(manager.error());

  if (action == "enable") {
    if (auto st = (*manager)->Enable(); !st) return st;
    if (headless) {
      out << "Enabled. To start at boot without logging in, run: sudo loginctl enable-linger "
          << env.user() << "\n";
    }
    return {};
  }
  if (action == "disable") return (*manager)->Disable();
  if (action == "status") {
    auto on = (*manager)->Enabled();
    if (!on) return base::Fail(on.error());
    out << (*on ? "enabled" : "disabled") << "\n";
    return {};
  }
  return base::Fail(fmt::format("unknown autostart action {}", base::Quote(action)));
}

base::Status CmdAutostart(Args args) { return RunAutostart(args, DefaultAutostartEnv()); }

// --- update check -------------------------------------------------------------

void WriteUpdateCheck(std::ostream& out, const update::CheckResult& result,
                      std::string_view current, bool package_managed) {
  const update::Manifest& m = result.manifest;
  const update::Offer& offer = result.offer;
  // The held-back and blocked cases are tested before the action and return at once, so neither an
  // offer nor the package-manager line is printed for a version this computer is not to get now.
  if (offer.held_back) {
    out << fmt::format(
        "Zumro Drive {} is being released gradually ({}% of computers so far); this one will get "
        "it later. You have {}.\n",
        m.version, m.RolloutPercent(), current);
    return;
  }
  if (offer.version_blocked) {
    out << fmt::format(
        "Zumro Drive {} was reverted on this computer after it kept stopping; waiting for a newer "
        "release. You have {}.\n",
        m.version, current);
    return;
  }
  // The versions swap places compared with an upgrade: the running one is the one withdrawn, and
  // the manifest names the one to go back to.
  if (offer.action == update::kOfferRollback) {
    out << fmt::format("Zumro has withdrawn {}; version {} is available to go back to.\n", current,
                       m.version);
  } else if (offer.action == update::kOfferUpgrade) {
    out << fmt::format("Zumro Drive {} is available (you have {}).\n", m.version, current);
  } else {
    // Any action other than rollback or upgrade ends here, and the return keeps the install advice
    // from following "up to date".
    out << fmt::format("Zumro Drive {} is up to date (latest {}).\n", current, m.version);
    return;
  }
  if (package_managed) {
    out << "Install it with your package manager, e.g. `sudo apt upgrade roverevodo` or `sudo dnf "
           "upgrade roverevodo`.\n";
  }
}

base::Status RunUpdateCheck(const base::Context& ctx, update::Checker& checker,
                            bool package_managed, std::ostream& out) {
  auto result = checker.CheckOffer(ctx);
  if (!result) return base::Fail(result.error());
  WriteUpdateCheck(out, *result, checker.current, package_managed);
  return {};
}

base::Status CmdUpdate(Args args) {
  if (args.empty() || args[0] != "check") return base::Fail(UsageError("update"));
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  update::Checker checker = update::NewChecker("stable", dirs->UpdateState());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUpdateCheckLimit);
  return RunUpdateCheck(ctx, checker, update::PackageManaged(), std::cout);
}

// --- doctor --------------------------------------------------------------------

CheckRow DataFoldersCheck(const paths::Dirs& dirs) {
  if (auto st = dirs.Ensure(); !st) return {false, st.error().Text()};
  return {true, dirs.config + " ; " + dirs.cache};
}

CheckRow FuseCheck(std::string_view fuse_device, std::string_view path_env) {
  struct stat st {};
  // The view may not end in a null byte, so it is copied into a string that lives until stat
  // returns. The call tests only that the path exists, not that this user may open it.
  if (::stat(std::string(fuse_device).c_str(), &st) != 0) {
    return {false, "/dev/fuse missing; install fuse3 (sudo apt install fuse3)"};
  }
  // The newer helper is looked for first, but a system that has only fusermount passes as well.
  for (std::string_view helper : {"fusermount3", "fusermount"}) {
    if (auto found = base::LookPath(helper, path_env)) return {true, "FUSE via " + *found};
  }
  return {false, "fusermount3 not found; install fuse3"};
}

DoctorEnv DefaultDoctorEnv() {
  return DoctorEnv{
      .dirs = [] { return paths::Default(); },
      .find_rclone = [] { return rclone::FindBinary(); },
      .rclone_version = [](const base::Context& ctx,
                           const std::string& path) { return rclone::BinaryVersion(ctx, path); },
      .keyring_writable = [] { return creds::KeyringWritable(); },
      .auth_url = zumro::DefaultAuthURL(),
      .path_env = base::Getenv("PATH"),
  };
}

base::Status RunDoctor(const DoctorEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  // One deadline covers both the rclone version call and the web request, so a slow first step
  // leaves less time for the second.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), env.limit);
  out << VersionLine() << " linux/amd64\n";
  bool all_ok = true;
  // Prints the row and folds it into the verdict. Once all_ok is false, a later good row cannot
  // set it back.
  auto row = [&](const CheckRow& r, std::string_view label) {
    Row(out, r.ok, label, r.detail);
    all_ok = all_ok && r.ok;
  };

  // Folders that cannot even be located leave every command without its
  // settings: that is a failure, not a row to leave out.
  if (auto dirs = env.dirs()) {
    row(DataFoldersCheck(*dirs), "data folders");
  } else {
    row({false, dirs.error().Text()}, "data folders");
  }

  CheckRow rclone_row;
  // bin stays in scope through the whole else-if chain, so each step can use the earlier result,
  // and the first one that fails supplies the detail.
  if (auto bin = env.find_rclone(); !bin) {
    rclone_row = {false, bin.error().Text()};
  } else if (auto v = env.rclone_version(ctx, *bin); !v) {
    rclone_row = {false, v.error().Text()};
  } else {
    rclone_row = {rclone::VersionAtLeast(*v, rclone::kMinVersion),
                  fmt::format("v{} at {} (need {}+)", *v, *bin, rclone::kMinVersion)};
  }
  row(rclone_row, "rclone");

  row(FuseCheck(env.fuse_device, env.path_env), "filesystem driver");

  // This row passes either way, since passwords can go to an owner-only file when there is no
  // usable keyring. It reports which of the two applies.
  row({true, env.keyring_writable() ? "OS keyring"
                                    : "owner-only file (no usable OS keyring: missing or locked)"},
      "password storage");

  CheckRow reach;
  base::HttpClient http;
  auto resp = http.Do(ctx, base::HttpRequest{.url = env.auth_url, .max_body = 1 << 16});
  if (!resp) {
    reach = {false, resp.error().Text()};
  } else {
    // The question is whether the service answers, not whether it likes the request: a 404 passes,
    // while a 503 counts as a failure.
    reach = {resp->status < 500, fmt::format("{} -> HTTP {}", env.auth_url, resp->status)};
  }
  row(reach, "reach Zumro");

  // Decided after all rows are printed, so the command's status reflects the failures without
  // hiding the other results.
  if (!all_ok) return base::Fail("some checks failed");
  return {};
}

base::Status CmdDoctor(Args) { return RunDoctor(DefaultDoctorEnv()); }

}  // namespace zumro::cli
