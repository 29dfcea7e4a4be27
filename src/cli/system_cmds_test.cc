/*
 * Runs the autostart, update check and doctor commands inside the test process and compares what
 * they print and return with exact expected text. Each command takes its surroundings as a
 * parameter, so the tests pass in a recording autostart manager, a checker pointed at a local
 * signed feed, or a doctor environment made of lambdas and a local HTTP server. Most tests are
 * tables: a loop builds a new environment and output stream for each row, runs the command once
 * and checks the result. SCOPED_TRACE puts the row's name or status into a failure message.
 */
#include "cli/system_cmds.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "cli/flags.h"
#include "cli/testing.h"
#include "rclone/daemon.h"
#include "testbed/http_server.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/release_feed.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// --- autostart ----------------------------------------------------------------

// A manager that records what was asked of it.
struct RecordingManager final : autostart::Manager {
  // Points at a vector owned by the test, because the command receives the manager in a unique_ptr
  // and the log has to be readable after the manager is gone.
  std::vector<std::string>* calls;
  bool on = false;
  // When set, the three methods still record their call but return this error and leave the on
  // state as it was.
  std::optional<base::Error> fail;

  explicit RecordingManager(std::vector<std::string>* c) : calls(c) {}
  base::Status Disable() override {
    // Recorded before the failure check, so a call that fails is logged too. The "manager error as
    // it is" row relies on this: it expects both the error and the call "enable".
    calls->push_back("disable");
    if (fail) return base::Fail(*fail);
    on = false;
    return {};
  }
  base::Status Enable() override {
    calls->push_back("enable");
    if (fail) return base::Fail(*fail);
    on = true;
    return {};
  }
  base::Result<bool> Enabled() override {
    calls->push_back("enabled?");
    if (fail) return base::Fail(*fail);
    return on;
  }
};

