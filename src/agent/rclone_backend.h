// The "drive" presentation: the account's storage mounted as a local folder by
// one rclone daemon per backend, with a full write-back file cache.
//
// Start finds rclone (the options' binary, else rclone::FindBinary), checks
// its version, starts "rclone rcd" on the private socket of Dirs with the
// account's remote in its environment, and asks it to mount the remote on the
// prepared mount folder. A daemon that still runs and lists a mount is
// adopted as it is. Beside each daemon runs the watch of its log (cancelled
// uploads and quota refusals, rclone/leftovers.h); the backend probes the
// storage service in the background (reachability.h). Check, Pending,
// Expedite and Refresh answer from the running daemon; Pending answers from
// the cache's metadata while rclone is down.
//
//   auto backend = agent::NewRcloneBackend(dirs, options, log);
//   auto started = backend->Start(ctx, account, settings, info);
//   auto seen = backend->Check(ctx);     // every poll
//   backend->Stop(ctx);
//
// The cache's metadata. rclone keeps it under "vfsMeta" in the cache folder,
// in a folder per remote that changes with the password (rclone/vfs_cache.h),
// and resumes only the uploads of the folder of its current configuration.
// So the backend takes the metadata root from the daemon
// ("vfs/stats": diskCache.pathMeta) and remembers it; before mounting, it
// moves uploads left under the folder of an earlier configuration of the same
// container into the current one, where rclone resumes them; those it cannot
// move (the cached data is gone, or another change of the same file waits)
// stay where they are, are logged, and keep counting as pending.
//
// Errors a retry cannot mend (no rclone, an unreadable version, one older
// than rclone::kMinVersion, an unusable mount folder) carry ConfigError.
//
// Thread-safe: every operation may be called from any thread; Start and Stop
// are called one at a time (the agent's operation lock). The threads that
// outlive a call (the log watch, its leftover checks and exit waiter, the
// reachability probe) share what they use and never reach into a destroyed
// backend.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/reachability.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "paths/dirs.h"
#include "rclone/daemon.h"
#include "rclone/leftovers.h"
#include "rclone/records.h"
#include "zumro/storage.h"

namespace zumro::agent {

// A usable rclone program and its version ("1.68.2").
struct RcloneProgram {
  std::string path;
  std::string version;
};

// The rclone to run: configured when not empty, else
// rclone::FindBinary(); its version (rclone::BinaryVersion, under ctx, or the
// answer version_cache remembers for the same program file) must be at least
// rclone::kMinVersion, else rclone::TooOld. The errors of those functions
// come back unchanged.
base::Result<RcloneProgram> FindRclone(const base::Context& ctx, const std::string& configured,
                                       const std::string& version_cache = "");

// What the backend is given (the agent builds it from its Deps).
struct RcloneBackendOptions {
  // The rclone program to run; empty: the one rclone::FindBinary finds.
  std::string binary{};
  // The rclone remote's path ("zumro:<container>") and its definition, as
  // environment entries, for an account; unset: Account::Remote() and no
  // entries.
  std::function<std::string(const zumro::Account&)> remote{};
  std::function<std::vector<std::string>(const zumro::Account&)> remote_env{};
  // The mount type of rclone's mount request; empty: rclone's own.
  std::string mount_type{};
  // The capacity for the mount to show ("20G") when the storage probe found
  // no quota, looked up under a kQuotaLimit context; unset: none is looked
  // up.
  std::function<base::Result<std::string>(const base::Context&, const zumro::Account&)> quota{};
  // The clock of the reachability probe's spacing; the wall clock when null.
  std::shared_ptr<base::Clock> clock{};
  // The daemon's start and stop limits.
  rclone::DaemonLimits limits{};
};

class RcloneBackend final : public Backend, public Keeper {
 public:
  // The time limits of a poll and of the older API's quota lookup.
  static constexpr base::Duration kCheckLimit = std::chrono::seconds(5);
  static constexpr base::Duration kQuotaLimit = std::chrono::seconds(20);

  RcloneBackend(paths::Dirs dirs, RcloneBackendOptions options, logging::Logger log);
  // Ends the log watch; a daemon still running is killed (Stop unmounts it
  // in order).
  ~RcloneBackend() override;
  RcloneBackend(const RcloneBackend&) = delete;
  RcloneBackend& operator=(const RcloneBackend&) = delete;

