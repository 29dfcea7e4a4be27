/*
 * Drives BadgeWatcher against a local account service, with a fake clock so that half an hour
 * passes at once. The tests call Step directly and judge it by the recorded notices, the requests
 * the service counted and the log; the last one runs the loop on a thread and keeps pace with it
 * through changed_ and the clock's waiters. The watched account is the fixture's account_, which
 * SignIn sets and the hooks read under the fixture's own mu_.
 */
#include "agent/badge_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "apiv2/badge_cache.h"
#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "logging/memory_writer.h"
#include "testbed/account_service.h"

namespace zumro::agent {
namespace {

using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;

constexpr char kAnn[] = "ann@example.com";
constexpr char kBo[] = "bo@example.com";

base::Json Award(std::string id, int level, std::string period = "", bool seen = false) {
  base::Json a = {
      {"id", id}, {"level", level}, {"earned_at", "2025-03-31T10:00:00Z"}, {"seen", seen}};
  // An award without a period carries a default-constructed value, not an empty string; the
  // fixture's Unseen prints it with nothing after the @, as in "a@".
  a["period"] = period.empty() ? base::Json() : base::Json(period);
  return a;
}

base::Json Awards(std::vector<base::Json> earned) {
  // The same version as the catalog in SetUp: the watcher hands it to the catalog hook as the
  // edition to look up.
  return {{"catalog_version", "7"},
          {"earned", std::move(earned)},
          {"progress", base::Json::array()},
          {"evaluated_at", "2025-04-01T00:00:00Z"}};
}

// The watcher with its hooks filled as a host fills them: a session per
// account against the stand-in, the badge cache in a folder of its own,
// notices recorded.
class BadgeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    for (const char* email : {kAnn, kBo}) {
      service_.AddAccount(email, "pw");
      sessions_[email] = std::make_unique<apiv2::Session>(apiv2::SessionConfig{
          .client = apiv2::New(service_.BaseURL()),
          .email = email,
          .password = []() -> base::Result<base::Secret> { return base::Secret("pw"); },
          .clock = &clock_,
      });
    }
    base::Json catalog = {{"catalog_version", "7"}, {"badges", base::Json::array()}};
    catalog["badges"].push_back({{"id", "monthly"}, {"name", "Monthly uploader"}});
    // The badge with levels is titled with its level, so level 2 is expected as "Sharer (Silver)";
    // "monthly" has none and shows its period instead.
    catalog["badges"].push_back({{"id", "tri"},
                                 {"name", "Sharer"},
                                 {"levels", {{{"level", 1}}, {{"level", 2}}, {{"level", 3}}}}});
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      catalog["badges"].push_back({{"id", id}, {"name", std::string("Badge ") + id}});
    }
    service_.SetBadgeCatalog(catalog);
    cache_ = std::make_unique<apiv2::BadgeCache>(apiv2::New(service_.BaseURL()),
                                                 tmp_.Join("badges"), &clock_);
    watcher_ = std::make_unique<BadgeWatcher>(BadgeWatcher::Hooks{
        .account =
            [this] {
              // Step asks for the account once per call, so this hook doubles as the step counter.
              // It counts at the start of a step, before any check, so a higher count does not
              // mean that the check is over.
              std::lock_guard lock(mu_);
              ++steps_;
              changed_.notify_all();
              return account_;
            },
        .enabled = [this] { return enabled_.load(); },
        .fetch = [this](const base::Context& ctx) -> base::Result<apiv2::BadgesResponse> {
          apiv2::BadgesResponse r;
          if (auto st = apiv2::Badges(Session(), ctx, r); !st) return base::Fail(st.error());
          return r;
        },
        .catalog = [this](const base::Context& ctx,
                          const std::string& edition) { return cache_->Catalog(ctx, edition); },
        .mark_seen =
            [this](const base::Context& ctx, const std::vector<std::string>& ids) {
              return apiv2::MarkBadgesSeen(Session(), ctx, ids);
            },
        .notify =
            [this](const std::string& title, const std::string& body) {
              std::lock_guard lock(mu_);
              notices_.push_back({title, body});
              changed_.notify_all();
            },
        .log = logging::Logger(log_, logging::Level::kDebug),
        .clock = &clock_,
    });
  }

  // The reference outlives the lock, which works because sessions_ is not changed after SetUp.
  // With account_ empty, at() throws; the watcher does not fetch then.
  apiv2::Session& Session() {
    std::lock_guard lock(mu_);
    return *sessions_.at(account_);
  }
  void SignIn(std::string email) {
    std::lock_guard lock(mu_);
    account_ = std::move(email);
  }
  std::vector<BadgeNoticeText> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  size_t Fetches() const { return service_.Count("GET", "/account/badges"); }
  // Waits (in real time, as a bound on a failing test) until pred holds.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with mu_ held, so it reads notices_ and steps_ directly; calling Notices
    // or SignIn inside it would lock the same mutex twice.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return pred(); });
  }

  // Asks the service through the session of the given account, whoever is signed in. This is a
  // fetch of its own and raises Fetches, so compare that count first.
  std::vector<std::string> Unseen(const char* email) {
    apiv2::BadgesResponse r;
    EXPECT_TRUE(apiv2::Badges(*sessions_.at(email), ctx_, r));
    std::vector<std::string> out;
    for (const auto& e : r.Unseen()) out.push_back(e.id + "@" + e.period.value_or(""));
    return out;
  }

  const base::Context ctx_ = base::Context::Background();
  // Stays above service_, whose initializer uses it: members are built in the order of
  // declaration.
  base::FakeClock clock_;
  AccountService service_{clock_};
  base::testing::TempDir tmp_;
  std::map<std::string, std::unique_ptr<apiv2::Session>> sessions_;
  std::unique_ptr<apiv2::BadgeCache> cache_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  // Atomic because the enabled hook reads it without mu_.
  std::atomic<bool> enabled_{true};

  std::mutex mu_;
  std::condition_variable changed_;
  std::string account_ = kAnn;
  size_t steps_ = 0;
  std::vector<BadgeNoticeText> notices_;

  // Declared last and so destroyed first, while everything its hooks reach through this still
  // exists.
  std::unique_ptr<BadgeWatcher> watcher_;
};

