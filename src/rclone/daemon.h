// Finding, starting and stopping the rclone daemon that serves the drive.
//
// rclone runs as "rclone rcd": a remote-control server on a private unix
// socket (or a free loopback TCP port), with fresh credentials for every
// start and an environment of the program's own making. FindBinary chooses
// the rclone program, BinaryVersion and VersionAtLeast tell whether it is new
// enough, Start runs one daemon and returns once it answers (or Launch runs
// it and WaitReady waits for its answer, for a caller with work of its own
// meanwhile), and Stop ends it in order: unmount everything, SIGTERM (or the
// quit call after an unmount that failed), SIGKILL as the last step. A
// daemon left behind by an earlier run is found through its process-id file
// and ended before a new one starts.
//
//   auto bin = rclone::FindBinary();
//   auto version = rclone::BinaryVersion(ctx, *bin);
//   if (!rclone::VersionAtLeast(*version, rclone::kMinVersion)) {
//     return base::Fail(rclone::TooOld(*bin, *version));
//   }
//   auto daemon = rclone::Start(ctx, {.binary = *bin, .config_file = ..., ...});
//   (*daemon)->Client().ListMounts(ctx);
//   (*daemon)->Done().Wait(ctx);  // rclone has exited
//   (*daemon)->Stop(ctx);
//
// Each daemon has a thread of its own for the whole life of its process: the
// process is started from that thread (so that the parent-death signal,
// which the kernel sends when the starting thread ends, fires only when the
// program goes) and the thread then waits for the exit.
//
// Thread-safe: the functions may run on any thread. A Daemon's methods may be
// called from any thread at any time, also while it exits; several Stop
// calls may overlap, and each returns after the same exit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/time.h"
#include "rclone/client.h"

namespace zumro::rclone {

// The lowest rclone version the program works with: the first that has every
// flag and call the program uses (--log-file-max-size and
// --log-file-max-backups arrived in 1.71.0; durations as text in mount/mount's
// options and vfs/queue in 1.68.0). An older rclone stops at once with
// "unknown flag".
inline constexpr std::string_view kMinVersion = "1.71.0";

// The rclone that the package installs beside the program.
inline constexpr std::string_view kPackagedRclone = "/usr/lib/roverevodo/rclone";

// The environment variable that names the rclone program to use, whatever
// its version.
inline constexpr std::string_view kRcloneEnv = "RIDIZAZ_RCLONE";

// What FindBinary looks at. Current() reads this process.
struct FindEnv {
  // This program's executable with symbolic links resolved; "" when it
  // cannot be determined.
  std::string exe{};
  // The values of RIDIZAZ_RCLONE and PATH.
  std::string rclone_env{};
  std::string path_env{};
  // Where the packaged rclone lies.
  std::string packaged{kPackagedRclone};
  // The file of remembered version answers (version_cache.h); "" for none.
  std::string version_cache{};

  static FindEnv Current();
};

// The programs FindBinary tries before PATH, in order: RIDIZAZ_RCLONE when
// set; then, for an executable in /bin, /usr/bin, /usr/sbin or
// /usr/local/bin, the packaged rclone and the "rclone" beside the
// executable, for one anywhere else the other way round, and for an unknown
// executable the packaged rclone alone.
std::vector<std::string> Candidates(const FindEnv& env);

// The rclone program to use: the first candidate that exists (and is no
// folder) and is new enough, RIDIZAZ_RCLONE's without a version test; else
// rclone on PATH, unless an existing candidate was seen and the one on PATH
// is not new enough either; else that first existing candidate. So a program
// found here may still be too old: the caller tests its version. Fails with
// "rclone not found next to <program> or on PATH; ...". Runs each candidate
// it tests with "version", for at most 20 s each, unless env's version cache
// remembers its answer.
base::Result<std::string> FindBinary();
base::Result<std::string> FindBinary(const FindEnv& env);

// The version of the rclone program at path, such as "1.67.0": the three
// numbers after the first "rclone v" of what "<path> version" prints, read
// within 20 s (and ctx). Fails with "run <path> version: <cause>" or
// "unrecognised rclone version output".
base::Result<std::string> BinaryVersion(const base::Context& ctx, const std::string& path);

// Whether version have is want or newer, number by number; a pre-release
// suffix of have ("-beta.1") does not count, missing or unreadable numbers
// are 0, and numbers of have beyond want's are ignored.
bool VersionAtLeast(std::string_view have, std::string_view want);

// The error for an rclone older than kMinVersion.
base::Error TooOld(std::string_view path, std::string_view version);

// What one daemon is started with.
struct Options {
  std::string binary{};
  // Entries "NAME=value" added to rclone's environment (the remote's
  // definition).
  std::vector<std::string> env{};
  std::string config_file{};
  std::string cache_dir{};
  // rclone's log file; "" for none.
  std::string log_file{};
  // The remote-control socket; "" for a free TCP port on 127.0.0.1.
  std::string socket{};
  // The process-id file; "" for none (neither written nor consulted).
  std::string pid_file{};
  // Parallel transfers; 0 or less leaves rclone's default.
  int transfers = 0;
  // The user agent rclone sends to the storage service; "" for rclone's own.
  std::string user_agent{};
  // A file's time is the one the storage's listing gives (when it was
  // stored), not the time kept with it, which costs a request per file to
  // read. For a daemon that only lists and copies; a mount keeps the files'
  // own times.
  bool use_server_modtime = false;
};

// The time limits of Start and Stop; tests shorten them.
struct DaemonLimits {
  // Start: how long rclone has to answer, and each "core/version" call.
  base::Duration ready = std::chrono::seconds(30);
  base::Duration ready_call = std::chrono::seconds(2);
  // Start: a daemon of an earlier run, from SIGTERM to SIGKILL.
  base::Duration stale_grace = std::chrono::seconds(15);
  // Stop: the unmount-all and quit calls together, and then the time rclone
  // has to exit before SIGKILL.
  base::Duration stop_calls = std::chrono::seconds(30);
  base::Duration stop_grace = std::chrono::seconds(15);
  // Stop: how long an unmount refused as busy (a program has a file open
  // there, or its folder as its own) is tried again, and how often.
  base::Duration busy_retry = std::chrono::seconds(3);
  base::Duration busy_pause = std::chrono::milliseconds(200);
};

// One started rclone process. Dropping the last handle of a daemon that
// still runs kills it and waits for its exit.
class Daemon {
 public:
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // The remote-control client of this daemon.
  const rclone::Client& Client() const { return client_; }

