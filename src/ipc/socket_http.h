// HTTP/1.1 over the control socket, for the control client (client.h).
//
// The commands that only talk to a running instance must not load the
// network stack (libcurl and its protocol set) for one local exchange, so the
// client speaks the little HTTP the control server (server.h) answers with
// itself: one request at a time per connection, a body of Content-Length
// bytes or in chunks, connections kept open between exchanges. An exchange
// ends promptly when its context ends; the connection is then closed, which
// the server takes as the client gone.
//
// Errors read as the program's other HTTP errors do: `Get
// "http://localhost/v1/status": dial unix <path>: connect: connection
// refused`, carrying base::HttpTransportError (connect_failed when no
// connection was made); the context's error wrapped the same way.
//
// Thread-safe: Do may run on any number of threads at once; copies share the
// kept connections.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zumro::ipc {

struct SocketReply {
  int status = 0;
  std::string body;
};

class SocketHttp {
 public:
  // The longest reply body taken.
  static constexpr size_t kMaxBody = 64 << 20;

  SocketHttp(std::string socket_path, size_t max_idle_connections);

  // One exchange: method and target ("/v1/status"), a JSON body when not
  // empty.
  base::Result<SocketReply> Do(const base::Context& ctx, std::string_view method,
                               std::string_view target, std::string_view body) const;

 private:
  struct Pool;

  std::string socket_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace zumro::ipc
