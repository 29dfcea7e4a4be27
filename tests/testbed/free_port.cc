/*
 * Asks the kernel for an unused loopback TCP port by binding to port 0; the socket is closed
 * again, so the port is not reserved for the caller.
 */
#include "testbed/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zumro::testbed {

base::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysErr("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::SysErr("pick a port", e));
  return ntohs(addr.sin_port);
}

}  // namespace zumro::testbed