// The expected kind and calls together pin the order of steps in the command. A bad flag leaves
// kind empty, so flags are parsed before a manager is made. An unknown action gives kind "desktop"
// with no calls, so the manager is made before the action is looked at.
TEST(Autostart, ActionsFlagsAndTheManagerChosen) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // False selects the headless manager even without --headless. The linger hint follows the flag
    // and not the manager chosen, so that row expects no output.
    bool has_app;
    std::optional<std::string> user;  // none: USER unset
    // Starting state of the recording manager, which is what a status action reports.
    bool enabled_before = false;
    // Makes the manager fail with the text in error, so that field is both the injected failure
    // and the message expected back, with nothing added around it.
    bool manager_fails = false;
    // What is expected.
    std::string error;  // "" for success
    std::string kind;   // "headless", "desktop" or "" (no manager made)
    std::vector<std::string> calls;
    std::string out;
    // The exit status that FlagExitStatus finds in the error. It stays empty for success and for
    // errors that do not come from flag parsing; only the "bad flag after the action" row expects
    // a value, 2.
    std::optional<int> flag_exit{};
  };
  // Ends in a space because the rows append the user name and a newline. For USER=alice the line
  // ends in "enable-linger alice"; with USER unset the name is empty and the line ends right after
  // the space.
  const std::string hint =
      "Enabled. To start at boot without logging in, run: sudo loginctl enable-linger ";
  // The first argument is taken as the action whatever it looks like. For {"--headless", "enable"}
  // the action is therefore "--headless", it is not read as a flag, and the manager made is the
  // desktop one.
  const std::vector<Case> cases = {
      {"no action",
       {},
       true,
       "u",
       false,
       false,
       "usage: roverevodo autostart enable|disable|status [--headless]",
       "",
       {},
       ""},
      {"flag before the action is the action",
       {"--headless", "enable"},
       true,
       "u",
       false,
       false,
       "unknown autostart action \"--headless\"",
       "desktop",
       {},
       ""},
      {"unknown action",
       {"start"},
       true,
       "u",
       false,
       false,
       "unknown autostart action \"start\"",
       "desktop",
       {},
       ""},
      {"enable the desktop entry",
       {"enable"},
       true,
       "u",
       false,
       false,
       "",
       "desktop",
       {"enable"},
       ""},
      {"enable headless with the hint",
       {"enable", "--headless"},
       true,
       "alice",
       false,
       false,
       "",
       "headless",
       {"enable"},
       hint + "alice\n"},
      {"the hint with USER unset",
       {"enable", "--headless"},
       true,
       std::nullopt,
       false,
       false,
       "",
       "headless",
       {"enable"},
       hint + "\n"},
      {"without the app the unit, and no hint",
       {"enable"},
       false,
       "u",
       false,
       false,
       "",
       "headless",
       {"enable"},
       ""},
      {"status enabled",
       {"status"},
       true,
       "u",
       true,
       false,
       "",
       "desktop",
       {"enabled?"},
       "enabled\n"},
      {"status disabled",
       {"status", "--headless"},
       true,
       "u",
       false,
       false,
       "",
       "headless",
       {"enabled?"},
       "disabled\n"},
      {"disable", {"disable"}, true, "u", true, false, "", "desktop", {"disable"}, ""},
      {"manager error as it is",
       {"enable", "--headless"},
       true,
       "u",
       false,
       true,
       "systemctl daemon-reload: exit status 1: Failed to connect to bus",
       "headless",
       {"enable"},
       ""},
      {"bad flag after the action",
       {"enable", "--nope"},
       true,
       "u",
       false,
       false,
       "flag provided but not defined: -nope",
       "",
       {},
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that calls and kind start empty for each row. The lambdas below
    // hold references to them, so env must not be used beyond this iteration.
    std::vector<std::string> calls;
    std::string kind;
    std::ostringstream out, err;
    AutostartEnv env{
        .manager =
            [&](autostart::ManagerKind k) -> base::Result<std::unique_ptr<autostart::Manager>> {
          kind = k == autostart::kKindHeadless ? "headless" : "desktop";
          auto m = std::make_unique<RecordingManager>(&calls);
          m->on = c.enabled_before;
          if (c.manager_fails) m->fail = base::Error(c.error);
          return m;
        },
        .has_app = [&] { return c.has_app; },
        .user = [&] { return c.user.value_or(""); },
        .out = &out,
        .err = &err,
    };
    const base::Status st = RunAutostart(c.args, env);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // An ASSERT, since reading st.error() below needs a failed status. It ends the whole test,
      // so the rows after a failing one are not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // A success is turned into an empty error here, so the same comparison also proves that
    // successful rows carry no flag exit status.
    EXPECT_EQ(FlagExitStatus(st ? base::Error("") : st.error()), c.flag_exit);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(out.str(), c.out);
  }
}

// --- update check -------------------------------------------------------------

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the feed is already listening when Make asks for its URL.
  void SetUp() override { ASSERT_TRUE(feed_.Listen()); }

  // Returns a checker for the stable channel that accepts the fixture's own public key and
  // believes version current is installed. Its state file lies under config in the temporary
  // folder, which the table test deletes between rows.
  update::Checker Make(std::string current) const {
    update::Checker c = update::NewChecker("stable", tmp_.Join("config/update-state.json"));
    c.feed_url = feed_.FeedURL();
    c.keys = {key_.Public()};
    c.current = std::move(current);
    return c;
  }

  // Puts a one-artifact manifest on the feed, signed with the key that Make gives the checker. The
  // text of extra goes in right before the closing brace, so it must be empty or start with a
  // comma: `,"rollout":30` yields a manifest ending in `}},"rollout":30}`. Doubled braces in the
  // format string come out as single ones.
  void Publish(std::string_view version, std::string_view extra) {
    feed_.Publish("stable",
                  fmt::format(R"({{"product":"roverevodo","channel":"stable","version":"{}",)"
                              R"("issued":"2025-06-01T10:00:00Z","artifacts":{{"linux-amd64":)"
                              R"({{"url":"pkg.deb","sha256":"{}","size":3,"kind":"deb"}}}}{}}})",
                              version, std::string(64, 'a'), extra),
                  key_);
  }

  TempDir tmp_;
  // GoogleTest builds a new fixture for each test, so the key, the feed and the folder are not
  // shared between tests.
  testbed::SigningKey key_ = testbed::SigningKey::Generate();
  testbed::ReleaseFeed feed_;
};

