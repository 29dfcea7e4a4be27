// The system commands of the built program: autostart with a systemctl of
// its own and the real one, the update command, and the doctor in the
// environments people run it in.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "cli/testing.h"
#include "e2e/testing.h"
#include "rclone/daemon.h"
#include "testbed/http_server.h"
#include "testbed/rclone_compat_path.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using e2e::HomeEnv;
using e2e::kBinary;
using testing::DoctorRows;

// Runs a program in a desktop session of its own.
constexpr char kDesktopSession[] = ZUMRO_TESTBED_DIR "/desktop_session.sh";
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The built program with a systemctl of its own on PATH, and with the real
// one, which finds no systemd user manager on this machine.
TEST(Autostart, TheBuiltProgramEnablesReportsAndDisablesTheUnit) {
  TempDir tmp;
  const std::string bin = tmp.Join("bin");
  fs::create_directories(bin);
  WriteFileOrDie(bin + "/systemctl", "#!/bin/sh\necho \"$*\" >> '" + tmp.Join("calls") + "'\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  const std::string unit = tmp.Join("xdg/systemd/user/roverevodo.service");

  // A build without the desktop app.
  const std::string program = e2e::ProgramWithoutApp(tmp.Join("bin"));
  auto run = [&](std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), program);
    auto env = HomeEnv(tmp.path(), extra);
    auto ran = base::Run(base::Context::Background(), args, env);
    EXPECT_TRUE(ran) << ran.error().Text();
    return *ran;
  };
  const std::vector<std::string> fake_path = {"PATH=" + bin + ":/usr/bin:/bin", "USER=alice"};

  auto r = run({"autostart", "status"}, fake_path);
  EXPECT_EQ(r.stdout_data, "disabled\n");
  r = run({"autostart", "enable", "--headless"}, fake_path);
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data,
            "Enabled. To start at boot without logging in, run: sudo loginctl enable-linger "
            "alice\n");
  EXPECT_TRUE(fs::exists(unit));
  // Without a desktop app, the form without --headless acts on the unit too,
  // and gives no hint.
  r = run({"autostart", "status"}, fake_path);
  EXPECT_EQ(r.stdout_data, "enabled\n");
  r = run({"autostart", "enable"}, fake_path);
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "");
  r = run({"autostart", "disable", "--headless"}, fake_path);
  EXPECT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(ReadFileOrEmpty(tmp.Join("calls")), HasSubstr("enable roverevodo.service"));

  r = run({"autostart", "--headless", "status"}, fake_path);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_data, "roverevodo: unknown autostart action \"--headless\"\n");
  r = run({"autostart", "status", "--bogus"}, fake_path);
  EXPECT_EQ(r.status.code, 2);
  EXPECT_THAT(r.stderr_data, HasSubstr("flag provided but not defined: -bogus"));
  r = run({"autostart"}, fake_path);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_data,
            "roverevodo: usage: roverevodo autostart enable|disable|status [--headless]\n");

  // The real systemctl: the unit is written, then systemctl's own complaint.
  r = run({"autostart", "enable", "--headless"}, {"USER=alice"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stderr_data, HasSubstr("Failed to connect to bus"));
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_TRUE(fs::exists(unit));
}

TEST(UpdateCommand, TheBuiltProgram) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"update", "check"},
       "roverevodo: updates disabled: this build has no release signing key\n"},
      {{"update"}, "roverevodo: usage: roverevodo update check\n"},
      {{"update", "install"}, "roverevodo: usage: roverevodo update check\n"},
      {{"update", "Check"}, "roverevodo: usage: roverevodo update check\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), kBinary);
    auto ran = base::Run(base::Context::Background(), argv, HomeEnv(tmp.path()));
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->status.code, 1) << c.args.back();
    EXPECT_EQ(ran->stderr_data, c.err);
    EXPECT_EQ(ran->stdout_data, "");
  }
}

