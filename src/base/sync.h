// Small synchronisation pieces shared by the engine's loops.
//
// WakeSignal: a one-slot wake-up. Notify() fills the slot (repeated pokes
//   before the next wait collapse into one); a wait empties it.
// Event: a one-shot flag; once set it stays set and releases every waiter.
// Ticker: ticks every period on a Clock; a tick that is not collected before
//   the next one is due is dropped, so a slow loop gets one tick, not a burst.
//
// WakeSignal and Event are thread-safe. A Ticker belongs to one loop.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace zumro::base {

class WakeSignal {
 public:
  enum class Wake { kSignalled, kTimedOut, kDone };

  void Notify();
  // Empties the slot; true when it was full.
  bool TryTake();
  // Waits until signalled (emptying the slot) or ctx ends; true when signalled.
  bool Wait(const Context& ctx);
  // Waits until signalled, ctx ends, or clock reaches t. A full slot wins
  // over a passed time and an ended context.
  Wake WaitUntil(const Context& ctx, Clock& clock, Time t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

class Event {
 public:
  void Set();
  bool IsSet() const;
  // Waits until set or ctx ends; true when set.
  bool Wait(const Context& ctx) const;
  // Real-time bound on the wait as well; true when set.
  bool WaitFor(const Context& ctx, Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

class Ticker {
 public:
  // The first tick is due one period after now.
  Ticker(Clock& clock, Duration period);

  // When the next tick is due.
  Time Next() const { return next_; }
  // Collects a due tick: true when one was due; the next is then the first
  // tick time after now (missed ticks are dropped).
  bool Collect();
  // Waits for the next tick; false when ctx ended first.
  bool Wait(const Context& ctx);
  // Waits for the next turn of a loop that also runs whenever woken: a
  // signal on wake or a tick; false once ctx has ended.
  bool Turn(const Context& ctx, WakeSignal& wake);
  // Starts over with a new period, the next tick one period from now.
  void Reset(Duration period);

 private:
  Clock& clock_;
  Duration period_;
  Time next_;
};

}  // namespace zumro::base