TEST_F(UpdateCheckTest, SentencesForEachOffer) {
  // Expected only after a version the user can install now, an upgrade or a rollback. The held
  // back, blocked and up to date rows are also package-managed, yet must not print it.
  const std::string pm =
      "Install it with your package manager, e.g. `sudo apt upgrade roverevodo` or `sudo dnf "
      "upgrade roverevodo`.\n";
  struct Case {
    std::string name;
    std::string version;
    // Further manifest members, with their leading comma, as Publish needs them.
    std::string extra;
    std::string current;
    std::vector<std::string> blocked;
    bool package_managed;
    std::string out;
  };
  // The rollback row publishes 3.2.0 to a computer on 3.3.0. The manifest's rollback member is
  // what turns the lower version into an offer with the withdrawal wording.
  const std::vector<Case> cases = {
      {"upgrade",
       "3.3.0",
       "",
       "3.2.0",
       {},
       false,
       "Zumro Drive 3.3.0 is available (you have 3.2.0).\n"},
      {"upgrade, package-managed",
       "3.3.0",
       "",
       "3.2.0",
       {},
       true,
       "Zumro Drive 3.3.0 is available (you have 3.2.0).\n" + pm},
      {"rollback, package-managed",
       "3.2.0",
       R"(,"rollback":true)",
       "3.3.0",
       {},
       true,
       "Zumro has withdrawn 3.3.0; version 3.2.0 is available to go back to.\n" + pm},
      {"held back (no installation id, so outside any partial roll-out)",
       "3.3.0",
       R"(,"rollout":30)",
       "3.2.0",
       {},
       true,
       "Zumro Drive 3.3.0 is being released gradually (30% of computers so far); this one will "
       "get it later. You have 3.2.0.\n"},
      {"blocked here",
       "3.3.0",
       "",
       "3.2.0",
       {"3.3.0"},
       true,
       "Zumro Drive 3.3.0 was reverted on this computer after it kept stopping; waiting for a "
       "newer release. You have 3.2.0.\n"},
      {"up to date: no package-manager line",
       "3.2.0",
       "",
       "3.2.0",
       {},
       true,
       "Zumro Drive 3.2.0 is up to date (latest 3.2.0).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the checker's state file along with its folder, so nothing remembered from one row's
    // version can influence the next.
    fs::remove_all(tmp_.Join("config"));
    Publish(c.version, c.extra);
    update::Checker checker = Make(c.current);
    // Without an id the 30 percent row is held back on every run, instead of depending on where an
    // id would fall in the roll-out.
    checker.install_id.clear();
    checker.blocked = c.blocked;
    std::ostringstream out;
    auto st = RunUpdateCheck(base::Context::Background(), checker, c.package_managed, out);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out.str(), c.out);
  }
}

// Calls the writer directly with a result filled in by hand, without the feed. The manifest names
// no roll-out share, and the sentence must still show a sensible percentage.
TEST_F(UpdateCheckTest, HeldBackWithoutARollOutReadsAHundredPercent) {
  update::CheckResult r;
  r.manifest.version = "3.3.0";
  r.offer.held_back = true;
  std::ostringstream out;
  WriteUpdateCheck(out, r, "3.2.0", false);
  EXPECT_THAT(out.str(), HasSubstr("(100% of computers so far)"));
}

