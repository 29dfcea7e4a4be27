#include "rclone/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "rclone/version_cache.h"

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long "rclone version" may take.
constexpr auto kVersionLimit = 20s;
// The pauses between two looks, at a starting daemon and at a stale one:
// short at first, as most answers come within a few milliseconds, then
// doubling up to the longest. A look is one local call (or signal 0), so
// even the longest pause stays short: a daemon that took 300 ms is seen
// within 50 ms of its first answer.
constexpr auto kFirstPoll = 10ms;
constexpr auto kLongestPoll = 50ms;

// The pause after next: twice this one, at most kLongestPoll.
base::Duration NextPoll(base::Duration pause) {
  return std::min<base::Duration>(pause * 2, kLongestPoll);
}

constexpr std::string_view kUnixPrefix = "unix://";

// Folders of the storage that rclone leaves alone: segments of large
// objects, the web app's trash and its thumbnails.
constexpr std::array<std::string_view, 3> kExcludedFolders = {".file-segments", ".zumro-trash",
                                                              ".thumbnails"};

// Bytes of random in each remote-control credential.
constexpr size_t kTokenBytes = 24;

// A fresh remote-control credential: 48 lower-case hexadecimal digits.
std::string RandomToken() { return base::RandomHex(kTokenBytes); }

// Folders of a packaged install of the program.
bool IsSystemFolder(std::string_view dir) {
  return dir == "/bin" || dir == "/usr/bin" || dir == "/usr/sbin" || dir == "/usr/local/bin";
}

// The program's name for messages.
std::string ExeName(const std::string& exe) {
  return exe.empty() ? std::string("roverevodo") : base::SlashBase(exe);
}

// Whether something that is not a folder lies at path.
bool ExistsNotFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A decimal integer with an optional sign, filling the whole text.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The three dotted numbers after the first "rclone v" that is followed by
// them.
std::optional<std::string> FindVersion(std::string_view out) {
  constexpr std::string_view kMark = "rclone v";
  auto digits = [&](size_t& i) {
    size_t from = i;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
    return i > from;
  };
  for (size_t at = out.find(kMark); at != std::string_view::npos; at = out.find(kMark, at + 1)) {
    size_t start = at + kMark.size();
    size_t i = start;
    if (!digits(i)) continue;
    if (i >= out.size() || out[i] != '.') continue;
    ++i;
    if (!digits(i)) continue;
    if (i >= out.size() || out[i] != '.') continue;
    ++i;
    if (!digits(i)) continue;
    return std::string(out.substr(start, i - start));
  }
  return std::nullopt;
}

bool Usable(const std::string& path, const std::string& version_cache) {
  auto version = CachedBinaryVersion(base::Context::Background(), path, version_cache);
  return version && VersionAtLeast(*version, kMinVersion);
}

