/*
 * Pins the texts, keys and refresh rule of the storage code with tables, then drives a
 * StorageWatcher through sequences of statuses. Each status goes in through OnStatus. What comes
 * out is seen in three places: the notices the hook collects, the exact text of the state file,
 * and the captured log. Told() empties the collected notices, so a test that checks a title or
 * body must read notices_ before it calls Told(). The last tests reach the watcher through
 * WatchStorage, first with a listener they call themselves and then with a real Agent.
 */
#include "agent/storage_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/fake_backend.h"
#include "autostart/manager.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/testing.h"
#include "creds/fake_store.h"
#include "logging/memory_writer.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using storagelevel::Level;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Decimal, as the expected texts count: 915'000'000 bytes read as 915 MB and 1000 bytes as 1 KB.
constexpr int64_t kGB = 1'000'000'000;

// The level is given, not worked out from the numbers, and the title names the level's threshold
// rather than the real share: 85 of 100 GB is titled 80%, and 915 MB of 1 GB, which is 91.5%, is
// titled 90%.
TEST(StorageNoticeTest, TitlesAndBodies) {
  struct Case {
    Level level;
    int64_t used, quota;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {Level::kWarn80, 85 * kGB, 100 * kGB, "Your Zumro is 80% full",
       "You've used 85 GB of 100 GB. Get more space or tidy up anytime."},
      {Level::kWarn90, 915'000'000, kGB, "Your Zumro is 90% full",
       "You've used 915 MB of 1 GB. Get more space or tidy up anytime."},
      {Level::kWarn95, 960, 1000, "Your Zumro is 95% full",
       "You've used 960 bytes of 1 KB, so you're almost out of space. Get more space now to keep "
       "your uploads going, or free up some room."},
      {Level::kFull, 100 * kGB, 100 * kGB, "Your Zumro storage is full",
       "New uploads are paused. Free up space or get more storage."},
      // Without a quota there is no usage sentence; full needs none.
      {Level::kWarn80, 85, 0, "Your Zumro is 80% full", ". Get more space or tidy up anytime."},
      {Level::kFull, 5, 0, "Your Zumro storage is full",
       "New uploads are paused. Free up space or get more storage."},
      {Level::kOk, 10, 100, "", ""},
      {Level::kNone, 10, 100, "", ""},
  };
  for (const Case& c : cases) {
    const StorageNoticeText n = StorageNotice(c.level, c.used, c.quota);
    EXPECT_EQ(n.title, c.title) << storagelevel::String(c.level) << " " << c.used;
    EXPECT_EQ(n.body, c.body) << storagelevel::String(c.level) << " " << c.used;
  }
}

