// The drive engine: one Agent per long-running process.
//
// The agent owns the user's settings while the process runs, the published
// Status and its listeners, the signed-in account, the current Backend (on
// Linux the rclone mount) and the three locks that order every change. Hosts
// (the desktop app, the daemon, the control server, the headless runtimes of
// some commands) build it with New and drive it through its operations.
//
//   auto agent = agent::Agent::New(dirs, log, agent::DefaultDeps());
//   (*agent)->OnChange([](const agent::Status& s) { ... });
//   if (auto st = (*agent)->SaveLogin(ctx, email, password, ""); !st) ...
//
// Locks, always taken in this order: the operation lock (operations that
// change the drive hold it for their whole run), the pins lock, the state
// lock (short reads and writes only). Status listeners run on the thread that
// changed the status once the state lock is released, possibly while that
// thread holds the operation lock: a listener must never call an operation
// (debug builds assert it) and should return quickly.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/errors.h"
#include "agent/pin_keeper.h"
#include "agent/pins.h"
#include "agent/status.h"
#include "agent/uninstall.h"
#include "autostart/manager.h"
#include "base/context.h"
#include "base/secret.h"
#include "base/sync.h"
#include "config/settings.h"
#include "creds/store.h"
#include "logging/logger.h"
#include "paths/dirs.h"
#include "rclone/records.h"
#include "zumro/storage.h"

namespace zumro::agent {

struct Deps;
using BackendFactory = std::function<std::shared_ptr<Backend>(const paths::Dirs&, const Deps&,
                                                              const logging::Logger&)>;

// What the host injects.
struct Deps {
  // The storage service's identity endpoint.
  std::string auth_url;
  // The older account API's base, for the quota lookup; empty switches it off.
  std::string api_base_url;
  // The rclone program to run; empty: searched for.
  std::string rclone_binary;
  // The mount type of rclone's mount request.
  std::string mount_type;
  std::function<base::Result<zumro::Info>(const base::Context&, const std::string& auth_url,
                                          const zumro::Account&)>
      probe;
  std::function<base::Result<std::string>(const base::Context&, const std::string& base_url,
                                          const zumro::Account&)>
      legacy_quota;
  // The rclone remote's definition and path for an account.
  std::function<std::vector<std::string>(const zumro::Account&)> remote_env;
  std::function<std::string(const zumro::Account&)> remote;
  // Start at login.
  std::shared_ptr<autostart::Manager> autostart;
  // The preferred credential store kind ("" chooses automatically).
  std::string credential_store;
  // Opens a credential store of a kind on a path (creds::Open by default).
  std::function<std::unique_ptr<creds::Store>(std::string_view kind, std::string_view path)>
      open_store;
  // Presentations other than "drive" (none on Linux).
  std::map<std::string, BackendFactory> backends;
  // Builds the "drive" presentation (the rclone mount by default).
  BackendFactory drive_backend;
  // The main loop's status poll, and the keep loop's period.
  base::Duration poll_interval{0};
  base::Duration keep_interval{0};
  // The clock of the loops and of the status times.
  base::Clock* clock = nullptr;
};

// The built-in identity endpoint and older API base, the storage probe and
// quota lookup, a 3 s poll and a 5 min keep interval; everything else empty.
Deps DefaultDeps();

// The sentence shown for a failure: rclone's own message after "Zumro drive
// error: " for a remote-control failure, else the error's text without the
// storage sign-in's "contact Zumro: " prefix.
std::string UserMessage(const base::Error& err);

// The main loop's sentence for a remount that failed for a reason a retry
// may mend: "<message> — retrying in <backoff in whole seconds>" ("2s",
// "1m4s", "2m0s").
std::string RetrySentence(std::string_view message, base::Duration backoff);
// What the status says while the storage service is out of reach: "Can't
// reach Zumro[ since HH:MM]: files on this computer still open, and changes
// upload when the connection is back[ (<reason>)]", the time local.
std::string OfflineMessage(const Stats& stats);

class Agent {
 public:
  using Listener = std::function<void(const Status&)>;

  // The main loop's remount back-off: the first wait, doubled after each
  // failure up to the last.
  static constexpr base::Duration kFirstBackoff = std::chrono::seconds(2);
  static constexpr base::Duration kMaxBackoff = std::chrono::seconds(120);
  // The pause between the two looks of CheckPending.
  static constexpr base::Duration kPendingSecondLook = std::chrono::milliseconds(750);
  // The account-service sign-out's limit in Logout.
  static constexpr base::Duration kAPISignOutLimit = std::chrono::seconds(5);

