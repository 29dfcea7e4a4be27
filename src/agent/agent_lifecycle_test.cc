// Unmount, shutdown, sign-out, mode switch and the upload checks of the
// Agent, against a scripted backend and a clock moved by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/fake_backend.h"
#include "agent/testing.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/testing.h"
#include "creds/fake_store.h"
#include "logging/memory_writer.h"
#include "version/version.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kEmail[] = "ann@x.example";
// The scripted Start answers with this sentence, which gives a mounted agent a message that is not
// empty. Checks that a stop keeps the message would mean little without it.
constexpr char kResuming[] = "Resuming 2 upload(s) from your last session";

rclone::QueueItem Item(std::string name, int64_t size) {
  return rclone::QueueItem{.name = std::move(name), .size = size};
}

// Gives a braced list its vector type, so that it can be passed where a base::Result of a vector
// is expected. Queue({}) is therefore a successful look at an empty queue, which is a different
// answer from base::Fail.
std::vector<rclone::QueueItem> Queue(std::vector<rclone::QueueItem> items) { return items; }

// A credential store whose Delete fails, over another store.
class UndeletableStore final : public creds::Store {
 public:
  explicit UndeletableStore(std::unique_ptr<creds::Store> inner) : inner_(std::move(inner)) {}
  // Fails without asking the inner store, so a password saved through Set is still there and still
  // readable after the failed Delete.
  base::Status Delete(const std::string&) override { return base::Fail("the keyring is locked"); }
  base::Result<base::Secret> Get(const std::string& key) override { return inner_->Get(key); }
  std::string Kind() const override { return inner_->Kind(); }
  base::Status Set(const std::string& key, const base::Secret& value) override {
    return inner_->Set(key, value);
  }

 private:
  std::unique_ptr<creds::Store> inner_;
};

