// Cancellation and deadlines for blocking work.
//
// A Context is a cheap handle on one node of a tree. A node ends when it is
// cancelled, when its deadline passes, or when its parent ends; from then on
// Err() holds kErrCanceled or kErrDeadlineExceeded (or the error given to
// Cancel). Every blocking operation of the program takes one and returns
// promptly once it ends: waits go through Wait*/OnDone, HTTP calls watch it.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s);
//   if (!ctx.WaitFor(750ms)) ...           // slept 750 ms, still running
//   if (auto err = ctx.Err()) return Fail(*err);
//
// Contexts are not cancelled by dropping them; a child whose handles are all
// gone detaches itself from its parent.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace zumro::base {

// A callback armed with OnDone or a timer. Destroying or stopping the
// registration disarms it; when the callback is running on another thread at
// that moment, Stop waits for it to return. Never stop a registration while
// holding a lock the callback takes.
class Registration {
 public:
  struct Slot;

  Registration() = default;
  explicit Registration(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Stop(); }

  // Disarms the callback; true when that kept it from running.
  bool Stop();

  // Makes a slot for fn, and runs a slot's callback once (no-op when disarmed).
  static std::shared_ptr<Slot> MakeSlot(std::function<void()> fn);
  static void Fire(const std::shared_ptr<Slot>& slot);
  static bool Armed(const Slot& slot);

 private:
  std::shared_ptr<Slot> slot_;
};

// Runs fn on the process's timer thread once steady time t is reached.
Registration RunAt(std::chrono::steady_clock::time_point t, std::function<void()> fn);

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends, no deadline.
  static Context Background();

  // Whether the context has ended.
  bool Done() const { return Err().has_value(); }
  // Why it ended, or nothing while it runs.
  std::optional<Error> Err() const;
  // OK while running, else the reason as an error.
  Status Check() const;
  // The earliest deadline of this node and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (never negative), or nothing without one.
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d has passed; true when it ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends: at once, on this thread, when it has
  // ended already; otherwise on the thread that ends it.
  Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadlineImpl(const Context&,
                                                               std::optional<Clock::time_point>);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends the context it was made with (and its descendants). Copyable; calling
// it again has no effect.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const { Cancel(kErrCanceled); }
  void Cancel(const Error& reason) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadlineImpl(const Context&,
                                                         std::optional<Context::Clock::time_point>);
  explicit CancelFunc(std::weak_ptr<Context::State> s) : state_(std::move(s)) {}
  std::weak_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);

}  // namespace zumro::base