  // A poll: "mount/listmounts", "vfs/stats", "vfs/queue" and "core/stats"
  // under one kCheckLimit. False when no daemon runs or none is mounted;
  // true with only the mount point and the quota refusal when "vfs/stats"
  // fails. May start a reachability probe, never waits for one.
  CheckResult Check(const base::Context& ctx) override;
  // Makes every queued upload that is not running due now; how many were
  // asked. 0 without a daemon or without a mount.
  base::Result<int64_t> Expedite(const base::Context& ctx) override;
  // Removes the cache folder with everything in it, uploads not done
  // included.
  base::Status Forget(const base::Context& ctx) override;
  // "rclone" and the version of the latest daemon ("rclone 1.68.2"), or
  // "rclone" before the first.
  std::string Name() override;
  // rclone's upload queue, and the uploads of earlier sign-ins it could not
  // take over; while rclone is down or mounts nothing, every upload the
  // cache's metadata holds for the account's container. Names are paths in
  // the drive.
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override;
  // Re-reads the listings of the whole drive; "drive is not mounted"
  // without a daemon.
  base::Status Refresh(const base::Context& ctx) override;
  // See the top of this file. The message is "Resuming %d upload(s) from
  // your last session" when the fresh mount's queue holds files.
  base::Result<StartResult> Start(const base::Context& ctx, const zumro::Account& account,
                                  const config::Settings& settings,
                                  const zumro::Info& info) override;
  // Stops the daemon (unmount everything, quit, kill after the grace time);
  // nothing when none runs. Probes still running are then ignored.
  base::Status Stop(const base::Context& ctx) override;

  // Keeping pinned paths local, through the mount (keep.h). Each fails with
  // kErrDriveNotRunning while no daemon runs. Keep first asks rclone to
  // re-read the listings on the way to the path (the root, each folder
  // above it, then the path itself recursively when it is a folder), so
  // files added elsewhere are found; the keep goes on when that fails.
  // Release leaves what the path has in the cache to the cache's limits.
  Keeper* AsKeeper() override { return this; }
  KeepOutcome Keep(const base::Context& ctx, const std::string& path) override;
  base::Result<bool> Lookup(const base::Context& ctx, const std::string& path) override;
  base::Status Release(const base::Context& ctx, const std::string& path) override;

  // Where a native presentation of the drive would live ("Zumro" in the
  // home folder); no Linux presentation uses it.
  static std::string NativeRoot();
  // The folder the drive is mounted on; empty before the first mount and
  // after Stop.
  std::string Location() const;
  // The metadata root of the account's remote: what the daemon reported
  // last, else the folder under "vfsMeta" that holds the container (the
  // newest when several do); empty when none is known or found.
  std::string MetaRoot() const;

  struct Shared;

 private:
  // The running daemon, or null; forgets one that has exited (logging it
  // once). Never waits.
  std::shared_ptr<rclone::Daemon> Live();
  base::Result<std::shared_ptr<rclone::Daemon>> EnsureDaemon(const base::Context& ctx,
                                                             const zumro::Account& account,
                                                             const config::Settings& settings);
  void Mounted(const std::string& mount_point, const std::string& remote);
  void Probe(const std::shared_ptr<rclone::Daemon>& daemon);
  // Moves uploads of earlier configurations of the remote into the current
  // one, before the mount; notes those it cannot move.
  void TakeOverEarlierUploads(const base::Context& ctx, const rclone::Client& rc,
                              const std::string& remote);
  void RefreshPinned(const base::Context& ctx, const std::string& location,
                     const std::string& path);
  // Remembers the daemon's metadata root, and which uploads of earlier
  // configurations stay behind.
  void NoteMetaRoot(const std::string& path_meta);

  const paths::Dirs dirs_;
  const RcloneBackendOptions options_;
  const logging::Logger log_;
  // Before reach_: it must outlive it.
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<rclone::QuotaRefusals> refusals_;
  Reachability reach_;
};

// The backend of the mode "drive".
std::shared_ptr<Backend> NewRcloneBackend(const paths::Dirs& dirs, RcloneBackendOptions options,
                                          const logging::Logger& log);

}  // namespace zumro::agent
