// The accept loop of the test bed's servers: every connection accepted on a
// listening socket is served on a thread of its own.
//
// Stop ends the loop and every connection: it shuts down each connection's
// socket (a blocked read or write then ends) and makes WakeFd readable, for a
// connection that polls other descriptors too; then it joins every thread
// and closes the listening socket. A connection's socket is the Acceptor's:
// it closes it once serve returns.
//
//   testbed::Acceptor acceptor;
//   ASSERT_TRUE(acceptor.Start(listen_fd, [](int fd, uint64_t n) { ... }));
//   ...
//   acceptor.Stop();  // the destructor does too
//
// Thread-safe: Stop may be called from any thread, more than once.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace zumro::testbed {

class Acceptor {
 public:
  // Serves one connection: fd its socket, n its number (the first is 1).
  using Serve = std::function<void(int fd, uint64_t n)>;

  Acceptor() = default;
  ~Acceptor() { Stop(); }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Accepts on listen_fd from now on; the Acceptor takes it, also when it
  // fails. Fails once started or stopped.
  base::Status Start(int listen_fd, Serve serve);

  // A descriptor that turns readable once Stop has begun; -1 before Start.
  int WakeFd() const { return wake_fd_; }

  // How many connections were accepted.
  uint64_t Accepted() const;

  void Stop();

 private:
  struct Conn {
    int fd = -1;  // -1 once closed
    bool done = false;
    std::jthread thread;
  };

  void Loop();

  Serve serve_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd, written once by Stop
  std::jthread thread_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  bool started_ = false;
  bool stopping_ = false;
  uint64_t accepted_ = 0;
  std::list<Conn> conns_;
};

}  // namespace zumro::testbed
