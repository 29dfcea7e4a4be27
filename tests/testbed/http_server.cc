/*
 * Serves scripted HTTP answers to tests over Boost.Beast with blocking socket calls. A Listen call
 * binds a socket and hands it to the acceptor, which calls Serve for a connection; Serve reads a
 * request, logs it, asks Dispatch for the reply, lets HoldBack delay it and then writes it. The
 * routes, log, release counter and stop flag share mu_, and cv_ wakes those who wait for a log
 * entry, a release or the stop. Handlers and socket calls run with mu_ unlocked, so a slow one
 * does not hold up other connections.
 */
#include "testbed/http_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

namespace zumro::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::generic::stream_protocol::socket;

struct HttpServer::Io {
  // Only gives the sockets an executor: every operation here is synchronous.
  asio::io_context ctx;
};

Reply Reply::Text(int status, std::string body) {
  return Reply{.status = status,
               .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
               .body = std::move(body)};
}

Reply Reply::Json(int status, std::string body) {
  return Reply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

HttpServer::HttpServer() : io_(std::make_unique<Io>()) {}

// Stops while the members are still alive, since connection threads use the routes, the log and
// io_.
HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url() const {
  // The URL does not say where the socket is, so the client must be given its path separately.
  if (family_ == AF_UNIX) return "http://localhost";
  return fmt::format("http://127.0.0.1:{}", port_);
}

// ---------------------------------------------------------------------------
// Listening

base::Status HttpServer::ListenTcp() {
  if (listening_) return base::Fail("listen tcp: already listening");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::SysErr("socket", errno), "listen tcp"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Keeps errno before close, which may overwrite it, so the error tells why the named call
  // failed.
  auto fail = [fd](const char* op) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Wrap(base::SysErr(op, e), "listen tcp 127.0.0.1:0"));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  // The bind asked for port 0, so the kernel's choice is known only by asking; it comes back in
  // network byte order.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("getsockname");
  }
  family_ = AF_INET;
  port_ = ntohs(addr.sin_port);
  return StartListening(fd);
}

base::Status HttpServer::ListenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  if (listening_) return base::Fail(what + ": already listening");
  sockaddr_un addr{};
  // The path must leave room for the closing zero byte that addr{} has put there: with Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail(what + ": path too long or empty");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::SysErr("socket", errno), what));
  // A failed bind leaves the path alone, as a file already there is not ours. Once bind has
  // succeeded the file is ours, so a failed listen removes it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Wrap(base::SysErr("bind", e), what));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::Wrap(base::SysErr("listen", e), what));
  }
  family_ = AF_UNIX;
  socket_path_ = path;
  return StartListening(fd);
}

// The last step of both Listen calls. After a Stop it refuses and takes back what they made: the
// descriptor and, for a unix socket, the file.
base::Status HttpServer::StartListening(int fd) {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopping_;
  }
  if (stopped) {
    ::close(fd);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    return base::Fail("listen: the server has been stopped");
  }
  if (auto st = acceptor_.Start(fd, [this](int conn, uint64_t id) { Serve(conn, id); }); !st) {
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    return st;
  }
  listening_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// Routes and the log