// The remote-control address: the socket (whatever lay at its path removed
// first), or a loopback TCP port that was free a moment ago.
base::Result<std::string> RcAddr(const std::string& socket_path) {
  if (!socket_path.empty()) {
    std::remove(socket_path.c_str());
    return std::string(kUnixPrefix) + socket_path;
  }
  auto fail = [](std::string_view op, int code) {
    return base::Fail(base::Wrap(base::SysErr(op, code), "pick rc port"));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int code = errno;
    ::close(fd);
    return fail("listen", code);
  }
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

// This process's environment without every variable of rclone's own,
// whatever the case of its name.
std::vector<std::string> CleanEnv(std::vector<std::string> env) {
  constexpr std::string_view kPrefix = "RCLONE_";
  std::erase_if(env, [&](const std::string& e) {
    return e.size() >= kPrefix.size() &&
           base::EqualFoldAscii(std::string_view(e).substr(0, kPrefix.size()), kPrefix);
  });
  return env;
}

std::vector<std::string> RcdArgv(const Options& opts, const std::string& addr) {
  std::vector<std::string> argv = {
      opts.binary,           "rcd",         "--rc-addr",    addr,          "--config",
      opts.config_file,      "--cache-dir", opts.cache_dir, "--log-level", "INFO",
      "--use-json-log=false"};
  for (std::string_view folder : kExcludedFolders) {
    argv.push_back("--exclude");
    argv.push_back(fmt::format("/{}/**", folder));
  }
  if (!opts.log_file.empty()) {
    argv.insert(argv.end(), {"--log-file", opts.log_file, "--log-file-max-size", "10M",
                             "--log-file-max-backups", "5"});
  }
  if (!opts.user_agent.empty()) argv.insert(argv.end(), {"--user-agent", opts.user_agent});
  if (opts.use_server_modtime) argv.push_back("--use-server-modtime");
  return argv;
}

std::vector<std::string> RcdEnv(const Options& opts, const std::string& user,
                                const base::Secret& pass) {
  std::vector<std::string> env = CleanEnv(base::ProcessEnvironment());
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  env.push_back("RCLONE_RC_USER=" + user);
  env.push_back("RCLONE_RC_PASS=" + pass.Reveal());
  if (opts.transfers > 0) env.push_back(fmt::format("RCLONE_TRANSFERS={}", opts.transfers));
  return env;
}

// Whether a process ended as SIGTERM ends rclone: by the signal, or with
// rclone's exit status for it (128 + the signal's number).
bool EndedByTerm(const base::ExitStatus& status) {
  return status.signal == SIGTERM || status.code == 128 + SIGTERM;
}

// Written in place: the file only says which process to look at.
void WritePIDFile(const std::string& path, pid_t pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A file that was there already keeps its mode through open.
  (void)::fchmod(fd, 0600);
  (void)base::WriteAll(fd, std::to_string(pid), path);
  ::close(fd);
}

// Whether pid runs an rclone daemon serving addr: its program file is named
// rclone (also after that file was deleted), its first argument is "rcd" and
// "--rc-addr" is followed by addr. The address keeps an rclone of the user's
// own, which may have been handed a stale daemon's process id, out of harm.
bool ProcessIsRclone(pid_t pid, const std::string& addr) {
  if (addr.empty()) return false;
  const std::string proc = fmt::format("/proc/{}", pid);
  char target[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target);
  if (n <= 0) return false;
  if (!base::SlashBase(std::string_view(target, static_cast<size_t>(n))).starts_with("rclone")) {
    return false;
  }
  auto cmdline = base::ReadFile(proc + "/cmdline");
  if (!cmdline) return false;
  std::string_view text = *cmdline;
  if (text.ends_with('\0')) text.remove_suffix(1);
  std::vector<std::string_view> args = Split(text, '\0');
  if (args.size() < 2 || args[1] != "rcd") return false;
  for (size_t i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == "--rc-addr" && args[i + 1] == addr) return true;
  }
  return false;
}

// SIGTERM, then SIGKILL when the process is still there after grace.
void Terminate(pid_t pid, base::Duration grace) {
  (void)::kill(pid, SIGTERM);
  const auto deadline = SteadyClock::now() + grace;
  for (base::Duration pause = kFirstPoll;; pause = NextPoll(pause)) {
    if (::kill(pid, 0) != 0) return;
    auto left = deadline - SteadyClock::now();
    if (left <= base::Duration::zero()) break;
    std::this_thread::sleep_for(std::min<base::Duration>(pause, left));
  }
  (void)::kill(pid, SIGKILL);
}

// Ends a daemon of an earlier run named in the process-id file, and removes
// the file.
void KillStale(const std::string& pid_file, const std::string& addr, base::Duration grace) {
  auto text = base::ReadFile(pid_file);
  if (!text) return;
  auto pid = ParseInt(base::TrimSpace(*text));
  if (pid && *pid > 0 && *pid <= INT_MAX && ProcessIsRclone(static_cast<pid_t>(*pid), addr)) {
    Terminate(static_cast<pid_t>(*pid), grace);
  }
  ::unlink(pid_file.c_str());
}

}  // namespace

