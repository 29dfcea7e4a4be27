/*
 * Carries out pin and unpin requests on the saved list and runs the thread that keeps pinned paths
 * local. Pin and Unpin clean the path, check the account, and hold mu_ only around the list
 * change, so slow backend calls do not block other users of the list. A new pin wakes Loop, which
 * runs KeepPass; the pass works from a copy of the list and writes each outcome back under the
 * lock.
 */
#include "agent/pin_keeper.h"

#include <utility>

#include "agent/errors.h"
#include "agent/status.h"

namespace zumro::agent {

// pins_ is built from log_ and hooks_, not from the moved-from parameters, so both must stay
// declared before it.
PinKeeper::PinKeeper(std::string file, logging::Logger log, base::Clock& clock,
                     base::Duration interval, Hooks hooks)
    : log_(std::move(log)),
      clock_(clock),
      interval_(interval),
      hooks_(std::move(hooks)),
      pins_(std::move(file), log_, hooks_.damaged) {}

PinKeeper::~PinKeeper() { Stop(); }

base::Result<PinStatus> PinKeeper::Pin(const base::Context& ctx, std::string_view path) {
  auto clean = CleanPinPath(path);
  if (!clean) return base::Fail(clean.error());
  const std::string email = hooks_.email();
  if (email.empty()) return base::Fail(kErrNotSignedIn);
  auto be = hooks_.backend();
  Keeper* keeper = be ? be->AsKeeper() : nullptr;
  if (keeper == nullptr) return base::Fail(kErrCannotKeep);
  auto folder = PinLookup(ctx, *keeper, *clean, hooks_.state());
  if (!folder) return base::Fail(folder.error());
  base::Result<PinAdded> added;
  {
    std::lock_guard lock(mu_);
    added = pins_.Add(email, *clean, *folder, clock_.Now().UTC());
  }
  if (!added) return base::Fail(added.error());
  // A path that an older pin covers returns that pin, without a notice or a wake.
  if (added->added) {
    if (hooks_.added) hooks_.added();
    Poke();
  }
  return added->pin;
}

base::Status PinKeeper::Unpin(const base::Context& ctx, std::string_view path) {
  auto clean = CleanPinPath(path);
  if (!clean) return base::Fail(clean.error());
  const std::string email = hooks_.email();
  if (email.empty()) return base::Fail(kErrNotSignedIn);
  {
    std::lock_guard lock(mu_);
    // The removal is saved before anything is released, so a failed release leaves the path
    // unpinned.
    if (auto st = pins_.Remove(email, *clean); !st) return st;
  }
  auto be = hooks_.backend();
  ReleaseUnpinned(ctx, be ? be->AsKeeper() : nullptr, *clean, hooks_.state(), log_);
  return {};
}

std::vector<PinStatus> PinKeeper::Pinned() {
  const std::string email = hooks_.email();
  std::lock_guard lock(mu_);
  return pins_.Load(email);
}

void PinKeeper::Forget() {
  std::lock_guard lock(mu_);
  pins_.Forget();
}

void PinKeeper::KeepPass(const base::Context& ctx) {
  // Asked again around each Keep, because the drive may be unmounted during a pass.
  const auto mounted = [this] { return hooks_.state() == kMounted; };
  if (!mounted()) return;
  // Held for the whole pass, since keeper is a raw pointer obtained from it.
  auto be = hooks_.backend();
  Keeper* keeper = be ? be->AsKeeper() : nullptr;
  if (keeper == nullptr) return;
  const std::string email = hooks_.email();
  std::vector<PinStatus> pins;
  {
    std::lock_guard lock(mu_);
    pins = pins_.Load(email);
  }
  // A pin removed while Keep was running is not found any more, so its late result is dropped and
  // not added back.
  const auto update = [&](const std::string& path, const std::function<void(PinStatus&)>& f) {
    std::lock_guard lock(mu_);
    pins_.Update(email, path, f);
  };
  for (const PinStatus& pin : pins) {
    if (ctx.Done() || !mounted()) return;
    update(pin.path, [](PinStatus& p) { p.state = std::string(kPinSyncing); });
    KeepOutcome out = keeper->Keep(ctx, pin.path);
    // The outcome of an interrupted Keep is discarded and the pin waits for a later pass.
    if (ctx.Done() || !mounted()) {
      update(pin.path, [](PinStatus& p) { p.state = std::string(kPinWaiting); });
      return;
    }
    const base::Time now = clock_.Now().UTC();
    update(pin.path, [&](PinStatus& p) {
      p.checked_at = now;
      p.folder = out.result.folder;
      p.files = out.result.files;
      p.local_files = out.result.local_files;
      p.bytes = out.result.bytes;
      p.error.clear();
      // Not found with 0 files means missing; not found after some files were seen is incomplete,
      // with the error. Without an error, 9 local files of 10 are incomplete and 10 of 10 are
      // kept.
      if (!out.status && base::IsNotExist(out.status.error()) && out.result.files == 0) {
        p.state = std::string(kPinMissing);
        p.error = "Not in Zumro any more: it was moved, renamed or deleted.";
      } else if (!out.status) {
        p.state = std::string(kPinIncomplete);
        p.error = out.status.error().Text();
      } else if (out.result.local_files < out.result.files) {
        p.state = std::string(kPinIncomplete);
      } else {
        p.state = std::string(kPinKept);
      }
    });
    if (!out.status) {
      log_.Warn("keep pinned files", {{"path", pin.path}, {"err", out.status.error()}});
    }
  }
}

void PinKeeper::Loop(const base::Context& ctx) {
  base::Ticker ticker(clock_, interval_);
  while (ticker.Turn(ctx, wake_)) KeepPass(ctx);
}

void PinKeeper::Start(const base::Context& ctx) {
  std::lock_guard lock(thread_mu_);
  // A thread whose loop has ended stays joinable until Stop takes it, so Start has an effect again
  // only after Stop.
  if (thread_.joinable()) return;
  auto [keep_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::jthread([this, keep_ctx] { Loop(keep_ctx); });
}

void PinKeeper::Stop() {
  // Declared outside the block so that its destructor joins after thread_mu_ is released.
  std::jthread t;
  {
    std::lock_guard lock(thread_mu_);
    cancel_();
    t = std::move(thread_);
  }
}

}  // namespace zumro::agent
