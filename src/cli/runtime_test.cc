/*
 * Checks level parsing on plain tables, then builds real runtimes in a temporary home with a fake
 * drive and credential store. Results are read back from outside: the log file, the files on disk,
 * the calls a recording registrar received, and the health state file. The health tests prepare
 * that state file through a separate tracker before the runtime starts its own. Time-dependent
 * behaviour is driven by a fake clock.
 */
#include "cli/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/fake_backend.h"
#include "agent/mount_folder.h"
#include "autostart/manager.h"
#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "cli/testing.h"
#include "creds/fake_store.h"
#include "update/health.h"
#include "update/health_file.h"
#include "update/package.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Folders = std::vector<std::string>;

// Many rows expect 0 because that is the fallback, while "error-8" and "info+0" reach 0 by
// arithmetic. "warning" matches the name "warn" but then continues with "i" rather than a sign,
// and the last row overflows int.
TEST(LogLevel, NamesOffsetsAndEverythingElse) {
  struct Case {
    std::string text;
    int level;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"  \t", 0},
      {"verbose", 0},
      {"debug", -4},
      {"  Debug \n", -4},
      {"INFO", 0},
      {"Warn", 4},
      {"error", 8},
      {"warn+4", 8},
      {"warn+2", 6},
      {"error-8", 0},
      {"DEBUG-1", -5},
      {"info+0", 0},
      // Not a level name with a signed whole number: info.
      {"warning", 0},
      {"warn+", 0},
      {"warn-", 0},
      {"warn+x", 0},
      {"warn+4x", 0},
      {"warn+-4", 0},
      {"error--4", 0},
      {"error++1", 0},
      {"warn +4", 0},
      {"warn+ 4", 0},
      {"+4", 0},
      {"4", 0},
      {"warn+99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LogLevel(c.text), c.level) << '"' << c.text << '"';
}

// Rows sit on both sides of each boundary, so changing a <= to < in LoggerLevel fails at -4, 0 or
// 4.
TEST(LoggerLevel, TheLowestLevelAtOrAboveTheThreshold) {
  struct Case {
    int threshold;
    logging::Level level;
  };
  const std::vector<Case> cases = {
      {-100, logging::Level::kDebug}, {-4, logging::Level::kDebug}, {-3, logging::Level::kInfo},
      {0, logging::Level::kInfo},     {1, logging::Level::kWarn},   {4, logging::Level::kWarn},
      {5, logging::Level::kError},    {8, logging::Level::kError},  {100, logging::Level::kError},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggerLevel(c.threshold), c.level) << c.threshold;
}

// A runtime in a fresh home, its engine on a scripted drive and a probe that
// takes any password.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetHomeEnv(env_, home_.path());
    // Computed independently of the runtime; BuildsTheRootsAndLogsTheStart checks that both arrive
    // at the same directories, which Log() and State() rely on.
    dirs_ = paths::Under(home_.Join("zumro"));
  }
  // The hook is one object for the whole process, so a test that sets it must not pass it on to
  // the next.
  void TearDown() override { AppHook() = nullptr; }

  RuntimeOptions Options() {
    RuntimeOptions o;
    // Runs inside NewRuntimeWith, before the engine is built, and captures the fixture, so the
    // fake backend and stores can be scripted by the test afterwards.
    o.deps = [this](agent::Deps& d) {
      testing::UseFakeDrive(d, backend_);
      d.open_store = stores_->Opener();
    };
    return o;
  }

  std::shared_ptr<Runtime> Make() {
    // Headless without console. A failure is reported here and comes back as null, which is why
    // callers assert on the pointer before using it.
    auto rt = NewRuntimeWith(true, false, Options());
    EXPECT_TRUE(rt) << rt.error().Text();
    return rt ? *rt : nullptr;
  }

  // Reads the file anew at each call, so a test sees lines written since its last look.
  std::string Log() const { return ReadFileOrEmpty(dirs_.AppLog()); }

  base::testing::ScopedEnv env_;
  TempDir home_{"cli-runtime-"};
  paths::Dirs dirs_;
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  const base::Context ctx_ = base::Context::Background();
};