// The built program in the environments people run it in.
TEST(Doctor, TheBuiltProgram) {
  TempDir tmp;
  testbed::HttpServer identity;
  ASSERT_TRUE(identity.ListenTcp());
  identity.AnswerPrefix("GET", "/", testbed::Reply::Text(404, "x"));
  const std::string auth = "ROVEREVODO_DEV_IDENTITY_URL=" + identity.Url() + "/v2.0";
  const std::string compat = testbed::kRcloneCompatPath;

  auto doctor = [&](std::vector<std::string> env) {
    auto ran = base::Run(base::Context::Background(), {kBinary, "doctor", "ignored"}, env);
    EXPECT_TRUE(ran) << ran.error().Text();
    return *ran;
  };
  auto row = [](const base::RunOutput& r, std::string_view label) {
    for (const std::string& line : DoctorRows(r.stdout_data)) {
      if (line.substr(7, label.size()) == label) return line;
    }
    return std::string("no row ") + std::string(label);
  };

  // Everything in place but the keyring: no session bus here.
  auto r = doctor(HomeEnv(tmp.path(), {auth, "RIDIZAZ_RCLONE=" + compat}));
  EXPECT_EQ(r.status.code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_EQ(
      row(r, "data folders"),
      fmt::format("[ok  ] data folders           {0}/zumro/config ; {0}/zumro/cache", tmp.path()));
  EXPECT_THAT(row(r, "rclone"),
              MatchesRegex(fmt::format("\\[ok  \\] rclone                 v[0-9.]+ at {} \\(need "
                                       "{}\\+\\)",
                                       compat, rclone::kMinVersion)));
  EXPECT_EQ(row(r, "filesystem driver"),
            "[ok  ] filesystem driver      FUSE via /usr/bin/fusermount3");
  EXPECT_EQ(row(r, "password storage"),
            "[ok  ] password storage       owner-only file (no usable OS keyring: missing or "
            "locked)");
  EXPECT_EQ(row(r, "reach Zumro"),
            fmt::format("[ok  ] reach Zumro            {}/v2.0 -> HTTP 404", identity.Url()));

  // Debian's own rclone is too old; no fusermount on a PATH without /usr/bin.
  const std::string bin = tmp.Join("bin");
  fs::create_directories(bin);
  r = doctor(HomeEnv(tmp.path(), {auth, "RIDIZAZ_RCLONE=/usr/bin/rclone", "PATH=" + bin}));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stderr_data, "roverevodo: some checks failed\n");
  EXPECT_THAT(row(r, "rclone"),
              MatchesRegex(fmt::format("\\[FAIL\\] rclone                 v1\\.60\\.1 at "
                                       "/usr/bin/rclone \\(need {}\\+\\)",
                                       rclone::kMinVersion)));
  EXPECT_EQ(row(r, "filesystem driver"),
            "[FAIL] filesystem driver      fusermount3 not found; install fuse3");

  // No folder can be located: a failure, not a row left out.
  r = doctor({auth, "RIDIZAZ_RCLONE=" + compat, "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(row(r, "data folders"), MatchesRegex("\\[FAIL\\] data folders           .+"));
  EXPECT_EQ(DoctorRows(r.stdout_data).size(), 5u);
}

// With an unlocked keyring on a session bus of its own, passwords go there.
TEST(Doctor, TheBuiltProgramFindsAnUnlockedKeyring) {
  TempDir tmp;
  testbed::HttpServer identity;
  ASSERT_TRUE(identity.ListenTcp());
  identity.AnswerPrefix("GET", "/", testbed::Reply::Text(404, "x"));
  const std::vector<std::string> env = {"RIDIZAZ_HOME=" + tmp.Join("zumro"), "PATH=/usr/bin:/bin",
                                        "ROVEREVODO_DEV_IDENTITY_URL=" + identity.Url() + "/v2.0"};
  auto ran = base::Run(base::Context::Background(),
                       {kDesktopSession, "--keyring", kBinary, "doctor"}, env);
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_THAT(ran->stdout_data, HasSubstr("[ok  ] password storage       OS keyring\n"))
      << ran->stdout_data << ran->stderr_data;
}

}  // namespace
}  // namespace zumro::cli
