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

#include <string>

#include "base/error.h"
#include "testbed/acceptor.h"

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
  // Passes the bytes of the connection client on, both ways.
  void Pump(int client);

  int target_port_ = 0;
  // Last, so that its connections end before the rest goes.
  Acceptor acceptor_;
};

}  // namespace zumro::testbed::compat
