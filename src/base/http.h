// The HTTP client: every outgoing HTTP exchange of the program goes through
// HttpClient::Do, over TCP (TLS for https URLs) or over a unix socket.
//
//   base::HttpClient http;
//   base::HttpRequest req{.method = "POST", .url = url, .body = json};
//   req.headers.Add("Content-Type", "application/json");
//   req.user_agent = version::UserAgent();
//   req.max_body = 1 << 20;
//   auto resp = http.Do(ctx, req);
//   if (!resp) return Fail(resp.error());   // transport, or ctx ended
//   if (resp->status != 200) ...
//
// The context bounds the whole exchange (connecting, sending, reading the
// reply and its body) and ends it promptly when it is cancelled. Failures read
// like those of Go's net/http client: `Get "http://x/y": context deadline
// exceeded`, `Post "http://localhost/v1/x": dial unix /run/x.sock: connect:
// no such file or directory`. Errors of the exchange itself carry an
// HttpTransportError; an ended context gives kErrCanceled or
// kErrDeadlineExceeded in the chain. An HTTP status is never an error.
//
// A reply body longer than max_body is cut at max_body bytes: the reply so far
// comes back with `cut` set, which is not an error. With a sink the body goes
// to the sink instead of HttpResponse::body (still subject to max_body).
//
// Only the headers the caller gives are sent, besides Host, Content-Length,
// Authorization for basic_auth, and User-Agent when user_agent is not empty.
// Only http and https are spoken.
//
// Redirects are not followed unless asked for. When they are, 301, 302 and
// 303 go on as GET without the body (HEAD stays HEAD), 307 and 308 repeat the
// method and the body, and a redirect without a Location is the final reply.
// Once the chain leaves the scheme, host and port of the request's URL, the
// requests after go without basic_auth and without the headers Authorization,
// Proxy-Authorization, Cookie, X-Auth-Token and Token. Over a unix socket
// every request goes to the same peer, so a redirect never leaves it and
// keeps them. Only the final reply comes back: the bodies of redirects reach
// neither the sink nor max_body. Errors name the request at hand:
// `Get "http://b/x": stopped after 10 redirects`.
//
// Connections: by default every call connects anew and closes its
// connection when it ends. A client made with max_idle_connections > 0 keeps
// up to that many connections open between calls and sends later calls to
// the same place (the same unix socket, or scheme, host and port) over them.
// A connection the server has closed meanwhile is replaced without an error:
// a request that gets not a byte of a reply over a kept connection is sent
// once more over a new one. Only a call that ended well gives its connection
// back: a failure, an ended context, a sink's error or a cut body closes it.
// Copies of a client share its idle connections.
//
// HttpGlobalInit must have run once before the first call (main calls it;
// Do calls it too, which is cheap once done).
//
// Thread-safe: an HttpClient may be used by any number of threads at once.
// HttpHeaders, HttpRequest and HttpResponse are plain values.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::base {

// Readies the HTTP library for the whole program. Idempotent, thread-safe.
Status HttpGlobalInit();

// Header fields in order; a name may occur several times. Names compare
// case-insensitively (ASCII), values exactly.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
  };

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name by one (at the place of the first).
  void Set(std::string name, std::string value);
  // Removes every field of this name.
  void Remove(std::string_view name);
  void Clear() { fields_.clear(); }

  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // The first value of the name, or nullptr.
  const std::string* Find(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<Field> fields_;
};

// Whether two header names are the same, ignoring ASCII case.
bool HeaderNameEqual(std::string_view a, std::string_view b);

struct HttpBasicAuth {
  std::string user{};
  std::string password{};
};

struct HttpRequest {
  // As sent ("GET", "POST", "PUT", "DELETE", "HEAD", ...); empty means GET.
  std::string method = "GET";
  // The full URL. With unix_socket its host is only what Host says
  // ("http://localhost/v1/status").
  std::string url;
  HttpHeaders headers{};
  // Sent when not empty, and always (possibly empty, with Content-Length) for
  // POST, PUT and PATCH.
  std::string body{};
  // The User-Agent header; none when empty.
  std::string user_agent{};
  // Connect to this unix socket instead of the URL's host and port.
  std::string unix_socket{};
  std::optional<HttpBasicAuth> basic_auth{};
  // Most bytes of the reply body kept (or handed to sink); beyond it the
  // reply is cut. None: no limit.
  std::optional<size_t> max_body{};
  // Receives the reply body piece by piece instead of HttpResponse::body. An
  // error from it ends the exchange, and Do returns that error.
  std::function<Status(std::string_view)> sink{};
  // Bound on connecting (name lookup, TCP, TLS handshake). None: only the
  // context bounds it.
  std::optional<Duration> connect_timeout{};
  // Follow redirects, at most max_redirects of them (more is an error). See
  // the top of this file for what goes on to the next address.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the absolute address it
  // leads to. An error from it ends the exchange, and Do returns that error
  // as it is.
  std::function<Status(std::string_view url)> check_redirect{};
};

struct HttpResponse {
  // The status code of the final reply.
  int status = 0;
  // The final reply's header fields (not those of redirects or 1xx replies).
  HttpHeaders headers{};
  // The body (empty when the request had a sink).
  std::string body{};
  // The body went beyond max_body and was cut there.
  bool cut = false;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// The payload of an exchange that failed for a reason of its own, neither the
// context's nor the sink's.
struct HttpTransportError {
  // The libcurl result (a CURLcode).
  int curl_code = 0;
  // The system's error of the failed connect, or 0.
  int os_errno = 0;
  // No connection was made: the host could not be resolved, the connection
  // was refused or timed out, or the unix socket is missing.
  bool connect_failed = false;
};

class HttpClient {
 public:
  struct Options {
    // Bound on each whole exchange, on top of the caller's context.
    std::optional<Duration> timeout{};
    // Most connections kept open while no call uses them, for the calls
    // after (see the top of this file). 0: none, every call connects anew.
    size_t max_idle_connections = 0;
  };

  HttpClient() = default;
  explicit HttpClient(Options options);

  // One exchange. A reply of any status is a result; errors are transport
  // failures, an ended context, a sink's error, or a request that cannot be
  // sent (an invalid method or header).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

 private:
  class Pool;

  Options options_;
  // The idle connections, shared by copies; null without max_idle_connections.
  // Each call holds it too, so it lasts until the last call has ended.
  std::shared_ptr<Pool> pool_;
};

}  // namespace zumro::base
