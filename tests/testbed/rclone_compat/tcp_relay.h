// Relays TCP connections from one loopback address to another loopback port,
// byte for byte in both directions.
//
// The layer's HTTP server (testbed::HttpServer) listens on a unix socket or on
// a port the kernel picks; when the layer must serve a given TCP address, this
// relay listens there and passes each connection on to the server's port.
//
// Each connection has a thread of its own. Stop (and the destructor) closes
// the listener and every connection and joins every thread.
//
// Thread-safe: Stop may be called from any thread.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace zumro::testbed::compat {

class TcpRelay {
 public:
  TcpRelay() = default;
  ~TcpRelay() { Stop(); }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on host (a numeric IPv4 address) and port; connections go to
  // 127.0.0.1:target_port.
  base::Status Listen(const std::string& host, int port, int target_port);

  void Stop();

 private:
  struct Conn {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Pump(int client, Conn* conn);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends every loop
  int target_port_ = 0;
  std::jthread accept_thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<Conn> conns_;
};

}  // namespace zumro::testbed::compat