FindEnv FindEnv::Current() {
  FindEnv env;
  if (base::Result<std::string> exe = base::ExecutablePath()) env.exe = base::ResolvePath(*exe);
  env.rclone_env = base::Getenv(kRcloneEnv);
  env.path_env = base::Getenv("PATH");
  return env;
}

std::vector<std::string> Candidates(const FindEnv& env) {
  std::vector<std::string> out;
  if (!env.rclone_env.empty()) out.push_back(env.rclone_env);
  if (env.exe.empty()) {
    out.push_back(env.packaged);
    return out;
  }
  const std::string dir = base::SlashDir(env.exe);
  std::string beside = base::JoinSlashPath(dir, "rclone");
  if (IsSystemFolder(dir)) {
    out.push_back(env.packaged);
    out.push_back(std::move(beside));
  } else {
    out.push_back(std::move(beside));
    out.push_back(env.packaged);
  }
  return out;
}

base::Result<std::string> FindBinary() { return FindBinary(FindEnv::Current()); }

base::Result<std::string> FindBinary(const FindEnv& env) {
  std::optional<std::string> fallback;
  for (const std::string& candidate : Candidates(env)) {
    if (!ExistsNotFolder(candidate)) continue;
    if (!env.rclone_env.empty() && candidate == env.rclone_env) return candidate;
    if (Usable(candidate, env.version_cache)) return candidate;
    if (!fallback) fallback = candidate;
  }
  if (auto found = base::LookPath("rclone", env.path_env)) {
    if (!fallback || Usable(*found, env.version_cache)) return *found;
  }
  if (fallback) return *fallback;
  return base::Fail(fmt::format(
      "rclone not found next to {} or on PATH; reinstall Zumro Drive (or set {} to an rclone {}+)",
      ExeName(env.exe), kRcloneEnv, kMinVersion));
}

base::Result<std::string> BinaryVersion(const base::Context& ctx, const std::string& path) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kVersionLimit);
  auto out = base::Run(run_ctx, {path, "version"}, base::ProcessEnvironment());
  cancel();
  const std::string context = fmt::format("run {} version", path);
  if (!out) return base::Fail(base::Wrap(out.error(), context));
  if (!out->status.Success())
    return base::Fail(base::Wrap(base::Error(out->status.String()), context));
  auto version = FindVersion(out->stdout_data);
  if (!version) return base::Fail("unrecognised rclone version output");
  return *version;
}

bool VersionAtLeast(std::string_view have, std::string_view want) {
  have = have.substr(0, have.find('-'));
  const std::vector<std::string_view> h = Split(have, '.');
  const std::vector<std::string_view> w = Split(want, '.');
  for (size_t i = 0; i < w.size(); ++i) {
    int64_t hn = i < h.size() ? ParseInt(h[i]).value_or(0) : 0;
    int64_t wn = ParseInt(w[i]).value_or(0);
    if (hn != wn) return hn > wn;
  }
  return true;
}

base::Error TooOld(std::string_view path, std::string_view version) {
  return base::Error(fmt::format(
      "rclone {} at {} is too old (need {} or newer); Zumro Drive comes with its own rclone, "
      "reinstall it to put that back",
      version, path, kMinVersion));
}

// ---------------------------------------------------------------------------
// Daemon

Daemon::Daemon(rclone::Client client, Options opts, DaemonLimits limits)
    : client_(std::move(client)), opts_(std::move(opts)), limits_(limits) {}

Daemon::~Daemon() {
  if (!done_.IsSet()) Kill();
  // thread_ goes first of the members: it joins once the process is reaped.
}

std::optional<base::Error> Daemon::ExitErr() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Daemon::Kill() {
  if (process_) (void)process_->Signal(SIGKILL);
}

