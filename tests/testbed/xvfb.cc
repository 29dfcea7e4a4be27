/*
 * Runs an X server as a child process, learns from a pipe which display it chose, and describes a
 * desktop on it by running a Python script. Start has to succeed before SetWorkArea or SetScale,
 * since both reach the server through the display name it stores.
 */
#include "testbed/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "testbed/line_helper.h"

namespace zumro::testbed {

// Waiting after the signal reaps the child. A server whose Start failed after the spawn is stopped
// here too.
Xvfb::~Xvfb() {
  if (process_) {
    (void)process_->Signal(SIGTERM);
    (void)process_->Wait();
  }
}

base::Status Xvfb::Start(const XvfbOptions& options) {
  int ends[2];
  // Close-on-exec keeps stray copies of the write end out of other children; one would hold the
  // pipe open after the server died.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return base::Fail(std::string("pipe: ") + std::strerror(errno));
  // The child gets the write end as its standard output, and names it.
  auto child = base::Spawn(base::SpawnOptions{
      .argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
               fmt::format("{}x{}x{}", options.width, options.height, options.depth)},
      .path = "/usr/bin/Xvfb",
      .env = {"PATH=/usr/bin:/bin"},
      .stdout_io = base::Stdio::Fd(ends[1]),
      .parent_death_signal = SIGTERM,
  });
  ::close(ends[1]);
  if (!child) {
    ::close(ends[0]);
    return base::Fail(child.error());
  }
  process_.emplace(std::move(*child));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces, so only the newline shows it is whole. If the server exits
  // first, read returns 0 and the loop ends early.
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(ends[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  const std::string number(base::TrimSpace(got));
  // Without the newline, "9" could be the start of "99".
  if (number.empty() || got.find('\n') == std::string::npos) {
    return base::Fail("Xvfb did not name its display");
  }
  display_ = ":" + number;
  // Comes after `display_` is set, because Announce needs it.
  if (options.scale != 1) return SetScale(options.scale);
  return {};
}

base::Status Xvfb::Announce(const std::vector<std::string>& args) {
  auto ran = base::Run(base::Context::Background(), PythonHelper("ewmh.py", args),
                       {"PATH=/usr/bin:/bin", "DISPLAY=" + display_});
  if (!ran) return base::Fail(ran.error());
  if (!ran->status.Success()) return base::Fail("ewmh.py: " + ran->stderr_data);
  return {};
}

base::Status Xvfb::SetWorkArea(int x, int y, int width, int height) {
  return Announce({"workarea", std::to_string(x), std::to_string(y), std::to_string(width),
                   std::to_string(height)});
}

base::Status Xvfb::SetScale(double scale) {
  // Rounded, not cut off: 1.1 gives 105.6, sent as 106.
  return Announce({"dpi", std::to_string(static_cast<int>(std::lround(96 * scale)))});
}

}  // namespace zumro::testbed