// The percentage is cut, not rounded, while the amounts are rounded: 1'999'999 of 2'000'000 shows
// as 2 MB of 2 MB yet 99%, and 955 of 1000 (95.5%) shows 95%. So a line with a percentage does not
// claim 100% before the storage is full.
TEST(StorageLineTest, Lines) {
  struct Case {
    int64_t used, quota;
    bool full;
    const char* want;
  };
  const Case cases[] = {
      {50, 100, true, "Storage full — uploads paused"},  // a refusal wins over the numbers
      {5, 0, true, "Storage full — uploads paused"},
      {120 * kGB, 100 * kGB, false, "Storage full — uploads paused"},
      {7999, 10'000, false, ""},  // 79.99 % is below 80
      {80 * kGB, 100 * kGB, false, "80 GB of 100 GB used — 80% full"},
      {955, 1000, false, "955 bytes of 1 KB used — 95% full"},
      {1'999'999, 2'000'000, false, "2 MB of 2 MB used — 99% full"},
      {0, 100, false, ""},
      {5, 0, false, ""},
  };
  for (const Case& c : cases) {
    // No state and no e-mail are set, so the line has to come from these three fields alone.
    Status s;
    s.used_bytes = c.used;
    s.quota_bytes = c.quota;
    s.storage_full = c.full;
    EXPECT_EQ(StorageLine(s), c.want) << c.used << "/" << c.quota << " full=" << c.full;
  }
}

// The no-break space and the Å need Unicode rules: trimming and lowering only ASCII would leave
// both in place and give one user two keys.
TEST(AccountKeyTest, TrimsAndLowers) {
  EXPECT_EQ(AccountKey(" Ann@X.Example\t\n"), "ann@x.example");
  EXPECT_EQ(AccountKey("\u00a0ÅSA@x.example"), "åsa@x.example");
  EXPECT_EQ(AccountKey("  "), "");
}

// Takes any state word, kSignedOut included. Usage and upload counters keep Status's defaults, so
// a case sets only the field it is about.
Status Signed(std::string_view state, std::string_view email = "ann@x.example") {
  Status s;
  s.state = std::string(state);
  s.email = std::string(email);
  return s;
}

// Rows change as little as they can between the two statuses, so that a wrong answer points at one
// rule. For example, "another account" is mounted on both sides, which leaves the address as the
// only reason for a reading.
TEST(UsageRefreshDueTest, Table) {
  // Uploads waiting and uploads running are separate counters, and either one going back to its
  // default counts as drained, so each gets a status of its own.
  Status queued = Signed(kMounted);
  queued.uploads_queued = 2;
  Status uploading = Signed(kMounted);
  uploading.uploads_in_progress = 1;
  Status full = Signed(kMounted);
  full.storage_full = true;
  // Differs from ann's usual address by a leading space and capitals. Comparing the raw addresses
  // would take this for a change of account and ask for a needless reading.
  Status stopped_other_case = Signed(kStopped, " ANN@x.example");

  struct Case {
    const char* name;
    Status previous, current;
    bool want;
  };
  const Case cases[] = {
      {"first status after sign-in", Signed(kSignedOut, ""), Signed(kStopped), true},
      {"another account", Signed(kMounted), Signed(kMounted, "bob@x.example"), true},
      {"same account in other case", Signed(kStopped), stopped_other_case, false},
      {"mounted", Signed(kStarting), Signed(kMounted), true},
      {"reconnecting after a retry", Signed(kRetrying), Signed(kReconnecting), true},
      {"still up", Signed(kReconnecting), Signed(kMounted), false},
      {"queue drained", queued, Signed(kMounted), true},
      {"uploads drained", uploading, Signed(kMounted), true},
      {"queue still there", queued, queued, false},
      {"newly full", Signed(kMounted), full, true},
      {"still full", full, full, false},
      {"nothing new", Signed(kMounted), Signed(kMounted), false},
      {"signed out", Signed(kMounted), Signed(kSignedOut), false},
      {"signed out of another account", Signed(kMounted), Signed(kSignedOut, "bob@x.example"),
       false},
      {"needs login", Signed(kStarting), Signed(kNeedsLogin), false},
      {"no e-mail", Signed(kStarting), Signed(kMounted, ""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageRefreshDue(c.previous, c.current), c.want) << c.name;
}

// One call of the notify hook. The strings are copies, as the hook receives only references.
struct Notice {
  Level level;
  std::string title, body;
};

// gtest builds a new fixture for each test, so every test starts with an empty folder, no notices
// and an empty log. Watchers made here call back into the fixture and must not outlive it.
class StorageWatcherTest : public ::testing::Test {
 protected:
  // Hooks() copies log_, so it has to be set up before a test makes its first watcher.
  void SetUp() override { log_ = logging::Logger(log_out_, logging::Level::kDebug); }

  StorageWatcher::Hooks Hooks(std::string path) {
    return {.path = std::move(path),
            .notify =
                [this](Level level, const std::string& title, const std::string& body) {
                  // The hook runs on whichever thread called OnStatus, which may be several at
                  // once.
                  std::lock_guard lock(mu_);
                  notices_.push_back({level, title, body});
                },
            .log = log_};
  }
  // Each call gives a watcher with no memory but the file at path_, so calling it again in a test
  // stands for a restart of the program.
  std::unique_ptr<StorageWatcher> Make() { return Make(path_); }
  std::unique_ptr<StorageWatcher> Make(std::string path) {
    return std::make_unique<StorageWatcher>(Hooks(std::move(path)));
  }

  // The levels announced since the last call.
  std::vector<Level> Told() {
    // Clearing under the same lock as the copy means that no notice is lost between the two, and
    // that the next call reports only what came later.
    std::lock_guard lock(mu_);
    std::vector<Level> levels;
    for (const Notice& n : notices_) levels.push_back(n.level);
    notices_.clear();
    return levels;
  }

  static Status Usage(int64_t used, int64_t quota, std::string_view email = "ann@x.example") {
    Status s = Signed(kMounted, email);
    s.used_bytes = used;
    s.quota_bytes = quota;
    return s;
  }

  // Empty for a missing file as well as for an empty one, so tests that must tell these apart ask
  // the file system.
  std::string File() const { return base::testing::ReadFileOrEmpty(path_); }
  // The exact text the watcher writes. The caller supplies each member with its four-space indent,
  // and the comma and line end too: one account is four spaces, the quoted pair and a newline.
  static std::string StateFile(std::string_view members) {
    return "{\n  \"told\": {\n" + std::string(members) + "  }\n}\n";
  }
  // Counts lines, not occurrences, over the whole life of the fixture. A test that loops must
  // compare with a count taken earlier.
  int LogCount(std::string_view msg) const {
    int n = 0;
    for (const std::string& line : log_out_->Lines()) n += line.find(msg) != std::string::npos;
    return n;
  }

  // Declared before path_, whose initialiser uses it; members are initialised in this order.
  base::testing::TempDir dir_{"storage-watcher-"};
  std::string path_ = dir_.Join("storage-levels.json");
  std::shared_ptr<logging::MemoryWriter> log_out_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  // Guards notices_. Tests that read notices_ without it do so on the thread that called OnStatus,
  // after the call returned.
  std::mutex mu_;
  std::vector<Notice> notices_;
};

TEST_F(StorageWatcherTest, FirstStatusAbove80PercentTellsOnceAndRecordsIt) {
  auto w = Make();
  w->OnStatus(Usage(85 * kGB, 100 * kGB));
  ASSERT_THAT(notices_, SizeIs(1));
  EXPECT_EQ(notices_[0].level, Level::kWarn80);
  EXPECT_EQ(notices_[0].title, "Your Zumro is 80% full");
  EXPECT_EQ(notices_[0].body, "You've used 85 GB of 100 GB. Get more space or tidy up anytime.");
  EXPECT_EQ(File(), StateFile("    \"ann@x.example\": \"warn_80\"\n"));
  EXPECT_EQ(base::testing::PermissionsOf(path_), 0600u);
  EXPECT_THAT(log_out_->Text(), AllOf(HasSubstr("msg=\"storage: told the user\" level=warn_80"),
                                      HasSubstr("used=85000000000 quota=100000000000")));

  // Drops the first notice, so that the check below speaks only of the two statuses that follow.
  Told();
  w->OnStatus(Usage(85 * kGB, 100 * kGB));
  // A new state word with the same numbers is not new usage.
  Status same_usage_other_state = Usage(85 * kGB, 100 * kGB);
  same_usage_other_state.state = std::string(kReconnecting);
  w->OnStatus(same_usage_other_state);
  EXPECT_THAT(Told(), IsEmpty());
}

// The steps build on one another, so their order matters. A rise over several levels gives one
// notice, for the highest: 50 to 91 tells only warn_90. A fall lowers the remembered level only
// when the usage plus 2 points is still below it, which keeps usage that hovers around 90 from
// telling again and again.
TEST_F(StorageWatcherTest, RisesAnnounceAndFallsForgetOnlyPastTheMargin) {
  struct Step {
    int64_t used;  // of 100 GB
    std::vector<Level> told;
    // Null means that no file exists yet. Once an account has an entry, falling below the levels
    // writes "ok" instead of removing it, as the step to 40 shows.
    const char* remembered;
  };
  const Step steps[] = {
      {50, {}, nullptr},  // ok is never written down
      {91, {Level::kWarn90}, "warn_90"},
      {85, {}, "warn_80"},  // 85 + 2 is below 90: warn_90 is forgotten
      {90, {Level::kWarn90}, "warn_90"},
      {89, {}, "warn_90"},  // 89 + 2 reaches 90: still remembered
      {90, {}, "warn_90"},
      {99, {Level::kWarn95}, "warn_95"},
      {100, {Level::kFull}, "full"},
      {40, {}, "ok"},
  };
  auto w = Make();
  for (const Step& step : steps) {
    w->OnStatus(Usage(step.used * kGB, 100 * kGB));
    EXPECT_EQ(Told(), step.told) << step.used;
    const std::string want =
        step.remembered == nullptr
            ? ""
            : StateFile("    \"ann@x.example\": \"" + std::string(step.remembered) + "\"\n");
    EXPECT_EQ(File(), want) << step.used;
  }
}

TEST_F(StorageWatcherTest, QuotaRefusalTellsFullOnceOverTheUsageLevel) {
  auto w = Make();
  w->OnStatus(Usage(96, 100));
  EXPECT_EQ(Told(), std::vector{Level::kWarn95});

  // The numbers stay at 96 of 100, so only the refusal flag makes this status news and lifts the
  // level from warn_95 to full.
  Status refused = Usage(96, 100);
  refused.storage_full = true;
  w->OnStatus(refused);
  ASSERT_THAT(notices_, SizeIs(1));
  EXPECT_EQ(notices_[0].title, "Your Zumro storage is full");
  EXPECT_EQ(notices_[0].body, "New uploads are paused. Free up space or get more storage.");
  EXPECT_EQ(File(), StateFile("    \"ann@x.example\": \"full\"\n"));
  Told();
  w->OnStatus(refused);
  EXPECT_THAT(Told(), IsEmpty());

  // A rise and a refusal in one status: only full is told.
  Status both = Usage(97, 100, "bob@x.example");
  both.storage_full = true;
  w->OnStatus(both);
  EXPECT_EQ(Told(), std::vector{Level::kFull});
}

// Each temporary watcher is gone at the end of its statement, so the second knows bob's level only
// from the file and must keep it when it writes ann's. The file lists ann first although bob was
// told first.
TEST_F(StorageWatcherTest, WhatWasToldSurvivesARestart) {
  Make()->OnStatus(Usage(85, 100, "bob@x.example"));
  Make()->OnStatus(Usage(100, 100));
  EXPECT_EQ(Told(), (std::vector{Level::kWarn80, Level::kFull}));
  EXPECT_EQ(File(), StateFile("    \"ann@x.example\": \"full\",\n"
                              "    \"bob@x.example\": \"warn_80\"\n"));

  auto w = Make();
  w->OnStatus(Usage(100, 100));
  Status refused = Usage(99, 100);  // full by a refusal, with less than 2 % free
  refused.storage_full = true;
  w->OnStatus(refused);
  w->OnStatus(Usage(86, 100, "bob@x.example"));
  EXPECT_THAT(Told(), IsEmpty());
}

// Keys are normalised when the file is read too. Otherwise 92 would be told again, and the rise to
// 96 would leave two entries for one person.
TEST_F(StorageWatcherTest, AccountsAreKeyedByTheirNormalisedAddress) {
  base::testing::WriteFileOrDie(path_, R"({"told": {" ANN@X.example ": "warn_90"}})");
  auto w = Make();
  w->OnStatus(Usage(92, 100, "Ann@x.Example\t"));
  EXPECT_THAT(Told(), IsEmpty());
  w->OnStatus(Usage(96, 100, " ann@x.example"));
  EXPECT_EQ(Told(), std::vector{Level::kWarn95});
  EXPECT_EQ(File(), StateFile("    \"ann@x.example\": \"warn_95\"\n"));
}

TEST_F(StorageWatcherTest, EachAccountIsLookedAtAfresh) {
  auto w = Make();
  w->OnStatus(Usage(85, 100));
  // The same numbers for another account are news for that account.
  w->OnStatus(Usage(85, 100, "bob@x.example"));
  EXPECT_EQ(Told(), (std::vector{Level::kWarn80, Level::kWarn80}));

  // Signed out and back: the usage is looked at again, but what was told stays told.
  w->OnStatus(Signed(kSignedOut, ""));
  w->OnStatus(Usage(85, 100, "bob@x.example"));
  // At 99 of 100 this would be a rise to warn_95 for bob, so the silence shows that a needs-login
  // status is not judged at all.
  Status needs_login = Usage(99, 100, "bob@x.example");
  needs_login.state = std::string(kNeedsLogin);
  w->OnStatus(needs_login);
  EXPECT_THAT(Told(), IsEmpty());
}

// With a quota of zero or less there is no share to work out, so no level is told or written.
// Later, 500 of 600 is 83% and tells warn_80.
TEST_F(StorageWatcherTest, NothingWithoutAQuota) {
  auto w = Make();
  w->OnStatus(Usage(500, 0));
  w->OnStatus(Usage(500, -1));
  EXPECT_THAT(Told(), IsEmpty());
  EXPECT_FALSE(fs::exists(path_));
  // A quota later on is the first usage seen.
  w->OnStatus(Usage(500, 600));
  EXPECT_EQ(Told(), std::vector{Level::kWarn80});
}

TEST_F(StorageWatcherTest, LevelsAreRecordedWithoutANotifyHook) {
  auto w = std::make_unique<StorageWatcher>(
      StorageWatcher::Hooks{.path = path_, .notify = nullptr, .log = log_});
  w->OnStatus(Usage(85, 100));
  EXPECT_EQ(File(), StateFile("    \"ann@x.example\": \"warn_80\"\n"));
  EXPECT_EQ(LogCount("storage: told the user"), 0);
  // A watcher that does have a hook stays silent, because the level was recorded although nobody
  // was shown a notice.
  Make()->OnStatus(Usage(85, 100));
  EXPECT_THAT(Told(), IsEmpty());
}

TEST_F(StorageWatcherTest, AnEmptyPathKeepsLevelsInMemoryOnly) {
  auto w = Make("");
  w->OnStatus(Usage(85, 100));
  // The usage changed but the level did not: the repeat is held back by memory alone.
  w->OnStatus(Usage(86, 100));
  EXPECT_EQ(Told(), std::vector{Level::kWarn80});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Level names match by exact case, so "WARN_80" counts as ok and 85 is a rise. Neither the unknown
// name nor the extra member makes the file unreadable.
TEST_F(StorageWatcherTest, UnknownLevelNamesCountAsOk) {
  base::testing::WriteFileOrDie(path_, R"({"told": {"ann@x.example": "WARN_80"}, "other": 1})");
  Make()->OnStatus(Usage(85, 100));
  EXPECT_EQ(Told(), std::vector{Level::kWarn80});
  EXPECT_EQ(LogCount("storage: state unreadable"), 0);
}

// A file is taken whole or not at all: in the last case bob's entry comes before the stray text,
// yet it is gone from the file written afterwards.
TEST_F(StorageWatcherTest, ABrokenStateFileWarnsOnceAndIsReplaced) {
  const char* contents[] = {
      "",
      "not json",
      "[]",
      R"({"told": []})",
      R"({"told": {"ann@x.example": 5}})",
      R"({"told": {"bob@x.example": "full"}} trailing)",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    base::testing::WriteFileOrDie(path_, content);
    // The log is shared by all rounds of the loop, so each round checks for one more warning than
    // before, although its watcher changes level twice.
    const int before = LogCount("storage: state unreadable, starting over");
    auto w = Make();
    w->OnStatus(Usage(85, 100));
    w->OnStatus(Usage(91, 100));
    EXPECT_EQ(Told(), (std::vector{Level::kWarn80, Level::kWarn90}));
    EXPECT_EQ(LogCount("storage: state unreadable, starting over"), before + 1);
    EXPECT_EQ(File(), StateFile("    \"ann@x.example\": \"warn_90\"\n"));
  }
  EXPECT_THAT(log_out_->Text(), HasSubstr("path=" + path_));
}

TEST_F(StorageWatcherTest, AStateFileThatCannotBeWrittenStillTells) {
  // A path through a file: neither read nor written, whoever runs the test.
  base::testing::WriteFileOrDie(dir_.Join("file"), "x");
  auto w = Make(dir_.Join("file/storage-levels.json"));
  w->OnStatus(Usage(85, 100));
  w->OnStatus(Usage(91, 100));
  w->OnStatus(Usage(92, 100));
  EXPECT_EQ(Told(), (std::vector{Level::kWarn80, Level::kWarn90}));  // remembered in memory
  EXPECT_EQ(LogCount("storage: state unreadable, starting over"), 1);
  // One failed write for each change of level, at 85 and at 91. At 92 the level stays warn_90, so
  // nothing is written.
  EXPECT_EQ(LogCount("storage: state not saved"), 2);
  EXPECT_THAT(log_out_->Text(), HasSubstr("not a directory"));

  // A folder where the file belongs reads as unreadable and cannot be replaced.
  ASSERT_TRUE(base::MkdirAll(path_, 0700));
  // A new watcher has neither memory nor a readable file, so it tells warn_80 again and adds one
  // to each of the counts above.
  Make()->OnStatus(Usage(85, 100));
  EXPECT_EQ(Told(), std::vector{Level::kWarn80});
  EXPECT_EQ(LogCount("storage: state unreadable, starting over"), 2);
  EXPECT_EQ(LogCount("storage: state not saved"), 3);
}

TEST_F(StorageWatcherTest, StatusesFromManyThreadsTellOnce) {
  auto w = Make();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) w->OnStatus(Usage(85, 100));
    });
  }
  // Destroying the jthreads joins them. Without this, Told() could run before any of the 400 calls
  // was made.
  threads.clear();
  EXPECT_EQ(Told(), std::vector{Level::kWarn80});
}

