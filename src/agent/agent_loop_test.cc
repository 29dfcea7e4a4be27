// The Agent's main loop (polls, remounts with back-off) and keep loop, over a
// scripted backend and a clock moved by hand; and a stress test of the
// engine's locks with every loop and operation running at once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/fake_backend.h"
#include "agent/keep.h"
#include "agent/testing.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/sync.h"
#include "base/testing.h"
#include "base/timefmt.h"
#include "creds/fake_store.h"
#include "logging/memory_writer.h"

namespace zumro::agent {
namespace {

using namespace std::chrono_literals;
using base::testing::Count;
using base::testing::Eventually;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kEmail[] = "ann@x.example";
constexpr char kMountPoint[] = "/mnt/zumro";
constexpr base::Duration kPoll = 1s;

// What a poll of the drive mounted on kMountPoint finds, with change applied.
Stats Seen(const std::function<void(Stats&)>& change = nullptr) {
  Stats s;
  s.location = kMountPoint;
  if (change) change(s);
  return s;
}
Backend::CheckResult Mounted(Stats s = Seen()) { return Backend::CheckResult{std::move(s), true}; }
Backend::CheckResult NotMounted() { return Backend::CheckResult{}; }

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() { Reset(); }
  ~LoopTest() override { StopLoop(); }

  // A fresh home, backend, credential stores and probe, with a saved login
  // for kEmail (the password in the keyring); for each case of a table.
  void Reset() {
    StopLoop();
    agent_.reset();
    home_ = std::make_unique<TempDir>("agent-loop-");
    dirs_ = paths::Under(home_->path());
    log_writer_ = std::make_shared<logging::MemoryWriter>();
    backend_ = std::make_shared<FakeBackend>();
    backend_->start_result = Backend::StartResult{kMountPoint, ""};
    backend_->check_result = Mounted();
    stores_ = std::make_shared<creds::FakeStores>();
    probe_.Reset();
    states_.Clear();
  }

  void SaveLogin(std::string_view settings_json = R"({"email":"ann@x.example"})") {
    ASSERT_TRUE(base::MkdirAll(dirs_.config, 0700));
    base::testing::WriteFileOrDie(dirs_.SettingsFile(), settings_json);
    stores_->Put(creds::kKindKeyring, kEmail, "right");
  }

  Deps TestDeps() {
    Deps d;
    d.auth_url = "http://identity.test/v2.0";
    d.probe = probe_.Func();
    d.autostart = std::make_shared<autostart::Noop>();
    d.open_store = stores_->Opener();
    d.drive_backend = backend_->Factory();
    d.clock = &clock_;
    d.poll_interval = kPoll;
    d.keep_interval = 1h;  // the keep loop runs when woken
    return d;
  }

  Agent& Make() {
    auto a = Agent::New(dirs_, logging::Logger(log_writer_, logging::Level::kDebug), TestDeps());
    EXPECT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    states_.Watch(*agent_);
    return *agent_;
  }

  // Starts the main loop on a thread of its own, and waits until it and the
  // keep loop wait for their next turn.
  void StartLoop() {
    loop_ = std::make_unique<testing::MainLoop>(*agent_);
    Idle();
  }
  void StopLoop() { loop_.reset(); }
  // Waits until both loops wait on the clock.
  void Idle() { ASSERT_TRUE(clock_.WaitForWaiters(2)) << "the loops did not come back"; }
  // The next poll period, and the turn it starts.
  void Tick() {
    clock_.Advance(kPoll);
    Idle();
  }

  // Installs a Check that blocks its first call until Release, answering it
  // with first; later calls answer with later.
  struct CheckGate {
    base::Event entered;
    base::Event release;
  };
  std::shared_ptr<CheckGate> GateCheck(Backend::CheckResult first, Backend::CheckResult later) {
    auto gate = std::make_shared<CheckGate>();
    auto once = std::make_shared<std::atomic<bool>>(true);
    auto lock = backend_->Lock();
    backend_->on_check = [this, gate, once, first, later] {
      const bool is_first = once->exchange(false);
      if (is_first) {
        gate->entered.Set();
        gate->release.WaitFor(base::Context::Background(), 10s);
      }
      auto l = backend_->Lock();
      backend_->check_result = is_first ? first : later;
    };
    return gate;
  }

  void SetCheck(Backend::CheckResult r) {
    auto lock = backend_->Lock();
    backend_->check_result = std::move(r);
  }
  void SetStats(Stats s) { SetCheck(Backend::CheckResult{std::move(s), true}); }
  void SetProbeError(std::optional<base::Error> err) { probe_.SetError(std::move(err)); }
  void SetPassword(std::string pw) { probe_.SetPassword(std::move(pw)); }
  size_t Probes() { return probe_.Times().size(); }
  std::vector<base::Time> ProbeTimes() { return probe_.Times(); }
  std::vector<std::string> TakeStates() { return states_.Take(); }
  std::string LogText() const { return log_writer_->Text(); }