namespace {

bool IsBusy(const base::Error& err) {
  return err.Text().find("Device or resource busy") != std::string::npos ||
         base::ErrnoOf(err) == EBUSY;
}

// Whether a file system is mounted at folder, as the kernel lists it.
bool MountedAt(const std::string& folder) {
  auto info = base::ReadFile("/proc/self/mountinfo");
  if (!info) return false;
  // Field 5 is the mount point, with " ", "\t", "\n" and "\\" escaped.
  std::string escaped;
  for (char c : folder) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      escaped += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  for (std::string_view line : Split(*info, '\n')) {
    std::vector<std::string_view> f = Split(line, ' ');
    if (f.size() > 4 && f[4] == escaped) return true;
  }
  return false;
}

// Detaches the mount at folder lazily; whether it is gone.
bool DetachLazily(const std::string& folder) {
  std::string path = base::Getenv("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  for (std::string_view helper : {"fusermount3", "fusermount"}) {
    auto bin = base::LookPath(helper, path);
    if (!bin) continue;
    auto out = base::Run(base::Context::Background(), {*bin, "-uz", "--", folder}, {});
    if (out && out->status.Success()) break;
  }
  return !MountedAt(folder);
}

}  // namespace

base::Status Daemon::Stop(const base::Context& ctx) {
  if (done_.IsSet()) return {};
  base::Status unmount;
  if (!answered_.load()) {
    // A daemon that has never answered has mounted nothing.
    terminated_.store(true);
    if (process_) (void)process_->Signal(SIGTERM);
  } else {
    auto [calls, cancel] = base::WithTimeout(ctx, limits_.stop_calls);
    unmount = client_.UnmountAll(calls);
    // A program that has just opened something there lets go in a moment.
    const auto until = std::chrono::steady_clock::now() + limits_.busy_retry;
    while (!unmount && IsBusy(unmount.error()) && std::chrono::steady_clock::now() < until &&
           base::SystemClock().Sleep(calls, limits_.busy_pause)) {
      unmount = client_.UnmountAll(calls);
    }
    // rclone lists a mount until its unmount succeeds.
    auto mounts = unmount ? base::Result<std::vector<ActiveMount>>{} : client_.ListMounts(calls);
    bool settled = true;
    if (!unmount && mounts) {
      bool gone = true;
      for (const ActiveMount& m : *mounts) {
        if (!MountedAt(m.mount_point)) continue;
        if (IsBusy(unmount.error()) && DetachLazily(m.mount_point)) {
          settled = false;
        } else {
          gone = false;
        }
      }
      if (gone) unmount = {};
    }
    // A lazily detached mount still serves the files open there, and rclone
    // saves a file's cache record only when its last holder lets go: a file
    // whose close returned is lost if rclone is ended before that. rclone
    // lists the mount until its FUSE connection has ended and every request
    // on it was answered; a file still open when stop_calls has passed was
    // never closed, so its writer has been told nothing.
    for (base::Duration pause = kFirstPoll; unmount && !settled; pause = NextPoll(pause)) {
      auto listed = client_.ListMounts(calls);
      if (listed && listed->empty()) {
        settled = true;
      } else if (!listed || !base::SystemClock().Sleep(calls, pause)) {
        break;
      }
    }
    if (unmount) {
      // Nothing is left to lose once every mount is gone (a write-back
      // cache's uploads are settled before a stop): SIGTERM ends rclone as
      // "core/quit" does, without the 1.5 s rclone sleeps after answering it.
      terminated_.store(true);
      if (process_) (void)process_->Signal(SIGTERM);
    } else {
      (void)client_.Quit(calls);
    }
    cancel();
  }
  if (!done_.WaitFor(ctx, limits_.stop_grace)) {
    Kill();
    done_.Wait(base::Context::Background());
  }
  return unmount;
}

