/*
 * Offers a text to the desktop's clipboard programs in a fixed order and runs the first one that
 * is usable. Write copies the current hooks under a lock, walks the tool table, and turns the
 * outcome of the single run into a status. By default that run is RunTool, one poll loop that
 * feeds the child's input, drains its output and watches for its exit, all on the calling thread.
 * The loop has to do the three together, because waiting on one alone could leave parent and child
 * blocked on each other's full pipes.
 */
#include "clipboard/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace zumro::clipboard {
namespace {

struct Tool {
  std::string_view program;
  std::vector<std::string> args;
  std::string_view needs;  // the environment variable that must not be empty
};

// The order is the preference: xclip and xsel need the same variable, so where both are installed
// xclip is the one that runs.
const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"wl-copy", {}, "WAYLAND_DISPLAY"},
      {"xclip", {"-selection", "clipboard", "-in"}, "DISPLAY"},
      {"xsel", {"--clipboard", "--input"}, "DISPLAY"},
  };
  return tools;
}

// Guards the object CurrentHooks returns. CurrentHooks does not lock by itself, so its callers
// hold this first.
std::mutex hooks_mu;
Hooks& CurrentHooks() {
  static Hooks hooks = DefaultHooks();
  return hooks;
}

// Reads errno, so it must come straight after the call that failed.
base::Error Errno(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The run hook takes three arguments, so the lambda around RunTool is what leaves linger at its
// default.
Hooks DefaultHooks() {
  return Hooks{
      .getenv = base::Getenv,
      .look_path = [](std::string_view name) { return base::LookPath(name, base::Getenv("PATH")); },
      .run = [](const std::string& path, const std::vector<std::string>& argv,
                std::string_view input) { return RunTool(path, argv, input); },
  };
}

void SetHooks(Hooks hooks) {
  std::lock_guard lock(hooks_mu);
  CurrentHooks() = std::move(hooks);
}

RunResult RunTool(const std::string& path, const std::vector<std::string>& argv,
                  std::string_view input, base::Duration linger) {
  RunResult result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.status = base::Fail(Errno("pipe"));
    return result;
  }
  base::UniqueFd out(ends[0]), out_w(ends[1]);
  auto child = base::Spawn(base::SpawnOptions{.argv = argv,
                                              .path = path,
                                              .env = base::ProcessEnvironment(),
                                              .stdin_io = base::Stdio::Pipe(),
                                              .stdout_io = base::Stdio::Fd(out_w.Get()),
                                              .stderr_io = base::Stdio::Fd(out_w.Get())});
  // The parent's copy of the write end has to go, or the read below would never see end of file,
  // even with every child gone.
  out_w.Reset();
  if (!child) {
    result.status = base::Fail(child.error());
    return result;
  }
  // Readable once the child has ended; without pidfds the child's end is
  // looked at between reads.
  base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child->Pid(), 0)));

  // Non-blocking, so that a text larger than the pipe's room goes in piece by piece while output
  // is still being drained.
  int in = child->StdinPipe();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  if (input.empty()) {
    child->CloseStdin();
    in = -1;
  }
  std::optional<base::ExitStatus> status;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool output_open = true;
  while (output_open || !status) {
    // Set once, on the first pass after the exit, so a keeper that goes on printing cannot push
    // the end further away.
    if (status && !deadline) deadline = std::chrono::steady_clock::now() + linger;
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The count was rounded down, so 1 ms is added: with 199.6 ms left poll waits 200 ms, not
      // 199, and does not wake just short of the deadline.
      timeout_ms = static_cast<int>(left.count()) + 1;
    } else if (exited.Get() < 0) {
      timeout_ms = 20;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int at_out = -1, at_in = -1, at_exit = -1;
    if (output_open) {
      at_out = static_cast<int>(n);
      fds[n++] = {out.Get(), POLLIN, 0};
    }
    if (in >= 0) {
      at_in = static_cast<int>(n);
      fds[n++] = {in, POLLOUT, 0};
    }
    if (!status && exited.Get() >= 0) {
      at_exit = static_cast<int>(n);
      fds[n++] = {exited.Get(), POLLIN, 0};
    }
    if (::poll(fds, n, timeout_ms) < 0 && errno != EINTR) break;
    if (at_out >= 0 && (fds[at_out].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      const ssize_t got = ::read(out.Get(), buf, sizeof buf);
      if (got > 0) {
        // Past 64 KiB the data is still read but dropped, so a talkative program never stalls on a
        // full pipe. The size is checked before appending, so the result can reach 65535 + 4096
        // bytes.
        if (result.output.size() < (1 << 16)) result.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
      }
    }
    if (at_in >= 0 && fds[at_in].revents != 0) {
      const ssize_t put = ::write(in, input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<size_t>(put));
      // A reader that has gone away shows up here as a write error. It only ends the feeding; the
      // exit status decides the result.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        child->CloseStdin();
        in = -1;
      }
    }
    if (!status && (at_exit < 0 || fds[at_exit].revents != 0)) {
      auto done = child->TryWait();
      if (!done) {
        result.status = base::Fail(done.error());
        return result;
      }
      if (*done) status = **done;
    }
  }
  // Must come before the Wait below: a child that reads to end of file would otherwise never exit.
  if (in >= 0) child->CloseStdin();
  // Only a failed poll gets here without a status, as the deadline exists only once the status is
  // known.
  if (!status) {
    auto done = child->Wait();
    if (!done) {
      result.status = base::Fail(done.error());
      return result;
    }
    status = *done;
  }
  result.status = *status;
  return result;
}

base::Status Write(std::string_view text) {
  Hooks hooks;
  {
    // Holds the lock for the copy alone, so a slow clipboard program does not block other callers.
    std::lock_guard lock(hooks_mu);
    hooks = CurrentHooks();
  }
  for (const Tool& tool : Tools()) {
    if (hooks.getenv(tool.needs).empty()) continue;
    auto path = hooks.look_path(tool.program);
    // Only an empty variable or a failed lookup moves on to the next program. Once one has run,
    // its outcome is final.
    if (!path) continue;
    std::vector<std::string> argv{std::string(tool.program)};
    argv.insert(argv.end(), tool.args.begin(), tool.args.end());
    const RunResult ran = hooks.run(*path, argv, text);
    const std::string output(base::TrimSpace(ran.output));
    if (!ran.status) {
      return base::Fail(base::Error(std::string(tool.program) + ": " + ran.status.error().Text() +
                                    ": " + output));
    }
    if (!ran.status->Success()) {
      return base::Fail(std::string(tool.program) + ": " + ran.status->String() + ": " + output);
    }
    return {};
  }
  return base::Fail(kErrNoClipboard);
}

base::Status WriteSensitive(std::string_view) { return base::Fail(kErrSensitiveUnsupported); }

}  // namespace zumro::clipboard