// WatchStorage with a stand-in for the agent's listeners.
class WatchStorageTest : public StorageWatcherTest {
 protected:
  // Keeps the listener, so that a test publishes a status by calling it. The listener is then the
  // only owner of the watcher.
  void Attach(const Status& current) {
    WatchStorage(
        std::make_shared<StorageWatcher>(Hooks(path_)), current,
        [this](StatusListener l) { listener_ = std::move(l); }, [this] { ++requests_; });
  }
  StatusListener listener_;
  int requests_ = 0;
};

// Starts from a stopped drive, so that the first mounted status counts as the drive coming up. The
// starting status is judged for notices but asks for no reading.
TEST_F(WatchStorageTest, LooksAtTheCurrentStatusThenAsksForReadingsWhenDue) {
  Status current = Usage(85, 100);
  current.state = std::string(kStopped);
  Attach(current);
  EXPECT_EQ(Told(), std::vector{Level::kWarn80});
  ASSERT_TRUE(listener_);
  EXPECT_EQ(requests_, 0);

  Status mounted = current;
  mounted.state = std::string(kMounted);
  mounted.uploads_queued = 3;
  listener_(mounted);  // the drive came up
  EXPECT_EQ(requests_, 1);
  // The comparison is with the last status published, not with the one given at the start; against
  // that one, the drive would seem to come up again.
  listener_(mounted);
  EXPECT_EQ(requests_, 1);

  // One status can do both: the empty queue asks for a reading, and 91 of 100 tells warn_90.
  Status drained = mounted;
  drained.uploads_queued = 0;
  drained.used_bytes = 91;
  listener_(drained);  // the queue drained
  EXPECT_EQ(requests_, 2);
  EXPECT_EQ(Told(), std::vector{Level::kWarn90});

  listener_(Signed(kSignedOut, ""));
  EXPECT_EQ(requests_, 2);
  // The account changed and the drive came up in one status, yet it asks for a single reading.
  listener_(Usage(10, 100, "bob@x.example"));  // another account signed in
  EXPECT_EQ(requests_, 3);
}

