#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"

namespace zumro::base {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, RepeatedPokesCollapseIntoOneWake) {
  WakeSignal w;
  w.Notify();
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Wait(Context::Background()));
  EXPECT_FALSE(w.TryTake());
}

TEST(WakeSignalTest, WaitEndsWithTheContext) {
  WakeSignal w;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(w.Wait(ctx)); });
  std::this_thread::sleep_for(5ms);
  cancel();
  t.join();
}

TEST(WakeSignalTest, WaitUntilOnAFakeClock) {
  FakeClock clock;
  WakeSignal w;
  Context bg = Context::Background();
  Time deadline = clock.Now().Add(10s);

  std::thread t([&] { EXPECT_EQ(w.WaitUntil(bg, clock, deadline), WakeSignal::Wake::kTimedOut); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  t.join();

  // A full slot wins over a passed time.
  w.Notify();
  EXPECT_EQ(w.WaitUntil(bg, clock, clock.Now()), WakeSignal::Wake::kSignalled);

  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_EQ(w.WaitUntil(ctx, clock, clock.Now().Add(1h)), WakeSignal::Wake::kDone);
}

TEST(EventTest, SetReleasesEveryWaiterAndStays) {
  Event e;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] { EXPECT_TRUE(e.Wait(Context::Background())); });
  }
  std::this_thread::sleep_for(5ms);
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitFor(Context::Background(), 0ms));
}

TEST(EventTest, WaitEndsWithTheContextOrTheTimeLimit) {
  Event e;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(e.Wait(ctx));
  EXPECT_FALSE(e.WaitFor(Context::Background(), 5ms));
}

TEST(TickerTest, MissedTicksAreDropped) {
  FakeClock clock;
  Time start = clock.Now();
  Ticker ticker(clock, 3s);
  EXPECT_EQ(ticker.Next(), start.Add(3s));
  EXPECT_FALSE(ticker.Collect());

  clock.Advance(10s);  // ticks at 3, 6 and 9 have passed: one is delivered
  EXPECT_TRUE(ticker.Collect());
  EXPECT_FALSE(ticker.Collect());
  EXPECT_EQ(ticker.Next(), start.Add(12s));

  clock.Advance(2s);  // exactly on the 12 s tick
  EXPECT_TRUE(ticker.Collect());
  EXPECT_EQ(ticker.Next(), start.Add(15s));
}

TEST(TickerTest, WaitBlocksUntilTheTickOrTheContextEnds) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  std::thread t([&] { EXPECT_TRUE(ticker.Wait(Context::Background())); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(1s);
  t.join();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

TEST(ClockTest, SystemClockSleepsAndStopsEarly) {
  Clock& c = SystemClock();
  Time before = c.Now();
  EXPECT_TRUE(c.Sleep(Context::Background(), 10ms));
  EXPECT_GE(c.Now().Sub(before), 10ms);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Sleep(ctx, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace zumro::base

namespace zumro::base {
namespace {

// A deadline that has passed while the timer thread is busy elsewhere: the
// waits must see it without ending the context on their own thread, where
// their wake-up callback would need the lock they hold.
TEST(SyncDeadlineTest, WaitsSeeADeadlineTheTimerThreadHasNotReachedYet) {
  using Steady = std::chrono::steady_clock;
  auto now = Steady::now();
  Registration busy = RunAt(now, [] { std::this_thread::sleep_for(300ms); });
  std::this_thread::sleep_for(20ms);  // the timer thread is asleep in `busy`
  auto [ctx, cancel] = WithDeadline(Context::Background(), Steady::now() + 5ms);
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));

  Event e;
  EXPECT_FALSE(e.WaitFor(ctx, 1s));
  EXPECT_FALSE(e.Wait(ctx));
  WakeSignal w;
  EXPECT_FALSE(w.Wait(ctx));
  FakeClock clock;
  EXPECT_EQ(w.WaitUntil(ctx, clock, clock.Now().Add(1h)), WakeSignal::Wake::kDone);
  EXPECT_FALSE(SystemClock().Sleep(ctx, 1h));
  cancel();  // a later cancel keeps the deadline as the reason
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace zumro::base
