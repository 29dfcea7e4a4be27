/*
 * Accepts TCP connections on an IPv4 address and copies bytes both ways between each one and a
 * loopback port. Listen prepares the socket and hands it to the acceptor, which calls Pump for a
 * client. Pump connects to the target, then polls two one-way flows until both have ended, one
 * fails or the acceptor's wake descriptor reports an event; poll has no timeout, so an idle
 * connection relies on that descriptor to stop.
 */
#include "testbed/rclone_compat/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace zumro::testbed::compat {

namespace {

// One direction of a connection: bytes read from `from` not yet written to `to`.
struct Flow {
  int from;
  int to;
  char buf[64 * 1024] = {};
  size_t len = 0;
  size_t off = 0;
  bool eof = false;  // `from` has ended and everything read has been written
};

}  // namespace

base::Status TcpRelay::Listen(const std::string& host, int port, int target_port) {
  const std::string what = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(what + ": not an IPv4 address");
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::Fail(base::Wrap(base::SysErr("socket", errno), what));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Wrap(base::SysErr("bind", errno), what));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::Fail(base::Wrap(base::SysErr("listen", errno), what));
  }
  // Set before Start, because Pump reads it as soon as a connection arrives.
  target_port_ = target_port;
  if (auto st = acceptor_.Start(fd.Release(), [this](int client, uint64_t) { Pump(client); });
      !st) {
    return base::Fail(base::Wrap(st.error(), what));
  }
  return {};
}

// Leaves client open on return, while upstream closes itself. If the target refuses the
// connection, this returns without sending the client anything.
void TcpRelay::Pump(int client) {
  base::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (upstream.Get() >= 0 &&
      ::connect(upstream.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(upstream.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Flow flows[2] = {{.from = client, .to = upstream.Get()},
                     {.from = upstream.Get(), .to = client}};
    while (!(flows[0].eof && flows[1].eof)) {
      // Read where the buffer is empty, write where it holds bytes.
      pollfd fds[5];
      nfds_t n = 0;
      fds[n++] = {acceptor_.WakeFd(), POLLIN, 0};
      // Slots shift once a flow has ended, so they are recorded here; -1 marks a side not polled
      // this round.
      int index[2][2] = {{-1, -1}, {-1, -1}};  // [flow][0: read, 1: write] -> fds slot
      for (int i = 0; i < 2; ++i) {
        Flow& f = flows[i];
        if (f.eof) continue;
        // Nothing more is read until the buffer is drained, so a slow receiver holds its sender
        // back. After a read of 1000 bytes and a send of 600, off is 600 and len 1000, and the
        // next round polls to write the other 400.
        if (f.off < f.len) {
          index[i][1] = static_cast<int>(n);
          fds[n++] = {f.to, POLLOUT, 0};
        } else {
          index[i][0] = static_cast<int>(n);
          fds[n++] = {f.from, POLLIN, 0};
        }
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        Flow& f = flows[i];
        // Any event counts, since a hangup or error can come without POLLIN; the read then reports
        // it.
        if (index[i][0] >= 0 && fds[index[i][0]].revents != 0) {
          ssize_t got = ::read(f.from, f.buf, sizeof f.buf);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            // The sender is done: pass the end on.
            f.eof = true;
            ::shutdown(f.to, SHUT_WR);
            // A plain end (0) closes one direction only, so a reply can still flow the other way;
            // an error ends both.
            failed = got < 0;
          } else {
            f.len = static_cast<size_t>(got);
            f.off = 0;
          }
        } else if (index[i][1] >= 0 && fds[index[i][1]].revents != 0) {
          ssize_t put = ::send(f.to, f.buf + f.off, f.len - f.off, MSG_NOSIGNAL);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) {
            failed = true;
          } else {
            f.off += static_cast<size_t>(put);
          }
        }
      }
      if (failed) break;
    }
  }
}

void TcpRelay::Stop() { acceptor_.Stop(); }

}  // namespace zumro::testbed::compat