  std::unique_ptr<TempDir> home_;
  paths::Dirs dirs_;
  std::shared_ptr<logging::MemoryWriter> log_writer_;
  base::FakeClock clock_;
  std::shared_ptr<creds::FakeStores> stores_;
  std::shared_ptr<FakeBackend> backend_;
  base::Context ctx_ = base::Context::Background();

  testing::FakeProbe probe_{clock_, zumro::Info{1, 100, 3}};
  testing::StateLog states_;

  std::unique_ptr<Agent> agent_;
  std::unique_ptr<testing::MainLoop> loop_;
};

const base::Error kNoRoute = base::Wrap(base::Error("dial tcp: no route to host"), "contact Zumro");

// --- The sentences ----------------------------------------------------------

TEST(LoopTextTest, RetrySentenceWritesTheBackOffInWholeSeconds) {
  struct Case {
    base::Duration backoff;
    const char* want;
  };
  const Case cases[] = {
      {2s, "no route — retrying in 2s"},     {4s, "no route — retrying in 4s"},
      {64s, "no route — retrying in 1m4s"},  {120s, "no route — retrying in 2m0s"},
      {1400ms, "no route — retrying in 1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(RetrySentence("no route", c.backoff), c.want);
}

TEST(LoopTextTest, OfflineMessageWithItsTimeAndReason) {
  const std::string tail =
      ": files on this computer still open, and changes upload when the connection is back";
  Stats stats;
  stats.offline = true;
  EXPECT_EQ(OfflineMessage(stats), "Can't reach Zumro" + tail);

  stats.offline_since = base::Time::FromUnix(1717243200 + 9 * 3600 + 5 * 60, 0);
  const base::LocalTime local = base::ToLocal(stats.offline_since);
  const std::string hhmm = fmt::format("{:02d}:{:02d}", local.hour, local.minute);
  EXPECT_EQ(OfflineMessage(stats), "Can't reach Zumro since " + hhmm + tail);
  stats.offline_reason = "no route to host";
  EXPECT_EQ(OfflineMessage(stats),
            "Can't reach Zumro since " + hhmm + tail + " (no route to host)");
}

// --- Mounting at start and the state a failed mount leaves -------------------

TEST_F(LoopTest, NoMountAtStartWithoutAnAccountOrWithAutoMountOff) {
  const char* const settings[] = {nullptr, R"({"email":"ann@x.example","auto_mount":false})"};
  for (const char* s : settings) {
    SCOPED_TRACE(s ? s : "no settings");
    Reset();
    if (s != nullptr) SaveLogin(s);
    Make();
    StartLoop();
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(backend_->Calls("Start"), 0);
    EXPECT_EQ(backend_->Calls("Check"), 0);  // nothing is wanted: no polls
  }
  // A mount by hand makes the loop poll.
  ASSERT_TRUE(agent_->Mount(ctx_));
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
}

// Which state a failed mount leaves, and whether the loop goes on trying.
TEST_F(LoopTest, AFailedMountAtStartPicksTheStateAndWhetherTheLoopRetries) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view state;
    std::string message;
    bool retried;
  };
  const Case cases[] = {
      {"refused password", [this] { SetPassword("changed"); }, kNeedsLogin,
       "Zumro did not accept that email and password", false},
      {"no saved password", [this] { stores_ = std::make_shared<creds::FakeStores>(); }, kSignedOut,
       "not signed in to Zumro", false},
      {"no usable rclone",
       [this] {
         backend_->start_result = base::Fail(MakeConfigError(base::Error("rclone not found")));
       },
       kStopped, "rclone not found", false},
      {"service out of reach", [this] { SetProbeError(kNoRoute); }, kRetrying,
       "dial tcp: no route to host", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SaveLogin();
    SetCheck(NotMounted());  // nothing mounted
    c.arrange();
    Make();
    StartLoop();
    EXPECT_EQ(agent_->Status().state, c.state);
    EXPECT_EQ(agent_->Status().message, c.message);
    EXPECT_THAT(LogText(), HasSubstr("mount failed"));
    const size_t probes = Probes();
    const int starts = backend_->Calls("Start");

    // A retry waits the first back-off (2 s) like every later one.
    Tick();
    EXPECT_EQ(Probes() + backend_->Calls("Start"), probes + starts);
    Tick();
    EXPECT_EQ(backend_->Calls("Check"), c.retried ? 2 : 0);
    EXPECT_EQ(Probes() + backend_->Calls("Start") > probes + starts, c.retried);
    if (c.state == kSignedOut) {
      // Failed before the account was there: never "starting".
      EXPECT_THAT(TakeStates(), ::testing::Not(::testing::Contains("starting")));
    }
  }
}

// --- Polls ------------------------------------------------------------------

TEST_F(LoopTest, PollsCopyTheStatisticsAndClearTheResumeSentenceOnceTheQueueIsEmpty) {
  SaveLogin();
  backend_->start_result =
      Backend::StartResult{kMountPoint, "Resuming 2 upload(s) from your last session"};
  backend_->name = "rclone 1.68.2";
  Stats stats = Seen([](Stats& s) {
    s.uploads_queued = 1;
    s.uploads_in_progress = 1;
    s.pending_bytes = 300;
    s.errored_files = 4;
    s.cache_out_of_space = true;
    s.transfers = 1;
  });
  SetStats(stats);
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();

  Status s = agent_->Status();
  EXPECT_EQ(s.state, kMounted);
  EXPECT_EQ(s.mount_point, kMountPoint);
  EXPECT_EQ(s.uploads_queued, 1);
  EXPECT_EQ(s.uploads_in_progress, 1);
  EXPECT_EQ(s.pending_bytes, 300);
  EXPECT_EQ(s.errored_files, 4);
  EXPECT_TRUE(s.cache_out_of_space);
  EXPECT_EQ(s.transfers, 1);
  EXPECT_EQ(s.backend, "rclone 1.68.2");
  EXPECT_EQ(s.message, "Resuming 2 upload(s) from your last session");  // uploads still wait
  EXPECT_EQ(s.used_bytes, 1);                                           // the probe's usage stays
  EXPECT_EQ(s.quota_bytes, 100);

  stats.uploads_queued = 0;
  SetStats(stats);
  Tick();
  EXPECT_EQ(agent_->Status().message, "Resuming 2 upload(s) from your last session");
  stats.uploads_in_progress = 0;
  SetStats(stats);
  Tick();
  EXPECT_EQ(agent_->Status().message, "");

  // A stop keeps what the last poll said about errors, transfers and the
  // cache, and zeroes the queue.
  stats.uploads_queued = 3;
  stats.pending_bytes = 50;
  SetStats(stats);
  Tick();
  ASSERT_TRUE(agent_->Unmount(ctx_, true));
  s = agent_->Status();
  EXPECT_EQ(s.uploads_queued, 0);
  EXPECT_EQ(s.pending_bytes, 0);
  EXPECT_EQ(s.errored_files, 4);
  EXPECT_EQ(s.transfers, 1);
  EXPECT_TRUE(s.cache_out_of_space);
  EXPECT_EQ(s.backend, "rclone 1.68.2");
}

TEST_F(LoopTest, OfflineIsReconnectingUntilTheServiceAnswersAgain) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  const Stats offline = Seen([&](Stats& s) {
    s.offline = true;
    s.offline_since = clock_.Now();
    s.offline_reason = "no route to host";
  });
  SetStats(offline);
  Tick();
  EXPECT_EQ(agent_->Status().state, kReconnecting);
  EXPECT_EQ(agent_->Status().message, OfflineMessage(offline));

  SetStats(Seen());
  Tick();
  EXPECT_EQ(agent_->Status().state, kMounted);
  EXPECT_EQ(agent_->Status().message, "");
}

TEST_F(LoopTest, QuotaRefusalsAreAnnouncedOncePerInstant) {
  const std::string kWarning = "Zumro refused an upload: the account's storage is full";
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  const base::Time first = clock_.Now();
  SetStats(Seen([&](Stats& s) { s.quota_refused_at = first; }));
  Tick();
  EXPECT_TRUE(agent_->Status().storage_full);
  EXPECT_EQ(agent_->Status().storage_level, "full");
  EXPECT_EQ(Count(LogText(), kWarning), 1);

  // A usage reading with room clears it; the same refusal seen again does
  // not bring it back.
  agent_->SetUsage(10, 100);
  ASSERT_FALSE(agent_->Status().storage_full);
  Tick();
  Tick();
  EXPECT_FALSE(agent_->Status().storage_full);
  EXPECT_EQ(Count(LogText(), kWarning), 1);

  SetStats(Seen([&](Stats& s) { s.quota_refused_at = first.Add(1s); }));
  Tick();
  EXPECT_TRUE(agent_->Status().storage_full);
  EXPECT_EQ(Count(LogText(), kWarning), 2);

  // An upload finished no later than the refusal says nothing; one after it
  // means the storage took a file again, with no usage reading needed.
  SetStats(Seen([&](Stats& s) {
    s.quota_refused_at = first.Add(1s);
    s.uploaded_at = first.Add(1s);
  }));
  Tick();
  EXPECT_TRUE(agent_->Status().storage_full);
  SetStats(Seen([&](Stats& s) {
    s.quota_refused_at = first.Add(1s);
    s.uploaded_at = first.Add(2s);
  }));
  Tick();
  EXPECT_FALSE(agent_->Status().storage_full);
  EXPECT_EQ(agent_->Status().storage_level, "ok");
  EXPECT_EQ(Count(LogText(), kWarning), 2);
}

// --- Remounts ---------------------------------------------------------------

TEST_F(LoopTest, ALostMountIsRemountedAtTheNextTurn) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  TakeStates();
  SetCheck(NotMounted());  // rclone ended
  {
    auto lock = backend_->Lock();
    backend_->on_start = [this] { SetStats(Seen()); };
  }
  const int checks = backend_->Calls("Check");
  clock_.Advance(kPoll);
  // The remount wakes the loop for a poll at once.
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= checks + 2; }, 10s));
  Idle();
  EXPECT_EQ(backend_->Calls("Start"), 2);
  EXPECT_THAT(TakeStates(), ElementsAre("retrying", "starting", "mounted"));
  EXPECT_EQ(agent_->Status().message, "");
}

