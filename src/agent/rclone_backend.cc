/*
 * Runs the drive through an rclone daemon: starts it, mounts the account's remote, reports on it,
 * and stops it. Start obtains a daemon from EnsureDaemon, moves uploads left in the cache into the
 * folder now in use, mounts, and notes where rclone keeps its metadata. Later calls go through
 * Live(), which drops a daemon that has exited. What the methods and the log watch both need sits
 * in Shared under one mutex, and the lock is held just to copy or swap fields, not while talking
 * to rclone. After Stop the remembered remote still lets Pending and MetaRoot read the cache on
 * disk.
 */
#include "agent/rclone_backend.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "agent/errors.h"
#include "agent/keep.h"
#include "agent/mount_folder.h"
#include "base/file.h"
#include "base/scope_guard.h"
#include "rclone/client.h"
#include "rclone/mount_request.h"
#include "rclone/version_cache.h"
#include "rclone/vfs_cache.h"
#include "version/version.h"

namespace zumro::agent {
namespace {

// The items, each name once (the first keeps its place).
std::vector<rclone::QueueItem> Distinct(std::vector<rclone::QueueItem> items) {
  std::set<std::string> seen;
  // insert().second is false for a name seen before, so later duplicates go and the order of the
  // rest stays. The names a, b, a become a, b. Pending relies on this to let rclone's own queue
  // entry win over one found in the cache.
  std::erase_if(items, [&](const rclone::QueueItem& i) { return !seen.insert(i.name).second; });
  return items;
}

}  // namespace

// Held by a shared_ptr apart from the backend, so that the log watch's callback can hold a weak
// reference and find nothing once the backend is gone.
struct RcloneBackend::Shared {
  // State below is protected by mu.
  std::mutex mu;
  // Null when no daemon is in use. Live() and Stop() take it out, and EnsureDaemon puts a new one
  // in.
  std::shared_ptr<rclone::Daemon> daemon;
  // Left in place by Stop, so Name() can still tell the version last used.
  std::string version;
  std::string mount_point;
  // Also outlives Stop: it says which part of the cache belongs to the account while no daemon
  // runs.
  std::string remote;
  // The daemon's metadata root ("vfs/stats": diskCache.pathMeta), and the
  // remote's folder under "vfsMeta" that the current daemon uses; empty
  // while unknown.
  std::string path_meta;
  std::string current_folder;
  // Uploads of the container found at the latest fresh mount that are not
  // known to be in the current folder: those of earlier configurations that
  // could not be moved (and, while the current folder is unknown, all).
  std::vector<rclone::CachedUpload> earlier;
  // The current daemon's log watch.
  rclone::LeftoverWatch watch;
};

// A configured path is taken as it is; the search runs only when there is none. Either way the
// version is checked before the program is accepted, so a configured rclone that is too old is
// refused as well.
base::Result<RcloneProgram> FindRclone(const base::Context& ctx, const std::string& configured,
                                       const std::string& version_cache) {
  std::string path = configured;
  if (path.empty()) {
    rclone::FindEnv env = rclone::FindEnv::Current();
    env.version_cache = version_cache;
    auto found = rclone::FindBinary(env);
    if (!found) return base::Fail(found.error());
    path = std::move(*found);
  }
  // Uses the version cache, given the same file as the search above, so finding and checking share
  // what is already known about a program.
  auto version = rclone::CachedBinaryVersion(ctx, path, version_cache);
  if (!version) return base::Fail(version.error());
  if (!rclone::VersionAtLeast(*version, rclone::kMinVersion)) {
    return base::Fail(rclone::TooOld(path, *version));
  }
  return RcloneProgram{std::move(path), std::move(*version)};
}

// Initialisation order counts here: refusals_ is built from the member log_, since the parameter
// has been moved from, and reach_ from *clock_, so both sources have to be initialised first.
RcloneBackend::RcloneBackend(paths::Dirs dirs, RcloneBackendOptions options, logging::Logger log)
    : dirs_(std::move(dirs)),
      options_(std::move(options)),
      log_(std::move(log)),
      // The wall clock lives as long as the program: shared without an owner.
      clock_(options_.clock != nullptr
                 ? options_.clock
                 : std::shared_ptr<base::Clock>(&base::SystemClock(), [](base::Clock*) {})),
      shared_(std::make_shared<Shared>()),
      refusals_(std::make_shared<rclone::QuotaRefusals>(log_)),
      reach_(*clock_) {}

RcloneBackend::~RcloneBackend() {
  rclone::LeftoverWatch watch;
  {
    std::lock_guard lock(shared_->mu);
    // Taken out under the lock but stopped after it, because the watch's target callback locks mu
    // itself.
    watch = std::move(shared_->watch);
  }
  watch.Stop();
}

// Returns the running daemon or null. One that has exited is removed in the same locked step that
// finds it, so of several callers just one logs the exit and stops its watch.
std::shared_ptr<rclone::Daemon> RcloneBackend::Live() {
  std::shared_ptr<rclone::Daemon> daemon;
  rclone::LeftoverWatch watch;
  {
    std::lock_guard lock(shared_->mu);
    daemon = shared_->daemon;
    // Null and still running both return here; what follows deals only with a daemon that has
    // ended.
    if (daemon == nullptr || !daemon->Done().IsSet()) return daemon;
    shared_->daemon.reset();
    watch = std::move(shared_->watch);
  }
  watch.Stop();
  if (std::optional<base::Error> err = daemon->ExitErr()) {
    log_.Warn("rclone exited unexpectedly", {{"err", *err}});
  } else {
    log_.Warn("rclone exited unexpectedly");
  }
  return nullptr;
}

// Reuses a daemon that still runs. Changed settings, such as the number of transfers, therefore
// take effect only when a new daemon is started.
base::Result<std::shared_ptr<rclone::Daemon>> RcloneBackend::EnsureDaemon(
    const base::Context& ctx, const zumro::Account& account, const config::Settings& settings) {
  if (auto daemon = Live()) return daemon;

  auto program = FindRclone(ctx, options_.binary, dirs_.RcloneVersionCache());
  // Marked as a configuration error, unlike a failure of rclone::Start below: here no usable
  // program was found, so another try alone would not help.
  if (!program) return base::Fail(MakeConfigError(program.error()));

  rclone::Options opts;
  opts.binary = program->path;
  if (options_.remote_env) opts.env = options_.remote_env(account);
  opts.config_file = dirs_.RcloneConfig();
  opts.cache_dir = dirs_.VFSCache();
  opts.log_file = dirs_.RcloneLog();
  opts.socket = dirs_.RcloneSocket();
  opts.pid_file = dirs_.RclonePIDFile();
  opts.transfers = static_cast<int>(settings.transfers);
  opts.user_agent = version::UserAgent();
  auto daemon = rclone::Start(ctx, opts, options_.limits);
  if (!daemon) return base::Fail(daemon.error());

  rclone::LeftoverOptions watch_opts;
  watch_opts.log_file = opts.log_file;
  // Points at the daemon's Done event but shares ownership of the daemon itself, so the event
  // cannot be destroyed while the watch still refers to it.
  watch_opts.exited = std::shared_ptr<const base::Event>(*daemon, &(*daemon)->Done());
  // Weak: the watch lives inside the shared record.
  watch_opts.target = [weak = std::weak_ptr<Shared>(shared_)]() -> rclone::MountTarget {
    auto shared = weak.lock();
    if (shared == nullptr) return {};
    std::lock_guard lock(shared->mu);
    return {shared->remote, shared->mount_point};
  };
  watch_opts.refusals = refusals_;
  watch_opts.log = log_;
  // Of no caller's: the watch outlives the mount call and ends with the
  // daemon (or when it is replaced or stopped).
  rclone::LeftoverWatch watch = rclone::WatchLeftovers(base::Context::Background(),
                                                       (*daemon)->Client(), std::move(watch_opts));

  {
    std::lock_guard lock(shared_->mu);
    shared_->daemon = *daemon;
    shared_->version = program->version;
    // The metadata paths and earlier uploads were learnt from the previous daemon, so they are
    // dropped until this one has been asked.
    shared_->path_meta.clear();
    shared_->current_folder.clear();
    shared_->earlier.clear();
    // The swap leaves the old watch in the local variable, to be stopped once the lock is
    // released.
    std::swap(shared_->watch, watch);
  }
  // The previous daemon's watch, if any, ends here.
  watch.Stop();
  return *daemon;
}

// An empty remote means "unchanged": Check learns just the mount point from rclone and must not
// wipe the remote that Start stored.
void RcloneBackend::Mounted(const std::string& mount_point, const std::string& remote) {
  std::lock_guard lock(shared_->mu);
  shared_->mount_point = mount_point;
  if (!remote.empty()) shared_->remote = remote;
}

void RcloneBackend::NoteMetaRoot(const std::string& path_meta) {
  if (path_meta.empty()) return;
  // Worked out before taking the lock, as it needs nothing from the shared state.
  const std::string folder = rclone::MetaFolderOf(dirs_.VFSCache(), path_meta);
  std::lock_guard lock(shared_->mu);
  shared_->path_meta = path_meta;
  // If no folder can be derived from the path, the one found earlier, for instance by
  // TakeOverEarlierUploads, is kept.
  if (!folder.empty()) shared_->current_folder = folder;
}

// Moves uploads that lie in other cache folders of the same remote into the folder rclone will use
// now, since rclone resumes only what it finds there. Has to run before the mount, when rclone
// reads its cache. Nothing here stops the mount: what cannot be moved is logged and remembered for
// Pending.
void RcloneBackend::TakeOverEarlierUploads(const base::Context& ctx, const rclone::Client& rc,
                                           const std::string& remote) {
  const auto [name, container] = rclone::SplitRemote(remote);
  if (name.empty() || container.empty()) return;
  const std::string cache = dirs_.VFSCache();
  // A failed walk may still have found some uploads, so the warning does not end the work on
  // those.
  auto [found, walked] = rclone::CachedUploads(cache, name, container);
  if (!walked) {
    log_.Warn("reading the uploads left in the cache", {{"err", walked.error()}});
  }
  std::vector<rclone::CachedUpload> behind;
  std::string current;
  // rclone is asked about the remote only if the cache holds uploads at all.
  if (!found.empty()) {
    auto info = rc.FsInfo(ctx, remote);
    // The name is used as the current folder only if rclone also reports the expected container as
    // root. Otherwise uploads might be moved to a folder that rclone does not read.
    if (!info || info->root != container) {
      // Which folder is the current one is known after the mount
      // (NoteMetaRoot); uploads of other folders then count as pending.
      log_.Warn("cannot tell whether the cache holds uploads of an earlier sign-in",
                {{"err", info ? base::Error("rclone names the remote's root " + info->root)
                              : info.error()}});
      behind = std::move(found);
    } else {
      current = info->name;
      for (rclone::CachedUpload& upload : found) {
        // Already where rclone will look for it, so it will turn up in rclone's own queue.
        if (upload.folder == current) continue;
        if (auto moved =
                rclone::MoveUpload(cache, upload.folder, current, container, upload.item.name);
            !moved) {
          log_.Warn("an upload left by an earlier sign-in cannot be resumed",
                    {{"path", upload.item.name}, {"err", moved.error()}});
          behind.push_back(std::move(upload));
          continue;
        }
        log_.Info("resuming an upload left by an earlier sign-in", {{"path", upload.item.name}});
      }
    }
  }
  std::lock_guard lock(shared_->mu);
  // Replaces the list even when nothing is left behind, so entries from an earlier mount do not
  // linger.
  shared_->earlier = std::move(behind);
  // An unknown folder is not stored, so a name already noted is not replaced by nothing.
  if (!current.empty()) shared_->current_folder = current;
}

// The order matters: the quota and the daemon come first, an existing mount ends the work early,
// and earlier uploads are moved before rclone mounts. Failures of the quota lookup, the statistics
// and the queue do not fail the start; the program, the daemon, the mount folder and the mount
// itself do.
base::Result<Backend::StartResult> RcloneBackend::Start(const base::Context& ctx,
                                                        const zumro::Account& account,
                                                        const config::Settings& settings,
                                                        const zumro::Info& info) {
  std::string quota;
  // A quota of 0 counts as unknown and is looked up, with a time limit of its own so a slow answer
  // cannot hold up the mount for long.
  if (info.quota_bytes == 0 && options_.quota) {
    auto [quota_ctx, cancel] = base::WithTimeout(ctx, kQuotaLimit);
    base::ScopeGuard end(cancel);
    auto text = options_.quota(quota_ctx, account);
    if (text) {
      quota = std::move(*text);
    } else {
      log_.Warn("quota lookup failed; drive will show rclone's default capacity",
                {{"err", text.error()}});
    }
  }

  auto daemon = EnsureDaemon(ctx, account, settings);
  if (!daemon) return base::Fail(daemon.error());
  const rclone::Client& rc = (*daemon)->Client();
  const std::string remote = options_.remote ? options_.remote(account) : account.Remote();

  // The daemon of an earlier Start still serves a mount: take it as it is.
  if (auto mounts = rc.ListMounts(ctx); mounts && !mounts->empty()) {
    const std::string mount_point = mounts->front().mount_point;
    Mounted(mount_point, remote);
    return StartResult{mount_point, ""};
  }

  // Comes after the check for a running mount, so the folder of a mounted drive is not prepared a
  // second time.
  auto folder = PrepareMountPoint(settings.mount_point);
  if (!folder) return base::Fail(MakeConfigError(folder.error()));

  TakeOverEarlierUploads(ctx, rc, remote);

  rclone::MountRequest req = rclone::DefaultMountRequest();
  req.remote = remote;
  req.mount_point = *folder;
  req.mount_type = options_.mount_type;
  req.cache_max_size = settings.cache_max_size;
  req.disk_space_total_size = quota;
  // Has to exist before the mount: afterwards the same path leads into the drive and no longer to
  // the folder beneath it.
  CoveredFolder below(*folder);
  auto mounted = rc.Mount(ctx, req);
  // Mounted or not, the bare folder is no place for files.
  below.Lock();
  if (!mounted) return base::Fail(base::Wrap(mounted.error(), "mount drive"));
  log_.Info("mounted", {{"mount_point", *mounted}, {"rclone_pid", (*daemon)->Pid()}});
  Mounted(*mounted, remote);

  // Needs a mounted drive, so it cannot come earlier. If it fails, a later Check notes the
  // metadata path.
  if (auto stats = rc.VFSStats(ctx, ""); stats) NoteMetaRoot(stats->disk_cache.path_meta);

  std::string message;
  // Asked straight after mounting, so what is queued now comes from the cache and not from new
  // work.
  if (auto queue = rc.Queue(ctx, ""); queue && !queue->empty()) {
    message = fmt::format("Resuming {} upload(s) from your last session", queue->size());
  }
  return StartResult{*mounted, message};
}

// Reports in stages, each filling in what rclone could answer. No daemon or no mount gives the
// empty result, which says "not mounted"; a failure further on still returns what was gathered.
Backend::CheckResult RcloneBackend::Check(const base::Context& ctx) {
  auto daemon = Live();
  if (daemon == nullptr) return {};
  // One limit covers all the requests below together, so a daemon that hangs cannot stall the
  // check once for each of them.
  auto [poll, cancel] = base::WithTimeout(ctx, kCheckLimit);
  base::ScopeGuard end(cancel);
  const rclone::Client& rc = daemon->Client();

  auto mounts = rc.ListMounts(poll);
  if (!mounts || mounts->empty()) return {};
  CheckResult out;
  out.mounted = true;
  out.stats.location = mounts->front().mount_point;
  Mounted(out.stats.location, "");
  // Comes from the log watch's record and needs no request, so it is filled in even if the
  // statistics below fail.
  out.stats.quota_refused_at = refusals_->RefusedAt();
  out.stats.uploaded_at = refusals_->UploadedAt();

  auto vfs = rc.VFSStats(poll, "");
  // Still reported as mounted, since the mount was listed; the counters just keep their defaults.
  if (!vfs) return out;
  NoteMetaRoot(vfs->disk_cache.path_meta);
  if (auto queue = rc.Queue(poll, "")) {
    for (const rclone::QueueItem& item : *queue) out.stats.pending_bytes += item.size;
  }
  const rclone::DiskCache& cache = vfs->disk_cache;
  out.stats.uploads_queued = cache.uploads_queued;
  out.stats.uploads_in_progress = cache.uploads_in_progress;
  out.stats.errored_files = cache.errored_files;
  out.stats.cache_out_of_space = cache.out_of_space;
  if (auto transfers = rc.Transferring(poll)) out.stats.transfers = *transfers;

  // A probe is offered first and then the state is read, so the result is what reach_ holds at
  // this moment.
  Probe(daemon);
  const Reachability::Outcome seen = reach_.State();
  out.stats.offline = seen.offline;
  out.stats.offline_since = seen.since;
  out.stats.offline_reason = seen.reason;
  return out;
}

void RcloneBackend::Probe(const std::shared_ptr<rclone::Daemon>& daemon) {
  std::string remote;
  {
    std::lock_guard lock(shared_->mu);
    remote = shared_->remote;
  }
  // Nothing to ask about until a mount has stored the remote.
  if (remote.empty()) return;
  // The client and the remote are captured by value, so the probe does not depend on this
  // function's variables or on the shared state.
  reach_.MaybeProbe([rc = daemon->Client(), remote](const base::Context& ctx) -> base::Status {
    auto about = rc.About(ctx, remote);
    // The service answered, but cannot tell its capacity.
    if (about || about.error().Text().find("not implemented") != std::string::npos) return {};
    return base::Fail(about.error());
  });
}

// With a mounted drive the answer is rclone's queue plus the uploads that could not be moved.
// Without one, the cache on disk is searched for the last known remote. For example, a queue with
// a, and a and b left in another folder, gives a and b.
base::Result<std::vector<rclone::QueueItem>> RcloneBackend::Pending(const base::Context& ctx) {
  if (auto daemon = Live()) {
    auto queue = daemon->Client().Queue(ctx, "");
    if (queue) {
      std::lock_guard lock(shared_->mu);
      for (const rclone::CachedUpload& upload : shared_->earlier) {
        // Uploads in the current folder are left to rclone's queue. While the current folder is
        // unknown the two kinds cannot be told apart, so none is added.
        if (!shared_->current_folder.empty() && upload.folder != shared_->current_folder) {
          queue->push_back(upload.item);
        }
      }
      return Distinct(std::move(*queue));
    }
    // A daemon without a mount has no queue, and its uploads can still be read from the disk
    // below. Other errors are returned, because an empty answer would look like "all uploaded".
    if (!rclone::IsNoVFS(queue.error())) return base::Fail(queue.error());
  }
  std::string remote;
  {
    std::lock_guard lock(shared_->mu);
    remote = shared_->remote;
  }
  const auto [name, container] = rclone::SplitRemote(remote);
  auto [found, walked] = rclone::CachedUploads(dirs_.VFSCache(), name, container);
  // A partial walk is an error here, unlike at the start: a list that is too short could pass for
  // the full one.
  if (!walked) return base::Fail(walked.error());
  std::vector<rclone::QueueItem> items;
  items.reserve(found.size());
  for (rclone::CachedUpload& upload : found) items.push_back(std::move(upload.item));
  return Distinct(std::move(items));
}

// Returns how many waiting uploads were asked to start now. Those already under way are skipped
// and not counted. The first failure ends the loop with an error, though requests made before it
// stand.
base::Result<int64_t> RcloneBackend::Expedite(const base::Context& ctx) {
  auto daemon = Live();
  if (daemon == nullptr) return 0;
  const rclone::Client& rc = daemon->Client();
  auto queue = rc.Queue(ctx, "");
  if (!queue) {
    if (rclone::IsNoVFS(queue.error())) return 0;
    return base::Fail(queue.error());
  }
  int64_t asked = 0;
  for (const rclone::QueueItem& item : *queue) {
    if (item.uploading) continue;
    if (auto st = rc.Expedite(ctx, "", item.id); !st) return base::Fail(st.error());
    ++asked;
  }
  return asked;
}

base::Status RcloneBackend::Refresh(const base::Context& ctx) {
  auto daemon = Live();
  if (daemon == nullptr) return base::Fail("drive is not mounted");
  return daemon->Client().RefreshDir(ctx, "", "", true);
}

// Removes the whole cache, including uploads that have not been sent, as Pending finds them in
// this same folder. A cache that does not exist is no error for remove_all.
base::Status RcloneBackend::Forget(const base::Context&) {
  const std::string cache = dirs_.VFSCache();
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
  if (ec) return base::Fail(base::PathError("remove", cache, ec.value()));
  return {};
}

std::string RcloneBackend::Name() {
  std::lock_guard lock(shared_->mu);
  return shared_->version.empty() ? "rclone" : "rclone " + shared_->version;
}

// Everything is taken out of the shared state first, so a concurrent Live() finds no daemon and
// does not log this exit as unexpected. Calling it with no daemon is fine and returns success.
base::Status RcloneBackend::Stop(const base::Context& ctx) {
  std::shared_ptr<rclone::Daemon> daemon;
  rclone::LeftoverWatch watch;
  std::string folder;
  {
    std::lock_guard lock(shared_->mu);
    daemon = std::move(shared_->daemon);
    folder = std::move(shared_->mount_point);
    // A moved-from string may hold anything valid, so it is emptied explicitly for Location().
    shared_->mount_point.clear();
    watch = std::move(shared_->watch);
  }
  reach_.Reset();
  watch.Stop();
  if (daemon == nullptr) return {};
  base::Status st = daemon->Stop(ctx);
  // Unmounted: what is written there now would never upload.
  if (!folder.empty()) LockMountFolder(folder);
  return st;
}

std::string RcloneBackend::NativeRoot() { return DefaultMountPoint(); }

std::string RcloneBackend::Location() const {
  std::lock_guard lock(shared_->mu);
  return shared_->mount_point;
}

// Prefers what the daemon reported, which stays known until a new daemon is started, and otherwise
// searches the cache for the last remote. Returns an empty string when no remote with a container
// is known.
std::string RcloneBackend::MetaRoot() const {
  std::string remote;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->path_meta.empty()) return shared_->path_meta;
    remote = shared_->remote;
  }
  const auto [name, container] = rclone::SplitRemote(remote);
  if (name.empty() || container.empty()) return "";
  // rclone is not running: the remote's folder that holds the container.
  return rclone::NewestMetaRoot(dirs_.VFSCache(), name, container);
}

