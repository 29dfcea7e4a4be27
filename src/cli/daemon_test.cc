/*
 * Checks how signals end a context, and how the package-upgrade watcher decides between waiting,
 * warning and restarting. The signal test sends real signals to its own process. The watcher tests
 * run RestartAfterPackageUpgrade in a thread over fake backends and a fake clock, so periods of
 * minutes pass without being waited for. The test thread moves that clock only when the watcher
 * sleeps on it, then judges by shared atomic counters and the text of the program log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/fake_backend.h"
#include "autostart/manager.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/http.h"
#include "base/testing.h"
#include "cli/commands.h"
#include "cli/runtime.h"
#include "cli/signals.h"
#include "cli/testing.h"
#include "creds/fake_store.h"
#include "ipc/client.h"
#include "update/auto_installer.h"
#include "update/health.h"
#include "update/health_file.h"
#include "update/package.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::Count;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Has to match the watcher's warning word for word: were the two to differ, the checks that it is
// absent would pass without proving anything.
constexpr char kUpgradeWarning[] =
    "a new Zumro Drive was installed by the package manager; restart the daemon to use it "
    "(systemctl --user restart roverevodo)";

TEST(SignalContext, ASignalEndsTheContextAndReleasePutsTheHandlingBack) {
  struct sigaction ignore {};
  // Ignoring the signal differs from its default action, so finding SIG_IGN again at the end shows
  // that the earlier handling was restored and not merely reset.
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  {
    SignalContext run(base::Context::Background(), {SIGUSR1, SIGUSR2});
    // False after 50 ms means the context is still open; without this, a context that was ended
    // from the start would pass the check after the signal.
    EXPECT_FALSE(run.ctx().WaitFor(50ms));
    EXPECT_EQ(run.Received(), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_TRUE(run.ctx().WaitFor(5s));
    EXPECT_EQ(run.Received(), SIGUSR1);
    run.Release();
    // The second call checks that releasing twice does no harm.
    run.Release();
  }
  struct sigaction after {};
  // Does two things at once: reads the handling that Release left into after, and gives the
  // process back what it had before the test.
  ASSERT_EQ(::sigaction(SIGUSR1, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);

  // Released without a signal: the context ends all the same.
  SignalContext quiet(base::Context::Background(), {SIGUSR2});
  quiet.Release();
  EXPECT_TRUE(quiet.ctx().Done());
  EXPECT_EQ(quiet.Received(), 0);
}

// The package-upgrade watcher in this process, on a clock the test moves.
class UpgradeWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetHomeEnv(env_, home_.path());
    // ctx_ and cancel_ are references into made_, so this assignment renews them both. It is
    // needed when a test calls SetUp again after TearDown has cancelled the old context.
    made_ = base::WithCancel(base::Context::Background());
    checks_ = 0;
    restarts_ = 0;
    returned_ = false;
    replaced_ = false;
    RuntimeOptions o;
    o.deps = [this](agent::Deps& d) {
      d.drive_backend = backend_->Factory();
      d.open_store = stores_->Opener();
      d.autostart = std::make_shared<autostart::Noop>();
      // The agent and the watcher share one clock, so a single Advance moves time for both.
      d.clock = &clock_;
    };
    auto rt = NewRuntimeWith(true, false, o);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
    watch_.period = 15min;
    watch_.package_managed = [] { return true; };
    // Counting the calls tells a test how many periods the watcher has been through.
    watch_.replaced = [this] {
      ++checks_;
      return replaced_.load();
    };
    watch_.clock = &clock_;
  }
  // The cancel comes first, since a watcher asleep on the fake clock would otherwise never wake
  // and the join would hang. Tests that have joined the thread themselves leave it no longer
  // joinable.
  void TearDown() override {
    cancel_();
    if (watcher_.joinable()) watcher_.join();
  }

  void Run() {
    watcher_ = std::thread([this] {
      RestartAfterPackageUpgrade(ctx_, *rt_, watch_, [this] { ++restarts_; });
      returned_ = true;
    });
  }

  // Moves the clock a step at a time, each once the watcher waits on it,
  // until done holds (true) or limit steps have passed (false). done is
  // asked while the watcher waits, so that it sees a settled state.
  bool Drive(const std::function<bool()>& done, base::Duration step, int limit) {
    // The condition is asked once more than the clock is moved: a limit of 10 with 15-minute steps
    // allows 11 looks and 150 minutes.
    for (int i = 0; i <= limit; ++i) {
      // Until the watcher waits, or has returned.
      bool waiting = false;
      // Gives the watcher up to 100 waits of 20 ms, about 2 seconds of real time, to reach its
      // sleep.
      for (int t = 0; t < 100 && !(waiting = clock_.WaitForWaiters(1, 20ms)); ++t) {
        if (returned_) break;
      }
      // Asked before giving up, so that a condition met by the watcher's last act before returning
      // still counts.
      if (done()) return true;
      if (!waiting || i == limit) return false;
      clock_.Advance(step);
    }
    return false;
  }

  std::string Log() const { return ReadFileOrEmpty(rt_->dirs.AppLog()); }

  base::testing::ScopedEnv env_;
  TempDir home_{"cli-watch-"};
  base::FakeClock clock_;
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  std::shared_ptr<Runtime> rt_;
  UpgradeWatch watch_;
  std::atomic<int> checks_{0};
  std::atomic<bool> replaced_{false};
  std::atomic<int> restarts_{0};
  std::atomic<bool> returned_{false};
  std::pair<base::Context, base::CancelFunc> made_ = base::WithCancel(base::Context::Background());
  // The watcher's context, ended by TearDown.
  const base::Context& ctx_ = made_.first;
  const base::CancelFunc& cancel_ = made_.second;
  std::thread watcher_;
};

TEST_F(UpgradeWatcher, WatchesNothingOutsideThePackageManager) {
  watch_.package_managed = [] { return false; };
  Run();
  // No cancel and no clock step come before this join: it ends only because the function returns
  // before its first sleep.
  watcher_.join();
  EXPECT_TRUE(returned_);
  EXPECT_EQ(checks_, 0);
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(UpgradeWatcher, ChecksEveryPeriodAndEndsWithTheContext) {
  Run();
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(checks_, 0);  // the first check comes a period after the start
  clock_.Advance(15min - 1s);
  EXPECT_EQ(checks_, 0);
  // The clock stands at 899 s. The third check falls at 2700 s, so it takes 1801 steps of one
  // second, within the limit of 2000.
  ASSERT_TRUE(Drive([&] { return checks_ == 3; }, 1s, 2000));
  EXPECT_EQ(restarts_, 0);
  cancel_();
  watcher_.join();
  EXPECT_TRUE(returned_);
}

TEST_F(UpgradeWatcher, WithoutAnAutomaticRestartItWarnsOnce) {
  struct Case {
    bool under_systemd;
    bool auto_update;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    // Ends the previous case's watcher before a new runtime is built, as it still uses the old
    // one. In the first round there is no thread to join.
    TearDown();
    SetUp();
    watch_.under_systemd = c.under_systemd;
    ASSERT_TRUE(
        rt_->agent->UpdateSettings([&](config::Settings& s) { s.auto_update = c.auto_update; }));
    replaced_ = true;
    const int before = Count(Log(), kUpgradeWarning);  // the log file is shared by the cases
    Run();
    // Each 15-minute step brings one check, so five are reached in five steps; a single new
    // warning after them shows that it is not repeated.
    ASSERT_TRUE(Drive([&] { return checks_ == 5; }, 15min, 10)) << checks_ << " checks";
    EXPECT_EQ(Count(Log(), kUpgradeWarning), before + 1) << c.under_systemd << c.auto_update;
    EXPECT_THAT(Log(), Not(HasSubstr("restart after package upgrade")));
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(returned_);
  }
}

TEST_F(UpgradeWatcher, UnderSystemdItRestartsOnceUploadsAreDone) {
  watch_.under_systemd = true;
  replaced_ = true;
  {
    // The watcher's thread reads the queue through the backend, so the test changes it only under
    // the lock.
    auto lock = backend_->Lock();
    backend_->pending_result = std::vector<rclone::QueueItem>{{.name = "a.txt", .size = 10}};
  }
  Run();
  // The first check comes after 900 steps; the rest of the 2000 leave the installer time to find
  // the waiting file and log it.
  ASSERT_TRUE(
      Drive([&] { return Log().find("automatic update waits for transfers") != std::string::npos; },
            1s, 2000));
  EXPECT_EQ(restarts_, 0);
  {
    auto lock = backend_->Lock();
    backend_->pending_result = std::vector<rclone::QueueItem>{};
  }
  ASSERT_TRUE(Drive([&] { return restarts_ > 0; }, 1s, 1000));
  // Needs no cancel, because an installed outcome ends the watcher. With the thread gone, the
  // count of one below is final.
  watcher_.join();
  EXPECT_TRUE(returned_);
  EXPECT_EQ(restarts_, 1);
  const std::string log = Log();
  const size_t notice = log.find(
      "level=INFO msg=\"Zumro Drive was updated to a new version by your system's software "
      "updater. It will restart in 1 minute to finish. Your files stay safe and it starts again "
      "by itself.\"\n");
  EXPECT_NE(notice, std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("msg=\"restart after package upgrade\" outcome=installed\n"));
  EXPECT_THAT(log, Not(HasSubstr(kUpgradeWarning)));
}

TEST_F(UpgradeWatcher, AnInstallCalledOffGoesOnChecking) {
  watch_.under_systemd = true;
  replaced_ = true;
  Run();
  // Automatic updates are switched off during the notice.
  ASSERT_TRUE(Drive([&] { return Log().find("It will restart") != std::string::npos; }, 1s, 2000));
  // Changed while the installer waits out its notice, so the restart has to be dropped after it
  // was announced.
  ASSERT_TRUE(rt_->agent->UpdateSettings([](config::Settings& s) { s.auto_update = false; }));
  ASSERT_TRUE(Drive([&] { return Log().find("outcome=manual") != std::string::npos; }, 1s, 200));
  // The next check finds the restart off: the warning.
  ASSERT_TRUE(Drive([&] { return Count(Log(), kUpgradeWarning) == 1; }, 1min, 100));
  // No restart and a watcher that has not returned: a manual outcome leads back into the loop
  // instead of ending it.
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(returned_);
}

}  // namespace
}  // namespace zumro::cli
