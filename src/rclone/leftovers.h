// Leftovers of cancelled uploads, and the storage's quota refusals.
//
// When a file in the drive is deleted or renamed while rclone uploads it,
// rclone cancels the upload, but the storage may already hold the object
// under the old name: a file the user no longer has. The watch follows
// rclone's log for the life of one daemon (log_watcher.h) and, for each
// cancelled upload, checks 3 s and again 30 s after the cancellation whether
// the stored object is such a leftover, and deletes it when it is
// (ReapLeftover). The same log tells when the storage refused an upload for
// lack of room; QuotaRefusals keeps the newest such moment for the poll.
//
//   auto refusals = std::make_shared<rclone::QuotaRefusals>(log);  // one per backend
//   // after every successful rclone::Start:
//   watch_ = rclone::WatchLeftovers(base::Context::Background(), daemon->Client(), {
//       .log_file = dirs.RcloneLog(),
//       .exited = std::shared_ptr<const base::Event>(daemon, &daemon->Done()),
//       .target = [weak = weak_from_this()] { ... remote and mount point now ... },
//       .refusals = refusals,
//       .log = log,
//   });
//   // in the poll: stats.quota_refused_at = refusals->RefusedAt();
//
// The stored object is deleted only when everything says it is a leftover:
// the drive is still mounted at the mount point, no new version of the file
// waits to upload, the mount shows no file at the path, the storage holds a
// file (not a folder) there, and that object was not changed after the
// cancellation (kLeftoverClockSkew aside). The last condition matters
// because the mount's listing of the storage can be minutes old: an object
// of the same name that another device stored after the file was deleted
// here is not shown by the mount, and must be kept. The time is the one rclone
// reports for the object, which is the file's own modification time as the
// uploading device gave it, not the moment it was stored: an object stored
// later that carries an older file time still looks like the leftover.
//
// Thread-safe: ReapLeftover keeps no state; QuotaRefusals may be used from
// any thread; a LeftoverWatch is one owner's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "logging/logger.h"
#include "rclone/client.h"
#include "rclone/log_watcher.h"

namespace zumro::rclone {

// When a cancelled upload is checked, counted from the cancellation.
inline constexpr base::Duration kLeftoverFirstCheck = std::chrono::seconds(3);
inline constexpr base::Duration kLeftoverSecondCheck = std::chrono::seconds(30);
// The time limit of one check.
inline constexpr base::Duration kLeftoverCheckLimit = std::chrono::seconds(30);
// How much later than the cancellation a stored object's modification time
// may be and still count as the cancelled upload's: the devices' clocks
// disagree a little.
inline constexpr base::Duration kLeftoverClockSkew = std::chrono::seconds(5);

// Deletes the object that the cancelled upload of path (as rclone's log names
// it, inside remote) left in the storage, when every condition at the top of
// this file holds; cancelled_at is when the cancellation was seen. True when
// it deleted the object; false with no error when any condition does not
// hold, when the object is gone already (the delete answered 404), or when
// remote, mount_point or path is empty or path is not a clean relative path.
// Errors: the failures of the remote-control calls, and of looking up the
// local file for any reason but its absence. Logs at info level each object
// it deletes, and each it keeps for being newer than the cancellation.
base::Result<bool> ReapLeftover(const base::Context& ctx, const Client& rc, std::string_view remote,
                                std::string_view mount_point, const logging::Logger& log,
                                std::string_view path, base::Time cancelled_at);

// The newest moment the storage refused an upload for lack of room, for the
// life of one backend.
class QuotaRefusals {
 public:
  explicit QuotaRefusals(logging::Logger log = {}) : log_(std::move(log)) {}

  // Notes a refusal at `at`; an earlier time than the newest noted changes
  // nothing. The first refusal ever noted is logged as a warning.
  void QuotaRefused(std::string_view path, base::Time at);

  // The newest refusal noted; zero when none was.
  base::Time RefusedAt() const;

  // Notes a finished upload at `at`: the storage had room then.
  void Uploaded(base::Time at);
  // The newest finished upload noted; zero when none was.
  base::Time UploadedAt() const;

 private:
  const logging::Logger log_;
  mutable std::mutex mu_;
  base::Time refused_at_;  // guarded by mu_
  base::Time uploaded_at_;  // guarded by mu_
};

// Where the drive is now.
struct MountTarget {
  std::string remote{};       // the remote, as rclone names it ("zumro:bucket")
  std::string mount_point{};  // the local folder
};

struct LeftoverOptions {
  // rclone's log file.
  std::string log_file{};
  // Set when the daemon has exited; the watch then ends. Give the daemon's
  // Done() through a pointer that shares the daemon, so that it lives while
  // the watch waits. Null: the watch ends only with its context.
  std::shared_ptr<const base::Event> exited{};
  // The remote and the mount point at the time of each check (the values of
  // then, not of the cancellation). Runs on the checks' threads, possibly
  // after the LeftoverWatch is gone: it must own or share what it uses, and
  // answer quickly. Unset: no check ever finds a mount.
  std::function<MountTarget()> target{};
  // Where refusals are noted; null: refusals are not watched.
  std::shared_ptr<QuotaRefusals> refusals{};
  logging::Logger log{};
  // The clock of the looks and the checks; the wall clock when null.
  std::shared_ptr<base::Clock> clock{};
  // Time between two looks at the log.
  base::Duration every = kLogLookInterval;
};

// One daemon's watch: a thread that follows the log, and one thread per
// cancelled upload while its checks wait or run. Every thread holds what it
// uses (a copy of the client, the options) through shared ownership, so it
// may outlast the LeftoverWatch, never its data.
class LeftoverWatch {
 public:
  LeftoverWatch() = default;
  LeftoverWatch(LeftoverWatch&&) noexcept = default;
  LeftoverWatch& operator=(LeftoverWatch&& other) noexcept;
  LeftoverWatch(const LeftoverWatch&) = delete;
  LeftoverWatch& operator=(const LeftoverWatch&) = delete;
  // Ends the watch (see Stop).
  ~LeftoverWatch() { Stop(); }

  // Ends the watch and every pending check without waiting for their
  // threads; a check that runs its remote-control calls sees its context end.
  void Stop();

  // Waits, in real time and at most timeout, until the watch thread and
  // every check thread have returned; true when they have (also for a watch
  // that never started).
  bool WaitEnded(base::Duration timeout) const;

  // What the watch's threads share (leftovers.cc).
  struct State;

 private:
  friend LeftoverWatch WatchLeftovers(const base::Context& ctx, Client rc, LeftoverOptions opts);
  std::shared_ptr<State> state_;
};

// Starts the watch of rclone's log under ctx, with rc as the daemon's
// client: it ends when ctx ends, when opts.exited is set, or when the
// LeftoverWatch is stopped or dropped. Each cancellation is logged at debug
// level and checked as described at the top of this file; a failed check is
// logged as a warning and the next one still runs; the first check that
// deletes the object ends its checks. When the watch cannot run (no log
// file, no thread), that is logged as a warning and the watch has ended.
LeftoverWatch WatchLeftovers(const base::Context& ctx, Client rc, LeftoverOptions opts);

}  // namespace zumro::rclone