// Builds an Agent whose outside world is fake. Tests pick a starting point with Make, SignedIn or
// Mounted, script the answers through backend_ and probe_, and then read the call counts, the
// published states and the log. Reset runs before the first use and again for each row of a table.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() { Reset(); }

  // A fresh home, backend, credential stores and probe: for each case of a
  // table.
  void Reset() {
    // The old agent has to go first: it works in the home folder that the next line replaces, and
    // it reports to the state log cleared at the end.
    agent_.reset();
    home_ = std::make_unique<TempDir>("agent-life-");
    dirs_ = paths::Under(home_->path());
    log_writer_ = std::make_shared<logging::MemoryWriter>();
    backend_ = std::make_shared<FakeBackend>();
    backend_->start_result = Backend::StartResult{"/mnt/zumro", kResuming};
    stores_ = std::make_shared<creds::FakeStores>();
    backends_.clear();
    undeletable_ = false;
    probe_.Reset();
    states_.Clear();
  }

  Deps TestDeps() {
    Deps d;
    d.auth_url = "http://identity.test/v2.0";
    d.probe = probe_.Func();
    d.autostart = autostart_;
    // The opener is taken from the current stores_ when the Deps are built, while undeletable_ is
    // read through this at each opening. Setting the flag therefore affects the stores opened
    // after that, even for an agent that already exists.
    d.open_store = [this, open = stores_->Opener()](
                       std::string_view kind,
                       std::string_view path) -> std::unique_ptr<creds::Store> {
      auto store = open(kind, path);
      if (undeletable_) return std::make_unique<UndeletableStore>(std::move(store));
      return store;
    };
    d.drive_backend = backend_->Factory();
    d.backends = backends_;
    d.clock = &clock_;
    return d;
  }

  // A new agent whose every state change is recorded.
  Agent& Make() {
    auto a = Agent::New(dirs_, logging::Logger(log_writer_, logging::Level::kDebug), TestDeps());
    EXPECT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    states_.Watch(*agent_);
    return *agent_;
  }
  // An agent with a saved login for kEmail.
  Agent& SignedIn() {
    // Saves the login without mounting, so the count of "Start" is still 0 here. Tests that need
    // no drive, such as those of CheckPending, begin from this point.
    Agent& a = Make();
    EXPECT_TRUE(a.SaveLogin(ctx_, kEmail, base::Secret("right"), ""));
    return a;
  }
  // Mounts once, so the count of "Start" is 1 from here on. A test that expects 2 is expecting one
  // remount, and a test that expects 1 is expecting none.
  Agent& Mounted() {
    Agent& a = SignedIn();
    auto st = a.Mount(ctx_);
    EXPECT_TRUE(st) << base::testing::ResultText(st);
    return a;
  }

  // The states published since the last call, each change once.
  std::vector<std::string> TakeStates() { return states_.Take(); }
  // A count that has not moved shows that an operation ended before it tried to sign in.
  int Probes() { return static_cast<int>(probe_.Times().size()); }
  void SetProbeError(base::Error err) { probe_.SetError(std::move(err)); }
  void SetPassword(std::string pw) { probe_.SetPassword(std::move(pw)); }
  // Takes the fake's lock because tests change the queue while a check runs on another thread. The
  // answer is not used up by a look: it stands for the later ones until it is replaced.
  void SetPending(base::Result<std::vector<rclone::QueueItem>> pending) {
    auto lock = backend_->Lock();
    backend_->pending_result = std::move(pending);
  }

  // Runs f on a thread of its own and moves the clock past every pause it
  // makes (the second look of the upload check, the waits between looks),
  // until it returns.
  template <class F>
  auto Pumped(F f) {
    // f needs its own thread because it blocks on the fake clock, which only this loop moves.
    // Called directly, an operation that pauses would never return.
    auto done = std::async(std::launch::async, std::move(f));
    while (done.wait_for(1ms) != std::future_status::ready) {
      // The clock moves only while something waits on it, so an f that never pauses leaves the
      // time as it was, and a test can check for that. The steps are whole seconds and may
      // overshoot a pause, so tests that do pause compare elapsed time with "at least".
      if (clock_.Waiters() > 0) clock_.Advance(1s);
    }
    return done.get();
  }

  std::string LogText() const { return log_writer_->Text(); }
  std::map<std::string, std::string> Keyring() const {
    return stores_->Values(creds::kKindKeyring);
  }

  std::unique_ptr<TempDir> home_;
  paths::Dirs dirs_;
  std::shared_ptr<logging::MemoryWriter> log_writer_;
  // Reset does not renew the clock, so time runs on through the rows of a table. Tests compare
  // with a reading they took themselves instead of a fixed instant.
  base::FakeClock clock_;
  // Shared with the agent through TestDeps, so that a test can read the on flag after a mount or a
  // sign-out. Like the clock, it survives Reset.
  std::shared_ptr<autostart::Noop> autostart_ = std::make_shared<autostart::Noop>();
  std::shared_ptr<creds::FakeStores> stores_;
  std::shared_ptr<FakeBackend> backend_;
  // Read when Make builds the Deps, so a test has to add its extra backends before it calls Make,
  // SignedIn or Mounted.
  std::map<std::string, BackendFactory> backends_;
  bool undeletable_ = false;
  base::Context ctx_ = base::Context::Background();

  // The first two numbers become used_bytes and quota_bytes in the status. They are not zero, so a
  // stop that wiped the usage would be noticed.
  testing::FakeProbe probe_{clock_, zumro::Info{1, 2, 3}};
  testing::StateLog states_;

  // Declared last and therefore destroyed first. The agent holds a bare pointer to clock_ and its
  // opener refers to this fixture, so those members have to outlive it.
  std::unique_ptr<Agent> agent_;
};

// --- Unmount and Shutdown ---------------------------------------------------

