// The watchers on a runtime of the test's own: its engine on a scripted
// drive, the account service's stand-in for the usage and the badges, the
// saved logins in the credentials file, and a clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/fake_backend.h"
#include "autostart/manager.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "cli/runtime.h"
#include "cli/testing.h"
#include "config/settings.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;

constexpr char kAnn[] = "ann@example.com";
constexpr char kBob[] = "bob@example.com";
constexpr char kPassword[] = "pw-1";

// Waits (at most 10 s) until pred holds, looking again at every change
// another thread announces through Changed.
class Waiter {
 public:
  // Returns false if the time runs out. pred runs with mu_ held, so it may read what Change writes
  // but must not lock mu_ again, as Reads and ReadAt do.
  template <class F>
  bool Until(F pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, pred);
  }
  // Runs f under the mutex, so a waiter cannot miss the change between its check and its sleep.
  // The notice goes out after the unlock, so a woken thread finds the mutex free.
  template <class F>
  void Change(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  // For reading the guarded data outside a predicate.
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Gives each test a runtime with Ann's login saved and nothing mounted or watched yet; Bob exists
// only at the service until a test saves his login.
class WatchersTest : public ::testing::Test {
 protected:
  struct UsageRead {
    std::string email;
    base::Time at;
  };

  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kAnn, kPassword);
    service_.AddAccount(kBob, kPassword);
    // The home and the service address must be in the environment before the login is saved and
    // the runtime is built.
    testing::SetHomeEnv(env_, home_.path());
    env_.Set("RIDIZAZ_API_URL", service_.BaseURL());
    ASSERT_TRUE(testing::SaveFileLogin(paths::Under(home_.Join("zumro")), kAnn, kPassword));

    // Notes who asked and the fake clock's time, then answers with used_ out of a fixed quota of
    // 1000, so used_ = 800 means 80%.
    service_.AddSignedInRoute(
        "GET", "/account/usage", [this](const testbed::Request&, const std::string& email) {
          int64_t used = 0;
          reads_.Change([&] {
            usage_reads_.push_back({email, clock_.Now()});
            used = used_;
          });
          return testbed::Reply{
              .status = 200,
              .body = R"({"quota_bytes":1000,"used_bytes":)" + std::to_string(used) + "}"};
        });

    RuntimeOptions o;
    o.deps = [this](agent::Deps& d) { testing::UseFakeDrive(d, backend_); };
    o.clock = &clock_;
    auto rt = NewRuntimeWith(true, false, o);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
    // The empty change only wakes the waiters. Their predicates read the engine's status, which
    // this mutex does not guard.
    rt_->agent->OnChange([this](const agent::Status&) { status_.Change([] {}); });
  }

  // Cancels the watchers and drops the runtime while everything its tasks use still exists. Left
  // to the destructor, the waiters and usage_reads_ would go before rt_, as they are declared
  // after it.
  void TearDown() override {
    run_.second();
    rt_.reset();
  }

  size_t Reads() {
    std::lock_guard lock(reads_.mu());
    return usage_reads_.size();
  }
  // True once at least n reads have come in; there may be more.
  bool WaitReads(size_t n) {
    return reads_.Until([&] { return usage_reads_.size() >= n; });
  }
  // at() throws if that read has not arrived, so wait for it first.
  UsageRead ReadAt(size_t i) {
    std::lock_guard lock(reads_.mu());
    return usage_reads_.at(i);
  }

  base::testing::ScopedEnv env_;
  TempDir home_{"cli-watchers-"};
  base::FakeClock clock_;
  testbed::AccountService service_;
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<Runtime> rt_;
  const base::Context bg_ = base::Context::Background();
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(bg_);
  // Refers into run_, so it has to be declared after it.
  const base::Context& ctx_ = run_.first;

  Waiter reads_;
  Waiter status_;
  std::vector<UsageRead> usage_reads_;
  int64_t used_ = 100;
};

