/*
 * Blocks threads until a flag is set, a context ends or a clock reaches a time. The flags of
 * WakeSignal and Event live under a mutex, and each wait checks its conditions again after waking,
 * so a spurious wake-up does no harm. Callbacks only wake the waiter, which finds the reason
 * itself. Ticker stores just the next due time and leaves the sleeping to its clock or a
 * WakeSignal.
 */
#include "base/sync.h"

namespace zumro::base {

void WakeSignal::Notify() {
  {
    std::lock_guard lock(mu_);
    full_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

bool WakeSignal::Wait(const Context& ctx) {
  // The context's end is not guarded by mu_, so the callback takes and drops the lock before
  // notifying. Otherwise the notice could fall between the waiter's check and its sleep and be
  // lost.
  Registration on_done = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (full_) {
      full_ = false;
      return true;
    }
    if (ctx.Done()) return false;
    cv_.wait(lock);
  }
}

WakeSignal::Wake WakeSignal::WaitUntil(const Context& ctx, Clock& clock, Time t) {
  auto poke = [this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  };
  Registration on_done = ctx.OnDone(poke);
  Registration on_time = clock.At(t, poke);
  std::unique_lock lock(mu_);
  for (;;) {
    if (full_) {
      full_ = false;
      return Wake::kSignalled;
    }
    if (ctx.Done()) return Wake::kDone;
    if (clock.Now() >= t) return Wake::kTimedOut;
    cv_.wait(lock);
  }
}

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::Wait(const Context& ctx) const {
  Registration on_done = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_ || ctx.Done(); });
  return set_;
}

bool Event::WaitFor(const Context& ctx, Duration d) const {
  Registration on_done = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return set_ || ctx.Done(); });
  return set_;
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Now().Add(period)) {}

bool Ticker::Collect() {
  Time now = clock_.Now();
  if (now < next_) return false;
  // Skip every tick time that has already passed.
  Duration behind = now.Sub(next_);
  // With a period of 3 s, a tick due at 3 s and now at 10 s, behind is 7 s and missed is 2, so the
  // next tick is at 12 s.
  int64_t missed = behind.count() / period_.count();
  next_ = next_.Add(period_ * (missed + 1));
  return true;
}

bool Ticker::Wait(const Context& ctx) {
  if (!clock_.SleepUntil(ctx, next_)) return false;
  Collect();
  return true;
}

// A signal leaves next_ alone, so a tick due at the same moment is collected by the following
// turn.
bool Ticker::Turn(const Context& ctx, WakeSignal& wake) {
  for (;;) {
    switch (wake.WaitUntil(ctx, clock_, next_)) {
      case WakeSignal::Wake::kDone:
        return false;
      case WakeSignal::Wake::kSignalled:
        return true;
      case WakeSignal::Wake::kTimedOut:
        if (Collect()) return true;
        break;
    }
  }
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_.Now().Add(period);
}

}  // namespace zumro::base