TEST_F(BadgeWatcherTest, OneNewAwardIsAnnouncedAndMarkedSeen) {
  // The monthly award is already seen, so only "tri" is fresh and the wording for a single award
  // applies.
  service_.SetBadges(kAnn, Awards({Award("tri", 2), Award("monthly", 1, "2025-02", true)}));
  EXPECT_TRUE(watcher_->Step(ctx_));
  EXPECT_EQ(Notices(),
            (std::vector<BadgeNoticeText>{
                {"New Zumro badge",
                 "You earned the Sharer (Silver) badge. See it in Zumro Drive → Badges."}}));
  EXPECT_TRUE(Unseen(kAnn).empty());
  const auto marked = service_.Requests("POST", "/account/badges/seen");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].body, R"({"ids":["tri"]})");
  EXPECT_TRUE(log_->Text().contains("msg=\"badges: new\" ids=tri")) << log_->Text();
}

TEST_F(BadgeWatcherTest, ManyAwardsInOneNotice) {
  service_.SetBadges(
      kAnn, Awards({Award("a", 1), Award("b", 1), Award("zzz", 1), Award("d", 1), Award("e", 1)}));
  EXPECT_TRUE(watcher_->Step(ctx_));
  // An award the catalog lacks is named by its id.
  EXPECT_EQ(
      Notices(),
      (std::vector<BadgeNoticeText>{
          {"New Zumro badges", "You earned 5 new badges: Badge a, Badge b, zzz, and 2 more."}}));
  // The two awards folded into "2 more" are marked as well, not just the three that were named.
  EXPECT_EQ(service_.Requests("POST", "/account/badges/seen").at(0).body,
            R"({"ids":["a","b","zzz","d","e"]})");
  EXPECT_EQ(BadgeNotice({{.id = "x"}, {.id = "y"}}, {}).body, "You earned 2 new badges: x, y.");
}