TEST_F(LifecycleTest, UnmountAndShutdownGoThroughStoppingOnlyFromAStateThatRuns) {
  // One stop from one starting state. The want column holds what is published during the stop
  // itself: "stopping" comes first when the agent was mounted or retrying, needs_login goes
  // straight to "stopped", and an agent already stopped publishes nothing.
  struct Case {
    const char* name;
    // Brings the agent into the state the stop starts from.
    std::function<void(Agent&)> arrange;
    std::string_view from;
    bool shutdown;
    std::vector<std::string> want;
  };
  const auto mounted = [this](Agent& a) { ASSERT_TRUE(a.Mount(ctx_)); };
  // The two failing arrangements differ in what the probe answers. A service out of reach leaves
  // the agent retrying, while a password that no longer matches leaves it in needs_login.
  const auto retrying = [this](Agent& a) {
    SetProbeError(base::Wrap(base::Error("dial tcp: no route to host"), "contact Zumro"));
    ASSERT_FALSE(a.Mount(ctx_));
  };
  const auto needs_login = [this](Agent& a) {
    SetPassword("changed");
    ASSERT_FALSE(a.Mount(ctx_));
  };
  const auto stopped = [](Agent&) {};
  const Case cases[] = {
      {"unmount mounted", mounted, kMounted, false, {"stopping", "stopped"}},
      {"unmount retrying", retrying, kRetrying, false, {"stopping", "stopped"}},
      {"unmount needs_login", needs_login, kNeedsLogin, false, {"stopped"}},
      {"unmount stopped", stopped, kStopped, false, {}},
      {"shut down mounted", mounted, kMounted, true, {"stopping", "stopped"}},
      {"shut down retrying", retrying, kRetrying, true, {"stopping", "stopped"}},
      {"shut down needs_login", needs_login, kNeedsLogin, true, {"stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Agent& a = SignedIn();
    c.arrange(a);
    // An ASSERT inside arrange leaves only the lambda, not the test. This check ends the test if
    // the arrangement did not reach the state the row is about.
    ASSERT_EQ(a.Status().state, c.from);
    const Status before = a.Status();
    // Drops the states that signing in and arranging published, so that the next Take holds those
    // of the stop alone.
    TakeStates();

    // The unmount is forced, which skips the upload check. That check pauses on the fake clock,
    // and nothing here would move it.
    auto st = c.shutdown ? a.Shutdown(ctx_) : a.Unmount(ctx_, true);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(TakeStates(), c.want);
    // The backend is told to stop in every row, even from kStopped, where listeners hear nothing.
    // Silence in the states does not mean that the call was left out.
    EXPECT_EQ(backend_->Calls("Stop"), 1);
    // The mount point goes; the account, the message, the backend's name and
    // the usage stay.
    const Status after = a.Status();
    EXPECT_EQ(after.mount_point, "");
    EXPECT_EQ(after.email, kEmail);
    EXPECT_EQ(after.message, before.message);
    EXPECT_EQ(after.backend, "fake");
    EXPECT_EQ(after.used_bytes, before.used_bytes);
    EXPECT_EQ(after.quota_bytes, before.quota_bytes);
  }
}

TEST_F(LifecycleTest, UnmountIsRefusedWhileAnUploadWaits) {
  Agent& a = Mounted();
  SetPending(Queue({Item("Docs/a.txt", 1500)}));
  const base::Time before = clock_.Now();

  auto st = Pumped([&] { return a.Unmount(ctx_, false); });
  ASSERT_FALSE(st);
  // The refusal is a typed error, so a caller can read the file and byte counts instead of parsing
  // the sentence. base::As gives null for an error of another type, hence the check before p is
  // used.
  const auto* p = base::As<PendingUploads>(st.error());
  ASSERT_NE(p, nullptr) << st.error().Text();
  EXPECT_EQ(p->files, 1);
  EXPECT_EQ(p->bytes, 1500);
  EXPECT_EQ(st.error().Text(), "1 file(s) (1.5 KB) have not finished uploading to Zumro");
  EXPECT_EQ(clock_.Now(), before);  // a full first look answers at once
  EXPECT_EQ(backend_->Calls("Stop"), 0);
  EXPECT_EQ(a.Status().state, kMounted);

  // Forced, the waiting upload does not stop it; it is looked at once
  // more, after the stop, so that the status tells what still waits.
  const int looks = backend_->Calls("Pending");
  ASSERT_TRUE(a.Unmount(ctx_, true));
  EXPECT_EQ(backend_->Calls("Pending"), looks + 1);
  EXPECT_EQ(a.Status().state, kStopped);
  EXPECT_EQ(a.Status().uploads_queued, 1);
  EXPECT_EQ(a.Status().pending_bytes, 1500);
}

TEST_F(LifecycleTest, UnmountWithAnEmptyQueueLooksTwiceThenStops) {
  Agent& a = Mounted();
  ASSERT_TRUE(Pumped([&] { return a.Unmount(ctx_, false); }));
  EXPECT_EQ(backend_->Calls("Pending"), 3);  // two looks, and the stopped status's count
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  EXPECT_EQ(a.Status().state, kStopped);
}

// A backend that fails to stop does not leave the agent halfway: the caller gets the error, yet
// the state is kStopped and the mount point is cleared, just as after a good stop.
TEST_F(LifecycleTest, AFailedStopIsReturnedInTheFinalState) {
  Agent& a = Mounted();
  {
    auto lock = backend_->Lock();
    backend_->stop_result = base::Fail("rclone did not quit");
  }
  auto st = a.Unmount(ctx_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rclone did not quit");
  EXPECT_EQ(a.Status().state, kStopped);
  EXPECT_EQ(a.Status().mount_point, "");

  // The failed stop does not bar a new mount. stop_result still stands, so the Shutdown that
  // follows meets the same failure and has to end in the same state.
  ASSERT_TRUE(a.Mount(ctx_));
  st = a.Shutdown(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rclone did not quit");
  EXPECT_EQ(a.Status().state, kStopped);
}

// Shutdown never asks about the queue, so a waiting file cannot hold it up and "Pending" stays at
// 0, whereas even a forced Unmount looks once. The state it ends in depends on the account:
// stopped with one, signed_out without.
TEST_F(LifecycleTest, ShutdownLeavesWaitingUploadsAndEndsSignedOutWithoutAnAccount) {
  Agent& a = Mounted();
  SetPending(Queue({Item("a.txt", 10)}));
  ASSERT_TRUE(a.Shutdown(ctx_));
  EXPECT_EQ(backend_->Calls("Pending"), 0);
  EXPECT_EQ(a.Status().state, kStopped);

  Reset();
  Agent& b = Make();
  TakeStates();
  ASSERT_TRUE(b.Shutdown(ctx_));
  EXPECT_EQ(b.Status().state, kSignedOut);
  EXPECT_EQ(TakeStates(), std::vector<std::string>{"signed_out"});
}

TEST_F(LifecycleTest, AfterShutdownNothingMountsAgain) {
  Agent& a = Mounted();
  ASSERT_TRUE(a.Shutdown(ctx_));
  const int probes = Probes();

  const std::pair<const char*, std::function<base::Status()>> refused[] = {
      {"Mount", [&] { return a.Mount(ctx_); }},
      {"Login", [&] { return a.Login(ctx_, kEmail, base::Secret("right"), ""); }},
      // No mode is saved, so "drive" would be a switch.
      {"SwitchMode", [&] { return a.SwitchMode(ctx_, "drive"); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    auto st = call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrShuttingDown));
    EXPECT_EQ(st.error().Text(), "Zumro Drive is shutting down");
  }
  EXPECT_EQ(Probes(), probes);  // Login did not even sign in
  // The one start is the mount made before the shutdown, and the one stop is the shutdown itself.
  // The refused calls add to neither.
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  EXPECT_EQ(a.Status().state, kStopped);
  // Still empty, so SwitchMode was refused before it saved the new mode. Otherwise the next
  // session would open in a mode the user was told had not been taken.
  EXPECT_EQ(a.Settings().mode, "");
}

// --- Logout -----------------------------------------------------------------

TEST_F(LifecycleTest, LogoutWithDiscardRemovesTheAccountAndEverythingLocal) {
  Agent& a = Mounted();
  // Stored under its own key beside the password, so the empty keyring checked below proves that
  // both entries were deleted.
  stores_->Put(creds::kKindKeyring, creds::RefreshTokenKey(kEmail), "refresh-1");
  // Nothing listens there: the account-service sign-out fails at once.
  ASSERT_TRUE(a.UpdateSettings([](config::Settings& s) { s.api_url = "http://127.0.0.1:1"; }));
  {
    auto lock = backend_->Lock();
    // A pin made while the drive is mounted is looked up there, so the fake has to act as a keeper
    // and know the folder, or the Pin below would not succeed.
    backend_->keeper_enabled = true;
    backend_->lookup_results["Docs"] = true;
  }
  ASSERT_TRUE(a.Pin(ctx_, "Docs"));
  ASSERT_TRUE(fs::exists(dirs_.PinsFile()));
  SetPending(Queue({Item("a.txt", 10)}));  // discarded with the cache
  ASSERT_TRUE(autostart_->on);
  TakeStates();
  // Separates the time of the sign-out from that of the mount. The comparison of since further
  // down then shows that it was set again and not carried over.
  clock_.Advance(1min);

  ASSERT_TRUE(a.Logout(ctx_, true));
  EXPECT_EQ(backend_->Calls("Pending"), 0);
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  // The current backend's cache, and the drive's once more since no mode is
  // saved.
  EXPECT_EQ(backend_->Calls("Forget"), 2);
  EXPECT_THAT(Keyring(), IsEmpty());  // the password and the refresh token
  EXPECT_FALSE(fs::exists(dirs_.PinsFile()));
  EXPECT_EQ(a.Settings().email, "");
  EXPECT_EQ(a.Settings().credential_store, "");
  // Reads the file again, because the settings in memory could be cleared while the address stayed
  // on disk.
  EXPECT_EQ(config::Load(dirs_.SettingsFile()).settings.email, "");
  EXPECT_FALSE(autostart_->on);
  // The session that could not be ended is only logged, and Logout has still succeeded. The log is
  // written at debug level, so the next check covers the most detailed lines for the token as
  // well.
  EXPECT_THAT(LogText(),
              HasSubstr("could not end the Zumro API session; it will expire on its own"));
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("refresh-1")));

  // A fresh status: no usage, no mount point, no backend, no message.
  Status fresh;
  fresh.state = std::string(kSignedOut);
  fresh.version = std::string(version::Version());
  fresh.since = clock_.Now();
  EXPECT_EQ(a.Status(), fresh);
  // The sign-out publishes no "stopped" between the two: listeners go from "stopping" straight to
  // "signed_out".
  EXPECT_THAT(TakeStates(), ElementsAre("stopping", "signed_out"));

  // The cached account went too.
  auto acc = a.Account();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(base::Is(acc.error(), kErrNotSignedIn));
}

TEST_F(LifecycleTest, LogoutIsRefusedWhileUploadsWaitAndChangesNothing) {
  Agent& a = Mounted();
  SetPending(Queue({Item("a.txt", 10), Item("b.txt", 20)}));
  auto st = Pumped([&] { return a.Logout(ctx_, false); });
  ASSERT_FALSE(st);
  const auto* p = base::As<PendingUploads>(st.error());
  ASSERT_NE(p, nullptr) << st.error().Text();
  EXPECT_EQ(p->files, 2);
  // 10 and 20 bytes add up to 30. The checks that follow show that the refusal comes before the
  // stop, the clearing of the cache and the removal of the login.
  EXPECT_EQ(p->bytes, 30);
  EXPECT_EQ(backend_->Calls("Stop"), 0);
  EXPECT_EQ(backend_->Calls("Forget"), 0);
  EXPECT_EQ(Keyring().count(kEmail), 1u);
  EXPECT_EQ(a.Settings().email, kEmail);
  EXPECT_EQ(a.Status().state, kMounted);
}

// A file written after the first looks and before the drive stopped is in
// the cache, which sign-out deletes: the look after the stop keeps it, the
// login and the pins, and puts the drive back as it was.
TEST_F(LifecycleTest, LogoutLooksAgainAfterTheStopAndKeepsEverythingWhenAFileWaits) {
  struct Case {
    const char* name;
    bool mounted;
    std::string_view state_after;
    // Counts from the row's Reset. The mounted row has its first mount and the one that puts the
    // drive back, 2 in all; the stopped row never mounts, so 0.
    int starts_after;
  };
  const Case cases[] = {
      {"mounted: mounted again", true, kMounted, 2},
      {"stopped: stays stopped", false, kStopped, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Agent& a = c.mounted ? Mounted() : SignedIn();
    stores_->Put(creds::kKindKeyring, creds::RefreshTokenKey(kEmail), "refresh-1");
    {
      auto lock = backend_->Lock();
      backend_->keeper_enabled = true;
      backend_->lookup_results["Docs"] = true;
      // The queue fills at the moment of the stop. Both looks before it find nothing and let the
      // sign-out proceed, and the look after it finds 1000 + 500 = 1500 bytes in two files.
      backend_->on_stop = [this] {
        SetPending(Queue({Item("late.txt", 1000), Item("later.txt", 500)}));
      };
    }
    ASSERT_TRUE(a.Pin(ctx_, "Docs"));

    auto st = Pumped([&] { return a.Logout(ctx_, false); });
    ASSERT_FALSE(st);
    const auto* p = base::As<PendingUploads>(st.error());
    ASSERT_NE(p, nullptr) << st.error().Text();
    EXPECT_EQ(p->files, 2);
    EXPECT_EQ(p->bytes, 1500);
    // The stop is made in both rows, even where nothing was mounted. Forget must not follow it,
    // since clearing the cache would delete the two files that have not been uploaded.
    EXPECT_EQ(backend_->Calls("Stop"), 1);
    EXPECT_EQ(backend_->Calls("Forget"), 0);
    EXPECT_EQ(Keyring().at(kEmail), "right");
    EXPECT_EQ(Keyring().at(creds::RefreshTokenKey(kEmail)), "refresh-1");
    EXPECT_EQ(a.Settings().email, kEmail);
    EXPECT_THAT(a.Pinned(), ::testing::SizeIs(1));
    EXPECT_EQ(a.Status().state, c.state_after);
    EXPECT_EQ(a.Status().email, kEmail);
    EXPECT_EQ(backend_->Calls("Start"), c.starts_after);
    EXPECT_TRUE(a.Account());
  }
}

// With no address there is no key to delete a credential by, so no store is even opened. The local
// data is still cleared, including pins that belong to another address.
TEST_F(LifecycleTest, LogoutWithoutASavedAddressSkipsTheCredentialSteps) {
  Agent& a = Make();
  ASSERT_TRUE(base::MkdirAll(dirs_.config, 0700));
  // Pins an earlier account left behind.
  base::testing::WriteFileOrDie(dirs_.PinsFile(), R"({"email":"old@x.example","pins":[]})");
  // Without discard the upload check runs even though nothing is mounted, so the call needs the
  // clock moved for its second look.
  ASSERT_TRUE(Pumped([&] { return a.Logout(ctx_, false); }));
  EXPECT_THAT(stores_->Opened(), IsEmpty());
  EXPECT_GE(backend_->Calls("Forget"), 1);
  EXPECT_FALSE(fs::exists(dirs_.PinsFile()));
  EXPECT_EQ(a.Status().state, kSignedOut);
}

// Shows the order of the steps: the drive is stopped, then the password is removed, and only then
// are the cache and the settings cleared. A failure at the password ends the sign-out there, so
// the address stays in the settings although the state is already signed_out.
TEST_F(LifecycleTest, LogoutEndsAtAPasswordThatCannotBeDeleted) {
  undeletable_ = true;
  Agent& a = Mounted();
  auto st = a.Logout(ctx_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "remove saved password: the keyring is locked");
  EXPECT_EQ(backend_->Calls("Forget"), 0);
  EXPECT_EQ(a.Settings().email, kEmail);
  EXPECT_EQ(a.Status().state, kSignedOut);
}

// Unlike a password that stays behind, a failed stop or a failed clearing of the cache does not
// end the sign-out. Both are written to the log, and the account is removed all the same.
TEST_F(LifecycleTest, LogoutGoesOnPastAFailedStopAndAFailedForget) {
  Agent& a = Mounted();
  {
    auto lock = backend_->Lock();
    backend_->stop_result = base::Fail("rclone did not quit");
    backend_->forget_result = base::Fail("cache busy");
  }
  ASSERT_TRUE(a.Logout(ctx_, true));
  EXPECT_THAT(LogText(), HasSubstr("unmount during logout"));
  EXPECT_THAT(LogText(), HasSubstr("clear local data"));
  EXPECT_EQ(a.Settings().email, "");
  EXPECT_EQ(a.Status().state, kSignedOut);
}

// --- SwitchMode -------------------------------------------------------------

TEST_F(LifecycleTest, SwitchModeToAModeThatIsNotThereChangesNothing) {
  Agent& a = Mounted();
  auto st = a.SwitchMode(ctx_, "native");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mode \"native\" is not available on this computer");
  EXPECT_EQ(backend_->Calls("Stop"), 0);
  // The unknown name is refused before the upload check, which is why the call needs no Pumped:
  // nothing pauses on the clock.
  EXPECT_EQ(backend_->Calls("Pending"), 0);
  EXPECT_EQ(a.Status().state, kMounted);
}

TEST_F(LifecycleTest, SwitchModeStopsReplacesAndRemountsWhenAMountWasWanted) {
  // A second fake with counters of its own, so that the calls made to the old backend and to the
  // new one can be told apart.
  auto native = std::make_shared<FakeBackend>();
  native->name = "native";
  native->start_result = Backend::StartResult{"/srv/native", ""};
  backends_["native"] = native->Factory();
  Agent& a = Mounted();
  TakeStates();

  ASSERT_TRUE(Pumped([&] { return a.SwitchMode(ctx_, "native"); }));
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  EXPECT_EQ(native->Calls("Start"), 1);
  EXPECT_THAT(TakeStates(), ElementsAre("stopping", "stopped", "starting", "mounted"));
  EXPECT_EQ(a.Settings().mode, "native");
  EXPECT_EQ(a.Status().backend, "native");
  EXPECT_EQ(a.Status().mount_point, "/srv/native");
  // Away from "drive", the drive's cache is cleared.
  EXPECT_EQ(backend_->Calls("Forget"), 1);

  // The saved mode: nothing to do, not even the upload check.
  ASSERT_TRUE(a.SwitchMode(ctx_, "native"));
  EXPECT_EQ(native->Calls("Pending"), 0);
  EXPECT_EQ(native->Calls("Stop"), 0);

  // Waiting uploads refuse the switch before anything stops.
  {
    auto lock = native->Lock();
    native->pending_result = Queue({Item("a.txt", 10)});
  }
  // The empty name means "drive". The saved mode is "native" by now, so this is a real switch and
  // has to pass the upload check of the backend in use, the native one.
  auto st = Pumped([&] { return a.SwitchMode(ctx_, ""); });
  ASSERT_FALSE(st);
  EXPECT_NE(base::As<PendingUploads>(st.error()), nullptr) << st.error().Text();
  EXPECT_EQ(native->Calls("Stop"), 0);
  EXPECT_EQ(a.Settings().mode, "native");

  // Not mounted: back to "drive" (the empty name) without a mount, and the
  // drive's cache stays.
  ASSERT_TRUE(a.Unmount(ctx_, true));
  {
    auto lock = native->Lock();
    native->pending_result = Queue({});
  }
  ASSERT_TRUE(Pumped([&] { return a.SwitchMode(ctx_, ""); }));
  // The mode is saved under its full name and not as the empty string that was passed. Start and
  // Forget keep their earlier counts of 1, so nothing was mounted and the cache was left alone.
  EXPECT_EQ(a.Settings().mode, "drive");
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_EQ(backend_->Calls("Forget"), 1);
  EXPECT_EQ(a.Status().state, kStopped);
}

// --- The upload checks ------------------------------------------------------

TEST_F(LifecycleTest, CheckPendingAnswersAtOnceForAFullFirstLook) {
  Agent& a = SignedIn();
  SetPending(Queue({Item("a.txt", 1)}));
  auto st = a.CheckPending(ctx_);  // would block on the clock if it waited
  ASSERT_FALSE(st);
  EXPECT_NE(base::As<PendingUploads>(st.error()), nullptr);
  EXPECT_EQ(backend_->Calls("Pending"), 1);
}

TEST_F(LifecycleTest, CheckPendingCatchesAFileQueuedBeforeTheSecondLook) {
  Agent& a = SignedIn();
  auto done = std::async(std::launch::async, [&] { return a.CheckPending(ctx_); });
  // A waiter on the clock means that the first look is over and the pause has begun. A file queued
  // from here on can be found only by the second look.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(backend_->Calls("Pending"), 1);
  SetPending(Queue({Item("a.txt", 7)}));

  // Stops 1ms short of the second look. The 20ms that follow are real time, which gives the other
  // thread a chance to go on too early; the last 1ms then completes the pause exactly.
  clock_.Advance(Agent::kPendingSecondLook - 1ms);
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(backend_->Calls("Pending"), 1);

  clock_.Advance(1ms);
  auto st = done.get();
  ASSERT_FALSE(st);
  const auto* p = base::As<PendingUploads>(st.error());
  ASSERT_NE(p, nullptr) << st.error().Text();
  EXPECT_EQ(p->files, 1);
  EXPECT_EQ(p->bytes, 7);
  EXPECT_EQ(backend_->Calls("Pending"), 2);
}

TEST_F(LifecycleTest, CheckPendingPassesOnlyAfterTwoEmptyLooks) {
  // Signed in but not mounted: the check asks the backend for its queue whether or not a drive is
  // up.
  Agent& a = SignedIn();
  const base::Time before = clock_.Now();
  ASSERT_TRUE(Pumped([&] { return a.CheckPending(ctx_); }));
  EXPECT_EQ(backend_->Calls("Pending"), 2);
  EXPECT_GE(clock_.Now().Sub(before), Agent::kPendingSecondLook);
}

TEST_F(LifecycleTest, CheckPendingFailsWithAFailedLookOrTheContext) {
  Agent& a = SignedIn();
  SetPending(base::Fail("read queue: broken metadata"));
  auto st = a.CheckPending(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read queue: broken metadata");

  // A failed second look.
  SetPending(Queue({}));
  auto second = std::async(std::launch::async, [&] { return a.CheckPending(ctx_); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  SetPending(base::Fail("read queue: broken metadata"));
  clock_.Advance(Agent::kPendingSecondLook);
  st = second.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read queue: broken metadata");

  // Cancelled during the pause.
  SetPending(Queue({}));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return a.CheckPending(c); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // The clock is not moved here, so only the cancelled context can end the pause.
  cancel();
  st = cancelled.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
}

TEST_F(LifecycleTest, WaitForUploadsReportsEachLookUntilTheQueueIsEmpty) {
  Agent& a = Mounted();
  SetPending(Queue({Item("a.txt", 10), Item("b.txt", 20)}));
  // The progress function runs on the thread of WaitForUploads, so the list it fills is guarded.
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto done = std::async(std::launch::async, [&] {
    return a.WaitForUploads(ctx_, [&](int64_t files, int64_t bytes) {
      std::lock_guard lock(mu);
      seen.emplace_back(files, bytes);
    });
  });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  SetPending(Queue({Item("b.txt", 20)}));
  clock_.Advance(999ms);
  EXPECT_EQ(backend_->Calls("Pending"), 1);  // one second between looks
  clock_.Advance(1ms);
  // Waits until the second look is done and the next pause has begun. Emptying the queue before
  // that could let the second look find nothing, and the {1, 20} report would be missing.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  SetPending(Queue({}));
  clock_.Advance(1s);
  ASSERT_TRUE(done.get());
  std::lock_guard lock(mu);
  // Three looks give two reports: 2 files with 10 + 20 = 30 bytes, then 1 file with 20. The look
  // that finds the queue empty ends the wait without a report.
  EXPECT_THAT(seen,
              ElementsAre(std::pair<int64_t, int64_t>{2, 30}, std::pair<int64_t, int64_t>{1, 20}));
}

TEST_F(LifecycleTest, WaitForUploadsFailsWithAFailedLookOrTheContext) {
  Agent& a = Mounted();
  ASSERT_TRUE(a.WaitForUploads(ctx_, nullptr));  // nothing waits: at once, no progress needed

  SetPending(base::Fail("read queue: broken metadata"));
  auto st = a.WaitForUploads(ctx_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read queue: broken metadata");

  // This file never leaves the queue, so the wait can end only through the context.
  SetPending(Queue({Item("a.txt", 1)}));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto waiting =
      std::async(std::launch::async, [&, c = ctx] { return a.WaitForUploads(c, nullptr); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  cancel();
  st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
}

// The agent passes these answers on as they are: the number from the backend on success, its error
// text on failure. The failed flush still counts as a call, which makes 2 for "Expedite".
TEST_F(LifecycleTest, FlushUploadsAndRefreshGiveTheBackendsAnswers) {
  Agent& a = Mounted();
  {
    auto lock = backend_->Lock();
    backend_->expedite_result = 3;
  }
  auto n = a.FlushUploads(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  {
    auto lock = backend_->Lock();
    backend_->expedite_result = base::Fail("rclone: queue busy");
    backend_->refresh_result = base::Fail("drive is not mounted");
  }
  n = a.FlushUploads(ctx_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "rclone: queue busy");
  auto st = a.Refresh(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "drive is not mounted");
  EXPECT_EQ(backend_->Calls("Expedite"), 2);
  EXPECT_EQ(backend_->Calls("Refresh"), 1);
}

}  // namespace
}  // namespace zumro::agent
