/*
 * Stops processes and learns of their end by polling a pidfd, which turns readable at that moment.
 * StopChild also waits for its child, so no zombie stays; a ForeignProcess is only watched and
 * signalled, because wait works on a process's own children.
 */
#include "testbed/reap.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace zumro::testbed {
namespace {

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits at most timeout for fd to turn readable (the process ended).
bool PollEnded(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew after an interruption: 5000 ms broken off after 2000 polls for 3000 more.
    // The floor at 0 matters because a negative timeout makes poll wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

void StopChild(base::Process& p, std::chrono::milliseconds grace, int signal) {
  auto done = p.TryWait();
  if (!done || *done) return;
  const int fd = OpenPidfd(p.Pid());
  if (signal != 0) (void)p.Signal(signal);
  // Without a pidfd there is nothing to poll, so SIGKILL follows at once, with no grace.
  const bool ended = fd >= 0 && PollEnded(fd, grace);
  if (fd >= 0) ::close(fd);
  if (!ended) (void)p.Signal(SIGKILL);
  (void)p.Wait();
}

ForeignProcess::ForeignProcess(pid_t pid) {
  const int fd = OpenPidfd(pid);
  if (fd >= 0) {
    pid_ = pid;
    fd_ = fd;
  }
}

ForeignProcess::~ForeignProcess() {
  if (fd_ >= 0) ::close(fd_);
}

ForeignProcess::ForeignProcess(ForeignProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  // Keeps the descriptor from being closed twice; the moved-from object then counts as ended.
  other.pid_ = -1;
  other.fd_ = -1;
}

bool ForeignProcess::Ended() const {
  return fd_ < 0 || PollEnded(fd_, std::chrono::milliseconds(0));
}

bool ForeignProcess::WaitEnded(std::chrono::milliseconds timeout) const {
  return fd_ < 0 || PollEnded(fd_, timeout);
}

bool ForeignProcess::StopOrKill(std::chrono::milliseconds grace, int signal) const {
  if (fd_ < 0) return true;
  if (signal != 0) (void)::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0);
  if (PollEnded(fd_, grace)) return true;
  (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  return PollEnded(fd_, grace);
}

std::vector<ForeignProcess> ChildrenOf(pid_t pid) {
  std::vector<ForeignProcess> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // The kernel lists children per thread, so each task is read. If pid is gone, ec takes the error
  // and the result is empty.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) {
      ForeignProcess p(child);
      if (p.Pid() > 0) out.push_back(std::move(p));
    }
  }
  return out;
}

// Signal 0 only checks and delivers nothing; EPERM means the process is there but may not be
// signalled.
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace zumro::testbed