// Also covers a runtime whose StartHealth was never called: there is no tracker, no notices, and
// StopHealth leaves no state file behind.
TEST_F(RuntimeTest, BuildsTheRootsAndLogsTheStart) {
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->dirs, dirs_);
  for (const std::string& root : {dirs_.config, dirs_.cache, dirs_.logs}) {
    EXPECT_TRUE(fs::is_directory(root)) << root;
    EXPECT_EQ(base::testing::PermissionsOf(root), 0700u) << root;
  }
  EXPECT_THAT(Log(), HasSubstr(fmt::format("msg=starting version={} commit={} os=linux arch=amd64",
                                           version::Version(), version::Commit())));
  EXPECT_FALSE(rt->log.Enabled(logging::Level::kDebug));
  EXPECT_TRUE(rt->log.Enabled(logging::Level::kInfo));
  // The second call must be harmless, as the once-flag lets only the first reach the writer.
  rt->Close();
  rt->Close();
  EXPECT_EQ(rt->Health(), nullptr);
  EXPECT_TRUE(rt->RevertNotices().empty());
  rt->StopHealth();
  EXPECT_FALSE(fs::exists(dirs_.config + "/" + std::string(update::kHealthFileName)));
}

// " WARN " is trimmed and lowered to 4, so the info line at start is left out of the file.
// "info-4" is 0 - 4 = -4, which enables debug.
TEST_F(RuntimeTest, LogLevelComesFromTheEnvironment) {
  env_.Set("ROVEREVODO_LOG_LEVEL", " WARN ");
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(rt->log.Enabled(logging::Level::kInfo));
  EXPECT_TRUE(rt->log.Enabled(logging::Level::kWarn));
  EXPECT_THAT(Log(), Not(HasSubstr("msg=starting")));

  env_.Set("ROVEREVODO_LOG_LEVEL", "info-4");
  rt = Make();
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->log.Enabled(logging::Level::kDebug));
}

TEST_F(RuntimeTest, RootsThatCannotBeMadeAreTheError) {
  // A regular file stands where a parent directory is needed, so Ensure fails and NewRuntimeWith
  // returns before it opens a log.
  base::testing::WriteFileOrDie(home_.Join("file"), "");
  env_.Set("RIDIZAZ_HOME", home_.Join("file/zumro"));
  auto rt = NewRuntimeWith(true, true, Options());
  ASSERT_FALSE(rt);
  EXPECT_THAT(rt.error().Text(), ::testing::StartsWith("create " + home_.Join("file/zumro")));
}

TEST_F(RuntimeTest, StartAtLoginIsTheUnitUnlessTheAppRuns) {
  const std::string unit = home_.Join("xdg/systemd/user/roverevodo.service");
  const std::string entry = home_.Join("xdg/autostart/roverevodo.desktop");
  struct Case {
    bool headless;
    bool app;
    std::string file;
  };
  // The desktop entry needs both a non-headless runtime and a set hook; the other three
  // combinations give the systemd unit.
  const std::vector<Case> cases = {
      {true, true, unit}, {false, true, entry}, {false, false, unit}, {true, false, unit}};
  for (const Case& c : cases) {
    // Clears what the previous case wrote, otherwise the count of files below would include it.
    fs::remove_all(home_.Join("xdg"));
    AppHook() = nullptr;
    if (c.app) AppHook() = [](std::shared_ptr<Runtime>, bool) { return 0; };
    RuntimeOptions o;
    o.deps = [](agent::Deps& d) {
      // A failed ASSERT here returns from the lambda only; the test body carries on and its later
      // checks report the missing file.
      ASSERT_NE(d.autostart, nullptr);
      (void)d.autostart->Enable();  // writes its file; systemctl may refuse
    };
    auto rt = NewRuntimeWith(c.headless, false, o);
    ASSERT_TRUE(rt) << rt.error().Text();
    EXPECT_TRUE(fs::exists(c.file)) << c.headless << c.app;
    // The two booleans add up to the number of files present, so 1 rules out that both kinds were
    // written.
    EXPECT_EQ(fs::exists(unit) + fs::exists(entry), 1) << c.headless << c.app;
  }
}