// Nothing is published before the check, so the feed answers 404. The error has to reach the
// caller and the output must stay empty, with no half-written sentence.
TEST_F(UpdateCheckTest, FeedFailuresComeBackUnchanged) {
  update::Checker checker = Make("3.2.0");
  std::ostringstream out;
  auto st = RunUpdateCheck(base::Context::Background(), checker, false, out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("HTTP 404"));
  EXPECT_EQ(out.str(), "");
}

// --- doctor ---------------------------------------------------------------------

using testing::DoctorRows;

// Starts from an environment in which all checks pass and lets each row spoil one part of it. This
// shows which report row reacts and whether the overall outcome changes: a missing keyring alters
// its row but is no failure.
TEST(Doctor, RowsAndTheOutcome) {
  TempDir tmp;
  testbed::HttpServer identity;
  ASSERT_TRUE(identity.ListenTcp());
  // Any GET gets a 401, which is enough for the doctor: an answer proves the service was reached,
  // even when it refuses the request.
  identity.AnswerPrefix("GET", "/", testbed::Reply::Text(401, "no"));

  // Exactly the minimum version, so the passing rows also check that the lower bound is inclusive.
  const std::string have = std::string(rclone::kMinVersion);
  // Builds a new environment on each call, so one row's change does not leak into the next. The
  // lambdas refer to tmp and have, which live until the end of the test. /dev/null serves as a
  // device path that exists, while the expected text names /usr/bin/fusermount3, so the machine
  // running the test must have that program.
  auto good = [&] {
    return DoctorEnv{
        .dirs = [&]() -> base::Result<paths::Dirs> { return paths::Under(tmp.Join("z")); },
        .find_rclone = []() -> base::Result<std::string> { return std::string("/opt/rclone"); },
        .rclone_version = [&](const base::Context&,
                              const std::string&) -> base::Result<std::string> { return have; },
        .keyring_writable = [] { return true; },
        .auth_url = identity.Url() + "/v2.0",
        .fuse_device = "/dev/null",
        .path_env = "/usr/bin:/bin",
    };
  };
  const std::string z = tmp.Join("z");
  // Each row is a 7-character status mark and a label padded to 23 characters, so the details
  // begin at offset 30. The version line that comes first in the report is left out here.
  const std::string expected_ok = fmt::format(
      "[ok  ] data folders           {0}/config ; {0}/cache\n"
      "[ok  ] rclone                 v{1} at /opt/rclone (need {1}+)\n"
      "[ok  ] filesystem driver      FUSE via /usr/bin/fusermount3\n"
      "[ok  ] password storage       OS keyring\n"
      "[ok  ] reach Zumro            {2}/v2.0 -> HTTP 401\n",
      z, rclone::kMinVersion, identity.Url());

  struct Case {
    std::string name;
    std::function<void(DoctorEnv&)> change;
    std::string row;  // the row expected to differ, "" for none
    bool ok;
  };
  const std::vector<Case> cases = {
      {"all well", [](DoctorEnv&) {}, "", true},
      {"folders not located",
       [](DoctorEnv& e) {
         e.dirs = []() -> base::Result<paths::Dirs> {
           return base::Fail("locate config dir: neither $XDG_CONFIG_HOME nor $HOME is defined");
         };
       },
       "[FAIL] data folders           locate config dir: neither $XDG_CONFIG_HOME nor $HOME is "
       "defined",
       false},
      {"folders not made",
       [&](DoctorEnv& e) {
         // A regular file in the place of a parent folder makes mkdir fail with "not a directory".
         // Unlike a permission error, this also happens when the tests run as root.
         WriteFileOrDie(tmp.Join("file"), "x");
         e.dirs = [&]() -> base::Result<paths::Dirs> { return paths::Under(tmp.Join("file/z")); };
       },
       "[FAIL] data folders           create " + tmp.Join("file/z/config") + ": mkdir " +
           tmp.Join("file") + ": not a directory",
       false},
      {"rclone too old",
       [](DoctorEnv& e) {
         e.rclone_version = [](const base::Context&,
                               const std::string&) -> base::Result<std::string> {
           return std::string("1.60.1");
         };
       },
       fmt::format("[FAIL] rclone                 v1.60.1 at /opt/rclone (need {}+)",
                   rclone::kMinVersion),
       false},
      {"rclone missing",
       [](DoctorEnv& e) {
         e.find_rclone = []() -> base::Result<std::string> {
           return base::Fail("rclone not found next to x or on PATH");
         };
       },
       "[FAIL] rclone                 rclone not found next to x or on PATH", false},
      {"no /dev/fuse", [&](DoctorEnv& e) { e.fuse_device = tmp.Join("no-fuse"); },
       "[FAIL] filesystem driver      /dev/fuse missing; install fuse3 (sudo apt install fuse3)",
       false},
      {"no fusermount", [&](DoctorEnv& e) { e.path_env = tmp.path(); },
       "[FAIL] filesystem driver      fusermount3 not found; install fuse3", false},
      {"no keyring is still ok", [](DoctorEnv& e) { e.keyring_writable = [] { return false; }; },
       "[ok  ] password storage       owner-only file (no usable OS keyring: missing or locked)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output stream is set after the change, so each row writes to its own stream whatever the
    // change did.
    DoctorEnv env = good();
    c.change(env);
    std::ostringstream out;
    env.out = &out;
    const base::Status st = RunDoctor(env);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "some checks failed");
    }
    const auto rows = DoctorRows(out.str());
    // Five rows are expected in every case: a failed check must not stop the ones after it.
    ASSERT_EQ(rows.size(), 5u) << out.str();
    if (c.row.empty()) {
      // Skips the version line, whose content depends on the build; DoctorRows has already matched
      // it against a pattern.
      EXPECT_EQ(out.str().substr(out.str().find('\n') + 1), expected_ok);
    } else {
      // Looks only for the changed row. The other four are not compared in the rows that alter
      // something.
      EXPECT_THAT(rows, ::testing::Contains(c.row)) << out.str();
    }
  }
}

