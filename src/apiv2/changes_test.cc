#include "apiv2/changes.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "apiv2/errors.h"
#include "apiv2/plans.h"
#include "apiv2/testing.h"

namespace zumro::apiv2 {
namespace {

using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;
using testing::kPassword;

// Slept on clock_, so a test spends no real time on it; the equally long WithTimeout limits in the
// tests below do run in real time.
constexpr base::Duration kInterval = 5s;

Reply Page(std::string json) { return Reply::Json(200, std::move(json)); }

// A signed-in session on the stand-in, and a wait on a thread of its own
// that the test moves along with the fake clock. The wait's context is
// cancelled when the test ends, so a failed test never leaves it running.
class ChangesTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    session_ = std::make_unique<Session>(Config());
  }
  // Cancelling comes first: it ends the sleep of a running wait, which would otherwise block
  // wait() here because nobody advances clock_ any more. wait_ is not valid when no wait was
  // started or when Outcome has already taken its result.
  void TearDown() override {
    stop_();
    if (wait_.valid()) wait_.wait();
  }

  // std::launch::async forces a real thread; a deferred task would not run until get(), and
  // AwaitSleep would look for a sleeper that never came. The thread uses session_ and clock_
  // through this, so it has to end before the fixture goes. Take the Outcome before starting
  // another wait: assigning to wait_ blocks until a wait still running in it ends.
  void StartWait(std::string cursor, base::Context ctx) {
    wait_ = std::async(std::launch::async, [this, cursor = std::move(cursor), ctx] {
      return WaitEntitlementChange(*session_, ctx, cursor, kInterval, clock_);
    });
  }
  // Runs under wait_ctx_, so stop_ can end it.
  void StartWait(std::string cursor) { StartWait(std::move(cursor), wait_ctx_); }

  // The wait's outcome; a failure when it does not end within a few seconds.
  base::Status Outcome() {
    // get() leaves wait_ invalid, so the outcome can be taken once per StartWait. After a timeout
    // wait_ stays valid, and TearDown still cancels the thread and waits for it.
    if (wait_.wait_for(10s) != std::future_status::ready) return base::Fail("still waiting");
    return wait_.get();
  }
  // Blocks until the wait sleeps out its interval.
  void AwaitSleep() { ASSERT_TRUE(clock_.WaitForWaiters(1)) << "the wait does not sleep"; }
  // The queries of the feed's reads, in order.
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const auto& r : Sent("GET", "/changes")) out.push_back(r.query);
    return out;
  }
  // Counts pages, not rounds: one EntitlementChanged that follows "has_more" once adds two.
  // Requests for /changes/cursor are counted apart.
  size_t Reads() const { return service_.Count("GET", "/changes"); }

  std::unique_ptr<Session> session_;
  // Declared before wait_ctx_ and stop_, which are references into this pair; members are
  // initialised in the order of their declaration.
  const std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(ctx_);
  const base::Context& wait_ctx_ = scope_.first;
  const base::CancelFunc& stop_ = scope_.second;
  // Declared last, hence destroyed first: the future of std::async blocks in its destructor until
  // the thread ends, while session_ and scope_ still exist.
  std::future<base::Status> wait_;
};

TEST_F(ChangesTest, CursorIsTheFeedsEnd) {
  service_.AppendChange(kEmail, "file_changed");
  service_.AppendChange(kEmail, "file_changed");
  auto cursor = ChangesCursor(*session_, ctx_);
  ASSERT_TRUE(cursor) << cursor.error().Text();
  EXPECT_EQ(*cursor, "c1-2");
  const auto sent = Sent("GET", "/changes/cursor");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_TRUE(sent[0].Header("Authorization").starts_with("Bearer access-"));
}

// With two changes to a page, the four make two pages: "" leads to "c1-2" with more to come, and
// that leads to "c1-4", the end. The second page's change of another kind must not reset found.
TEST_F(ChangesTest, EntitlementChangedReadsEveryPage) {
  service_.SetChangesPageSize(2);
  for (const char* kind : {"file_changed", "file_changed", "entitlement_changed", "file_changed"}) {
    service_.AppendChange(kEmail, kind);
  }
  // The empty cursor is sent too; the change is on the second page.
  EntitlementCheck check = EntitlementChanged(*session_, ctx_, "");
  ASSERT_TRUE(check.status) << check.status.error().Text();
  EXPECT_TRUE(check.found);
  EXPECT_EQ(check.cursor, "c1-4");
  EXPECT_EQ(Queries(), (std::vector<std::string>{"cursor=", "cursor=c1-2"}));

  // Nothing new.
  check = EntitlementChanged(*session_, ctx_, check.cursor);
  ASSERT_TRUE(check.status) << check.status.error().Text();
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.cursor, "c1-4");

  // Other kinds do not count; the cursor goes form-encoded.
  service_.Script("GET", "/changes",
                  Page(R"({"changes":[{"kind":"Entitlement_Changed"},{"kind":"plan"}],
                           "cursor":"n/2","has_more":false})"),
                  1);
  // Member names are matched without regard to case, but the value of "kind" is compared exactly,
  // so "Entitlement_Changed" is not a match. In the query a space becomes "+", while "/", "+" and
  // "&" become %2F, %2B and %26; a bare "&" would cut the cursor short.
  check = EntitlementChanged(*session_, ctx_, "a b/+&");
  ASSERT_TRUE(check.status) << check.status.error().Text();
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.cursor, "n/2");
  EXPECT_EQ(Queries().back(), "cursor=a+b%2F%2B%26");
  for (const auto& r : Sent("GET", "/changes")) EXPECT_EQ(r.body, "");
}

