/*
 * Turns signals into the end of a context by way of a pipe. The handler writes the signal's
 * number, and a watcher thread reads it, records it and cancels. Release restores the old
 * handlers, then stops the watcher with a zero byte.
 */
#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zumro::cli {
namespace {

// The write end of the live SignalContext's pipe; the handler only writes
// the signal's number there.
std::atomic<int> signal_pipe{-1};

void OnSignal(int sig) {
  // The write may change errno under the code the signal interrupted.
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const base::Context& parent, std::initializer_list<int> which)
    : SignalContext(base::WithCancel(parent), which) {}

SignalContext::SignalContext(std::pair<base::Context, base::CancelFunc> made,
                             std::initializer_list<int> which)
    : ctx_(std::move(made.first)), cancel_(std::move(made.second)) {
  // Without a pipe no handler is installed, so the signals keep their earlier effect.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signal_pipe.store(pipe_[1]);
  for (int sig : which) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old{};
    if (::sigaction(sig, &sa, &old) == 0) old_.emplace_back(sig, old);
  }
  const int read_fd = pipe_[0];
  watcher_ = std::jthread([this, read_fd] {
    for (;;) {
      struct pollfd p{read_fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char b = 0;
      const ssize_t n = ::read(read_fd, &b, 1);
      if (n == 1) {
        // No signal has number 0, so it can mean stop.
        if (b == 0) return;  // Release
        int expected = 0;
        // Succeeds only while the value is 0, so a later signal cannot replace the first.
        received_.compare_exchange_strong(expected, b);
        cancel_();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  });
}

void SignalContext::Release() {
  if (released_) return;
  released_ = true;
  for (const auto& [sig, old] : old_) ::sigaction(sig, &old, nullptr);
  signal_pipe.store(-1);
  if (pipe_[1] >= 0) {
    const unsigned char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
  }
  // The join comes before the close, so the watcher never polls a closed descriptor.
  if (watcher_.joinable()) watcher_.join();
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  cancel_();
}

}  // namespace zumro::cli