  // Makes the three roots, fills what deps left empty, loads the settings (a
  // damaged file is a warning: the defaults serve), picks the backend and
  // imports a login left by the older app. Starts nothing.
  static base::Result<std::unique_ptr<Agent>> New(const paths::Dirs& dirs,
                                                  const logging::Logger& log, Deps deps);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Adds a listener; listeners are never removed.
  void OnChange(Listener listener);
  agent::Status Status() const;
  config::Settings Settings() const;
  // Applies change to a copy of the settings, saves it and adopts it, then
  // turns start at login on or off to match (its error is returned although
  // the settings were saved). change runs under the state lock: it must not
  // call back into the agent.
  base::Status UpdateSettings(const std::function<void(config::Settings&)>& change);
  // "drive", then the other presentations' names.
  std::vector<std::string> Modes() const;
  // The rclone program for a daemon of the caller's own (the tool server's):
  // Deps::rclone_binary when set, else the one rclone::FindBinary finds, when
  // its version is at least rclone::kMinVersion; else rclone::TooOld. The
  // search's and the version's errors come back unchanged.
  base::Result<std::string> RcloneBinary(const base::Context& ctx) const;

  // Checks the pair against the storage service and saves it: the password
  // in the credential store, the e-mail in the settings. Does not mount.
  base::Status SaveLogin(const base::Context& ctx, std::string_view email,
                         const base::Secret& password, std::string_view mount_point);
  // SaveLogin, then Mount.
  base::Status Login(const base::Context& ctx, std::string_view email, const base::Secret& password,
                     std::string_view mount_point);
  // The signed-in account, or kErrNotSignedIn.
  base::Result<zumro::Account> Account();

  // Signs in to the storage and mounts the drive; the main loop keeps it
  // mounted from then on. A failure sets the state by its kind: bad
  // credentials "needs_login", no login "signed_out", an error a retry cannot
  // mend "stopped" (these three stop the retries), anything else "retrying".
  base::Status Mount(const base::Context& ctx);

  // Stops the drive. Unless forced, refuses with the PendingUploadsError of
  // CheckPending while uploads wait (nothing changes); forced, waiting
  // uploads stay in the cache and go up at the next mount. A failure of the
  // stop is returned; the state is "stopped" either way.
  base::Status Unmount(const base::Context& ctx, bool force);
  // Stops the drive as the host ends: no upload check (waiting uploads go up
  // at the next start), the keep thread joined once the drive is down, and
  // from then on Mount, Login, SwitchMode and the main loop's remount fail
  // with kErrShuttingDown. Ends "stopped", or "signed_out" without an
  // account.
  base::Status Shutdown(const base::Context& ctx);
  // Signs out: stops the drive, ends the account-service session, deletes
  // the saved password and refresh token, the local cache, the pinned list
  // and the account from the settings. Unless discard is set, refuses with a
  // PendingUploadsError while uploads wait, looking once before the drive
  // stops and once after: what the second look finds keeps everything (the
  // login, the cache, the mount as it was).
  base::Status Logout(const base::Context& ctx, bool discard);
  // Switches the presentation ("" is "drive"): refused while uploads wait,
  // a no-op when the saved mode is already mode; remounts when a mount was
  // wanted.
  base::Status SwitchMode(const base::Context& ctx, std::string_view mode);
  // Takes the program's traces off this computer under the operation lock:
  // unless discard_pending, a PendingUploadsError alone while uploads wait
  // (nothing done); else stops the drive (waiting uploads stay in the
  // cache), turns every start-at-login manager off, removes the file
  // manager's entry and, with remove_data, ends the account service's
  // session and deletes the saved password and refresh token of the account
  // the settings file names. Each step runs whatever the ones before gave.
  // Ends "stopped" with no mount wanted; the settings file is not changed.
  UninstallResult Uninstall(const base::Context& ctx, const UninstallOptions& options);
  // Re-reads the drive's listings; wakes the keep loop either way.
  base::Status Refresh(const base::Context& ctx);
  // The uploads still waiting, from the current backend.
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx);
  // None, or a PendingUploadsError with the files and bytes waiting: looks
  // twice, 750 ms apart, so an upload queued just after the first look is
  // caught. Fails with a failed look's error, or ctx's.
  base::Status CheckPending(const base::Context& ctx);
  // One look of CheckPending: none, a PendingUploadsError, or the failed
  // look's error.
  base::Status CheckPendingOnce(const base::Context& ctx);
  // Starts every waiting upload now; how many. Wakes the main loop.
  base::Result<int64_t> FlushUploads(const base::Context& ctx);
  // Returns once nothing waits to upload, calling progress (when set) with
  // the files and bytes waiting after each look, one second apart.
  base::Status WaitForUploads(const base::Context& ctx,
                              const std::function<void(int64_t files, int64_t bytes)>& progress);

  // Pins a drive path: it and everything in it stay on this computer. A
  // path already covered by a pin gives that pin; pins inside it go.
  base::Result<PinStatus> Pin(const base::Context& ctx, std::string_view path);
  // Unpins exactly path: kErrNotPinned, or a PinInheritedError when only a
  // folder above it is pinned.
  base::Status Unpin(const base::Context& ctx, std::string_view path);
  // The pinned items of the signed-in account.
  std::vector<PinStatus> Pinned();