// What the file-manager menu was asked to register.
class Registrar {
 public:
  // The returned function points back at this object, so every call lands in the same lists. The
  // mutex covers calls made from the engine's threads while a test reads.
  MenuRegistrar Fn() {
    return [this](const std::string& exe, const Folders& folders) -> base::Status {
      std::lock_guard lock(mu_);
      // Recorded before the failure branch, so failed attempts count in Calls() and Exes() too.
      exes_.push_back(exe);
      calls_.push_back(folders);
      if (fail_next_) {
        fail_next_ = false;
        return base::Fail("menu folder is read-only");
      }
      return {};
    };
  }
  std::vector<Folders> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Exes() const {
    std::lock_guard lock(mu_);
    return exes_;
  }
  // Arms a single failure: the next call clears the flag, and the one after succeeds.
  void FailNext() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Folders> calls_;
  std::vector<std::string> exes_;
  bool fail_next_ = false;
};

// Signed out, the folder list is empty and its key is "". That still differs from the initial key,
// hence one call; each usage change then computes "" again and stops at the comparison.
TEST_F(RuntimeTest, MenuSignedOutRegistersTheEmptyListOnce) {
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  Registrar reg;
  rt->StartExplorerMenu(reg.Fn());
  EXPECT_EQ(reg.Calls(), std::vector<Folders>{Folders{}});
  EXPECT_EQ(reg.Exes(), std::vector<std::string>{base::testing::SelfExe()});
  rt->agent->SetUsage(10, 100);
  rt->agent->SetUsage(20, 100);
  EXPECT_EQ(reg.Calls().size(), 1u);
}

TEST_F(RuntimeTest, MenuFollowsTheMountPoints) {
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->agent->SaveLogin(ctx_, "ann@x.example", base::Secret("pw"), ""));
  Registrar reg;
  rt->StartExplorerMenu(reg.Fn());
  const std::string fallback = agent::DefaultMountPoint();
  // Signed in but not mounted: the settings' folder, here the default one.
  EXPECT_EQ(reg.Calls(), std::vector<Folders>{{fallback}});

  // Scripts the mount point that the fake drive reports, so the status folder and the settings
  // folder differ and their order in the list can be checked.
  backend_->start_result = agent::Backend::StartResult{"/mnt/z", ""};
  ASSERT_TRUE(rt->agent->Mount(ctx_));
  rt->agent->SetUsage(30, 100);  // the same folders: nothing new
  EXPECT_EQ(reg.Calls(), (std::vector<Folders>{{fallback}, {"/mnt/z", fallback}}));

  // "*" is never listed; two equal folders are both listed.
  ASSERT_TRUE(rt->agent->UpdateSettings([](config::Settings& s) { s.mount_point = "*"; }));
  // A usage change makes the engine notify its listeners, which then read the new settings. Extra
  // notifications add no call because the key is unchanged, so the total stays exactly 4.
  rt->agent->SetUsage(31, 100);
  ASSERT_TRUE(rt->agent->UpdateSettings([](config::Settings& s) { s.mount_point = "/mnt/z"; }));
  rt->agent->SetUsage(32, 100);
  const std::vector<Folders> calls = reg.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], Folders{"/mnt/z"});
  EXPECT_EQ(calls[3], (Folders{"/mnt/z", "/mnt/z"}));

  // Signed out: the menu goes.
  ASSERT_TRUE(rt->agent->Logout(ctx_, true));
  // Looks at the last call only, since what matters is the state the menu ends in.
  EXPECT_EQ(reg.Calls().back(), Folders{});
}

