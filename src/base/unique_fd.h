// An owned file descriptor: closed when its owner goes, unless released.
//
//   base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) return base::Fail(base::PathError("open", path, errno));
//   ::read(fd.Get(), buf, n);
//
// A negative number holds nothing. The close on destruction or Reset is not
// retried on EINTR (on Linux the descriptor is gone either way) and its error
// is dropped: a caller that must know whether the close failed closes through
// Release.
//
// Thread-compatible: one owner at a time; move it to hand it on.
#pragma once

#include <unistd.h>

#include <utility>

namespace zumro::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  // Whether a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what is held and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zumro::base