TEST_F(BadgeWatcherTest, EachPeriodAndEachHigherLevelIsAnnounced) {
  service_.SetBadges(kAnn, Awards({Award("monthly", 1, "2025-03")}));
  ASSERT_TRUE(watcher_->Step(ctx_));
  // The hooks leave interval at zero, so the default of 30 minutes applies and this advance just
  // reaches it.
  clock_.Advance(30min);
  // March is seen now; April's award of the same badge at the same level
  // is news.
  service_.SetBadges(
      kAnn, Awards({Award("monthly", 1, "2025-03", true), Award("monthly", 1, "2025-04")}));
  ASSERT_TRUE(watcher_->Step(ctx_));
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].body,
            "You earned the Monthly uploader — March 2025 badge. See it in Zumro Drive → Badges.");
  EXPECT_EQ(notices[1].body,
            "You earned the Monthly uploader — April 2025 badge. See it in Zumro Drive → Badges.");

  // With marking seen failing, the same award comes back unseen: it is not
  // announced again; a higher level is.
  service_.Script("POST", "/account/badges/seen", Reply::Text(500, "down"));
  // Three steps follow. The first announces level 1 although marking fails, making three notices;
  // the second finds level 1 in notified_ and adds none; the third skips level 1 again and
  // announces level 2, the fourth notice.
  service_.SetBadges(kAnn, Awards({Award("tri", 1)}));
  clock_.Advance(30min);
  ASSERT_TRUE(watcher_->Step(ctx_));
  EXPECT_TRUE(log_->Text().contains("msg=\"badges: could not mark seen\"")) << log_->Text();
  clock_.Advance(30min);
  ASSERT_TRUE(watcher_->Step(ctx_));
  EXPECT_EQ(Notices().size(), 3u);
  service_.SetBadges(kAnn, Awards({Award("tri", 1), Award("tri", 2)}));
  clock_.Advance(30min);
  ASSERT_TRUE(watcher_->Step(ctx_));
  notices = Notices();
  ASSERT_EQ(notices.size(), 4u);
  // The wording for one award also shows that level 1, listed beside level 2, was left out.
  EXPECT_EQ(notices[3].body,
            "You earned the Sharer (Silver) badge. See it in Zumro Drive → Badges.");
}

TEST_F(BadgeWatcherTest, ChecksHalfAnHourApart) {
  EXPECT_TRUE(watcher_->Step(ctx_));
  EXPECT_EQ(Fetches(), 1u);
  // One second short of the interval is not due; the next second makes exactly 30 minutes, which
  // is enough.
  clock_.Advance(29min + 59s);
  EXPECT_FALSE(watcher_->Step(ctx_));
  clock_.Advance(1s);
  EXPECT_TRUE(watcher_->Step(ctx_));
  EXPECT_EQ(Fetches(), 2u);
  // A clock set back checks at once.
  clock_.Advance(-1s);
  EXPECT_TRUE(watcher_->Step(ctx_));
  EXPECT_EQ(Fetches(), 3u);
  // A failed check waits a full interval too.
  service_.Script("GET", "/account/badges", Reply::Text(500, "down"), 1);
  // The check after the set-back stamped the earlier time, so the 30 minutes count from there.
  // Step returns true although this fetch fails, since it reports that a check ran, not that it
  // succeeded.
  clock_.Advance(30min);
  EXPECT_TRUE(watcher_->Step(ctx_));
  EXPECT_TRUE(log_->Text().contains("msg=\"badges: could not check\"")) << log_->Text();
  EXPECT_FALSE(watcher_->Step(ctx_));
  EXPECT_TRUE(Notices().empty());
}