TEST_F(RuntimeTest, MenuStatusMountPointStarIsDropped) {
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->agent->SaveLogin(ctx_, "ann@x.example", base::Secret("pw"), "/srv/zumro"));
  // Mounted before the menu starts, so the listener's very first run already sees "*" in the
  // status and must keep only the settings folder.
  backend_->start_result = agent::Backend::StartResult{"*", ""};
  ASSERT_TRUE(rt->agent->Mount(ctx_));
  Registrar reg;
  rt->StartExplorerMenu(reg.Fn());
  EXPECT_EQ(reg.Calls(), std::vector<Folders>{{"/srv/zumro"}});
}

// The failed first call leaves the key unset, so the first usage change tries the empty list again
// and stores its key. The second change finds it equal, which makes two calls, not three.
TEST_F(RuntimeTest, MenuFailedRegistrationIsTriedAgainOnTheNextChange) {
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  Registrar reg;
  reg.FailNext();
  rt->StartExplorerMenu(reg.Fn());
  EXPECT_THAT(Log(),
              HasSubstr("level=WARN msg=\"file manager menu not updated\" err=\"menu folder is "
                        "read-only\""));
  rt->agent->SetUsage(10, 100);
  rt->agent->SetUsage(20, 100);
  EXPECT_EQ(reg.Calls(), (std::vector<Folders>{Folders{}, Folders{}}));
}

// Update-health bookkeeping against the state file.
class HealthGlue : public RuntimeTest {
 protected:
  // Records an update from 3.2.2 to this version, with the older version's
  // installer kept for a revert.
  void RecordUpdate() {
    ASSERT_TRUE(dirs_.Ensure());
    const std::string old = home_.Join("roverevodo-3.2.2-setup.pkg");
    base::testing::WriteFileOrDie(old, "the older package");
    const std::string fresh = home_.Join("new.pkg");
    base::testing::WriteFileOrDie(fresh, "the new package");
    update::Artifact artifact;
    // The digest is taken over the same bytes as written to the new package, so the artifact
    // describes that file correctly.
    artifact.sha256 = base::HexLower(base::Sha256("the new package"));
    artifact.kind = "pkg";
    // A tracker separate from the runtime's; the two share only the directories, so what is
    // recorded here reaches the runtime through the state file.
    auto health = update::NewHealth(dirs_.config, dirs_.UpdateDir());
    ASSERT_TRUE(health->BeginUpdate("3.2.2", version::Version(), fresh, artifact, old));
  }
  // Starts of this version that never stopped.
  void Crash(int n) {
    auto health = update::NewHealth(dirs_.config, dirs_.UpdateDir());
    // No Stopped follows, so the state stays marked as running and each later start finds an
    // unclean end.
    for (int i = 0; i < n; ++i) (void)health->Started(version::Version());
  }
  update::HealthState State() const {
    // Loads the file from disk rather than asking the tracker, so the tests prove what a following
    // process would read.
    auto s = update::LoadHealth(dirs_.config + "/" + std::string(update::kHealthFileName));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : update::HealthState{};
  }
};

TEST_F(HealthGlue, AFirstStartIsTrackedAndAStopRecordedOnce) {
  // A precondition: on a package-managed install StartHealth would return without a tracker and
  // the checks below would mean nothing.
  ASSERT_FALSE(update::PackageManaged());
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(rt->StartHealth());
  ASSERT_NE(rt->Health(), nullptr);
  EXPECT_TRUE(State().running);
  EXPECT_EQ(State().version, version::Version());
  EXPECT_THAT(Log(), Not(HasSubstr("crash loop")));
  EXPECT_TRUE(rt->RevertNotices().empty());

  rt->StopHealth();
  EXPECT_FALSE(State().running);
  // Started again behind its back: a second StopHealth records nothing.
  Crash(1);
  rt->StopHealth();
  EXPECT_TRUE(State().running);
}