TEST_F(ChangesTest, PagesThatEndARead) {
  // Moves the cursor from "c0" to "n1" and promises more, so a case that begins with it must make
  // a second read.
  const Reply kFound = Page(R"({"changes":[{"kind":"entitlement_changed"}],"cursor":"n1",
                                "has_more":true})");
  const struct {
    const char* name;
    std::vector<Reply> pages;
    bool found;
    const char* cursor;
    size_t reads;
    bool ok;
  } kCases[] = {
      {"more, but the same cursor",
       {Page(R"({"changes":[],"cursor":"c0","has_more":true})")},
       false,
       "c0",
       1,
       true},
      {"more, but no cursor",
       {Page(R"({"changes":[{"kind":"entitlement_changed"}],"cursor":"","has_more":true})")},
       true,
       "c0",
       1,
       true},
      {"an empty cursor keeps the one before",
       {kFound, Page(R"({"changes":[],"has_more":false})")},
       true,
       "n1",
       2,
       true},
      {"a later page fails",
       {kFound, AccountService::ProblemReply(503, "unavailable")},
       true,
       "n1",
       2,
       false},
      {"the first page fails", {Reply::Text(500, "oops")}, false, "c0", 1, false},
  };
  // Scripts and recorded requests are cleared for each case, so Reads() counts from zero. In the
  // third case the second page has no "cursor" member at all; it decodes as empty, and "n1" stays.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.ClearScripts();
    service_.ClearRequests();
    for (const Reply& page : c.pages) service_.Script("GET", "/changes", page, 1);
    // Past the script, the stand-in itself answers "cursor_expired" for c0.
    EntitlementCheck check = EntitlementChanged(*session_, ctx_, "c0");
    EXPECT_EQ(check.found, c.found);
    EXPECT_EQ(check.cursor, c.cursor);
    EXPECT_EQ(Reads(), c.reads);
    EXPECT_EQ(bool(check.status), c.ok);
    if (!check.status) {
      // Both failing cases end as Unreachable by different ways: the 503 carries the code
      // "unavailable", the 500 a body that is not JSON.
      EXPECT_NE(base::As<Unreachable>(check.status.error()), nullptr);
    }
  }
}

// The cursor is taken before the purchase, so the purchase lies after it and the first read finds
// it. The wait runs on the test's own thread, where nothing could advance clock_.
TEST_F(ChangesTest, WaitEndsAtOnceOnAChange) {
  auto cursor = ChangesCursor(*session_, ctx_);
  ASSERT_TRUE(cursor) << cursor.error().Text();
  service_.CompletePurchase(kEmail, "plus");
  // Were it to sleep, only the deadline would end it.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 5s);
  EXPECT_TRUE(WaitEntitlementChange(*session_, ctx, *cursor, kInterval, clock_));
  EXPECT_EQ(Reads(), 1u);
  EXPECT_EQ(clock_.Waiters(), 0u);
  // The purchase shows in the subscription.
  auto sub = GetSubscription(*session_, ctx_);
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(sub->plan.id, "plus");
  EXPECT_EQ(sub->SourceText(), WebSiteName());
}