TEST_F(LoopTest, BackOffDoublesToTwoMinutesAndAGoodPollStartsItOver) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  SetCheck(NotMounted());
  SetProbeError(kNoRoute);
  const size_t probes_before = Probes();

  // Every failed remount, with the message it left.
  std::vector<std::string> sentences;
  std::vector<base::Duration> after_first;
  base::Time first;
  size_t seen = probes_before;
  const auto step_until_attempt = [&](int limit) {
    for (int i = 0; i < limit; ++i) {
      Tick();
      if (Probes() == seen) continue;
      seen = Probes();
      const base::Time at = ProbeTimes().back();
      if (first.IsZero()) first = at;
      after_first.push_back(at.Sub(first));
      EXPECT_EQ(agent_->Status().state, kRetrying);
      sentences.push_back(agent_->Status().message);
      return;
    }
    ADD_FAILURE() << "no remount within " << limit << " turns";
  };
  for (int i = 0; i < 8; ++i) step_until_attempt(130);
  const std::string m = "dial tcp: no route to host — retrying in ";
  EXPECT_THAT(sentences, ElementsAre(m + "2s", m + "4s", m + "8s", m + "16s", m + "32s", m + "1m4s",
                                     m + "2m0s", m + "2m0s"));
  // Each attempt at the first turn once its wait has passed.
  EXPECT_THAT(after_first, ElementsAre(0s, 2s, 6s, 14s, 30s, 62s, 126s, 246s));

  // rclone is back on its own: a good poll. The next failure waits 2 s again.
  SetCheck(Mounted());
  Tick();
  EXPECT_EQ(agent_->Status().state, kMounted);
  SetCheck(NotMounted());
  sentences.clear();
  step_until_attempt(130);
  step_until_attempt(130);
  EXPECT_THAT(sentences, ElementsAre(m + "2s", m + "4s"));
}

