// The clock seam: code whose timing tests must control takes a Clock&.
//
// SystemClock() is the wall clock; FakeClock (fake_clock.h) is moved by hand.
// At() is the one primitive: run a callback once the clock reaches a time.
// Sleeps, wake-signal waits and tickers are built on it, so the same code
// runs on either clock.
//
// Thread-safe.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/time.h"

namespace zumro::base {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;

  // Runs fn once the clock has reached t: at once, on this thread, when it
  // has; otherwise on a thread of the clock's.
  virtual Registration At(Time t, std::function<void()> fn) = 0;

  // Blocks until d has passed on this clock; false when ctx ended first.
  bool Sleep(const Context& ctx, Duration d);
  bool SleepUntil(const Context& ctx, Time t);
};

// The wall clock (UTC).
Clock& SystemClock();

}  // namespace zumro::base