void Daemon::Run(base::SpawnOptions spawn, std::promise<base::Status> started) {
  auto process = base::Spawn(spawn);
  if (!process) {
    done_.Set();
    started.set_value(base::Fail(process.error()));
    return;
  }
  pid_ = process->Pid();
  process_.emplace(std::move(*process));
  if (!opts_.pid_file.empty()) WritePIDFile(opts_.pid_file, pid_);
  started.set_value({});

  auto status = process_->Wait();
  std::optional<base::Error> err;
  if (!status) {
    err = status.error();
  } else if (!status->Success() && !(terminated_.load() && EndedByTerm(*status))) {
    err = base::Error(status->String());
  }
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // A newer daemon may have written its own id there meanwhile: remove the
  // file only while it still names this process.
  if (!opts_.pid_file.empty()) {
    auto named = base::ReadFile(opts_.pid_file);
    if (named && *named == std::to_string(pid_)) ::unlink(opts_.pid_file.c_str());
  }
  done_.Set();
}

base::Result<std::shared_ptr<Daemon>> Launch(const Options& opts, const DaemonLimits& limits) {
  // A daemon of an earlier run can only be told apart from the user's own
  // rclone by its socket.
  const std::string own_addr = opts.socket.empty() ? "" : std::string(kUnixPrefix) + opts.socket;
  if (!opts.pid_file.empty()) KillStale(opts.pid_file, own_addr, limits.stale_grace);

  std::string user = RandomToken();
  base::Secret pass{RandomToken()};
  auto addr = RcAddr(opts.socket);
  if (!addr) return base::Fail(addr.error());

  base::SpawnOptions spawn;
  spawn.argv = RcdArgv(opts, *addr);
  spawn.env = RcdEnv(opts, user, pass);
  spawn.new_process_group = true;
  spawn.parent_death_signal = SIGTERM;

  std::shared_ptr<Daemon> daemon(new Daemon(NewClient(*addr, std::move(user), pass), opts, limits));
  std::promise<base::Status> started;
  std::future<base::Status> start_result = started.get_future();
  daemon->launched_ = SteadyClock::now();
  try {
    daemon->thread_ = std::jthread(
        [d = daemon.get(), spawn = std::move(spawn), started = std::move(started)]() mutable {
          d->Run(std::move(spawn), std::move(started));
        });
  } catch (const std::system_error& e) {
    return base::Fail(base::Wrap(base::SysErr("thread", e.code().value()), "start rclone"));
  }
  if (auto st = start_result.get(); !st) return base::Fail(base::Wrap(st.error(), "start rclone"));
  return daemon;
}

base::Status Daemon::WaitReady(const base::Context& ctx) {
  const auto deadline = launched_ + limits_.ready;
  for (base::Duration pause = kFirstPoll;; pause = NextPoll(pause)) {
    std::optional<base::Error> last;
    {
      auto [call_ctx, cancel] = base::WithTimeout(ctx, limits_.ready_call);
      auto version = client_.Version(call_ctx);
      cancel();
      if (version) {
        answered_.store(true);
        return {};
      }
      last = version.error();
    }
    if (done_.WaitFor(ctx, pause)) {
      std::string why = ExitErr().value_or(base::Error("exit status 0")).Text();
      if (opts_.log_file.empty()) return base::Fail("rclone exited during startup: " + why);
      return base::Fail(
          fmt::format("rclone exited during startup: {} (see {})", why, opts_.log_file));
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (SteadyClock::now() >= deadline)
      return base::Fail(base::Wrap(*last, "rclone did not become ready"));
  }
}

base::Result<std::shared_ptr<Daemon>> Start(const base::Context& ctx, const Options& opts,
                                            const DaemonLimits& limits) {
  auto daemon = Launch(opts, limits);
  if (!daemon) return daemon;
  if (auto st = (*daemon)->WaitReady(ctx); !st) {
    // Dropping the daemon waits for its exit.
    (*daemon)->Kill();
    return base::Fail(st.error());
  }
  return daemon;
}

}  // namespace zumro::rclone
