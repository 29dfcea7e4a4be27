#include "testbed/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace zumro::testbed {

Xvfb::~Xvfb() {
  if (process_) {
    (void)process_->Signal(SIGTERM);
    (void)process_->Wait();
  }
}

base::Status Xvfb::Start() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return base::Fail(std::string("pipe: ") + std::strerror(errno));
  // The child gets the write end as its standard output, and names it.
  auto child = base::Spawn(base::SpawnOptions{
      .argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
               "1280x1024x24"},
      .path = "/usr/bin/Xvfb",
      .env = {"PATH=/usr/bin:/bin"},
      .stdout_io = base::Stdio::Fd(ends[1]),
  });
  ::close(ends[1]);
  if (!child) {
    ::close(ends[0]);
    return base::Fail(child.error());
  }
  process_.emplace(std::move(*child));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
  if (number.empty() || got.find('\n') == std::string::npos) {
    return base::Fail("Xvfb did not name its display");
  }
  display_ = ":" + number;
  return {};
}

}  // namespace zumro::testbed