TEST_F(BadgeWatcherTest, AccountsAndTheSetting) {
  service_.SetBadges(kAnn, Awards({Award("a", 1)}));
  // Both accounts hold the same badge, level and period on purpose: had the memory survived the
  // switch, the second notice would be missing.
  service_.SetBadges(kBo, Awards({Award("a", 1)}));
  // While notices are off, Step returns before it stamps last_, so no interval starts. The clock
  // stands still in this whole test; each check here is due because its account has had none yet.
  enabled_ = false;
  EXPECT_FALSE(watcher_->Step(ctx_));
  EXPECT_EQ(Fetches(), 0u);
  enabled_ = true;
  SignIn("");
  EXPECT_FALSE(watcher_->Step(ctx_));
  EXPECT_EQ(Fetches(), 0u);

  SignIn(kAnn);
  EXPECT_TRUE(watcher_->Step(ctx_));
  // Another account is checked at once, with a memory of its own.
  SignIn(kBo);
  EXPECT_TRUE(watcher_->Step(ctx_));
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(Notices().size(), 2u);
  EXPECT_TRUE(Unseen(kBo).empty());
}

TEST_F(BadgeWatcherTest, AnAccountChangeDuringAFetchDropsItsResult) {
  service_.SetBadges(kAnn, Awards({Award("a", 1)}));
  Reply stalled = Reply::Json(200, Awards({Award("a", 1)}).dump());
  stalled.stall = true;
  // Sign in first, so that the stalled request is the fetch itself.
  ASSERT_TRUE(Session().Token(ctx_));
  service_.Script("GET", "/account/badges", stalled, 1);
  // Counted after the token is in place, so one request more means that the fetch has arrived and
  // is stalled.
  const size_t before = service_.Requests().size();
  std::jthread step([this] { EXPECT_TRUE(watcher_->Step(ctx_)); });
  ASSERT_TRUE(service_.WaitForRequests(before + 1, 10s));
  SignIn("");
  // SignIn changes only the fixture's account; this step carries the change into the watcher. It
  // must come before Release, or Check would still find the old account and announce the award.
  EXPECT_FALSE(watcher_->Step(ctx_));
  service_.Release();
  step.join();
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(service_.Count("POST", "/account/badges/seen"), 0u);
  // Dropping the result leaves the award unseen on the service, so a later sign-in can still
  // announce it.
  EXPECT_EQ(Unseen(kAnn), (std::vector<std::string>{"a@"}));
}

TEST_F(BadgeWatcherTest, RunWakesOnKicksAndEveryMinute) {
  service_.SetBadges(kAnn, Awards({Award("a", 1)}));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread run([this, ctx = ctx] { watcher_->Run(ctx); });

  // The first step checks at once.
  ASSERT_TRUE(WaitFor([&] { return notices_.size() == 1; }));
  // The notice is recorded before the awards are marked seen, so it does not show that the step is
  // over. A waiter on the clock does: Run is then asleep with its deadline set, and a later
  // Advance can reach it.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(Fetches(), 1u);

  // A kick without an account change steps without checking.
  size_t steps = 0;
  {
    std::lock_guard lock(mu_);
    // Taken before the kick, since the loop may already have stepped by the time WaitFor begins.
    steps = steps_;
  }
  watcher_->Kick();
  ASSERT_TRUE(WaitFor([&] { return steps_ > steps; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(Fetches(), 1u);

  // Another account and a kick: checked at once.
  service_.SetBadges(kBo, Awards({Award("b", 1)}));
  SignIn(kBo);
  watcher_->Kick();
  ASSERT_TRUE(WaitFor([&] { return notices_.size() == 2; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(Fetches(), 2u);

  // Every minute a look; after half an hour a check.
  {
    std::lock_guard lock(mu_);
    steps = steps_;
  }
  // Exactly kLook, so the loop wakes without a kick; the account was checked only a minute ago, so
  // nothing is fetched.
  clock_.Advance(60s);
  ASSERT_TRUE(WaitFor([&] { return steps_ > steps; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(Fetches(), 2u);
  clock_.Advance(30min);
  // The look after one minute was the first step past the snapshot, so two are needed to prove
  // this one. By now 31 minutes have passed since the last check began, and the third fetch is
  // due.
  ASSERT_TRUE(WaitFor([&] { return steps_ > steps + 1; }));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(Fetches(), 3u);

  // Ending the context both wakes the wait and stops the loop; without it the join would not
  // return.
  cancel();
  run.join();
}

}  // namespace
}  // namespace zumro::agent
