/*
 * Plays an engine from values that a test sets, and records what was called and how it ended.
 * Operations that take a context pass through Run, which logs the call, may hold it, and then
 * settles its outcome; those with a value to give read it under a second lock once Run has
 * succeeded. The state is guarded by mu_, while cv_ serves blocked operations as well as tests
 * waiting for a call or its return, hence notify_all throughout. Values are read late, so a test
 * can hold an operation, change its answer and then release it.
 */
#include "ipc/fake_engine.h"

#include <algorithm>
#include <memory>

namespace zumro::ipc {
namespace {

std::string Flag(std::string_view name, bool v) {
  return std::string(name) + (v ? "=true" : "=false");
}

}  // namespace

void FakeEngine::SetStatus(agent::Status status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void FakeEngine::SetSettings(config::Settings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

void FakeEngine::SetModes(std::vector<std::string> modes) {
  std::lock_guard lock(mu_);
  modes_ = std::move(modes);
}

void FakeEngine::SetPending(std::vector<rclone::QueueItem> items) {
  std::lock_guard lock(mu_);
  pending_ = std::move(items);
}

void FakeEngine::SetPinned(std::vector<agent::PinStatus> pins) {
  std::lock_guard lock(mu_);
  pinned_ = std::move(pins);
}

void FakeEngine::SetPinReply(agent::PinStatus pin) {
  std::lock_guard lock(mu_);
  pin_reply_ = std::move(pin);
}

void FakeEngine::SetFlushStarted(int64_t n) {
  std::lock_guard lock(mu_);
  flush_started_ = n;
}

// The error stays for later calls of op too, as no method takes it out again; a second one for the
// same op replaces the first.
void FakeEngine::SetError(std::string_view op, base::Error err) {
  std::lock_guard lock(mu_);
  errors_.insert_or_assign(std::string(op), std::move(err));
}

// Run reads this once, as a call starts: switching it off lets later calls through but does not
// wake one already waiting.
void FakeEngine::SetBlocking(std::string_view op, bool block) {
  std::lock_guard lock(mu_);
  blocking_[std::string(op)] = block;
}

void FakeEngine::Release() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag, so that only calls already waiting go on: one that noted 0 is
    // freed when this becomes 1, while one starting afterwards notes 1 and waits for 2.
    ++release_generation_;
  }
  cv_.notify_all();
}

std::vector<FakeEngine::Call> FakeEngine::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeEngine::WaitForCalls(std::string_view op, size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // Counts over the whole log, so calls made before this wait count too, and so does a call still
  // blocked, since Run logs it before waiting.
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const Call& c) { return c.op == op; })) >= n;
  });
}

std::optional<base::Status> FakeEngine::WaitReturned(std::string_view op,
                                                     base::Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<base::Status> out;
  cv_.wait_for(lock, timeout, [&] {
    // Entries lie in the order the calls returned: of two calls of op running at once, the one
    // that ended first is found.
    for (const auto& [name, st] : returned_) {
      if (name == op) {
        out = st;
        return true;
      }
    }
    return false;
  });
  return out;
}

base::Status FakeEngine::Run(const base::Context& ctx, std::string_view op, std::string args) {
  bool block;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(op), std::move(args)});
    auto it = blocking_.find(op);
    block = it != blocking_.end() && it->second;
    // Noted under the same lock that logs the call: once a test has seen the call, its Release
    // frees it, even if the wait below has not begun.
    generation = release_generation_;
  }
  cv_.notify_all();

  base::Status result;
  if (block) {
    // Set by the context's end, under mu_, so that the wait cannot miss it.
    auto ended = std::make_shared<bool>(false);
    base::Registration on_done = ctx.OnDone([this, ended] {
      {
        std::lock_guard lock(mu_);
        *ended = true;
      }
      cv_.notify_all();
    });
    bool released;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return *ended || release_generation_ != generation; });
      // When the context has ended and Release was called too, the release wins and the call
      // answers as set.
      released = release_generation_ != generation;
    }
    on_done.Stop();
    if (!released) result = base::Fail(ctx.Err().value_or(base::kErrCanceled));
  }
  {
    std::lock_guard lock(mu_);
    // Looked up only after the wait, so an error set meanwhile counts; a context's error is kept
    // in preference to it.
    if (result) {
      if (auto it = errors_.find(op); it != errors_.end()) result = base::Fail(it->second);
    }
    returned_.emplace_back(std::string(op), result);
  }
  cv_.notify_all();
  return result;
}

agent::Status FakeEngine::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

config::Settings FakeEngine::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

std::vector<std::string> FakeEngine::Modes() const {
  std::lock_guard lock(mu_);
  return modes_;
}

base::Result<std::vector<rclone::QueueItem>> FakeEngine::Pending(const base::Context& ctx) {
  if (base::Status st = Run(ctx, "pending", ""); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  return pending_;
}

base::Status FakeEngine::Login(const base::Context& ctx, std::string_view email,
                               const base::Secret& password, std::string_view mount_point) {
  return Run(ctx, "login",
             "email=" + std::string(email) + " password=" + password.Reveal() +
                 " mount_point=" + std::string(mount_point));
}

base::Status FakeEngine::Mount(const base::Context& ctx) { return Run(ctx, "mount", ""); }

base::Status FakeEngine::Unmount(const base::Context& ctx, bool force) {
  return Run(ctx, "unmount", Flag("force", force));
}

base::Status FakeEngine::Logout(const base::Context& ctx, bool discard) {
  return Run(ctx, "logout", Flag("discard", discard));
}

base::Result<int64_t> FakeEngine::FlushUploads(const base::Context& ctx) {
  if (base::Status st = Run(ctx, "flush", ""); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  return flush_started_;
}

base::Status FakeEngine::Refresh(const base::Context& ctx) { return Run(ctx, "refresh", ""); }

std::vector<agent::PinStatus> FakeEngine::Pinned() {
  std::lock_guard lock(mu_);
  return pinned_;
}

base::Result<agent::PinStatus> FakeEngine::Pin(const base::Context& ctx, std::string_view path) {
  if (base::Status st = Run(ctx, "pin", "path=" + std::string(path)); !st) {
    return base::Fail(st.error());
  }
  std::lock_guard lock(mu_);
  // Given back as set, whatever path was asked for.
  if (pin_reply_) return *pin_reply_;
  return agent::PinStatus{.path = std::string(path), .added = base::Now(), .state = "waiting"};
}

base::Status FakeEngine::Unpin(const base::Context& ctx, std::string_view path) {
  return Run(ctx, "unpin", "path=" + std::string(path));
}

base::Status FakeEngine::SwitchMode(const base::Context& ctx, std::string_view mode) {
  return Run(ctx, "mode", "mode=" + std::string(mode));
}

}  // namespace zumro::ipc
