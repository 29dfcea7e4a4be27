#include "rclone/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/slashpath.h"

namespace zumro::rclone {
namespace {

// A path as rclone names a file inside its remote: relative, no empty, "."
// or ".." elements. Anything else cannot be a file of the drive, and would
// not name the same file locally (where the system resolves "..") and in the
// storage (where it is part of the object's name).
bool IsDrivePath(std::string_view path) {
  return !path.empty() && path.front() != '/' && path != "." && path != ".." &&
         !path.starts_with("../") && base::CleanSlashPath(path) == path;
}

}  // namespace

base::Result<bool> ReapLeftover(const base::Context& ctx, const Client& rc, std::string_view remote,
                                std::string_view mount_point, const logging::Logger& log,
                                std::string_view path, base::Time cancelled_at) {
  if (remote.empty() || mount_point.empty() || !IsDrivePath(path)) return false;

  // The drive was unmounted or moved meanwhile: what the mount shows says
  // nothing about the storage.
  auto mounts = rc.ListMounts(ctx);
  if (!mounts) return base::Fail(mounts.error());
  if (std::none_of(mounts->begin(), mounts->end(),
                   [&](const ActiveMount& m) { return m.mount_point == mount_point; })) {
    return false;
  }

  // A new version of the file waits to upload.
  auto queue = rc.Queue(ctx, "");
  if (!queue) return base::Fail(queue.error());
  if (std::any_of(queue->begin(), queue->end(),
                  [&](const QueueItem& item) { return item.name == path; })) {
    return false;
  }

  // The file is back.
  const std::string local = base::JoinSlashPath(mount_point, path);
  struct stat st {};
  if (::lstat(local.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return base::Fail(base::PathError("lstat", local, errno));

  auto entry = rc.Stat(ctx, remote, path);
  if (!entry) return base::Fail(entry.error());
  if (!entry->has_value() || (*entry)->is_dir) return false;

  // The mount's listing of the storage may be older than this object: one
  // that changed after the cancellation is not the cancelled upload's.
  if ((*entry)->mod_time > cancelled_at.Add(kLeftoverClockSkew)) {
    log.Info("kept a file on Zumro that changed after its upload was cancelled",
             {{"path", path}, {"mod_time", (*entry)->mod_time}, {"cancelled_at", cancelled_at}});
    return false;
  }

  if (auto del = rc.DeleteFile(ctx, remote, path); !del) {
    // Gone already.
    if (const Error* e = base::As<Error>(del.error()); e != nullptr && e->status == 404) {
      return false;
    }
    return base::Fail(del.error());
  }
  log.Info("removed a file from Zumro that was deleted or renamed during its upload",
           {{"path", path}, {"size", (*entry)->size}});
  return true;
}

void QuotaRefusals::QuotaRefused(std::string_view path, base::Time at) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = refused_at_.IsZero();
    if (at > refused_at_) refused_at_ = at;
  }
  if (first) {
    log_.Warn("Zumro refused an upload: storage full; it stays on this computer and is retried",
              {{"path", path}});
  }
}

base::Time QuotaRefusals::RefusedAt() const {
  std::lock_guard lock(mu_);
  return refused_at_;
}

void QuotaRefusals::Uploaded(base::Time at) {
  std::lock_guard lock(mu_);
  if (at > uploaded_at_) uploaded_at_ = at;
}

base::Time QuotaRefusals::UploadedAt() const {
  std::lock_guard lock(mu_);
  return uploaded_at_;
}

// Shared by the owner and every thread of the watch.
struct LeftoverWatch::State {
  State(const base::Context& parent, Client c, LeftoverOptions o)
      : rc(std::move(c)),
        opts(std::move(o)),
        clock(opts.clock != nullptr
                  ? opts.clock
                  // The wall clock lives as long as the program: shared without an owner.
                  : std::shared_ptr<base::Clock>(&base::SystemClock(), [](base::Clock*) {})),
        life(base::WithCancel(parent)) {}

