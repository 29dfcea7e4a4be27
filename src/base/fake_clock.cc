/*
 * Keeps a settable time and a time-ordered map of callback slots. At stores a slot or fires it at
 * once; Set takes the due slots out under mu_ and fires them after releasing it, so a callback can
 * call back into the clock without deadlock.
 */
#include "base/fake_clock.h"

#include <vector>

namespace zumro::base {

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Registration FakeClock::At(Time t, std::function<void()> fn) {
  auto slot = Registration::MakeSlot(std::move(fn));
  {
    std::lock_guard lock(mu_);
    // A time equal to now counts as reached and fires at once.
    if (t > now_) {
      pending_.emplace(t, slot);
      changed_.notify_all();
      return Registration(std::move(slot));
    }
  }
  Registration::Fire(slot);
  return Registration();
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(mu_);
    target = now_.Add(d);
  }
  Set(target);
}

void FakeClock::Set(Time t) {
  std::vector<std::shared_ptr<Registration::Slot>> due;
  {
    std::lock_guard lock(mu_);
    now_ = t;
    // begin() holds the earliest time, so due fills in time order, equal times in order of
    // registration.
    while (!pending_.empty() && pending_.begin()->first <= now_) {
      due.push_back(std::move(pending_.begin()->second));
      pending_.erase(pending_.begin());
    }
    changed_.notify_all();
  }
  for (auto& s : due) Registration::Fire(s);
}

size_t FakeClock::WaitersLocked() const {
  size_t n = 0;
  for (const auto& [t, s] : pending_) {
    // Disarmed slots stay in pending_ until their time is reached, so the map's size could count
    // too many.
    if (Registration::Armed(*s)) ++n;
  }
  return n;
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return WaitersLocked();
}

bool FakeClock::WaitForWaiters(size_t n, Duration timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (WaitersLocked() < n) {
    // Disarming does not signal: look again every few milliseconds.
    auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    if (step > until) step = until;
    changed_.wait_until(lock, step);
    if (std::chrono::steady_clock::now() >= until) return WaitersLocked() >= n;
  }
  return true;
}

}  // namespace zumro::base
