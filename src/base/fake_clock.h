// A clock for tests, moved only by Advance() and Set().
//
// Callbacks registered with At() run on the thread that moves the clock past
// their time, in time order. WaitForWaiters lets a test wait until the code
// under test is blocked on the clock before moving it.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace zumro::base {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'700'000'000, 0));

  Time Now() const override;
  Registration At(Time t, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(Time t);

  // Callbacks still armed and not yet due.
  size_t Waiters() const;
  // Blocks (real time, at most timeout) until at least n callbacks wait on
  // the clock; true when they do.
  bool WaitForWaiters(size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  size_t WaitersLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Time now_;
  std::multimap<Time, std::shared_ptr<Registration::Slot>> pending_;
};

}  // namespace zumro::base