// A saved password that cannot be read (a damaged credentials file) is a
// failure like the others: retried with the same back-off, never every turn.
TEST_F(LoopTest, AnUnreadablePasswordIsRetriedWithBackOff) {
  SaveLogin();
  stores_->keyring_fails = true;
  SetCheck(NotMounted());
  Make();
  StartLoop();
  std::vector<base::Time> attempts;
  size_t seen = 0;
  for (int i = 0; i < 400 && attempts.size() < 6; ++i) {
    const size_t n = Count(LogText(), "msg=\"mount failed\"");
    if (n != seen) {
      seen = n;
      attempts.push_back(clock_.Now());
    }
    Tick();
  }
  ASSERT_EQ(attempts.size(), 6u) << LogText();
  std::vector<base::Duration> gaps;
  for (size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i].Sub(attempts[i - 1]));
  // Turns come every poll period: each wait is the back-off rounded up to one.
  EXPECT_THAT(gaps, ElementsAre(2s, 4s, 8s, 16s, 32s)) << LogText();
  EXPECT_EQ(agent_->Status().state, kRetrying);
  EXPECT_THAT(agent_->Status().message, HasSubstr("read saved password"));
  EXPECT_EQ(Probes(), 0u);
}

TEST_F(LoopTest, ARemountRefusedForThePasswordStopsTheRetries) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  SetCheck(NotMounted());
  SetPassword("changed elsewhere");
  const size_t probes = Probes();
  Tick();
  EXPECT_EQ(Probes(), probes + 1);
  EXPECT_EQ(agent_->Status().state, kNeedsLogin);
  EXPECT_EQ(agent_->Status().message, "Zumro did not accept that email and password");

  const int checks = backend_->Calls("Check");
  for (int i = 0; i < 150; ++i) Tick();
  EXPECT_EQ(Probes(), probes + 1);
  EXPECT_EQ(backend_->Calls("Check"), checks);
  EXPECT_EQ(agent_->Status().state, kNeedsLogin);
}

TEST_F(LoopTest, AnUnmountDuringTheBackOffStaysUnmounted) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  SetCheck(NotMounted());
  SetProbeError(kNoRoute);
  Tick();
  ASSERT_EQ(agent_->Status().state, kRetrying);
  const size_t probes = Probes();

  ASSERT_TRUE(agent_->Unmount(ctx_, true));
  for (int i = 0; i < 130; ++i) Tick();
  EXPECT_EQ(Probes(), probes);
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_EQ(agent_->Status().state, kStopped);
}

