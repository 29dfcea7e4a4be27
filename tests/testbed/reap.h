// Ending the test bed's processes, and the processes they started, without
// leaving any behind: waits that end when the process does (a pidfd), never
// after a guessed time.
//
//   StopChild(process, 5s);                 // SIGTERM, at most 5 s, then SIGKILL
//   auto kids = ChildrenOf(launcher.Pid()); // before the launcher goes
//   ... after it went: for (auto& k : kids) k.StopOrKill(5s);
//
// Thread-safe: yes; each object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "base/process.h"

namespace zumro::testbed {

// Sends signal (0: none) to p, waits for it at most grace, then kills and
// waits for it. Does nothing for a process that was waited for already.
void StopChild(base::Process& p, std::chrono::milliseconds grace, int signal);

// A process that is not this program's child, held by a pidfd so that its id
// cannot be mistaken for a later process's.
class ForeignProcess {
 public:
  // Opens pid; an object for no process when it has gone already.
  explicit ForeignProcess(pid_t pid);
  ~ForeignProcess();
  ForeignProcess(ForeignProcess&& other) noexcept;
  ForeignProcess& operator=(ForeignProcess&&) = delete;
  ForeignProcess(const ForeignProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether the process has ended (a zombie has ended).
  bool Ended() const;
  // Waits at most timeout for the process to end; true when it did.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // Waits at most grace, then sends SIGKILL and waits for the end (at most
  // grace again); true when it ended.
  bool StopOrKill(std::chrono::milliseconds grace, int signal = 0) const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The children of pid now, each held as a ForeignProcess.
std::vector<ForeignProcess> ChildrenOf(pid_t pid);

// Whether a process with this id exists, a zombie included.
bool ProcessExists(pid_t pid);

}  // namespace zumro::testbed
