/*
 * Implements the wall clock on top of RunAt, and builds the two sleeps from At and a context's
 * OnDone so that they work on any Clock.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace zumro::base {
namespace {

class WallClock final : public Clock {
 public:
  Time Now() const override { return base::Now(); }

  Registration At(Time t, std::function<void()> fn) override {
    Duration left = t.Sub(Now());
    if (left <= Duration::zero()) {
      fn();
      return Registration();
    }
    auto now = std::chrono::steady_clock::now();
    auto max_left = std::chrono::steady_clock::time_point::max() - now;
    // Keeps the sum now + left below from overflowing.
    if (left >= max_left) return Registration();  // never
    return RunAt(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
                 std::move(fn));
  }
};

}  // namespace

Clock& SystemClock() {
  static WallClock* clock = new WallClock();
  return *clock;
}

bool Clock::Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Now().Add(d)); }

bool Clock::SleepUntil(const Context& ctx, Time t) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    void Poke() {
      {
        std::lock_guard lock(mu);
        fired = true;
      }
      cv.notify_all();
    }
  };
  auto w = std::make_shared<Waker>();
  // Both registrations are made before w->mu is taken: OnDone and At may run the callback at once
  // on this thread, and Poke locks the same mutex.
  Registration on_done = ctx.OnDone([w] { w->Poke(); });
  Registration on_time = At(t, [w] { w->Poke(); });
  {
    std::unique_lock lock(w->mu);
    while (!ctx.Done() && Now() < t) {
      w->fired = false;
      w->cv.wait(lock, [&] { return w->fired; });
    }
  }
  // When the time has come and ctx has ended too, the answer is false.
  return !ctx.Done();
}

}  // namespace zumro::base