base::Result<bool> RcloneBackend::Lookup(const base::Context&, const std::string& path) {
  // Without a running daemon the local path would lead to the bare mount folder, and everything in
  // the drive would seem to be missing.
  if (Live() == nullptr) return base::Fail(kErrDriveNotRunning);
  return LookupLocal(Location(), path);
}

KeepOutcome RcloneBackend::Keep(const base::Context& ctx, const std::string& path) {
  if (Live() == nullptr) return {{}, base::Fail(kErrDriveNotRunning)};
  const std::string location = Location();
  const std::string meta = MetaRoot();
  // The listings are refreshed before the walk, so files added elsewhere since the last listing
  // are found and kept too.
  RefreshPinned(ctx, location, path);
  const std::string drive_root = LocalPath(location, "");
  return KeepTree(ctx, location, path, [&](const std::string& file, int64_t size) {
    std::string meta_file;
    if (!meta.empty()) {
      std::string_view rel = file;
      // Turns the local path into one relative to the drive. With the root /d and the metadata
      // root /m, the file /d/Photos/a.jpg becomes Photos/a.jpg and then /m/Photos/a.jpg.
      if (rel.starts_with(drive_root)) rel.remove_prefix(drive_root.size());
      while (rel.starts_with('/')) rel.remove_prefix(1);
      // The leading slashes must be gone by now: joining with an absolute path would discard the
      // metadata root.
      meta_file = (std::filesystem::path(meta) / rel).string();
    }
    return ReadThrough(ctx, file, size, meta_file);
  });
}