// Crash(3) leaves two unexpected stops, found by its second and third starts. StartHealth is the
// fourth start and finds the third still running, which gives the "3 times" in the logged reason.
TEST_F(HealthGlue, CrashLoopIsLoggedAndTheFailedRevertRecorded) {
  RecordUpdate();
  Crash(3);  // the first start, then two that found it still running
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  // Reverting cannot work on this platform: start-up goes on.
  EXPECT_FALSE(rt->StartHealth());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(fmt::format("level=ERROR msg=\"crash loop after update\" version={} "
                                         "reason=\"Zumro Drive {} stopped unexpectedly 3 times",
                                         version::Version(), version::Version())));
  EXPECT_THAT(log, HasSubstr("revert=true"));
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"automatic revert failed\" to=3.2.2 err=\"" +
                             update::kErrInstallUnsupported.Text() + "\""));
  EXPECT_THAT(log, Not(HasSubstr("restoring previous version")));
  update::HealthState s = State();
  ASSERT_EQ(s.reverts.size(), 1u);
  EXPECT_EQ(s.reverts[0].error, update::kErrInstallUnsupported.Text());
  // Stopped is called only after a revert that worked; after a failed one this process goes on and
  // must still count as running.
  EXPECT_TRUE(s.running);

  const std::vector<update::Revert> notices = rt->RevertNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].from, version::Version());
  EXPECT_EQ(notices[0].to, "3.2.2");
  EXPECT_EQ(notices[0].error, update::kErrInstallUnsupported.Text());
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"automatic update revert\" from=" +
                               std::string(version::Version()) + " to=3.2.2 at="));
  // The first call already handed the notice over, so a revert is shown to the user once.
  EXPECT_TRUE(rt->RevertNotices().empty());
  rt->StopHealth();
  EXPECT_FALSE(State().running);
}

// An update on probation is declared healthy once this version has run 30
// minutes, and not when it stopped before.
TEST_F(HealthGlue, ThirtyMinutesOfRunningMarkTheVersionHealthy) {
  for (bool stop_early : {false, true}) {
    SCOPED_TRACE(stop_early ? "stopped after 29 minutes" : "kept running");
    // Both rounds share one home, so the state of the first must go before the second records its
    // update.
    fs::remove_all(dirs_.config);
    RecordUpdate();
    ASSERT_TRUE(State().pending.has_value());
    // Declared before the runtime, and so destroyed after it, as the clock option requires.
    base::FakeClock clock;
    RuntimeOptions options = Options();
    options.clock = &clock;
    auto made = NewRuntimeWith(true, false, options);
    ASSERT_TRUE(made) << made.error().Text();
    std::shared_ptr<Runtime> rt = *made;
    EXPECT_FALSE(rt->StartHealth());
    clock.Advance(std::chrono::minutes(29));
    EXPECT_TRUE(State().pending.has_value());
    if (stop_early) rt->StopHealth();
    clock.Advance(std::chrono::minutes(1));
    // At 29 + 1 = 30 minutes the timer fires and clears the pending update. After an early stop
    // the timer is gone, so the update stays pending.
    EXPECT_EQ(State().pending.has_value(), stop_early);
    // In the early-stop round this is a second call and does nothing; in the other it records the
    // stop.
    rt->StopHealth();
    rt->Close();
  }
}

TEST_F(HealthGlue, CrashLoopWithoutAKeptInstallerOnlyLogs) {
  ASSERT_TRUE(dirs_.Ensure());
  update::Artifact artifact;
  artifact.sha256 = std::string(64, 'a');
  auto health = update::NewHealth(dirs_.config, dirs_.UpdateDir());
  // The empty last argument means no older installer was kept. The loop is still detected and
  // logged, but the decision carries no revert, so neither ApplyRevert nor RevertFailed runs and
  // there is no notice.
  ASSERT_TRUE(
      health->BeginUpdate("3.2.2", version::Version(), home_.Join("new.pkg"), artifact, ""));
  Crash(3);
  auto rt = Make();
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(rt->StartHealth());
  EXPECT_THAT(Log(), HasSubstr("msg=\"crash loop after update\""));
  EXPECT_THAT(Log(), HasSubstr("revert=false"));
  EXPECT_THAT(Log(), Not(HasSubstr("automatic revert failed")));
  EXPECT_TRUE(rt->RevertNotices().empty());
}

}  // namespace
}  // namespace zumro::cli
