#include "ipc/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/slashpath.h"
#include "base/unique_fd.h"
#include "ipc/protocol.h"

namespace zumro::ipc {
namespace {

bool FillAddr(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

bool Answers(const std::string& path, base::Duration timeout) {
  sockaddr_un addr;
  if (!FillAddr(path, addr)) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return false;
  // A unix socket connects at once or fails at once, unless the listener's
  // queue is full: then a blocking connect waits, for at most the send
  // timeout.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  if (us <= 0) us = 1;
  timeval tv{.tv_sec = static_cast<time_t>(us / 1000000),
             .tv_usec = static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return true;
    }
    // An interrupted connect leaves a unix socket unconnected: try again.
    if (errno != EINTR || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

Listener::Listener(Listener&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

void Listener::Close() {
  if (fd_ >= 0) {
    // Another engine may have put its own socket here meanwhile: leave it.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

base::Result<Listener> Listen(const std::string& path) {
  const std::string what = "listen unix " + path;
  auto sys_fail = [&what](std::string_view op, int code) {
    return base::Fail(base::Wrap(base::SysErr(op, code), what));
  };
  auto path_fail = [&what](std::string_view op, const std::string& p, int code) {
    return base::Fail(base::Wrap(base::PathError(op, p, code), what));
  };
  sockaddr_un addr;
  if (!FillAddr(path, addr)) return sys_fail("bind", EINVAL);
  const std::string dir = base::SlashDir(path);

  // The lock is held across the probe, the replacement and the bind, and for
  // as long as the listener lives.
  const std::string lock_path = dir + "/" + std::string(kLockFileName);
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.Get() < 0) return path_fail("open", lock_path, errno);
  while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Fail(kErrAlreadyRunning);
    return path_fail("flock", lock_path, errno);
  }

  if (Answers(path, std::chrono::seconds(1))) return base::Fail(kErrAlreadyRunning);

  // Bound in a private folder, made owner-only there, then moved into place
  // (over whatever a dead engine left behind).
  std::string tmp_dir = dir + "/.ctlXXXXXX";
  if (::mkdtemp(tmp_dir.data()) == nullptr) return path_fail("mkdir", tmp_dir, errno);
  const std::string tmp_path = tmp_dir + "/s";
  auto cleanup = [&] {
    ::unlink(tmp_path.c_str());
    ::rmdir(tmp_dir.c_str());
  };
  sockaddr_un tmp_addr;
  if (!FillAddr(tmp_path, tmp_addr)) {
    cleanup();
    return sys_fail("bind", ENAMETOOLONG);
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Undoes what the steps so far made, keeping the failed step's errno.
  auto undo = [&](std::string_view op) {
    int e = errno;
    cleanup();
    return sys_fail(op, e);
  };
  if (fd.Get() < 0) return undo("socket");
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&tmp_addr), sizeof tmp_addr) != 0) {
    return undo("bind");
  }
  if (::chmod(tmp_path.c_str(), 0600) != 0) return undo("chmod");
  if (::listen(fd.Get(), SOMAXCONN) != 0) return undo("listen");
  struct stat st;
  if (::lstat(tmp_path.c_str(), &st) != 0) return undo("stat");
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return undo("rename");
  ::rmdir(tmp_dir.c_str());

  Listener l;
  l.path_ = path;
  l.fd_ = fd.Release();
  l.lock_fd_ = lock.Release();
  l.dev_ = st.st_dev;
  l.ino_ = st.st_ino;
  return l;
}

}  // namespace zumro::ipc