// The user unmounts while the loop's poll is under way and about to find no
// mount: the loop must not mount the drive again.
TEST_F(LoopTest, AnUnmountDuringAFailingPollIsNotUndoneByTheLoop) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  auto gate = GateCheck(NotMounted(), Mounted());
  clock_.Advance(kPoll);
  ASSERT_TRUE(gate->entered.WaitFor(ctx_, 10s));

  ASSERT_TRUE(agent_->Unmount(ctx_, true));
  TakeStates();
  gate->release.Set();
  Idle();
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_THAT(TakeStates(), IsEmpty());  // no "retrying", no "starting"
  EXPECT_EQ(agent_->Status().state, kStopped);
}

// The user mounts again (say, after a sign-in) while a poll of the drive as
// it was is under way and finds no mount: what that poll saw is stale, and
// the loop leaves the fresh mount alone.
TEST_F(LoopTest, APollThatOverlappedAMountDoesNotRemount) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  auto gate = GateCheck(NotMounted(), Mounted());
  clock_.Advance(kPoll);
  ASSERT_TRUE(gate->entered.WaitFor(ctx_, 10s));

  ASSERT_TRUE(agent_->Mount(ctx_));
  ASSERT_EQ(backend_->Calls("Start"), 2);
  TakeStates();
  gate->release.Set();
  Idle();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(backend_->Calls("Start"), 2);
  EXPECT_THAT(TakeStates(), IsEmpty());
  EXPECT_EQ(agent_->Status().state, kMounted);
}

// A poll that began before the drive was stopped must not report it mounted.
TEST_F(LoopTest, APollThatOverlappedAStopPublishesNothing) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  const Backend::CheckResult busy = Mounted(Seen([](Stats& s) { s.uploads_queued = 5; }));
  auto gate = GateCheck(busy, busy);
  clock_.Advance(kPoll);
  ASSERT_TRUE(gate->entered.WaitFor(ctx_, 10s));

  ASSERT_TRUE(agent_->Unmount(ctx_, true));
  TakeStates();
  gate->release.Set();
  Idle();
  EXPECT_THAT(TakeStates(), IsEmpty());
  Status s = agent_->Status();
  EXPECT_EQ(s.state, kStopped);
  EXPECT_EQ(s.mount_point, "");
  EXPECT_EQ(s.uploads_queued, 0);
}

// The same, with the poll ending while the stop's first step is still
// telling the listeners "stopping".
TEST_F(LoopTest, APollEndingAsTheStopBeginsPublishesNothing) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  auto gate = GateCheck(Mounted(), Mounted());
  clock_.Advance(kPoll);
  ASSERT_TRUE(gate->entered.WaitFor(ctx_, 10s));
  std::atomic<bool> once = true;
  agent_->OnChange([&](const Status& s) {
    if (s.state != kStopping || !once.exchange(false)) return;
    gate->release.Set();
    EXPECT_TRUE(clock_.WaitForWaiters(2));  // the poll is over
  });
  TakeStates();
  ASSERT_TRUE(agent_->Unmount(ctx_, true));
  EXPECT_THAT(TakeStates(), ElementsAre("stopping", "stopped"));
  EXPECT_EQ(agent_->Status().state, kStopped);
}

TEST_F(LoopTest, AfterShutdownTheLoopNeitherPollsNorMounts) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  ASSERT_TRUE(agent_->Shutdown(ctx_));
  const int checks = backend_->Calls("Check");
  clock_.Advance(kPoll);
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the keep loop has ended
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(kPoll);
    ASSERT_TRUE(clock_.WaitForWaiters(1));
  }
  EXPECT_EQ(backend_->Calls("Check"), checks);
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_EQ(agent_->Status().state, kStopped);
}

TEST_F(LoopTest, FlushUploadsWakesTheLoopForAPoll) {
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  const int checks = backend_->Calls("Check");
  {
    auto lock = backend_->Lock();
    backend_->expedite_result = base::Fail("rclone: queue busy");
  }
  EXPECT_FALSE(agent_->FlushUploads(ctx_));  // a failure wakes it too
  EXPECT_TRUE(Eventually([&] { return backend_->Calls("Check") == checks + 1; }, 10s));
}

// --- The keep loop ----------------------------------------------------------

class KeepLoopTest : public LoopTest {
 protected:
  // A signed-in, mounted agent whose backend keeps files; the pins are made
  // while stopped, so none is looked up.
  Agent& MountedWithPins(const std::vector<std::string>& paths) {
    SaveLogin();
    {
      auto lock = backend_->Lock();
      backend_->keeper_enabled = true;
    }
    Agent& a = Make();
    for (const std::string& p : paths) EXPECT_TRUE(a.Pin(ctx_, p)) << p;
    EXPECT_TRUE(a.Mount(ctx_));
    return a;
  }