TEST_F(WatchersTest, UsageReadAtStartThenAtMostOnceAMinuteThenHourly) {
  ASSERT_TRUE(rt_->agent->Mount(bg_));
  // The clock moves only through Advance, so the read times below can be compared exactly.
  const base::Time t0 = clock_.Now();
  auto request = rt_->StartStorageWatcher(ctx_, nullptr);
  ASSERT_TRUE(WaitReads(1));
  EXPECT_EQ(ReadAt(0).email, kAnn);
  EXPECT_EQ(ReadAt(0).at, t0);
  ASSERT_TRUE(status_.Until([&] { return rt_->agent->Status().used_bytes == 100; }));

  // Two requests within the minute: one read, once the minute is over.
  request();
  request();
  clock_.Advance(30s);
  // Both requests came at t0, so the read is due at t0 + 60 s. A read let through at the 30 s stop
  // would carry the wrong time in the check below.
  clock_.Advance(30s);
  ASSERT_TRUE(WaitReads(2));
  EXPECT_EQ(ReadAt(1).at, t0.Add(60s));
  // The next one is the hourly read: none between.
  clock_.Advance(59min);
  ASSERT_TRUE(WaitReads(3));
  // 60 s and 59 min add up to the hour. An extra read in between would sit at index 2 with an
  // earlier time.
  EXPECT_EQ(ReadAt(2).at, t0.Add(1h));
}

