/*
 * Runs callbacks at most once, at a set time or when a context ends, and lets contexts form a tree
 * in which an end travels from parent to child. The common piece is a Slot, shared by a
 * Registration and the place that will fire it: RunAt puts one in the timer queue, OnDone one in a
 * State's list, and Fire and Stop compete for its armed flag. WithDeadlineImpl joins the two by
 * hooking a child's End to its parent and to a timer. No State or queue lock is held while a
 * callback runs, so it may call back into this code.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zumro::base {

// ---------------------------------------------------------------------------
// Registration

struct Registration::Slot {
  // Recursive so that a callback may stop its own registration.
  std::recursive_mutex mu;
  // True until the slot is fired or stopped; whoever swaps it to false first decides whether fn
  // runs.
  std::atomic<bool> armed{true};
  std::function<void()> fn;
};

std::shared_ptr<Registration::Slot> Registration::MakeSlot(std::function<void()> fn) {
  auto slot = std::make_shared<Slot>();
  slot->fn = std::move(fn);
  return slot;
}

void Registration::Fire(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(slot->mu);
  if (!slot->armed.exchange(false)) return;
  // Moved to a local so that a callback stopping its own registration, which clears slot->fn, does
  // not destroy the function while it runs.
  auto fn = std::move(slot->fn);
  slot->fn = nullptr;
  if (fn) fn();
}

// Reads without slot.mu, which is held for as long as a callback runs; OnDone calls this under a
// State's lock and must not wait there.
bool Registration::Armed(const Slot& slot) { return slot.armed.load(); }

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// Waits on the slot's mutex while another thread is inside the callback, so the caller must hold
// no lock which that callback takes. The answer is true only if the callback had not started and
// now never will.
bool Registration::Stop() {
  if (!slot_) return false;
  auto slot = std::move(slot_);
  std::lock_guard lock(slot->mu);
  bool was = slot->armed.exchange(false);
  slot->fn = nullptr;
  return was;
}

// ---------------------------------------------------------------------------
// The timer thread

namespace {

class TimerQueue {
 public:
  static TimerQueue& Get() {
    // Never destroyed: contexts and clocks may be used until the very end.
    static TimerQueue* q = new TimerQueue();
    return *q;
  }

  void Add(std::chrono::steady_clock::time_point t, std::shared_ptr<Registration::Slot> slot) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread sleeps until the earliest time, so it needs waking only for an earlier one: with
    // 10 s at the front, 5 s wakes it and 20 s does not.
    bool first = queue_.empty() || t < queue_.begin()->first;
    queue_.emplace(t, std::move(slot));
    if (first) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      auto it = queue_.begin();
      if (it->first > now) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      std::vector<std::shared_ptr<Registration::Slot>> due;
      while (!queue_.empty() && queue_.begin()->first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      // A callback may call RunAt, which takes mu_. The timers share this one thread, so a slow
      // callback delays the ones after it.
      lock.unlock();
      for (auto& s : due) Registration::Fire(s);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Registration::Slot>> queue_;
};

}  // namespace

Registration RunAt(std::chrono::steady_clock::time_point t, std::function<void()> fn) {
  auto slot = Registration::MakeSlot(std::move(fn));
  TimerQueue::Get().Add(t, slot);
  return Registration(std::move(slot));
}

// ---------------------------------------------------------------------------
// Context

struct Context::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  bool never_ends = false;
  std::vector<std::shared_ptr<Registration::Slot>> callbacks;
  size_t prune_at = 16;
  std::shared_ptr<State> parent;  // kept alive while a child lives
  Registration parent_link;
  Registration timer;

  void End(const Error& why) {
    std::vector<std::shared_ptr<Registration::Slot>> fire;
    {
      std::lock_guard lock(mu);
      if (err) return;
      // A deadline that passed first is the reason, though its timer may
      // not have run yet: Err() has been saying so already.
      err = deadline && Clock::now() >= *deadline ? kErrDeadlineExceeded : why;
      // Emptied under the same lock that sets err, so a callback is either in this batch or finds
      // err set in OnDone and is fired there.
      fire.swap(callbacks);
    }
    cv.notify_all();
    for (auto& s : fire) Registration::Fire(s);
  }

  // The deadline may pass a moment before the timer thread ends the
  // context; it counts from that moment. Never runs callbacks: callers may
  // hold locks that the callbacks take.
  std::optional<Error> CurrentErr() {
    std::lock_guard lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return kErrDeadlineExceeded;
    return std::nullopt;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(root);
}

std::optional<Error> Context::Err() const { return state_->CurrentErr(); }

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < Clock::duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

void Context::Wait() const {
  if (state_->never_ends) {
    // Nothing ends the root; block for good, as a wait on it would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitUntil(Clock::time_point::max())) {
  }
}

bool Context::WaitFor(Duration d) const {
  auto now = Clock::now();
  auto max_left = Clock::time_point::max() - now;
  // Clamped because now + d would overflow for a huge d.
  return WaitUntil(d >= max_left ? Clock::time_point::max() : now + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
  State& s = *state_;
  for (;;) {
    if (s.CurrentErr()) return true;
    auto now = Clock::now();
    if (now >= t) return false;
    std::unique_lock lock(s.mu);
    // The context may have ended between CurrentErr and the lock; its notify is gone by then, and
    // waiting would miss it.
    if (s.err) return true;
    auto until = t;
    if (s.deadline && *s.deadline < until) until = *s.deadline;
    if (until == Clock::time_point::max()) {
      s.cv.wait(lock);
    } else {
      s.cv.wait_until(lock, until);
    }
  }
}

Registration Context::OnDone(std::function<void()> fn) const {
  State& s = *state_;
  if (s.never_ends) return Registration();
  if (s.CurrentErr()) {
    fn();
    return Registration();
  }
  auto slot = Registration::MakeSlot(std::move(fn));
  {
    std::lock_guard lock(s.mu);
    // Checked again, since End may have emptied the list after the check above; the slot is then
    // fired below, outside the lock.
    if (!s.err) {
      s.callbacks.push_back(slot);
      if (s.callbacks.size() >= s.prune_at) {
        std::erase_if(s.callbacks, [](const auto& c) { return !Registration::Armed(*c); });
        // Doubling keeps the sweeps rare: with 16 left the next is at 32, with 3 left at 16.
        s.prune_at = std::max<size_t>(16, 2 * s.callbacks.size());
      }
      return Registration(std::move(slot));
    }
  }
  Registration::Fire(slot);
  return Registration();
}

void CancelFunc::Cancel(const Error& reason) const {
  if (auto s = state_.lock()) s->End(reason);
}

std::pair<Context, CancelFunc> WithDeadlineImpl(const Context& parent,
                                                std::optional<Context::Clock::time_point> dl) {
  auto child = std::make_shared<Context::State>();
  auto p = parent.state_;
  {
    std::lock_guard lock(p->mu);
    child->deadline = p->deadline;
  }
  // The earlier deadline wins: a parent's 5 s beats 10 s asked for here, but 3 s beats the
  // parent's.
  if (dl && (!child->deadline || *dl < *child->deadline)) child->deadline = dl;
  if (!p->never_ends) child->parent = p;

  // The callbacks hold weak pointers because the child owns their registrations; strong ones would
  // make a cycle.
  std::weak_ptr<Context::State> weak = child;
  std::weak_ptr<Context::State> weak_parent = p;
  child->parent_link = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> why;
    if (auto pp = weak_parent.lock()) {
      std::lock_guard lock(pp->mu);
      why = pp->err;
    }
    // err is still unset when only the parent's deadline has passed. The child's deadline is no
    // later, so End then records kErrDeadlineExceeded in place of kErrCanceled.
    c->End(why.value_or(kErrCanceled));
  });
  if (child->deadline) {
    child->timer = RunAt(*child->deadline, [weak] {
      if (auto c = weak.lock()) c->End(kErrDeadlineExceeded);
    });
  }
  return {Context(child), CancelFunc(weak)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadlineImpl(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  auto now = Context::Clock::now();
  auto max_left = Context::Clock::time_point::max() - now;
  // Too far off to express as a time, so the child gets just its parent's deadline, if there is
  // one.
  if (d >= max_left) return WithDeadlineImpl(parent, std::nullopt);
  return WithDeadlineImpl(parent, now + std::chrono::duration_cast<Context::Clock::duration>(d));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return WithDeadlineImpl(parent, deadline);
}

}  // namespace zumro::base