  std::optional<PinStatus> PinOf(Agent& a, const std::string& path) {
    for (const PinStatus& p : a.Pinned()) {
      if (p.path == path) return p;
    }
    return std::nullopt;
  }

  void SetKeep(const std::string& path, KeepOutcome out) {
    auto lock = backend_->Lock();
    backend_->keep_results[path] = std::move(out);
  }
};

TEST_F(KeepLoopTest, APassMarksEachPinSyncingThenRecordsWhatItsKeepFound) {
  struct Case {
    std::string path;
    KeepOutcome outcome;
    std::string_view state;
    std::string error;
  };
  const base::Error gone = base::PathError("stat", "/mnt/zumro/Gone", ENOENT);
  const Case cases[] = {
      {"Kept", {{true, 2, 2, 30}, {}}, kPinKept, ""},
      {"Partly", {{true, 2, 1, 30}, {}}, kPinIncomplete, ""},
      {"Gone",
       {{}, base::Fail(gone)},
       kPinMissing,
       "Not in Zumro any more: it was moved, renamed or deleted."},
      {"Stopped",
       {{}, base::Fail(kErrDriveNotRunning)},
       kPinIncomplete,
       "the drive is not running"},
      // Files were found before something vanished: incomplete, not missing.
      {"Vanishing",
       {{true, 1, 1, 5},
        base::Fail(base::Wrap(base::PathError("lstat", "x", ENOENT), "Vanishing"))},
       kPinIncomplete,
       "Vanishing: lstat x: no such file or directory"},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    paths.push_back(c.path);
    SetKeep(c.path, c.outcome);
  }
  Agent& a = MountedWithPins(paths);
  std::vector<std::string> during;
  {
    auto lock = backend_->Lock();
    backend_->on_keep = [&](const std::string& path) {
      auto pin = PinOf(a, path);
      during.push_back(pin ? pin->state : "not there");
    };
  }
  clock_.Advance(1min);
  a.KeepPass(ctx_);

  EXPECT_THAT(backend_->Kept(), ElementsAre("Gone", "Kept", "Partly", "Stopped", "Vanishing"));
  EXPECT_THAT(during, ::testing::Each(std::string(kPinSyncing)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto pin = PinOf(a, c.path);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->state, c.state);
    EXPECT_EQ(pin->error, c.error);
    EXPECT_EQ(pin->folder, c.outcome.result.folder);
    EXPECT_EQ(pin->files, c.outcome.result.files);
    EXPECT_EQ(pin->local_files, c.outcome.result.local_files);
    EXPECT_EQ(pin->bytes, c.outcome.result.bytes);
    ASSERT_TRUE(pin->checked_at);
    EXPECT_EQ(*pin->checked_at, clock_.Now());
  }
  EXPECT_EQ(Count(LogText(), "keep pinned files"), 3);
}

TEST_F(KeepLoopTest, APinnedFolderWithAFileThatCannotBeReadIsIncomplete) {
  TempDir drive("agent-keep-drive-");
  ASSERT_TRUE(base::MkdirAll(drive.Join("Docs"), 0700));
  base::testing::WriteFileOrDie(drive.Join("Docs/a.txt"), "aaa");
  base::testing::WriteFileOrDie(drive.Join("Docs/b.txt"), "bbbbb");
  SetKeep("Docs", KeepTree(ctx_, drive.path(), "Docs",
                           [&](const std::string& file, int64_t size) -> base::Status {
                             if (file.ends_with("b.txt")) {
                               return base::Fail(base::PathError("open", file, EIO));
                             }
                             return ReadThrough(ctx_, file, size, "");
                           }));
  Agent& a = MountedWithPins({"Docs"});
  a.KeepPass(ctx_);
  auto pin = PinOf(a, "Docs");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->state, kPinIncomplete);
  EXPECT_TRUE(pin->folder);
  EXPECT_EQ(pin->files, 2);
  EXPECT_EQ(pin->local_files, 1);
  EXPECT_EQ(pin->bytes, 8);
  EXPECT_THAT(pin->error, ::testing::StartsWith("Docs/b.txt: open "));
}

TEST_F(KeepLoopTest, NoPassUnlessMountedWithAKeeper) {
  Agent& a = MountedWithPins({"Docs"});
  ASSERT_TRUE(a.Unmount(ctx_, true));
  a.KeepPass(ctx_);
  EXPECT_EQ(backend_->Calls("Keep"), 0);

  ASSERT_TRUE(a.Mount(ctx_));
  {
    auto lock = backend_->Lock();
    backend_->keeper_enabled = false;
  }
  a.KeepPass(ctx_);
  EXPECT_EQ(backend_->Calls("Keep"), 0);
  EXPECT_EQ(PinOf(a, "Docs")->state, kPinWaiting);
}