  // Runs fn on a thread of its own, counted in running; false when no thread
  // could be had.
  static bool Spawn(const std::shared_ptr<State>& s, std::function<void()> fn) {
    {
      std::lock_guard lock(s->mu);
      ++s->running;
    }
    try {
      std::thread([s, fn = std::move(fn)]() mutable {
        fn();
        // Whatever fn holds goes before the thread counts as ended.
        fn = nullptr;
        s->Ended();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      s->Ended();
      return false;
    }
  }

  void Ended() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    ended.notify_all();
  }

  const Client rc;
  const LeftoverOptions opts;  // exited is moved out to the exit waiter
  const std::shared_ptr<base::Clock> clock;
  // Every thread's context: ends with the caller's, at the daemon's exit,
  // when the watch is stopped, and when the log watcher returns.
  const std::pair<base::Context, base::CancelFunc> life;

  mutable std::mutex mu;
  mutable std::condition_variable ended;
  int running = 0;  // guarded by mu
};

namespace {

using State = LeftoverWatch::State;

constexpr std::array<base::Duration, 2> kCheckDelays = {kLeftoverFirstCheck, kLeftoverSecondCheck};

// The checks of one cancelled upload, on a thread of their own.
void CheckLeftover(const std::shared_ptr<State>& s, const CancelEvent& event) {
  const base::Context& life = s->life.first;
  for (base::Duration delay : kCheckDelays) {
    if (!s->clock->SleepUntil(life, event.at.Add(delay))) return;
    const MountTarget target = s->opts.target ? s->opts.target() : MountTarget{};
    auto [ctx, cancel] = base::WithTimeout(life, kLeftoverCheckLimit);
    base::Result<bool> removed = ReapLeftover(ctx, s->rc, target.remote, target.mount_point,
                                              s->opts.log, event.path, event.at);
    cancel();
    // The daemon went meanwhile: nothing to say about it.
    if (life.Done()) return;
    if (!removed) {
      s->opts.log.Warn("checking a cancelled upload",
                       {{"path", event.path}, {"err", removed.error()}});
      continue;
    }
    if (*removed) return;
  }
}

void OnCancel(const std::shared_ptr<State>& s, const CancelEvent& event) {
  s->opts.log.Debug("upload cancelled by delete/rename",
                    {{"path", event.path}, {"new_path", event.new_path}});
  if (!State::Spawn(s, [s, event] { CheckLeftover(s, event); })) {
    s->opts.log.Warn("checking a cancelled upload",
                     {{"path", event.path}, {"err", base::Error("no thread for the check")}});
  }
}

void RunWatcher(const std::shared_ptr<State>& s) {
  UploadLogWatch watch;
  watch.on_cancel = [s](const CancelEvent& event) { OnCancel(s, event); };
  if (s->opts.refusals != nullptr) {
    watch.on_quota = [refusals = s->opts.refusals](const RefusalEvent& r) {
      refusals->QuotaRefused(r.path, r.at);
    };
    watch.on_uploaded = [refusals = s->opts.refusals](base::Time at) { refusals->Uploaded(at); };
  }
  watch.every = s->opts.every;
  watch.clock = s->clock;
  if (auto st = WatchUploadLog(s->life.first, s->opts.log_file, watch); !st) {
    s->opts.log.Warn("not watching for cancelled uploads", {{"err", st.error()}});
  }
  // Checks end with the watch.
  s->life.second();
}

}  // namespace

LeftoverWatch& LeftoverWatch::operator=(LeftoverWatch&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LeftoverWatch::Stop() {
  if (state_ != nullptr) state_->life.second();
}

bool LeftoverWatch::WaitEnded(base::Duration timeout) const {
  if (state_ == nullptr) return true;
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, timeout, [this] { return state_->running == 0; });
}

LeftoverWatch WatchLeftovers(const base::Context& ctx, Client rc, LeftoverOptions opts) {
  std::shared_ptr<const base::Event> exited = std::move(opts.exited);
  LeftoverWatch watch;
  watch.state_ = std::make_shared<State>(ctx, std::move(rc), std::move(opts));
  const std::shared_ptr<State>& s = watch.state_;

  if (!State::Spawn(s, [s] { RunWatcher(s); })) {
    s->opts.log.Warn("not watching for cancelled uploads",
                     {{"err", base::Error("no thread for the log watcher")}});
    s->life.second();
    return watch;
  }
  // The exit waiter alone holds the daemon, and only until the watch ends.
  if (exited != nullptr && !State::Spawn(s, [s, exited = std::move(exited)] {
        exited->Wait(s->life.first);
        s->life.second();
      })) {
    // Without it the watch could outlive the daemon: better not to watch.
    s->opts.log.Warn("not watching for cancelled uploads",
                     {{"err", base::Error("no thread for the exit waiter")}});
    s->life.second();
  }
  return watch;
}

}  // namespace zumro::rclone