// Shows where the doctor draws the line: 401 and 404 count as reaching the service, while 503 and
// a refused connection do not.
TEST(Doctor, ReachZumroByTheIdentityEndpointsAnswer) {
  struct Case {
    int status;  // 0: a closed port
    bool ok;
  };
  for (const Case& c : {Case{401, true}, Case{404, true}, Case{503, false}, Case{0, false}}) {
    SCOPED_TRACE(c.status);
    testbed::HttpServer identity;
    ASSERT_TRUE(identity.ListenTcp());
    identity.AnswerPrefix("GET", "/", testbed::Reply::Text(c.status, "x"));
    // Taken while the server is still running. Stopping it afterwards leaves a URL whose port was
    // open a moment ago and now refuses connections.
    const std::string url = identity.Url() + "/v2.0";
    if (c.status == 0) identity.Stop();
    // Apart from the URL and the output, the checks look at the real machine, so their results
    // vary. That is why the returned status is dropped and only the fifth row is examined.
    DoctorEnv env = DefaultDoctorEnv();
    env.auth_url = url;
    std::ostringstream out;
    env.out = &out;
    (void)RunDoctor(env);
    const auto rows = DoctorRows(out.str());
    ASSERT_EQ(rows.size(), 5u);
    const std::string& row = rows[4];
    EXPECT_EQ(row.starts_with("[ok  ] reach Zumro"), c.ok) << row;
    if (c.status != 0) {
      // Offset 30 is where the details start, after the status mark and the padded label.
      EXPECT_EQ(row.substr(30), fmt::format("{} -> HTTP {}", url, c.status));
      // A plain GET: no header of ours.
      const auto reqs = identity.Requests();
      // One request per run, also for the 503: the doctor must not retry.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("user-agent"), "");
      EXPECT_EQ(reqs[0].Header("authorization"), "");
    } else {
      EXPECT_THAT(row, HasSubstr("connect"));
    }
  }
}

}  // namespace
}  // namespace zumro::cli
