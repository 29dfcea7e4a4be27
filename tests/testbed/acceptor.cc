/*
 * Polls a listening socket together with an eventfd on one thread and serves each accepted
 * connection on another. Start sets both descriptors before that thread begins, so the loop reads
 * them without the lock; mu_ guards the flags, the count and the connection list. Stop sets
 * stopping_, shuts the listed sockets down, writes the eventfd, joins the loop and the
 * connections' threads, and closes the descriptors last.
 */
#include "testbed/acceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/unique_fd.h"

namespace zumro::testbed {

base::Status Acceptor::Start(int listen_fd, Serve serve) {
  // Owned from the first line, so each early return below also closes the caller's descriptor.
  base::UniqueFd listener(listen_fd);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return base::Fail("accept: stopped");
    if (started_) return base::Fail("accept: already started");
    started_ = true;
  }
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return base::Fail(base::SysErr("eventfd", errno));
  serve_ = std::move(serve);
  listen_fd_ = listener.Release();
  wake_fd_ = wake.Release();
  thread_ = std::jthread([this] { Loop(); });
  return {};
}

uint64_t Acceptor::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void Acceptor::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the tests' connections a moment to close.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A finished connection's thread no longer needs the lock to end.
    conns_.remove_if([](const Conn& c) { return c.done; });
    Conn& conn = conns_.emplace_back();
    conn.fd = fd;
    const uint64_t n = ++accepted_;
    // mu_ is held until this iteration ends, so conn.thread is assigned before the new thread can
    // set done.
    conn.thread = std::jthread([this, c = &conn, fd, n] {
      serve_(fd, n);
      // Closing and clearing fd under the lock keeps Stop from shutting down a number the system
      // has since reused.
      std::lock_guard lock(mu_);
      ::close(c->fd);
      c->fd = -1;
      c->done = true;
    });
  }
}

void Acceptor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Connections are only added while not stopping, so every one was shut
  // down above.
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it: each connection's thread needs mu_ to
    // finish.
    conns.swap(conns_);
  }
  conns.clear();  // joins
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

}  // namespace zumro::testbed