TEST_F(WatchersTest, EightyPercentReachesTheStatusAndGivesOneNotice) {
  ASSERT_TRUE(rt_->agent->Mount(bg_));
  // 800 of 1000 is exactly 80%, so reaching the threshold has to be enough. It is set before the
  // watcher starts, so the first read already sees it.
  used_ = 800;
  Waiter notices;
  std::vector<std::pair<storagelevel::Level, std::string>> told;
  auto request = rt_->StartStorageWatcher(
      ctx_, [&](storagelevel::Level level, const std::string& title, const std::string&) {
        notices.Change([&] { told.emplace_back(level, title); });
      });
  ASSERT_TRUE(notices.Until([&] { return told.size() == 1; }));
  EXPECT_EQ(told[0].first, storagelevel::Level::kWarn80);
  EXPECT_EQ(told[0].second, "Your Zumro is 80% full");
  EXPECT_EQ(rt_->agent->Status().storage_level, "warn_80");
  EXPECT_EQ(rt_->agent->Status().quota_bytes, 1000);

  // The same usage read again: no second notice.
  request();
  // Without the minute the request would be held back by the minimum gap.
  clock_.Advance(60s);
  ASSERT_TRUE(WaitReads(2));
  // 81% is a new figure within the same level, so it must reach the status without another notice.
  used_ = 810;
  request();
  clock_.Advance(60s);
  ASSERT_TRUE(WaitReads(3));
  // The service counts a read before the engine has its answer. Waiting for 810 in the status
  // makes sure the third answer was taken in before the notices are counted.
  ASSERT_TRUE(status_.Until([&] { return rt_->agent->Status().used_bytes == 810; }));
  std::lock_guard lock(notices.mu());
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(WatchersTest, SigningOutDropsTheSessionAndAnotherAccountGetsItsOwn) {
  ASSERT_TRUE(rt_->agent->Mount(bg_));
  rt_->StartStorageWatcher(ctx_, nullptr);
  ASSERT_TRUE(WaitReads(1));
  // One login so far, the one made for the first read's session.
  EXPECT_EQ(service_.Count("POST", "/auth/login"), 1u);

  ASSERT_TRUE(rt_->agent->Logout(bg_, true));
  ASSERT_TRUE(rt_->agent->SaveLogin(bg_, kBob, base::Secret(kPassword), ""));
  ASSERT_TRUE(rt_->agent->Mount(bg_));  // the drive coming up asks for a read
  // Everything since the first read happened with the clock standing still, so the new account's
  // read is still held back by the minimum gap.
  clock_.Advance(60s);
  ASSERT_TRUE(WaitReads(2));
  EXPECT_EQ(ReadAt(1).email, kBob);
  EXPECT_EQ(service_.LastDevice(kBob).is_null(), false);
  // WaitReads lets extra reads through, so each one after the first is checked: none may still use
  // Ann's session.
  for (size_t i = 1; i < Reads(); ++i) EXPECT_EQ(ReadAt(i).email, kBob);
}

TEST_F(WatchersTest, BadgeWatcherFollowsTheAccountAndTheSetting) {
  service_.SetBadgeCatalog(
      {{"catalog_version", "v1"},
       {"categories", base::Json::array()},
       {"badges",
        {{{"id", "first"}, {"name", "First upload"}, {"levels", {{{"level", 1}}}}},
         {{"id", "second"}, {"name", "Sharer"}, {"levels", {{{"level", 1}}}}}}}});
  // Unseen, so the watcher has something to announce.
  auto award = [](const char* id) {
    return base::Json{
        {"id", id}, {"level", 1}, {"earned_at", "2025-03-07T10:00:00Z"}, {"seen", false}};
  };
  auto badges = [](base::Json earned) {
    return base::Json{{"catalog_version", "v1"},
                      {"earned", std::move(earned)},
                      {"progress", base::Json::array()},
                      {"evaluated_at", "2025-03-08T00:00:00Z"}};
  };
  // Different badges for the two accounts, so the text of a notice shows whose badges were read.
  service_.SetBadges(kAnn, badges({award("first")}));
  service_.SetBadges(kBob, badges({award("second")}));
  ASSERT_TRUE(rt_->agent->Mount(bg_));

  Waiter notices;
  std::vector<std::string> bodies;
  auto watcher = rt_->StartBadgeWatcher(ctx_, [&](const std::string&, const std::string& body) {
    notices.Change([&] { bodies.push_back(body); });
  });
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(notices.Until([&] { return bodies.size() == 1; }));
  EXPECT_EQ(bodies[0], "You earned the First upload badge. See it in Zumro Drive \u2192 Badges.");

  // Another account: checked at once, the clock standing still.
  ASSERT_TRUE(rt_->agent->Logout(bg_, true));
  ASSERT_TRUE(rt_->agent->SaveLogin(bg_, kBob, base::Secret(kPassword), ""));
  ASSERT_TRUE(rt_->agent->Mount(bg_));
  ASSERT_TRUE(notices.Until([&] { return bodies.size() == 2; }));
  EXPECT_EQ(bodies[1], "You earned the Sharer badge. See it in Zumro Drive \u2192 Badges.");
  // Lets the watcher get back to waiting on the clock, so the setting changes between two checks
  // and not during one.
  ASSERT_TRUE(clock_.WaitForWaiters(1));

  // Notices off: the next check announces nothing and asks nothing.
  ASSERT_TRUE(
      rt_->agent->UpdateSettings([](config::Settings& s) { s.badge_notifications = false; }));
  service_.SetBadges(kBob, badges({award("second"), award("first")}));
  // Taken before the clock moves; an equal count afterwards shows that the setting stops the
  // request itself and not just the notice.
  const size_t asked = service_.Count("GET", "/account/badges");
  clock_.Advance(31min);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(service_.Count("GET", "/account/badges"), asked);
  {
    std::lock_guard lock(notices.mu());
    EXPECT_EQ(bodies.size(), 2u);
  }
  // On again: the next look announces it.
  ASSERT_TRUE(
      rt_->agent->UpdateSettings([](config::Settings& s) { s.badge_notifications = true; }));
  // The checks skipped while notices were off did not use up the badge: it is still new to the
  // watcher and is announced now.
  clock_.Advance(1min);
  ASSERT_TRUE(notices.Until([&] { return bodies.size() == 3; }));
  // The same text Ann got at the start: what was announced to her does not count as announced to
  // Bob.
  EXPECT_EQ(bodies[2], "You earned the First upload badge. See it in Zumro Drive \u2192 Badges.");
}

}  // namespace
}  // namespace zumro::cli
