/*
 * Drives the context tree through its public calls: a test builds one or more nodes with
 * WithCancel or WithTimeout, ends one of them and then looks at the state, the reason or the
 * callbacks of the nodes around it. Where a node has a one-hour deadline, that deadline cannot
 * pass during the test, so its end must come from a cancel or from its parent. The timing checks
 * use lower bounds or a very wide upper bound, so that a slow machine does not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zumro::base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  // A Status that holds a value means OK, so true here says the root is still running.
  EXPECT_TRUE(bg.Check().has_value());
}

TEST(ContextTest, CancelEndsTheNodeAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Ending the middle node shows the direction: the end goes down to the grandchild, neither up to
  // the parent nor across to the sibling.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), kErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Check().error(), kErrCanceled));
}

TEST(ContextTest, DeadlinePassesAndIsInheritedAsTheEarliest) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  // The hour is cut to the parent's 30 ms, because the earliest deadline on the way to the root
  // counts.
  auto [later_child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(parent.Deadline() && later_child.Deadline());
  EXPECT_EQ(*later_child.Deadline(), *parent.Deadline());
  EXPECT_LE(*later_child.Remaining(), 30ms);

  auto start = SteadyClock::now();
  later_child.Wait();
  // The clock starts a little after the deadline was set, so the wait can be slightly shorter than
  // 30 ms.
  EXPECT_GE(SteadyClock::now() - start, 25ms);
  EXPECT_TRUE(Is(*later_child.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(*parent.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(*parent.Remaining(), Duration::zero());
}

TEST(ContextTest, FirstReasonWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  cancel.Cancel(Error("shutting down"));
  // The plain call carries kErrCanceled, which must not replace the reason already stored.
  cancel();
  EXPECT_EQ(ctx.Err()->Text(), "shutting down");
}

TEST(ContextTest, CancelledParentEndsChildWait) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, c] = WithTimeout(parent, 1h);
  SteadyClock::time_point woke;
  std::thread waiter([&, child = child] {
    child.Wait();
    woke = SteadyClock::now();
  });
  std::this_thread::sleep_for(20ms);
  auto cancelled_at = SteadyClock::now();
  cancel();
  // The join also orders the write of woke before the read below, so it needs no lock.
  waiter.join();
  // Woken by the parent, long before its own hour.
  EXPECT_LT(woke - cancelled_at, 10s);
  EXPECT_TRUE(child.Err().has_value());
}

TEST(ContextTest, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.WaitFor(15ms));
  EXPECT_GE(SteadyClock::now() - start, 15ms);
  cancel();
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterStop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  std::atomic<int> stopped_fired{0};
  Registration r = ctx.OnDone([&] { ++fired; });
  {
    Registration s = ctx.OnDone([&] { ++stopped_fired; });
    // Stop tells the two cases apart: true here, as the callback had yet to run, and false for r
    // below, whose callback has run.
    EXPECT_TRUE(s.Stop());
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(stopped_fired, 0);
  EXPECT_FALSE(r.Stop());

  int late = 0;
  Registration after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // ran at once: the context had ended already
}

TEST(ContextTest, ManyShortLivedChildrenDoNotPileUpOnTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    // Both handles go at the end of each pass, long before the hour is up, so the child has to
    // detach while its deadline is still pending.
    auto [child, c] = WithTimeout(parent, 1h);
    EXPECT_FALSE(child.Done());
  }
  // Ending the parent after the children are gone must not touch them.
  cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel.Cancel(Error("gone"));
  auto [child, c] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Text(), "gone");
}

TEST(ContextTest, ChildInheritsTheParentsReason) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 5ms);
  auto [child, c] = WithCancel(parent);
  // The child has no deadline of its own; the parent's 5 ms end this wait.
  child.Wait();
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace zumro::base
