// Helpers of the programs that run the built program's "mcp" command
// against the shared Swift bed (mcp_bed_test.cc here, the protocol's own
// client in src/mcpserver/client and the listing benchmark in
// src/mcpserver/bench): a home of the caller's own from which the command
// serves a bed user's storage, and what a run may leave behind there. The
// home's parts (the rclone on its PATH, the environment pointed at the bed,
// the stored login) serve the daemon's bed tests as well.
//
//   cli::testing::McpHome home;
//   ASSERT_TRUE(home.StoreLogin(testbed::kAlice));
//   ... spawn {kBinary, "mcp"} with home.Env(*bed) ...
//   EXPECT_THAT(home.Leftovers(), IsEmpty());
//
// Thread-safe: an McpHome belongs to the test that made it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/testing.h"
#include "cli/daemon_testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "paths/dirs.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"

namespace zumro::cli::testing {

// Makes home/bin with the rclone compatibility layer as its "rclone", the
// one BedEnv's PATH finds first.
inline base::Status PutBedRclone(const std::string& home) {
  const std::string bin = home + "/bin";
  std::error_code ec;
  if (!std::filesystem::create_directory(bin, ec)) {
    return base::Fail("create " + bin + ": " + (ec ? ec.message() : "it exists"));
  }
  std::filesystem::create_symlink(testbed::kRcloneCompatPath, bin + "/rclone", ec);
  if (ec) return base::Fail("link " + bin + "/rclone: " + ec.message());
  return {};
}

// The whole environment of the program run for home against bed: HomeEnv's
// with home/bin first on PATH, bed's identity and older-API stand-ins as the
// endpoints (a development build reads them), and the entries of extra
// ("K=V"), which replace those of the same name.
inline std::vector<std::string> BedEnv(const std::string& home, const testbed::SwiftBed& bed,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> all = {"PATH=" + home + "/bin:/usr/bin:/bin",
                                  "ROVEREVODO_DEV_IDENTITY_URL=" + bed.AuthUrl(),
                                  "ROVEREVODO_DEV_LEGACY_API_URL=" + bed.LegacyUrl()};
  all.insert(all.end(), extra.begin(), extra.end());
  return HomeEnv(home, all);
}

// The login of user stored in dirs as `roverevodo login` leaves it with the
// file credential store; settings first changes the settings saved.
inline base::Status StoreBedLogin(const paths::Dirs& dirs, const testbed::BedUser& user,
                                  const std::function<void(config::Settings&)>& settings = {}) {
  if (auto st = dirs.Ensure(); !st) return st;
  config::Settings s = config::Defaults();
  s.email = user.email;
  s.credential_store = std::string(creds::kKindFile);
  if (settings) settings(s);
  if (auto st = config::Save(dirs.SettingsFile(), s); !st) return st;
  return creds::Open(creds::kKindFile, dirs.CredentialsFile())
      ->Set(user.email, base::Secret(user.password));
}

// A fresh home (see HomeEnv) with the rclone compatibility layer as the
// "rclone" first on PATH and a temporary folder of its own (TMPDIR), so the
// command's scratch folder lands where only this home's runs put theirs.
class McpHome {
 public:
  explicit McpHome(std::string_view prefix = "cli-mcp-") : home_(prefix) {
    std::error_code ec;
    std::filesystem::create_directory(home_.Join("tmp"), ec);
    (void)PutBedRclone(home_.path());
  }

  const std::string& path() const { return home_.path(); }
  std::string Join(std::string_view name) const { return home_.Join(name); }
  const paths::Dirs& dirs() const { return dirs_; }
  // The temporary folder the program is given.
  std::string TempRoot() const { return home_.Join("tmp"); }
  // The control socket of an app or daemon run for this home.
  std::string ControlSocket() const { return HomeSocket(home_.path()); }

  // The login of user stored as `roverevodo login` leaves it with the file
  // credential store; settings first changes the settings saved.
  base::Status StoreLogin(const testbed::BedUser& user,
                          const std::function<void(config::Settings&)>& settings = {}) const {
    return StoreBedLogin(dirs_, user, [&](config::Settings& s) {
      s.auto_start = false;
      if (settings) settings(s);
    });
  }

  // Replaces the "rclone" on PATH with a script that answers "version" with
  // "rclone v" and version, and runs rcd_body (shell) for anything else.
  void ScriptRclone(const std::string& version, const std::string& rcd_body) const {
    const std::string bin = home_.Join("bin/rclone");
    std::error_code ec;
    std::filesystem::remove(bin, ec);
    base::testing::WriteFileOrDie(bin, "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'rclone v" +
                                           version + "'; exit 0; fi\n" + rcd_body + "\n");
    std::filesystem::permissions(bin, std::filesystem::perms(0755));
  }

  // The program's whole environment: BedEnv's for this home with its TMPDIR,
  // and the entries of extra ("K=V"), which replace those of the same name.
  std::vector<std::string> Env(const testbed::SwiftBed& bed,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {"TMPDIR=" + TempRoot()};
    all.insert(all.end(), extra.begin(), extra.end());
    return BedEnv(home_.path(), bed, all);
  }

  // What runs of the command left behind: "mcp-" entries in the cache root
  // and beside rclone's socket, "roverevodo-mcp-" folders in the temporary
  // folder, and running processes whose command line names this home and an
  // "mcp-" folder (a private rclone daemon).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    const std::string socket_dir =
        std::filesystem::path(dirs_.RcloneSocket([](std::string_view) { return std::string(); }))
            .parent_path()
            .string();
    for (const auto& [dir, prefix] : {std::pair{dirs_.cache, "mcp-"}, std::pair{socket_dir, "mcp-"},
                                      std::pair{TempRoot(), "roverevodo-mcp-"}}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
      }
    }
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || !base::testing::ProcessRunning(pid)) continue;
      std::string cmd = base::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(home_.path() + "/") != std::string::npos &&
          cmd.find("/mcp-") != std::string::npos) {
        out.push_back("process " + std::to_string(pid) + ": " + cmd);
      }
    }
    ::closedir(d);
    return out;
  }

 private:
  base::testing::TempDir home_;
  paths::Dirs dirs_ = HomeDirs(home_.path());
};

}  // namespace zumro::cli::testing
