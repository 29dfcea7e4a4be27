/*
 * Runs the installer against a scripted host on a fake clock and checks when it notifies,
 * installs, waits and gives up, then checks the notice and duration texts on their own. FakeEnv
 * answers by the time since it was made and records when it was asked to notify or install. The
 * fixture's Run puts the installer on a second thread and moves the clock whenever the installer
 * waits, so hours of policy time need no real waiting and times can be compared exactly. The clock
 * keeps its time between runs, so every further run in a test needs a new FakeEnv.
 */
#include "update/auto_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "logging/memory_writer.h"

namespace zumro::update {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Since = base::Duration;  // time since the start of Run

// What AutoNotice gives for FakeEnv's default target with the default policy: a lead of 60 s reads
// "1 minute", and the empty os adds no platform sentence.
constexpr char kUpdateNotice[] =
    "Zumro Drive will update to 3.2.4 in 1 minute. Your files stay safe and it starts again by "
    "itself.";

// A host scripted by the time since the start, recording what it was asked.
class FakeEnv final : public AutoEnv {
 public:
  // The start is read here, so the object has to be made when the clock already shows the time at
  // which Run will begin; otherwise all scripted times are shifted.
  explicit FakeEnv(base::Clock& clock) : clock_(clock), start_(clock.Now()) {}

  // Unchanged, the hooks describe a host that is free, switched on and has an update, so a test
  // replaces only the answers it is about. They are called on the installer's thread and are
  // therefore set before Run.
  std::function<base::Result<update::Busy>(Since)> busy = [](Since) { return update::Busy{}; };
  std::function<bool(Since)> enabled = [](Since) { return true; };
  // An unknown idle time makes the installer skip the idle wait, so tests not concerned with it
  // get their notice at the first free look.
  std::function<std::optional<base::Duration>(Since)> idle = [](Since) { return std::nullopt; };
  std::function<base::Status(const base::Context&)> install = [](const base::Context&) {
    return base::Status{};
  };
  std::function<std::optional<AutoTarget>(Since)> target = [](Since) {
    return AutoTarget{.version = "3.2.4", .rollback = false, .restart = false};
  };
  std::function<void(std::string_view)> on_notify = [](std::string_view) {};

  // Filled on the installer's thread without a lock. The tests read them only after the fixture's
  // Run has returned, when that thread has finished its work.
  std::vector<std::pair<Since, std::string>> notices;
  std::vector<Since> installs;

  base::Result<update::Busy> Busy(const base::Context&) override { return busy(Now()); }
  bool Enabled() override { return enabled(Now()); }
  std::optional<base::Duration> Idle() override { return idle(Now()); }
  base::Status Install(const base::Context& ctx) override {
    // Recorded before the hook runs, so an install that fails or is cancelled still counts as an
    // attempt.
    installs.push_back(Now());
    return install(ctx);
  }
  void Notify(std::string_view text) override {
    // The text is copied because the installer passes a view of a temporary string. Recording
    // comes before the hook, so a hook that cancels the context still leaves its notice in the
    // list.
    notices.emplace_back(Now(), std::string(text));
    on_notify(text);
  }
  std::optional<AutoTarget> Target() override { return target(Now()); }

  Since Now() const { return clock_.Now().Sub(start_); }

 private:
  base::Clock& clock_;
  const base::Time start_;
};

class AutoInstallerTest : public ::testing::Test {
 protected:
  // Runs the installer on a thread of its own, moving the clock on by 10 s
  // whenever it waits (every wait of the default policy is a multiple).
  std::pair<AutoOutcome, base::Status> Run(const base::Context& ctx = base::Context::Background()) {
    AutoInstaller installer{.policy = DefaultAutoPolicy(),
                            .env = env_,
                            .log = logging::Logger(out_, logging::Level::kDebug, false, clock_),
                            .clock = &clock_};
    // result is a plain variable: the runner writes it before setting done, and the loop below
    // leaves only after seeing done, which makes the result and the host's records visible to this
    // thread.
    std::atomic<bool> done = false;
    std::pair<AutoOutcome, base::Status> result;
    // Declared after everything it captures by reference, so its destructor joins the thread
    // before those variables go away.
    std::jthread runner([&] {
      result = installer.Run(ctx);
      done = true;
    });
    // Time moves only when the installer is reported waiting; otherwise the loop looks at done
    // again. Steps of 10 s divide both the 60 s lead and the 120 s retry, so waits end exactly
    // when due and the recorded times are not rounded up.
    while (!done) {
      if (clock_.WaitForWaiters(1, milliseconds(5))) clock_.Advance(seconds(10));
    }
    return result;
  }

