// The running executable: a snapshot of its file taken when the process
// starts, the test whether the package manager has since replaced that file,
// the self-relaunch into the new file, and the wait of a relaunched process
// for its predecessor to let go of the control socket.
//
//   if (update::ExecutableReplaced()) {
//     if (auto st = update::Relaunch(); st) quit();
//   }
//   ... in the new process, early at start:
//   auto listener = update::WaitRelaunch([&] { return ipc::Listen(path); },
//                                        ipc::kErrAlreadyRunning);
//
// A process started by Relaunch carries ROVEREVODO_RELAUNCH=1 in its
// environment until its WaitRelaunch removes it.
//
// Thread-safe: the snapshot is taken once, before main, and only read
// afterwards. WaitRelaunch changes the process environment and is meant to run
// once, early at start-up, before other threads read the environment.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zumro::update {

// The variable that marks a relaunched process, and its value.
inline constexpr std::string_view kRelaunchVariable = "ROVEREVODO_RELAUNCH";

// How long a relaunched process waits for its predecessor, and how often it
// tries again meanwhile.
inline constexpr base::Duration kRelaunchWait = std::chrono::seconds(90);
inline constexpr base::Duration kRelaunchRetry = std::chrono::milliseconds(500);

// What tells one file from its replacement.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  off_t size = 0;
};

// The file information of path (links followed); none when it cannot be read.
std::optional<FileIdentity> IdentifyFile(std::string_view path);

// Whether the file at path is no longer the one described by saved: another
// inode or device, another modification time or another size. False for an
// empty path, without saved information, and while nothing can be read at
// path (a file deleted and not yet replaced).
bool FileReplaced(std::string_view path, const std::optional<FileIdentity>& saved);

// The executable as found when the process started: its path with links
// resolved (the unresolved path when that failed; empty when the path could
// not be learned) and its file information (none when unreadable).
struct ExecutableSnapshot {
  std::string path;
  std::optional<FileIdentity> info;
};
const ExecutableSnapshot& StartupExecutable();

// Whether the executable file found at start now differs from what it was
// then; false when no snapshot was taken or the file cannot be examined.
bool ExecutableReplaced();

// Starts the executable found at start (else the current one) again with
// this process's arguments after the program name, its environment plus
// ROVEREVODO_RELAUNCH=1 (replacing any value), standard streams on /dev/null,
// nothing else open, an empty signal mask. Does not wait for it: the caller
// is expected to quit right after. Fails with the error of finding or
// starting the program.
base::Status Relaunch();

// Whether ROVEREVODO_RELAUNCH is set to a non-empty value; removes it from
// the environment when it is, so that it passes to no child.
bool TakeRelaunchMark();

// Runs listen once. In a relaunched process (see TakeRelaunchMark), while it
// fails with busy (also when wrapped) and less than 90 seconds have passed
// since the first try, sleeps 500 ms on clock and runs it again. Returns the
// last result; without the mark, the first one, busy or not. listen returns
// a base::Result of any type.
template <class Listen>
auto WaitRelaunch(Listen&& listen, const base::Error& busy,
                  base::Clock& clock = base::SystemClock()) -> decltype(listen()) {
  const base::Time start = clock.Now();
  auto result = listen();
  if (!TakeRelaunchMark()) return result;
  while (!result && base::Is(result.error(), busy) && clock.Now().Sub(start) < kRelaunchWait) {
    clock.Sleep(base::Context::Background(), kRelaunchRetry);
    result = listen();
  }
  return result;
}

}  // namespace zumro::update