  // Takes a usage reading (ignored without a quota) into the status.
  void SetUsage(int64_t used, int64_t quota);
  // Reads the storage's usage now, as the mount does (the storage probe),
  // into the status: used and quota bytes, storage_full cleared once there
  // is room. The daemon calls it every hour; a host with a reader of its own
  // (the storage watcher) need not.
  base::Status RefreshUsage(const base::Context& ctx);

  // The main loop, until ctx ends: mounts at start when an account is saved
  // and auto_mount is on, starts the keep thread, polls the drive every
  // poll interval while a mount is wanted and remounts with back-off (2 s,
  // doubling to 120 s) when it is gone. Does not unmount: the host calls
  // Shutdown afterwards.
  void Run(const base::Context& ctx);

  // One walk over the pins, keeping each local while the drive is mounted.
  // The keep thread runs it; exposed for tests.
  void KeepPass(const base::Context& ctx);

  const paths::Dirs& Dirs() const { return dirs_; }
  const Deps& Dependencies() const { return deps_; }
  const logging::Logger& Log() const { return log_; }

 private:
  Agent(paths::Dirs dirs, logging::Logger log, Deps deps);

  // Applies change to the status; listeners get the new snapshot.
  void SetStatus(const std::function<void(agent::Status&)>& change);
  // SetStatus, when change (called under the state lock) returns true;
  // false changes nothing and calls no listener.
  bool SetStatusIf(const std::function<bool(agent::Status&)>& change);
  // The current backend, read under the state lock.
  std::shared_ptr<Backend> Be() const;
  std::shared_ptr<Backend> NewBackend(const std::string& mode) const;
  base::Status SyncAutostart(bool on);
  // Saves and adopts the changed settings; whether start at login should
  // then be on.
  base::Result<bool> SaveSettings(const std::function<void(config::Settings&)>& change);
  // UpdateSettings for the engine's own changes (sign-in, sign-out, import,
  // mode): start at login that cannot be turned on or off is only a warning.
  base::Status AdoptSettings(const std::function<void(config::Settings&)>& change);
  base::Result<zumro::Account> LoadAccount();
  base::Status MountLocked(const base::Context& ctx);
  // A storage probe's reading into the status.
  void TakeUsage(const zumro::Info& info);
  // MountLocked, then the state its failure calls for; the operation lock
  // is held.
  base::Status MountOrMark(const base::Context& ctx);
  // The main loop's remount after the poll of generation seen failed: under
  // the operation lock, nothing (false) when the mount is no longer wanted
  // or an operation has changed the drive since; else "retrying", then the
  // mount.
  std::optional<base::Status> Remount(const base::Context& ctx, uint64_t seen);
  // Publishes what the backend reports; false when it mounts nothing. The
  // generation the poll started at comes back in gen.
  bool PollStats(const base::Context& ctx, uint64_t& gen);
  base::Status StopBackend(const base::Context& ctx, std::string_view final_state);
  // While the drive is not running: the uploads waiting in the cache go into
  // the status, so that "stopped" never reads as "nothing to upload".
  void PublishWaiting(const base::Context& ctx);
  void EndAPISession(const base::Context& ctx, creds::Store& store, const config::Settings& s);
  void ReleaseOthers(const base::Context& ctx, const std::string& email);
  base::Status ShuttingDown() const;
  void BumpGeneration();
  void ImportLegacy();
  // Tells the user that the pins file was damaged and kept at kept.
  void PinsDamaged(const std::string& kept);
  // Wakes the main loop / the keep loop; a pending signal is enough.
  void Poke() { wake_.Notify(); }
  void PokeKeeper() { pins_.Poke(); }
  // Takes the operation lock; asserts that no listener of this thread does.
  std::unique_lock<std::mutex> LockOp();

  const paths::Dirs dirs_;
  Deps deps_;
  const logging::Logger log_;
  base::Clock& clock_;

  // The operation lock: held by each operation that changes the drive for
  // its whole run. It guards no field of its own; it orders the operations.
  std::mutex op_;

  // State below is protected by mu_, the state lock.
  mutable std::mutex mu_;
  config::Settings settings_;
  agent::Status status_;
  std::shared_ptr<Backend> backend_;
  std::optional<zumro::Account> account_;
  bool want_mounted_ = false;
  bool shutting_down_ = false;
  // Counts the operations that start, stop or replace the backend, so that
  // a poll that overlapped one publishes nothing.
  uint64_t gen_ = 0;
  std::vector<Listener> listeners_;
  base::Time quota_refused_;
  // The status message of a pins file found damaged and moved aside, until
  // the next new pin.
  std::string pins_notice_;

  // Wakes the main loop.
  base::WakeSignal wake_;

  // The pins, under a lock of their own (the pins lock), and the keep
  // thread, started by Run and stopped by Shutdown (once the drive is down,
  // so that a read blocked in the mount has failed) or at the end. Last: its
  // thread reads the fields above until it is stopped.
  PinKeeper pins_;
};

}  // namespace zumro::agent