  // How many records hold msg.
  size_t Logged(std::string_view msg) const {
    // The closing quote makes the needle match the whole message, not just its beginning.
    const std::string needle = "msg=\"" + std::string(msg) + "\"";
    const std::vector<std::string> lines = out_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  std::vector<Since> NoticeTimes() const {
    std::vector<Since> times;
    for (const auto& [at, text] : env_->notices) times.push_back(at);
    return times;
  }

  // Must stay ahead of env_, which is built from it and keeps a reference to it: members are
  // initialised in the order of declaration and destroyed in reverse.
  base::FakeClock clock_;
  std::shared_ptr<logging::MemoryWriter> out_ = std::make_shared<logging::MemoryWriter>();
  std::shared_ptr<FakeEnv> env_ = std::make_shared<FakeEnv>(clock_);
};

// These have to equal the installer's log messages word for word, since Logged searches for the
// full text; rewording one there makes its count here drop to 0.
constexpr char kTransfers[] = "automatic update waits for transfers to finish";
constexpr char kIdle[] = "automatic update waits for the computer to be idle";
constexpr char kUnknown[] = "automatic update waits: could not check uploads";

TEST_F(AutoInstallerTest, Policy) {
  // A case names only what differs from the defaults. Lists and counts left out are still checked,
  // as empty and 0, so an unexpected notice or wait fails the case.
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> script;
    AutoOutcome outcome = AutoOutcome::kInstalled;
    std::string error{};
    std::vector<Since> notices{};
    std::vector<Since> installs{};
    size_t waits_transfers = 0;
    size_t waits_idle = 0;
    size_t waits_unknown = 0;
  };
  const update::Busy uploading{.pending_files = 3, .pending_bytes = 4096, .transfers = 0};
  // Each logged wait lasts 120 s, so the wait counts follow from the notice times: a user active
  // throughout is waited for 4 h, or 14400 / 120 = 120 looks. An install comes 60 s after its
  // notice.
  const Case cases[] = {
      {.name = "off from the start",
       .script = [](FakeEnv& e) { e.enabled = [](Since) { return false; }; },
       .outcome = AutoOutcome::kManual},
      {.name = "nothing to install",
       .script = [](FakeEnv& e) { e.target = [](Since) { return std::nullopt; }; },
       .outcome = AutoOutcome::kManual},
      {.name = "free, idle time unknown",
       .script = [](FakeEnv&) {},
       .notices = {seconds(0)},
       .installs = {seconds(60)}},
      {.name = "uploads for an hour: a look every 120 s",
       .script =
           [&](FakeEnv& e) {
             // The looks at 0, 120 and so on up to 3480 s find uploads, which makes 30; the one at
             // 3600 s is free.
             e.busy = [&](Since t) { return t < hours(1) ? uploading : update::Busy{}; };
           },
       .notices = {hours(1)},
       .installs = {hours(1) + seconds(60)},
       .waits_transfers = 30},
      {.name = "transfers alone",
       .script =
           [](FakeEnv& e) {
             // Busy at 0 and 120 s, free at 240 s: the bound is exclusive, so the third look
             // already passes.
             e.busy = [](Since t) {
               return update::Busy{
                   .pending_files = 0, .pending_bytes = 0, .transfers = t < seconds(240) ? 2 : 0};
             };
           },
       .notices = {seconds(240)},
       .installs = {seconds(300)},
       .waits_transfers = 2},
      {.name = "waiting bytes alone do not count",
       .script =
           [](FakeEnv& e) {
             e.busy = [](Since) {
               return update::Busy{.pending_files = 0, .pending_bytes = 1 << 20, .transfers = 0};
             };
           },
       .notices = {seconds(0)},
       .installs = {seconds(60)}},
      {.name = "uploads that cannot be learned count as busy",
       .script =
           [](FakeEnv& e) {
             // The look at 0 fails and is logged as unknown, not as a wait for transfers. The next
             // one, at 120 s, gets an answer and goes on to the notice.
             e.busy = [](Since t) -> base::Result<update::Busy> {
               if (t < seconds(120)) return base::Fail("engine not answering");
               return update::Busy{};
             };
           },
       .notices = {seconds(120)},
       .installs = {seconds(180)},
       .waits_unknown = 1},
      {.name = "user active 4 minutes: waits up to 4 hours",
       .script = [](FakeEnv& e) { e.idle = [](Since) { return minutes(4); }; },
       .notices = {hours(4)},
       .installs = {hours(4) + seconds(60)},
       .waits_idle = 120},
      {.name = "user away for the threshold",
       .script = [](FakeEnv& e) { e.idle = [](Since) { return minutes(5); }; },
       .notices = {seconds(0)},
       .installs = {seconds(60)}},
      {.name = "user active, then away",
       .script =
           [](FakeEnv& e) {
             // Looks at 0, 120, 240, 360 and 480 s find the user active, which makes five waits;
             // at 600 s ten minutes of inactivity pass the threshold of five.
             e.idle = [](Since t) { return t < seconds(600) ? minutes(1) : minutes(10); };
           },
       .notices = {seconds(600)},
       .installs = {seconds(660)},
       .waits_idle = 5},
      {.name = "uploads start during the notice: a new notice later",
       .script =
           [&](FakeEnv& e) {
             // Free at 0 for the first notice, busy at 60 s when it runs out. One retry leads to
             // 180 s, where the uploads are over and a second notice starts its own full lead.
             e.busy = [&](Since t) {
               return t >= seconds(30) && t < seconds(150) ? uploading : update::Busy{};
             };
           },
       .notices = {seconds(0), seconds(180)},
       .installs = {seconds(240)},
       .waits_transfers = 1},
      {.name = "switched off during the notice",
       .script = [](FakeEnv& e) { e.enabled = [](Since t) { return t < seconds(30); }; },
       .outcome = AutoOutcome::kManual,
       .notices = {seconds(0)}},
      {.name = "target gone during the notice",
       .script =
           [](FakeEnv& e) {
             // Present at 0, so the notice is shown, and gone at the check 60 s later, so the
             // outcome is manual with no install recorded.
             e.target = [](Since t) -> std::optional<AutoTarget> {
               if (t >= seconds(30)) return std::nullopt;
               return AutoTarget{.version = "3.2.4", .rollback = false, .restart = false};
             };
           },
       .outcome = AutoOutcome::kManual,
       .notices = {seconds(0)}},
      {.name = "install cancelled",
       .script =
           [](FakeEnv& e) {
             // The context itself stays live here. The installer must recognise the cancellation
             // inside the wrapped error, and the expected text shows that the wrapping is passed
             // on unchanged.
             e.install = [](const base::Context&) {
               return base::Status(base::Fail(base::Wrap(base::kErrCanceled, "install")));
             };
           },
       .outcome = AutoOutcome::kCancelled,
       .error = "install: context canceled",
       .notices = {seconds(0)},
       .installs = {seconds(60)}},
      {.name = "install past its deadline",
       .script =
           [](FakeEnv& e) {
             // A deadline is a different error from a cancellation, so it is reported as a failure
             // although it also comes from the context's errors.
             e.install = [](const base::Context&) {
               return base::Status(base::Fail(base::kErrDeadlineExceeded));
             };
           },
       .outcome = AutoOutcome::kFailed,
       .error = "context deadline exceeded",
       .notices = {seconds(0)},
       .installs = {seconds(60)}},
      {.name = "install fails",
       .script =
           [](FakeEnv& e) {
             e.install = [](const base::Context&) {
               return base::Status(base::Fail("installer exited with status 1"));
             };
           },
       .outcome = AutoOutcome::kFailed,
       .error = "installer exited with status 1",
       .notices = {seconds(0)},
       .installs = {seconds(60)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are replaced before the script runs: the new host takes the current clock time as its
    // zero, and the new writer keeps the log counts of earlier cases out of this one.
    env_ = std::make_shared<FakeEnv>(clock_);
    out_ = std::make_shared<logging::MemoryWriter>();
    c.script(*env_);
    auto [outcome, st] = Run();
    // Compared as words so that a failure prints a readable outcome.
    EXPECT_EQ(AutoOutcomeString(outcome), AutoOutcomeString(c.outcome));
    // The error is read only when the status is a failure; success is compared as an empty text.
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
    EXPECT_THAT(NoticeTimes(), ElementsAreArray(c.notices));
    EXPECT_THAT(env_->installs, ElementsAreArray(c.installs));
    EXPECT_EQ(Logged(kTransfers), c.waits_transfers);
    EXPECT_EQ(Logged(kIdle), c.waits_idle);
    EXPECT_EQ(Logged(kUnknown), c.waits_unknown);
    // The message is logged just before Install is called, so it is expected for failed and
    // cancelled installs too.
    EXPECT_EQ(Logged("installing update automatically"), c.installs.size());
  }
}

// One run passes through each kind of wait: an unknown state at 0, transfers at 120 s and an
// active user at 240 s. At 360 s nothing is in the way, and the only notice follows.
TEST_F(AutoInstallerTest, NoticeAndLogRecords) {
  env_->busy = [](Since t) -> base::Result<update::Busy> {
    if (t < seconds(120)) return base::Fail("engine not answering");
    if (t < seconds(240))
      return update::Busy{.pending_files = 3, .pending_bytes = 4096, .transfers = 1};
    return update::Busy{};
  };
  env_->idle = [](Since t) {
    // 239.6 s is below the threshold of 300 s, so the installer waits, and it is rounded to 240 s
    // for the log, which shows it as 4m0s.
    return t < seconds(360) ? seconds(239) + milliseconds(600) : hours(1);
  };
  auto [outcome, st] = Run();
  ASSERT_EQ(outcome, AutoOutcome::kInstalled);
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(env_->notices.size(), 1u);
  EXPECT_EQ(env_->notices[0].second, kUpdateNotice);
  const std::string log = out_->Text();
  EXPECT_THAT(log, HasSubstr("msg=\"automatic update waits: could not check uploads\" "
                             "err=\"engine not answering\""));
  EXPECT_THAT(log, HasSubstr("msg=\"automatic update waits for transfers to finish\" "
                             "pending_files=3 pending_bytes=4096 transfers=1"));
  EXPECT_THAT(log, HasSubstr("msg=\"automatic update waits for the computer to be idle\" "
                             "idle=4m0s"));
  EXPECT_THAT(log, HasSubstr("msg=\"installing update automatically\" version=3.2.4 "
                             "rollback=false restart=false"));
}

TEST_F(AutoInstallerTest, ContextEnds) {
  // Already ended: nothing is asked.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    bool asked = false;
    // The assignment also yields the answer true. The installer looks at the context before it
    // asks the host anything, so the flag must stay false.
    env_->enabled = [&](Since) { return asked = true; };
    auto [outcome, st] = Run(ctx);
    EXPECT_EQ(outcome, AutoOutcome::kCancelled);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
    EXPECT_FALSE(asked);
  }
  // While waiting for uploads.
  {
    env_ = std::make_shared<FakeEnv>(clock_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // cancel is captured by value because the hook is stored in env_, which outlives this block.
    // The third look, at 240 s, ends the context and still answers busy, so the run ends without
    // having reached a notice.
    env_->busy = [cancel](Since t) {
      if (t >= seconds(240)) cancel();
      return update::Busy{.pending_files = 1, .pending_bytes = 0, .transfers = 0};
    };
    auto [outcome, st] = Run(ctx);
    EXPECT_EQ(outcome, AutoOutcome::kCancelled);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
    EXPECT_THAT(env_->notices, IsEmpty());
  }
  // During the notice.
  {
    env_ = std::make_shared<FakeEnv>(clock_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The context ends while the notice is being shown, so the wait for the lead time is cut
    // short: one notice is recorded and no install.
    env_->on_notify = [cancel](std::string_view) { cancel(); };
    auto [outcome, st] = Run(ctx);
    EXPECT_EQ(outcome, AutoOutcome::kCancelled);
    EXPECT_EQ(env_->notices.size(), 1u);
    EXPECT_THAT(env_->installs, IsEmpty());
  }
}

// The expected texts are spelled out except for the shared sentence in end. The restart row
// without a version also sets rollback, which shows that the restart wording takes precedence.
TEST(AutoNoticeTest, Texts) {
  const std::string end = " Your files stay safe and it starts again by itself.";
  const struct {
    std::string version;
    bool rollback, restart;
    base::Duration lead;
    std::string os;
    std::string text;
  } cases[] = {
      {"3.2.4", false, false, seconds(60), "",
       "Zumro Drive will update to 3.2.4 in 1 minute." + end},
      {"3.2.4", false, false, seconds(60), "linux",
       "Zumro Drive will update to 3.2.4 in 1 minute." + end},
      {"3.2.4", false, false, seconds(30), "windows",
       "Zumro Drive will update to 3.2.4 in 30 seconds." + end +
           " Windows will ask for permission once."},
      {"3.2.2", true, false, minutes(5), "darwin",
       "Zumro has withdrawn this version. Zumro Drive will go back to 3.2.2 in 5 minutes." + end +
           " macOS Installer will ask for an administrator."},
      {"3.2.4", false, true, seconds(60), "",
       "Zumro Drive was updated to 3.2.4 by your system's software updater. It will restart in 1 "
       "minute to finish." +
           end},
      // A restart names a new version when it cannot name it, and has no
      // platform ending.
      {"", true, true, seconds(60), "windows",
       "Zumro Drive was updated to a new version by your system's software updater. It will "
       "restart in 1 minute to finish." +
           end},
      {"3.2.4", false, false, base::Duration::zero(), "",
       "Zumro Drive will update to 3.2.4 in a moment." + end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoNotice(c.version, c.rollback, c.restart, c.lead, c.os), c.text);
  }
}

// The rows sit on both sides of each rounding step: 89 minutes is (89 + 30) / 60 = 1 hour and 90
// minutes is 2. The rows for 59.6 s and 59.5 minutes show that rounding up does not move on to the
// next unit.
TEST(AutoNoticeTest, HumanDuration) {
  const struct {
    base::Duration d;
    std::string text;
  } cases[] = {
      {-seconds(5), "a moment"},
      {base::Duration::zero(), "a moment"},
      {milliseconds(400), "0 seconds"},
      {milliseconds(500), "1 second"},
      {seconds(1), "1 second"},
      {milliseconds(1500), "2 seconds"},
      {milliseconds(59600), "60 seconds"},
      {seconds(60), "1 minute"},
      {seconds(61), "1 minute"},
      {seconds(90), "2 minutes"},
      {minutes(59) + seconds(30), "60 minutes"},
      {hours(1), "1 hour"},
      {minutes(89), "1 hour"},
      {minutes(90), "2 hours"},
      {hours(3), "3 hours"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanDuration(c.d), c.text) << c.d.count();
  }
}

// Needed beside the policy cases, which pass both sides through AutoOutcomeString and so would not
// notice a changed word.
TEST(AutoNoticeTest, OutcomeWords) {
  EXPECT_EQ(AutoOutcomeString(AutoOutcome::kInstalled), "installed");
  EXPECT_EQ(AutoOutcomeString(AutoOutcome::kManual), "manual");
  EXPECT_EQ(AutoOutcomeString(AutoOutcome::kFailed), "failed");
  EXPECT_EQ(AutoOutcomeString(AutoOutcome::kCancelled), "cancelled");
}

}  // namespace
}  // namespace zumro::update
