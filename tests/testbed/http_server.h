// A small HTTP/1.1 server for tests, on loopback TCP or a unix socket.
//
// Routes match the method (empty: any) and the path of the request target
// (without the query), exactly or by prefix; an exact route wins over every
// prefix, and the longest prefix wins among prefixes. Adding a route for the
// same method, path and kind replaces the old one. A request that matches
// nothing is answered 404.
//
// What a route answers is a Reply, fixed or made per request by a handler. A
// Reply can also hold the answer back for a while, stall until Release() or
// Stop(), drop the connection without an answer, or write raw bytes. Every
// request is logged (once its body is read, before it is answered), and tests
// read and wait on the log.
//
//   testbed::HttpServer server;
//   server.Answer("GET", "/v1/status", testbed::Reply::Json(200, R"({"ok":true})"));
//   server.Handle("POST", "/tokens", [](const testbed::Request& r) {
//     return testbed::Reply{.status = 201, .body = r.body};
//   });
//   ASSERT_TRUE(server.ListenTcp());
//   ... http.Do(ctx, {.url = server.Url() + "/v1/status"}) ...
//   EXPECT_EQ(server.Requests().at(0).Header("user-agent"), "RoverEvodo/1.0");
//
// Each connection has a thread of its own and is kept alive between requests
// as the client asks. Stop() (and the destructor) closes the listener and
// every open connection, releases stalled requests without an answer, and
// joins every thread.
//
// Thread-safe: routes may be changed and the log read from any thread while
// the server runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "testbed/acceptor.h"

namespace zumro::testbed {

// A request as the server read it.
struct Request {
  std::string method{};
  // As sent: the path with its query.
  std::string target{};
  // The target up to "?", and what follows it.
  std::string path{};
  std::string query{};
  base::HttpHeaders headers{};
  std::string body{};
  // Which connection it came on, counted from 1 in the order accepted.
  uint64_t connection = 0;
  // On a server that watches its clients, ends once the client hangs up
  // while its reply is being made; never ends otherwise.
  base::Context client = base::Context::Background();

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// What the server does with a request.
struct Reply {
  int status = 200;
  // Sent as they are, in order. Content-Length is added unless the headers
  // name it or Transfer-Encoding (then the body is sent as it is).
  base::HttpHeaders headers{};
  std::string body{};
  // Wait this long before answering (cut short by Stop).
  base::Duration delay{0};
  // Answer only once Release() is called; Stop() ends the wait without one.
  bool stall = false;
  // Close the connection without an answer.
  bool drop = false;
  // Close the connection after the answer.
  bool close = false;
  // Write these bytes instead of an answer, then close the connection.
  std::optional<std::string> raw{};
  // After the raw bytes, keep the connection open until Stop (a body that
  // never ends).
  bool keep_open = false;

  // Body with Content-Type "text/plain; charset=utf-8" / "application/json".
  static Reply Text(int status, std::string body);
  static Reply Json(int status, std::string body);
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts listening on 127.0.0.1 with a port the kernel picks.
  base::Status ListenTcp();
  // Starts listening on a new unix socket at path (removed again by Stop).
  base::Status ListenUnix(const std::string& path);

  // The TCP port (0 on a unix socket), the socket path ("" on TCP).
  int Port() const { return port_; }
  const std::string& SocketPath() const { return socket_path_; }
  // "http://127.0.0.1:<port>", or "http://localhost" on a unix socket.
  std::string Url() const;

  // Routes; method "" matches every method.
  void Handle(std::string method, std::string path, Handler handler);
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  void Answer(std::string method, std::string path, Reply reply);
  void AnswerPrefix(std::string method, std::string prefix, Reply reply);

  // Lets every request stalled now be answered.
  void Release();

  // From now on, each request's client context ends when its client hangs
  // up before the handler returns (a thread watches the connection while the
  // handler runs), so a handler can give up work nobody waits for.
  void WatchClients();

  // The log, oldest first.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests are logged; false when timeout passes.
  bool WaitForRequests(size_t n, base::Duration timeout) const;
  void ClearRequests();

  // Connections accepted so far.
  uint64_t ConnectionCount() const;

  // Closes the listener and every connection, and joins every thread.
  // Idempotent; a stopped server does not listen again.
  void Stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  base::Status StartListening(int fd);
  void AddRoute(Route route);
  void Serve(int fd, uint64_t id);
  Reply Dispatch(const Request& req);
  // Waits out the delay and the stall of a reply to a request logged while
  // release_generation_ was generation; false when the server stops.
  bool HoldBack(const Reply& reply, uint64_t generation);

  struct Io;  // the asio context, kept out of this header
  std::unique_ptr<Io> io_;

  int family_ = 0;  // AF_INET or AF_UNIX
  bool listening_ = false;
  int port_ = 0;
  std::string socket_path_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool watch_clients_ = false;
  uint64_t release_generation_ = 0;
  std::vector<Route> routes_;
  std::vector<Request> log_;
  // Last, so that its connections end before the rest goes.
  Acceptor acceptor_;
};

}  // namespace zumro::testbed