TEST_F(KeepLoopTest, LeavingMountedDuringAKeepPutsThatPinBackAndLeavesTheRest) {
  for (const char* p : {"A", "B", "C"}) SetKeep(p, {{false, 1, 1, 1}, {}});
  Agent& a = MountedWithPins({"A", "B", "C"});
  a.KeepPass(ctx_);
  const auto first_c = PinOf(a, "C");
  ASSERT_EQ(first_c->state, kPinKept);

  clock_.Advance(1min);
  SetKeep("B", {{false, 7, 7, 7}, {}});
  {
    auto lock = backend_->Lock();
    backend_->on_keep = [&](const std::string& path) {
      if (path == "B") {
        ASSERT_TRUE(a.Unmount(ctx_, true));
      }
    };
  }
  a.KeepPass(ctx_);
  EXPECT_THAT(backend_->Kept(), ElementsAre("A", "B", "C", "A", "B"));
  EXPECT_EQ(PinOf(a, "A")->checked_at, clock_.Now());
  const auto b = PinOf(a, "B");
  EXPECT_EQ(b->state, kPinWaiting);
  EXPECT_EQ(b->files, 1);  // the result was dropped
  EXPECT_EQ(PinOf(a, "C"), first_c);

  // The next pass after the next mount starts from the first pin.
  {
    auto lock = backend_->Lock();
    backend_->on_keep = nullptr;
  }
  ASSERT_TRUE(a.Mount(ctx_));
  a.KeepPass(ctx_);
  EXPECT_THAT(backend_->Kept(), ElementsAre("A", "B", "C", "A", "B", "A", "B", "C"));
  EXPECT_EQ(PinOf(a, "B")->state, kPinKept);
}

TEST_F(KeepLoopTest, AnEndedContextDuringAKeepPutsThePinBack) {
  Agent& a = MountedWithPins({"A", "B"});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  {
    auto lock = backend_->Lock();
    backend_->on_keep = [cancel = cancel](const std::string&) { cancel(); };
  }
  a.KeepPass(ctx);
  EXPECT_THAT(backend_->Kept(), ElementsAre("A"));
  EXPECT_EQ(PinOf(a, "A")->state, kPinWaiting);
  EXPECT_FALSE(PinOf(a, "A")->checked_at);
}

TEST_F(KeepLoopTest, PinMountAndRefreshWakeTheKeepLoop) {
  Agent& a = MountedWithPins({"Docs"});
  StartLoop();
  // The mounts before the loop's first turn have woken it once.
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Keep") == 1; }, 10s));
  {
    auto lock = backend_->Lock();
    backend_->refresh_result = base::Fail("drive is not mounted");
    backend_->lookup_results["Photos"] = true;
  }
  EXPECT_FALSE(a.Refresh(ctx_));  // a failed refresh wakes it too
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Keep") == 2; }, 10s));
  ASSERT_TRUE(a.Pin(ctx_, "Photos"));
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Keep") == 4; }, 10s));
  EXPECT_THAT(backend_->Kept(), ElementsAre("Docs", "Docs", "Docs", "Photos"));
}

// The keep thread is the agent's: Run may end while a read hangs in the
// mount, and Shutdown joins the thread only once the drive is stopped, which
// is what ends such a read.
TEST_F(KeepLoopTest, ShutdownFinishesWhileAKeepReadHangsUntilTheStop) {
  MountedWithPins({"Docs"});
  auto stopped = std::make_shared<base::Event>();
  std::atomic<bool> stop_came_first = false;
  base::Event keeping;
  {
    auto lock = backend_->Lock();
    backend_->on_stop = [stopped] { stopped->Set(); };
    backend_->on_keep = [&, stopped](const std::string&) {
      keeping.Set();
      // Blind to the context, as a read stuck in the mount is.
      stop_came_first = stopped->WaitFor(base::Context::Background(), 10s);
    };
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, c = ctx] { agent_->Run(c); });
  ASSERT_TRUE(keeping.WaitFor(ctx_, 10s));

  cancel();
  const bool run_ended = run.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(run_ended) << "Run waited for the keep thread";
  auto shutdown = std::async(std::launch::async, [&] { return agent_->Shutdown(ctx_); });
  const bool shut = shutdown.wait_for(5s) == std::future_status::ready;
  if (!shut) stopped->Set();
  EXPECT_TRUE(shut) << "Shutdown waited for the keep thread before stopping the drive";
  EXPECT_TRUE(shutdown.get());
  run.wait();
  EXPECT_TRUE(stop_came_first);
  EXPECT_EQ(PinOf(*agent_, "Docs")->state, kPinWaiting);
}

// --- Locks ------------------------------------------------------------------