// Does nothing and reports success, so unpinning leaves the cached copies where they are.
base::Status RcloneBackend::Release(const base::Context&, const std::string&) { return {}; }

// Refreshes from the top down, because a new folder is known only after its parent has been
// listed. For Photos/2024/a.jpg that is the root, Photos and Photos/2024, each on its own level.
// Failures are logged at debug level and just end the refresh; keeping goes on with the listings
// there are.
void RcloneBackend::RefreshPinned(const base::Context& ctx, const std::string& location,
                                  const std::string& path) {
  auto daemon = Live();
  if (daemon == nullptr) return;
  std::vector<std::string> dirs{""};
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    // Cuts at each slash, so the last part, which may be a file, is not in the list.
    dirs.push_back(path.substr(0, at));
  }
  for (const std::string& dir : dirs) {
    if (auto st = daemon->Client().RefreshDir(ctx, "", dir, false); !st) {
      log_.Debug("refresh before keeping", {{"dir", dir}, {"err", st.error()}});
      return;
    }
  }
  std::error_code ec;
  // Only a folder has contents to list in full. A missing path sets ec rather than throwing, and
  // ends here as well.
  if (!std::filesystem::is_directory(LocalPath(location, path), ec)) return;
  if (auto st = daemon->Client().RefreshDir(ctx, "", path, true); !st) {
    log_.Debug("refresh before keeping", {{"dir", path}, {"err", st.error()}});
  }
}

std::shared_ptr<Backend> NewRcloneBackend(const paths::Dirs& dirs, RcloneBackendOptions options,
                                          const logging::Logger& log) {
  return std::make_shared<RcloneBackend>(dirs, std::move(options), log);
}

}  // namespace zumro::agent
