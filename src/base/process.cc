/*
 * Starts child processes on Linux, waits for them and signals them, and finds programs and
 * environment variables. Spawn prepares a ChildPlan, forks, and learns through a close-on-exec
 * pipe whether the child reached exec; the resulting Process holds the pid and the parent's pipe
 * ends. Run builds on it and polls the output pipes, the child's end and cancellation together. A
 * mutex in State orders reaping against Signal. RaiseOpenFileLimit keeps the old limit, which
 * children get back before exec.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/slashpath.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace zumro::base {

namespace {

// Moves a close-on-exec descriptor to a number of 3 or more, so that it
// cannot collide with the child's standard streams.
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.Get() >= 3) return fd;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(SysErr("fcntl", errno));
  return UniqueFd(moved);
}

// The steps of the child before exec, reported back when one fails.
enum class Stage : int32_t { kSetpgid = 1, kPdeathSignal, kChdir, kDup, kExec };

// The record sent over the report pipe. It is far smaller than PIPE_BUF, so the write is atomic
// and does not arrive in pieces.
struct ChildFailure {
  int32_t stage = 0;
  int32_t code = 0;
};

// Everything the child needs, prepared before fork: after fork the child
// only makes async-signal-safe calls and touches no allocator.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};
  int report = -1;
  bool new_group = false;
  int pdeath_signal = 0;
  pid_t parent = 0;
  int max_fd = 0;
};

[[noreturn]] void ChildFail(const ChildPlan& plan, Stage stage) {
  ChildFailure f{static_cast<int32_t>(stage), errno};
  ssize_t n;
  do {
    n = ::write(plan.report, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Leaves the child with descriptors 0, 1, 2 and the report pipe, the latter
// close-on-exec.
// The soft limit of open files as the program found it, given back to
// children; set once by RaiseOpenFileLimit before threads start.
bool nofile_raised = false;
rlimit nofile_before{};

void CloseAboveStdio(const ChildPlan& plan) {
  // This marks the descriptors instead of closing them, so the report pipe stays usable until exec
  // and a failed execve can still be reported.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag; before 5.9 the call.
  unsigned r = static_cast<unsigned>(plan.report);
  // Closes the ranges on both sides of the report pipe. With the pipe at 3 the lower range would
  // run from 3 to 2, so it is skipped.
  if ((r == 3 || ::syscall(SYS_close_range, 3u, r - 1, 0u) == 0) &&
      ::syscall(SYS_close_range, r + 1, ~0u, 0u) == 0) {
    return;
  }
  for (int fd = 3; fd < plan.max_fd; ++fd) {
    if (fd != plan.report) ::close(fd);
  }
}

[[noreturn]] void ChildMain(const ChildPlan& plan) {
  // Every signal back at its default: an ignored signal would stay ignored
  // across exec. The mask stays full until the dispositions are reset.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // The zeros make the child leader of a new group whose id is its own pid, as SignalGroup
  // expects.
  if (plan.new_group && ::setpgid(0, 0) != 0) ChildFail(plan, Stage::kSetpgid);
  if (plan.pdeath_signal != 0 &&
      ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.pdeath_signal)) != 0) {
    ChildFail(plan, Stage::kPdeathSignal);
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The parent may have died before the death signal was armed; then the
  // signal will never come, so deliver it now.
  if (plan.pdeath_signal != 0 && ::getppid() != plan.parent) {
    ::kill(::getpid(), plan.pdeath_signal);
    ::_exit(127);
  }

  if (nofile_raised) ::setrlimit(RLIMIT_NOFILE, &nofile_before);

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFail(plan, Stage::kChdir);

  // First lift every source above 2, so that no dup2 below overwrites a
  // source still to be used; dup2 then clears close-on-exec on 0, 1, 2.
  std::array<int, 3> src = plan.stdio;
  // With stdin from 5 and stdout from 0, the first dup2 would replace 0 before it was copied.
  // Lifting also rules out dup2 of a number onto itself, which would leave close-on-exec set.
  for (int& fd : src) {
    if (fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) ChildFail(plan, Stage::kDup);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(src[i], i) < 0) ChildFail(plan, Stage::kDup);
  }
  CloseAboveStdio(plan);

  ::execve(plan.path, plan.argv, plan.envp);
  // Reached only when execve failed. A relative path was looked up from plan.dir, because chdir
  // came first.
  ChildFail(plan, Stage::kExec);
}

// The array points into the strings of v, which must outlive it unchanged, and ends with the null
// that execve needs.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
  }
  return st;
}

Error ErrnoError(int code) { return Error::WithPayload(ErrnoText(code), SysError{code}); }

}  // namespace

// ---------------------------------------------------------------------------
// ExitStatus

std::string ExitStatus::String() const {
  // A signal takes precedence over the code. Only the first letter is lowered, so SIGKILL gives
  // "signal: killed".
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* d = ::sigdescr_np(signal);
  if (d == nullptr) return "signal: signal " + std::to_string(signal);
  std::string text = d;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return "signal: " + text;
}

// ---------------------------------------------------------------------------
// Process

struct Process::State {
  // Guards reaped and status. State sits behind a pointer because a mutex cannot move while a
  // Process can.
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  std::array<UniqueFd, 3> pipes;
};

Process::Process(pid_t pid, bool own_group, std::unique_ptr<State> state)
    : pid_(pid), own_group_(own_group), state_(std::move(state)) {}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(std::exchange(o.own_group_, false)),
      state_(std::move(o.state_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = std::exchange(o.own_group_, false);
    state_ = std::move(o.state_);
  }
  return *this;
}

// Defined here, where State is complete. It neither kills nor reaps, so a child dropped without
// Wait runs on.
Process::~Process() = default;

// Blocks until the child ends; later calls return the stored status. The long wait runs without
// the lock, so Signal and TryWait can work meanwhile.
Result<ExitStatus> Process::Wait() {
  if (!state_) return Fail("wait: no process");
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait without reaping, so that the pid stays ours until the lock below is
  // held: Signal never reaches a pid the system has handed out again.
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int code = errno;
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;  // reaped by TryWait meanwhile
    return Fail(SysErr("wait", code));
  }
  std::lock_guard lock(state_->mu);
  // Another caller may have reaped the child just before the lock was taken. If not, it has
  // already ended, so waitpid does not block here.
  if (state_->reaped) return state_->status;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(SysErr("wait", errno));
  state_->reaped = true;
  state_->status = FromWaitStatus(ws);
  return state_->status;
}

// An empty optional in a good result means that the child still runs. WNOHANG keeps the call short
// enough to hold the lock throughout.
Result<std::optional<ExitStatus>> Process::TryWait() {
  if (!state_) return Fail("wait: no process");
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(SysErr("wait", errno));
  if (r == 0) return std::optional<ExitStatus>();
  state_->reaped = true;
  state_->status = FromWaitStatus(ws);
  return std::optional<ExitStatus>(state_->status);
}

Status Process::Signal(int sig) {
  if (!state_) return Fail("kill: no process");
  // While the lock is held and reaped is false, the pid still names our child, running or zombie,
  // so kill cannot hit a stranger.
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(kErrProcessDone);
  if (::kill(pid_, sig) != 0) return Fail(SysErr("kill", errno));
  return {};
}

Status Process::SignalGroup(int sig) {
  if (!state_) return Fail("kill: no process");
  if (!own_group_) return Fail("kill: the process has no group of its own");
  // A negative pid addresses the whole group, which works because the child's pid is also the
  // group id.
  if (::kill(-pid_, sig) != 0) return Fail(SysErr("kill", errno));
  return {};
}

int Process::StdinPipe() const { return state_ ? state_->pipes[0].Get() : -1; }
int Process::StdoutPipe() const { return state_ ? state_->pipes[1].Get() : -1; }
int Process::StderrPipe() const { return state_ ? state_->pipes[2].Get() : -1; }

void Process::CloseStdin() {
  if (state_) state_->pipes[0].Reset();
}

void Process::CloseOutputPipes() {
  if (!state_) return;
  state_->pipes[1].Reset();
  state_->pipes[2].Reset();
}

// ---------------------------------------------------------------------------
// Spawn

Result<Process> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Fail("exec: no command");
  // No PATH search happens here: the name is used as given, with argv[0] as the fallback.
  const std::string& path = opts.path.empty() ? opts.argv[0] : opts.path;

  std::vector<char*> argv = CStrings(opts.argv);
  std::vector<char*> envp = CStrings(opts.env);

  auto state = std::make_unique<Process::State>();
  UniqueFd devnull;
  std::array<UniqueFd, 3> child_ends;
  ChildPlan plan;
  const std::array<const Stdio*, 3> stdio{&opts.stdin_io, &opts.stdout_io, &opts.stderr_io};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case Stdio::Kind::kNull:
        if (devnull.Get() < 0) {
          devnull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (devnull.Get() < 0) return Fail(PathError("open", "/dev/null", errno));
        }
        plan.stdio[i] = devnull.Get();
        break;
      case Stdio::Kind::kFd:
        if (stdio[i]->fd < 0) return Fail(Wrap(ErrnoError(EBADF), "exec: standard stream"));
        plan.stdio[i] = stdio[i]->fd;
        break;
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysErr("pipe", errno));
        // stdin: the child reads p[0]; stdout and stderr: the child writes p[1].
        int child = i == 0 ? 0 : 1;
        child_ends[i] = UniqueFd(p[child]);
        state->pipes[i] = UniqueFd(p[1 - child]);
        plan.stdio[i] = child_ends[i].Get();
        break;
      }
    }
  }

  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return Fail(SysErr("pipe", errno));
  UniqueFd report_read(rp[0]);
  auto report_write = AboveStdio(UniqueFd(rp[1]));
  if (!report_write) return Fail(report_write.error());

  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  plan.report = report_write->Get();
  plan.new_group = opts.new_process_group;
  plan.pdeath_signal = opts.parent_death_signal;
  plan.parent = ::getpid();
  struct rlimit rl;
  // Bound for the child's close loop, measured before the child restores the lower limit, since
  // descriptors may be open above that one. Huge or unlimited values become 1048576.
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                        rl.rlim_cur < (1u << 20)
                    ? static_cast<int>(rl.rlim_cur)
                    : (1 << 20);

  // No signal handler of ours may run in the child before it has reset the
  // dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) ChildMain(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(PathError("fork/exec", path, fork_errno));

  // While the parent held its own copy of the write end, the read below would not see end of file.
  // The same goes for the output pipes and whoever reads them.
  report_write->Reset();
  for (UniqueFd& fd : child_ends) fd.Reset();
  devnull.Reset();

  // The report pipe closes at exec; a failure before it arrives as a record.
  ChildFailure f;
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  // Zero bytes mean that exec closed the pipe. A full record means that the child failed earlier,
  // so it is reaped here and the caller gets no Process.
  if (n != 0) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof f)) {
      return Fail(PathError("fork/exec", path, n < 0 ? errno : EIO));
    }
    if (static_cast<Stage>(f.stage) == Stage::kChdir) {
      return Fail(PathError("chdir", opts.dir, f.code));
    }
    return Fail(PathError("fork/exec", path, f.code));
  }
  return Process(pid, opts.new_process_group, std::move(state));
}

// ---------------------------------------------------------------------------
// Run

namespace {

struct Capture {
  int fd = -1;
  std::string* data = nullptr;
  bool* truncated = nullptr;
  bool open = false;
};

// Reads what is there; false at end of stream.
bool Drain(Capture& c, size_t cap) {
  // Reading goes on past the cap, because a child whose output is left unread would block on a
  // full pipe. With a cap of 10 and 8 bytes held, 5 new bytes leave room for 2; the other 3 are
  // dropped and truncated is set. Filling the cap exactly does not set it.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = cap > c.data->size() ? cap - c.data->size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      c.data->append(buf, keep);
      if (keep < static_cast<size_t>(n)) *c.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Whether the child has ended, leaving it unreaped.
bool HasEnded(pid_t pid) {
  siginfo_t info;
  // With WNOHANG waitid also returns 0 for a running child, and only the zeroed si_pid tells the
  // cases apart. An error counts as ended, so Run leaves its loop and Wait reports it.
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

}  // namespace

Result<RunOutput> Run(const Context& ctx, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const RunOptions& opts) {
  // A non-zero exit or a death by signal is a result, not an error. argv[0] has to be a usable
  // path.
  if (auto err = ctx.Err()) return Fail(*err);

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.Get() < 0) return Fail(SysErr("eventfd", errno));

  SpawnOptions so;
  so.argv = argv;
  so.env = env;
  so.dir = opts.dir;
  so.stdout_io = Stdio::Pipe();
  so.stderr_io = Stdio::Pipe();
  so.new_process_group = opts.new_process_group;
  so.parent_death_signal = opts.parent_death_signal;
  auto child = Spawn(so);
  if (!child) return Fail(child.error());

  // Present while the child is not reaped, so that its end can be polled.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->Pid(), 0u)));

  RunOutput out;
  std::array<Capture, 2> caps{
      Capture{child->StdoutPipe(), &out.stdout_data, &out.stdout_truncated, true},
      Capture{child->StderrPipe(), &out.stderr_data, &out.stderr_truncated, true}};
  // Drain reads until EAGAIN, so the read ends must not block. The child's write ends are separate
  // open files and keep their mode.
  for (Capture& c : caps) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);

  int wake_fd = wake.Get();
  // An eventfd can be polled beside the pipes, and its count stays set, so a cancellation just
  // before poll is not missed.
  Registration on_done = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  });

  bool ended = false;
  bool canceled = false;
  // A grandchild that inherited the output pipes keeps this loop going after the child itself has
  // ended.
  while (!canceled && (caps[0].open || caps[1].open || !ended)) {
    // Slot 0 is the wake descriptor, open pipes follow, and the pidfd comes last. owner maps a
    // slot back to its Capture, since closed pipes shift the numbers.
    std::array<pollfd, 4> fds;
    std::array<Capture*, 4> owner{};
    nfds_t nfds = 0;
    fds[nfds++] = pollfd{wake_fd, POLLIN, 0};
    for (Capture& c : caps) {
      if (!c.open) continue;
      owner[nfds] = &c;
      fds[nfds++] = pollfd{c.fd, POLLIN, 0};
    }
    nfds_t pid_slot = nfds;
    if (!ended && pidfd.Get() >= 0) fds[nfds++] = pollfd{pidfd.Get(), POLLIN, 0};
    // Without a pidfd the child's end is looked for every 50 ms.
    int timeout = !ended && pidfd.Get() < 0 ? 50 : -1;
    int r = ::poll(fds.data(), nfds, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      child->Signal(SIGKILL);
      child->CloseOutputPipes();
      child->Wait();
      return Fail(SysErr("poll", code));
    }
    // Cancellation is looked at first, so it wins even when the child ended in the same round.
    if (fds[0].revents != 0) {
      canceled = true;
      break;
    }
    for (nfds_t i = 1; i < pid_slot; ++i) {
      if (fds[i].revents != 0 && !Drain(*owner[i], opts.output_cap)) owner[i]->open = false;
    }
    if (!ended && (pidfd.Get() < 0 || (pid_slot < nfds && fds[pid_slot].revents != 0))) {
      ended = HasEnded(child->Pid());
    }
  }
  on_done.Stop();

  if (canceled) {
    // The unreaped child still keeps its group id from being reused, so the group is killed before
    // Wait. Output captured so far is dropped.
    if (opts.new_process_group) child->SignalGroup(SIGKILL);
    child->Signal(SIGKILL);
    child->CloseOutputPipes();
    child->Wait();
    return Fail(ctx.Err().value_or(kErrCanceled));
  }
  child->CloseOutputPipes();
  auto st = child->Wait();
  if (!st) return Fail(st.error());
  out.status = *st;
  return out;
}

// ---------------------------------------------------------------------------
// LookPath

namespace {

// Nothing when file is an executable regular file, else the reason.
std::optional<Error> CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return PathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError(EISDIR);
  // One execute bit of the three is enough here; faccessat then asks for the effective user, whose
  // rights count at exec.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return ErrnoError(EACCES);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return ErrnoError(errno);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string LookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& kv : env) {
    // The = must follow the name directly, so HOME does not match HOMEDIR=/x. The size check keeps
    // the index in range.
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name)) {
      return kv.substr(name.size() + 1);
    }
  }
  return "";
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

Result<std::string> ExecutablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", kSelf, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(PathError("readlink", kSelf, ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  // Linux adds this suffix to the link text once the running file has been unlinked; it is not
  // part of the path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  auto fail = [name](const Error& cause) { return Fail(Wrap(cause, "exec: " + Quote(name))); };
  std::string file(name);
  if (name.find('/') != std::string_view::npos) {
    if (auto err = CheckExecutable(file)) return fail(*err);
    return file;
  }
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are passed over: /usr/bin::tools:/bin tries only /usr/bin and
    // /bin.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = JoinSlashPath(dir, name);
    // No error means runnable. A file that fails the check does not stop the search, and its
    // reason is not kept.
    if (!CheckExecutable(candidate)) return candidate;
  }
  return fail(kErrExecNotFound);
}

// A write to a pipe without a reader then fails with EPIPE instead of ending the process.
// ChildMain undoes this for children.
void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Recorded only once the raise has worked. A second call finds the limit at its maximum and
  // returns early, which keeps the first value.
  nofile_before = before;
  nofile_raised = true;
}

}  // namespace zumro::base