// Every operation, both loops and the readers at once, for about a second:
// nothing deadlocks, and (built with ZUMRO_SANITIZE=thread) nothing races.
TEST(AgentStressTest, OperationsLoopsAndReadersAtOnce) {
  TempDir home("agent-stress-");
  const paths::Dirs dirs = paths::Under(home.path());
  ASSERT_TRUE(base::MkdirAll(dirs.config, 0700));
  base::testing::WriteFileOrDie(dirs.SettingsFile(), R"({"email":"ann@x.example"})");
  auto stores = std::make_shared<creds::FakeStores>();
  stores->Put(creds::kKindKeyring, kEmail, "right");
  auto backend = std::make_shared<FakeBackend>();
  const std::vector<std::string> paths = {"A", "A/x", "B", "C/y", "C"};
  {
    auto lock = backend->Lock();
    backend->keeper_enabled = true;
    backend->check_result = Mounted();
    for (const std::string& p : paths) {
      backend->lookup_results[p] = true;
      backend->keep_results[p] = KeepOutcome{{true, 2, 1, 10}, {}};
    }
  }
  Deps deps;
  deps.auth_url = "http://identity.test/v2.0";
  deps.probe = [](const base::Context&, const std::string&,
                  const zumro::Account&) -> base::Result<zumro::Info> {
    return zumro::Info{1, 100, 3};
  };
  deps.autostart = std::make_shared<autostart::Noop>();
  deps.open_store = stores->Opener();
  deps.drive_backend = backend->Factory();
  deps.poll_interval = 1ms;
  deps.keep_interval = 2ms;
  auto made = Agent::New(dirs, logging::Logger(), deps);
  ASSERT_TRUE(made) << made.error().Text();
  Agent& a = **made;
  std::atomic<int64_t> heard = 0;
  a.OnChange([&](const Status& s) { heard += static_cast<int64_t>(s.state.size()); });

  const base::Context bg = base::Context::Background();
  auto [run_ctx, run_cancel] = base::WithCancel(bg);
  std::thread run([&, c = run_ctx] { a.Run(c); });

  std::atomic<bool> done = false;
  std::vector<std::thread> workers;
  const auto loop = [&](std::function<void(int)> body) {
    workers.emplace_back([&done, body = std::move(body)] {
      for (int i = 0; !done; ++i) body(i);
    });
  };
  loop([&](int) {
    (void)a.Mount(bg);
    (void)a.Unmount(bg, true);
  });
  loop([&](int i) { (void)a.Pin(bg, paths[i % paths.size()]); });
  loop([&](int i) { (void)a.Unpin(bg, paths[(i * 3) % paths.size()]); });
  loop([&](int) {
    (void)a.Status();
    (void)a.Pinned();
    (void)a.Settings();
    (void)a.Pending(bg);
    (void)a.FlushUploads(bg);
  });
  loop([&](int) { a.KeepPass(bg); });
  loop([&](int i) {
    // The drive comes and goes under the loop's polls.
    auto lock = backend->Lock();
    backend->check_result.mounted = i % 3 != 0;
  });

  // At least a second of it, and on until each part had its turns: on a
  // busy machine the drive can be down at most of the keep loop's passes.
  const std::vector<std::string> ops = {"Start", "Stop", "Check", "Keep", "Lookup", "Expedite"};
  std::this_thread::sleep_for(1s);
  const bool turns = base::testing::Eventually(
      [&] {
        for (const std::string& op : ops) {
          if (backend->Calls(op) < 2) return false;
        }
        return true;
      },
      60s);
  done = true;
  for (auto& w : workers) w.join();
  run_cancel();
  run.join();
  ASSERT_TRUE(a.Shutdown(bg));

  EXPECT_EQ(a.Status().state, kStopped);
  EXPECT_GT(heard.load(), 0);
  EXPECT_TRUE(turns) << "some part had no second turn in a minute";
  for (const std::string& op : ops) {
    EXPECT_GT(backend->Calls(op), 1) << op;
  }
  // The list on disk kept its rules: sorted, no pin inside another.
  const std::vector<PinStatus> pins = a.Pinned();
  for (size_t i = 1; i < pins.size(); ++i) {
    EXPECT_LT(pins[i - 1].path, pins[i].path);
    EXPECT_FALSE(Covers(pins[i - 1].path, pins[i].path));
  }
}

// An uninstall while the loop waits to remount: no mount is wanted after it.
TEST_F(LoopTest, AnUninstallDuringTheBackOffLeavesTheDriveDown) {
  base::testing::ScopedEnv env;  // the file manager's entry, in the test's own folder
  env.Set("XDG_DATA_HOME", home_->Join("data"));
  SaveLogin();
  Make();
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return backend_->Calls("Check") >= 1; }, 10s));
  Idle();
  SetCheck(NotMounted());
  SetProbeError(kNoRoute);
  Tick();
  ASSERT_EQ(agent_->Status().state, kRetrying);
  const size_t probes = Probes();

  auto [lines, st] = agent_->Uninstall(ctx_, {.discard_pending = true});
  ASSERT_TRUE(st) << st.error().Text();
  for (int i = 0; i < 130; ++i) Tick();
  EXPECT_EQ(Probes(), probes);
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_EQ(agent_->Status().state, kStopped);
}

}  // namespace
}  // namespace zumro::agent