TEST_F(ChangesTest, WaitKeepsAChangeFoundBeforeAFailingPage) {
  service_.Script("GET", "/changes",
                  Page(R"({"changes":[{"kind":"entitlement_changed"}],"cursor":"n1",
                           "has_more":true})"),
                  1);
  service_.Script("GET", "/changes", AccountService::ProblemReply(503, "unavailable"), 1);
  auto [ctx, cancel] = base::WithTimeout(ctx_, 5s);
  EXPECT_TRUE(WaitEntitlementChange(*session_, ctx, "c1-0", kInterval, clock_));
  // The second query proves that the failing page was really asked for, so the success comes from
  // checking found before the status.
  EXPECT_EQ(Queries(), (std::vector<std::string>{"cursor=c1-0", "cursor=n1"}));
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(ChangesTest, WaitStopsOnWhatWaitingCannotMend) {
  const struct {
    const char* name;
    std::string mfa_code;  // of the account
    std::string password;  // that the session has saved
    std::function<bool(const base::Error&)> want;
  } kCases[] = {
      {"two-step sign-in without a terminal", "123456", kPassword,
       [](const base::Error& e) { return base::Is(e, kErrTwoStepNeedsTerminal); }},
      {"saved password refused", "", "not-the-password",
       [](const base::Error& e) {
         return IsCode(e, "invalid_credentials") &&
                e.Text().starts_with("Zumro did not accept the saved password for ann@");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.AddAccount(kEmail, kPassword, c.mfa_code);
    // A session of its own has not signed in yet, so the sign-in happens, and fails, inside the
    // wait.
    Session session(Config(c.password));
    // Were it tried again, only the deadline would end it.
    auto [ctx, cancel] = base::WithTimeout(ctx_, 5s);
    base::Status st = WaitEntitlementChange(session, ctx, "c1-0", kInterval, clock_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(c.want(st.error())) << st.error().Text();
    // The sign-in fails before a request for the feed goes out.
    EXPECT_EQ(Reads(), 0u);
    EXPECT_EQ(clock_.Waiters(), 0u);
  }
}

// Four reads in all: two scripted failures, an empty page, then the purchase. Neither failure
// moves the cursor and the empty page gives the same one back, so the four queries are alike.
TEST_F(ChangesTest, WaitTriesAgainAfterEachInterval) {
  auto cursor = ChangesCursor(*session_, ctx_);
  ASSERT_TRUE(cursor) << cursor.error().Text();
  // A refusal such as this 403 is retried like an outage, because WaitingCannotMend names just two
  // failures.
  service_.Script("GET", "/changes", AccountService::ProblemReply(403, "terms_required"), 1);
  service_.Script("GET", "/changes", AccountService::ProblemReply(503, "unavailable"), 1);
  StartWait(*cursor);
  AwaitSleep();
  EXPECT_EQ(Reads(), 1u);
  // The next read comes after exactly one interval.
  clock_.Advance(kInterval - 1ms);
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_EQ(Reads(), 1u);
  // Completes the 5 s after 4.999 s had left the wait asleep. AwaitSleep then lets the new round
  // finish before its reads are counted.
  clock_.Advance(1ms);
  AwaitSleep();
  EXPECT_EQ(Reads(), 2u);
  // Then the stand-in's own feed, where the purchase shows up.
  clock_.Advance(kInterval);
  AwaitSleep();
  EXPECT_EQ(Reads(), 3u);
  service_.CompletePurchase(kEmail, "plus");
  clock_.Advance(kInterval);
  base::Status st = Outcome();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Queries(), std::vector<std::string>(4, "cursor=" + *cursor));
}

TEST_F(ChangesTest, WaitEndsTheRoundWhenMoreDoesNotMoveTheCursor) {
  service_.Script("GET", "/changes", Page(R"({"changes":[],"cursor":"c1-0","has_more":true})"));
  StartWait("c1-0");
  AwaitSleep();
  // One read, then sleep: following "has_more" without a moved cursor would request the same page
  // in a tight loop.
  EXPECT_EQ(Reads(), 1u);
  clock_.Advance(kInterval);
  AwaitSleep();
  EXPECT_EQ(Reads(), 2u);
  stop_();
  base::Status st = Outcome();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled)) << st.error().Text();
  EXPECT_EQ(Reads(), 2u);
}

// Round one reads with "c1-0", finds it expired and fails to renew it; round two does the same but
// gets "c2-0"; round three reads from there. The cursor requests thus go from 1, the test's own,
// to 2 and 3.
TEST_F(ChangesTest, WaitRenewsAnExpiredCursor) {
  auto old = ChangesCursor(*session_, ctx_);
  ASSERT_TRUE(old) << old.error().Text();
  service_.ExpireCursors(kEmail);
  // The first renewal fails too, and is tried again at the next interval.
  service_.Script("GET", "/changes/cursor", AccountService::ProblemReply(503, "unavailable"), 1);
  StartWait(*old);
  AwaitSleep();
  EXPECT_EQ(Reads(), 1u);
  EXPECT_EQ(service_.Count("GET", "/changes/cursor"), 2u);
  clock_.Advance(kInterval);
  AwaitSleep();
  EXPECT_EQ(service_.Count("GET", "/changes/cursor"), 3u);
  // Made after the renewal, since "c2-0" marks the feed's end at that moment and a read from it
  // shows what came later.
  service_.CompletePurchase(kEmail, "plus");
  clock_.Advance(kInterval);
  base::Status st = Outcome();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Queries(), (std::vector<std::string>{"cursor=c1-0", "cursor=c1-0", "cursor=c2-0"}));
}

TEST_F(ChangesTest, WaitEndsWithTheContext) {
  service_.Script("GET", "/changes", AccountService::ProblemReply(503, "unavailable"));
  // Cancelled while it sleeps.
  StartWait("c1-0");
  AwaitSleep();
  stop_();
  base::Status st = Outcome();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled)) << st.error().Text();

  // A deadline passes while the clock of the interval stands still.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 100ms);
  // Built on ctx_ because stop_ has already cancelled wait_ctx_. It does not matter whether the
  // deadline strikes during a read or the sleep: a failed read still goes on to Sleep, which
  // returns false, and the context's own error is reported.
  StartWait("c1-0", ctx);
  st = Outcome();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().Text();
}

}  // namespace
}  // namespace zumro::apiv2