void HttpServer::AddRoute(Route route) {
  std::lock_guard lock(mu_);
  // A replacement keeps the old route's place in the list, and the place decides between equal
  // matches. Methods are compared as they stand, so "" and "GET" on one path are two routes.
  for (Route& r : routes_) {
    if (r.method == route.method && r.path == route.path && r.prefix == route.prefix) {
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  AddRoute({std::move(method), std::move(path), false, std::move(handler)});
}

void HttpServer::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  AddRoute({std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpServer::Answer(std::string method, std::string path, Reply reply) {
  Handle(std::move(method), std::move(path),
         [reply = std::move(reply)](const Request&) { return reply; });
}

void HttpServer::AnswerPrefix(std::string method, std::string prefix, Reply reply) {
  HandlePrefix(std::move(method), std::move(prefix),
               [reply = std::move(reply)](const Request&) { return reply; });
}

// With the counter at 0, a stalled request that recorded 0 sees 1 and goes on; a request logged
// afterwards records 1 and waits for 2.
void HttpServer::Release() {
  {
    std::lock_guard lock(mu_);
    ++release_generation_;
  }
  cv_.notify_all();
}

std::vector<Request> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t HttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

// Counts what the log holds now, so ClearRequests makes the count start again from 0.
bool HttpServer::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

void HttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

uint64_t HttpServer::ConnectionCount() const { return acceptor_.Accepted(); }

// Picks the handler under the lock but runs a copy of it unlocked, so a handler may block or
// change routes itself. A std::exception it throws becomes a 500 with the exception's text.
Reply HttpServer::Dispatch(const Request& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    const Route* best = nullptr;
    // An exact match ends the search even after a prefix has matched. Among prefixes only a longer
    // one replaces the best: /v1/files/a/b takes /v1/files/ (10 characters) over /v1/ (4), and of
    // two equally long ones the earlier stays.
    for (const Route& r : routes_) {
      if (!r.method.empty() && r.method != req.method) continue;
      if (!r.prefix) {
        if (r.path == req.path) {
          best = &r;
          break;
        }
      } else if (req.path.starts_with(r.path) &&
                 (best == nullptr || r.path.size() > best->path.size())) {
        best = &r;
      }
    }
    if (best != nullptr) handler = best->handler;
  }
  if (!handler) return Reply::Text(404, "404 page not found\n");
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return Reply::Text(500, fmt::format("handler failed: {}\n", e.what()));
  }
}

// Sits out the delay first, which only a stop cuts short, then the stall. Because it compares
// generations, a Release that came during the delay still counts.
bool HttpServer::HoldBack(const Reply& reply, uint64_t generation) {
  std::unique_lock lock(mu_);
  if (reply.delay > base::Duration::zero() &&
      cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) {
    return false;
  }
  if (reply.stall) {
    cv_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
  }
  return !stopping_;
}

// ---------------------------------------------------------------------------
// Connections

namespace {

// The integer division catches 100 to 199. HTTP gives these answers no body, so FillHeader adds no
// Content-Length to them.
bool IsBodilessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// body_size is passed in because a HEAD answer has an empty body yet states the length of the full
// one. insert, unlike set, keeps earlier fields of the same name, so repeated headers all go out.
template <class Body>
void FillHeader(http::response<Body>& res, const Reply& reply, unsigned version, bool keep_alive,
                size_t body_size) {
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  for (const auto& f : reply.headers) res.insert(f.name, f.value);
  if (!reply.headers.Has("Content-Length") && !reply.headers.Has("Transfer-Encoding") &&
      !IsBodilessStatus(reply.status)) {
    res.content_length(body_size);
  }
  res.keep_alive(keep_alive);
}

void WriteReply(Socket& sock, const Request& req, const Reply& reply, unsigned version,
                bool keep_alive, boost::system::error_code& ec) {
  if (req.method == "HEAD") {
    // The length the body would have, and no body.
    http::response<http::empty_body> res;
    FillHeader(res, reply, version, keep_alive, reply.body.size());
    http::write(sock, res, ec);
    return;
  }
  http::response<http::string_body> res;
  FillHeader(res, reply, version, keep_alive, reply.body.size());
  res.body() = reply.body;
  http::write(sock, res, ec);
}

}  // namespace

namespace {

// Ends req's client context when the peer on fd hangs up, for as long as it
// lives.
class ClientWatch {
 public:
  // Replaces req.client with a context that can be cancelled, then starts the watching thread.
  // Without an eventfd nothing could wake that thread again, so none is started.
  ClientWatch(int fd, Request& req) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req.client = ctx;
    if (stop_ < 0) return;
    thread_ = std::jthread([fd, stop = stop_, cancel] {
      // Waits without a time limit for the peer to close its sending side or for the destructor's
      // write; a signal restarts the wait.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // If stop is readable as well, the handler has finished and the hang-up no longer matters.
      if (fds[1].revents == 0 && fds[0].revents != 0) cancel();
    });
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  // The order matters: the write wakes the poll, the join waits for the thread to end, and only
  // then is the descriptor it polled closed.
  ~ClientWatch() {
    if (stop_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }

 private:
  int stop_;
  std::jthread thread_;
};

}  // namespace

void HttpServer::WatchClients() {
  std::lock_guard lock(mu_);
  watch_clients_ = true;
}

void HttpServer::Serve(int fd, uint64_t id) {
  boost::system::error_code ec;
  Socket sock(io_->ctx);
  sock.assign(asio::generic::stream_protocol(family_, family_ == AF_INET ? IPPROTO_TCP : 0), fd,
              ec);
  if (!ec) {
    try {
      // Outlives a single request, because a read may already take in the first bytes of the next
      // one.
      beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        // Beast's default limit would refuse large uploads.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // The header is read on its own so that a client waiting for "100 Continue" gets it before
        // the server waits for the body. The second read goes on with the same parser.
        http::read_header(sock, buffer, parser, ec);
        if (ec) break;
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, 11};
          http::write(sock, go_on, ec);
          if (ec) break;
        }
        http::read(sock, buffer, parser, ec);
        if (ec) break;
        http::request<http::string_body> msg = parser.release();

        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        size_t q = req.target.find('?');
        // For /tokens?x=1, q is 7, the path is /tokens and the query x=1. Without a "?", substr(0,
        // npos) takes the whole target.
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& f : msg)
          req.headers.Add(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        req.connection = id;
        uint64_t generation;
        {
          // The generation and the log entry are taken under one lock, so a test that has seen the
          // request in the log can call Release and be sure to free it.
          std::lock_guard lock(mu_);
          generation = release_generation_;
          log_.push_back(req);
        }
        cv_.notify_all();

        Reply reply;
        {
          std::unique_lock lock(mu_);
          const bool watch = watch_clients_;
          lock.unlock();
          if (watch) {
            // Must come before Dispatch, so that the handler gets the watched context. It ends
            // with this block, so a hang-up during HoldBack is not reported.
            ClientWatch w(fd, req);
            reply = Dispatch(req);
          } else {
            reply = Dispatch(req);
          }
        }
        if (!HoldBack(reply, generation) || reply.drop) break;
        if (reply.raw) {
          asio::write(sock, asio::buffer(*reply.raw), ec);
          if (reply.keep_open) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_; });
          }
          // Marks the end of the stream after the last byte, for clients that read until the
          // connection ends.
          sock.shutdown(Socket::shutdown_send, ec);
          break;
        }
        // Both sides must agree: the client through its HTTP version and Connection header, the
        // reply through close.
        bool keep_alive = msg.keep_alive() && !reply.close;
        WriteReply(sock, req, reply, msg.version(), keep_alive, ec);
        if (ec) break;
        if (!keep_alive) {
          sock.shutdown(Socket::shutdown_send, ec);
          break;
        }
      }
    } catch (const std::exception&) {
      // A reply the serializer refuses ends the connection, as a drop would.
    }
  }
  // The socket is the acceptor's to close.
  if (sock.is_open()) (void)sock.release(ec);
}

// ---------------------------------------------------------------------------
// Stopping

void HttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that a thread between checking its condition and falling asleep
    // cannot miss the wake-up.
    stopping_ = true;
  }
  // Must come before the acceptor stops, since connection threads may be asleep in HoldBack or
  // after a keep_open reply and have to end first.
  cv_.notify_all();
  acceptor_.Stop();
  // Only the first Stop removes the file, so a later one cannot delete a socket that someone else
  // has since made at that path.
  if (listening_) {
    listening_ = false;
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }
}

}  // namespace zumro::testbed