  // Set once the process has exited, after its exit error is stored and the
  // process-id file removed.
  const base::Event& Done() const { return done_; }

  // How the process ended ("exit status 1", "signal: killed"); nothing while
  // it runs or after it exited with status 0.
  std::optional<base::Error> ExitErr() const;

  // Ends the daemon in order: at once when it has exited; else unmounts
  // everything (within stop_calls of the limits) and, once that answered,
  // sends SIGTERM; after an unmount that failed it asks rclone to quit
  // instead, as rclone then unmounts what it can on its way out. Waits
  // stop_grace for the exit (or until ctx ends), sends SIGKILL after that,
  // and returns only once the process is gone. An unmount refused as busy
  // is tried again for busy_retry; one still busy then is detached lazily
  // (fusermount3 -uz, else fusermount -uz: the folder is free at once, and
  // the files open there stay usable until closed; the SIGTERM then waits,
  // within stop_calls, until rclone has let go of the mount, so the files
  // closed meanwhile keep their cache records). The result is what
  // really happened: no error when every mount is gone in the end, else the
  // unmount's. A daemon of Launch that WaitReady has not seen answer yet
  // has mounted nothing: it gets SIGTERM at once.
  // An exit by that SIGTERM is a clean one: ExitErr stays empty.
  base::Status Stop(const base::Context& ctx);

  // Sends SIGKILL; nothing when the process is gone.
  void Kill();

  // Returns once the daemon of Launch answers "core/version", polling at
  // pauses that grow, within limits.ready of its launch (and ctx). Fails as
  // Start does, but for "start rclone", and leaves the process as it is:
  // gone when it exited, else for the caller to Kill or Stop.
  base::Status WaitReady(const base::Context& ctx);

  pid_t Pid() const { return pid_; }

 private:
  friend base::Result<std::shared_ptr<Daemon>> Launch(const Options& opts,
                                                      const DaemonLimits& limits);

  Daemon(rclone::Client client, Options opts, DaemonLimits limits);

  // The body of the daemon's thread: starts the process, writes the
  // process-id file, hands the start's result to started, waits for the exit.
  void Run(base::SpawnOptions spawn, std::promise<base::Status> started);

  const rclone::Client client_;
  const Options opts_;
  const DaemonLimits limits_;
  // When Launch started the process; WaitReady's deadline counts from it.
  std::chrono::steady_clock::time_point launched_{};
  // Set by the thread before it reports the start; fixed from then on.
  std::optional<base::Process> process_;
  pid_t pid_ = -1;

  // Set by Stop before it sends SIGTERM.
  std::atomic<bool> terminated_{false};
  // Set once WaitReady has seen an answer.
  std::atomic<bool> answered_{false};

  mutable std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
  base::Event done_;

  std::jthread thread_;
};

// Starts rclone as a remote-control daemon and returns once it answers
// "core/version". With a process-id file, a daemon of an earlier run named
// in it is ended first. Fails with "start rclone: <cause>", "rclone exited
// during startup: ..." (at once), "rclone did not become ready: <last call's
// error>" after limits.ready, or ctx's error; a start that fails leaves no
// process behind.
base::Result<std::shared_ptr<Daemon>> Start(const base::Context& ctx, const Options& opts,
                                            const DaemonLimits& limits = {});

// The first half of Start: ends a daemon of an earlier run and starts the
// process, returning as soon as it runs (failing only with "start rclone:
// <cause>"); WaitReady then waits for its answer.
base::Result<std::shared_ptr<Daemon>> Launch(const Options& opts, const DaemonLimits& limits = {});

}  // namespace zumro::rclone