// The wiring with a real agent: readings given to SetUsage reach the notice.
TEST_F(WatchStorageTest, WithAnAgent) {
  base::testing::TempDir home("storage-agent-");
  const paths::Dirs dirs = paths::Under(home.path());
  ASSERT_TRUE(base::MkdirAll(dirs.config, 0700));
  // Written before the agent is made, so that it starts with an account; without an e-mail the
  // watcher would ignore the usage.
  base::testing::WriteFileOrDie(dirs.SettingsFile(), R"({"email":"ann@x.example"})");
  // Declared before the agent, which is handed a plain pointer to it and so must be destroyed
  // first.
  base::FakeClock clock;
  auto backend = std::make_shared<FakeBackend>();
  Deps deps;
  deps.auth_url = "http://identity.test/v2.0";
  deps.autostart = std::make_shared<autostart::Noop>();
  deps.open_store = std::make_shared<creds::FakeStores>()->Opener();
  deps.drive_backend = backend->Factory();
  deps.clock = &clock;
  auto a = Agent::New(dirs, logging::Logger(), deps);
  ASSERT_TRUE(a) << a.error().Text();

  // The state file lies among the agent's own files here, not at the fixture's path_.
  auto watcher = std::make_shared<StorageWatcher>(Hooks(dirs.StorageLevelsFile()));
  std::atomic<int> requests = 0;
  WatchStorage(
      watcher, (*a)->Status(), [&](StatusListener l) { (*a)->OnChange(std::move(l)); },
      [&] { ++requests; });
  (*a)->SetUsage(850, 1000);
  // Checked without waiting: the listener has to have run by the time SetUsage returns.
  ASSERT_THAT(notices_, SizeIs(1));
  EXPECT_EQ(notices_[0].title, "Your Zumro is 80% full");
  EXPECT_EQ(notices_[0].body, "You've used 850 bytes of 1 KB. Get more space or tidy up anytime.");
  EXPECT_EQ(base::testing::ReadFileOrEmpty(dirs.StorageLevelsFile()),
            StateFile("    \"ann@x.example\": \"warn_80\"\n"));
  EXPECT_EQ(requests, 0);  // the same account, still stopped
}

}  // namespace
}  // namespace zumro::agent
