#include "ipc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent/errors.h"
#include "agent/pins.h"
#include "base/json.h"
#include "ipc/protocol.h"

namespace zumro::ipc {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Steady = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Most bytes of a body left unread by a route that are read and dropped so
// that the connection can carry the next request; beyond it the connection
// closes after the reply.
constexpr size_t kMaxDrain = 256 << 10;
// Most bytes of a request header.
constexpr uint32_t kMaxHeader = 1 << 20;
// How long a refused connection is given to read its answer and hang up.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

std::string_view StdView(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view BeastView(std::string_view s) { return {s.data(), s.size()}; }

// Milliseconds for poll until t: -1 without a deadline, rounded up.
int PollTimeout(const std::optional<Steady::time_point>& t) {
  if (!t) return -1;
  auto left = *t - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// A Beast stream on a connected socket: blocking writes, and reads that give
// up with beast::error::timeout once the read deadline (when set) passes.
// Shutting the socket down from another thread ends a read or write at once.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void SetReadDeadline(std::optional<Steady::time_point> t) { deadline_ = t; }

  // Waits until the socket has something to read (a byte, its end, an
  // error); false when t passes first.
  bool WaitReadable(std::optional<Steady::time_point> t) const {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, PollTimeout(t));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // the read that follows reports it
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, ErrorCode& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) return Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    ErrorCode ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, ErrorCode& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() > 0) return Write(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    ErrorCode ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t Read(void* p, size_t len, ErrorCode& ec) {
    for (;;) {
      ssize_t n = ::recv(fd_, p, len, MSG_DONTWAIT);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!WaitReadable(deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  size_t Write(const void* p, size_t len, ErrorCode& ec) {
    for (;;) {
      ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  std::optional<Steady::time_point> deadline_;
};

// Cancels a request's context when its client hangs up, while an operation
// runs; a thread of its own that polls the socket for the hang-up only, so
// that a next request sent early does not count.
class DisconnectWatch {
 public:
  DisconnectWatch(int fd, base::CancelFunc cancel) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_ < 0) return;  // no watch: the request just is not cut short
    thread_ = std::jthread([fd, wake = wake_, cancel = std::move(cancel)] {
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents != 0) return;
        if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
          cancel();
          return;
        }
      }
    });
  }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;
  ~DisconnectWatch() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }

 private:
  int wake_;
  std::jthread thread_;
};

// What a route answers.
struct Reply {
  unsigned status = 200;
  std::string_view content_type = "application/json";
  std::string body{};
  // The Allow header of a 405.
  std::string_view allow{};
  bool nosniff = false;
};

using Parser = http::request_parser<http::buffer_body>;

// One request while a route handles it: its header, its body as the route
// reads it, its context, and the reply the route sets.
class Exchange {
 public:
  Exchange(int fd, FdStream& stream, beast::flat_buffer& buffer, Parser& parser,
           const base::Context& server_ctx)
      : fd_(fd), stream_(stream), buffer_(buffer), parser_(parser), server_ctx_(server_ctx) {
    const auto& req = parser_.get();
    method_ = StdView(req.method_string());
    std::string_view target = StdView(req.target());
    path_ = target.substr(0, target.find('?'));
    expect_continue_ = beast::iequals(req[http::field::expect], "100-continue");
  }

  std::string_view Method() const { return method_; }
  std::string_view Path() const { return path_; }

  // Up to max bytes of the body; the rest stays unread.
  base::Result<std::string> ReadBody(size_t max) {
    std::string out;
    if (base::Status st = ReadBodyTo(max, &out); !st) return base::Fail(st.error());
    return out;
  }

  // Reads and drops what the route left of the body, up to kMaxDrain bytes;
  // whether the whole body is read (so that the connection may go on).
  bool FinishBody() {
    if (parser_.is_done()) return true;
    if (expect_continue_ && !continued_) return false;  // the client holds its body back
    return ReadBodyTo(kMaxDrain, nullptr) && parser_.is_done();
  }

  // The request's context: ends when the client hangs up, or when the
  // server gives up waiting for the request at shutdown.
  const base::Context& Ctx() {
    if (!ctx_) {
      auto [ctx, cancel] = base::WithCancel(server_ctx_);
      ctx_ = ctx;
      cancel_ = cancel;
      watch_.emplace(fd_, cancel);
    }
    return *ctx_;
  }

  Reply& reply() { return reply_; }

  ~Exchange() {
    watch_.reset();
    cancel_();
  }

 private:
  // Reads up to max body bytes into out (dropped when out is null).
  base::Status ReadBodyTo(size_t max, std::string* out) {
    if (expect_continue_ && !continued_ && !parser_.is_done()) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ErrorCode ec;
      net::write(stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return base::Fail("read request body: " + ec.message());
    }
    char scratch[16 << 10];
    size_t total = 0;
    while (!parser_.is_done() && total < max) {
      size_t want = std::min(max - total, sizeof scratch);
      char* into = scratch;
      if (out != nullptr) {
        out->resize(total + want);
        into = out->data() + total;
      }
      auto& body = parser_.get().body();
      body.data = into;
      body.size = want;
      ErrorCode ec;
      http::read(stream_, buffer_, parser_, ec);
      size_t got = want - body.size;
      total += got;
      if (out != nullptr) out->resize(total);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return base::Fail("read request body: " + ec.message());
    }
    return {};
  }

  int fd_;
  FdStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const base::Context& server_ctx_;
  std::string_view method_;
  std::string_view path_;
  bool expect_continue_ = false;
  bool continued_ = false;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::optional<DisconnectWatch> watch_;
  Reply reply_;
};

// ---------------------------------------------------------------------------
// Replies

void WriteStatusJSON(Exchange& ex, unsigned status, const base::Json& v);

// The error record with its status: 409 for pending uploads, else 500.
void WriteErr(Exchange& ex, const base::Error& err) {
  ApiError rec{.error = err.Text()};
  unsigned status = 500;
  if (const auto* p = base::As<agent::PendingUploads>(err)) {
    rec.code = std::string(kPendingUploadsCode);
    rec.files = p->files;
    rec.bytes = p->bytes;
    status = 409;
  }
  WriteStatusJSON(ex, status, rec.ToJson());
}

void WriteStatusJSON(Exchange& ex, unsigned status, const base::Json& v) {
  base::Result<std::string> text = base::EncodeJson(v, {.final_newline = true});
  if (!text) {
    WriteErr(ex, base::Wrap(text.error(), "encode reply"));
    return;
  }
  ex.reply() = Reply{.status = status, .body = std::move(*text)};
}

// 200 with the value.
void WriteJSON(Exchange& ex, const base::Json& v) { WriteStatusJSON(ex, 200, v); }

void WriteOK(Exchange& ex) {
  static const base::Json kOK = {{"ok", true}};
  WriteJSON(ex, kOK);
}

// The ok object, or the error record.
void WriteResult(Exchange& ex, const base::Status& st) {
  if (st) {
    WriteOK(ex);
  } else {
    WriteErr(ex, st.error());
  }
}

// 400 with the error record of an unreadable body.
void WriteBadRequest(Exchange& ex, const base::Error& err) {
  WriteStatusJSON(ex, 400, ApiError{.error = err.Text()}.ToJson());
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the body as one JSON object and lets fill take its fields (keys in
// any case). An empty or white-space body reads as {}. False when it has
// answered 400.
template <class Fill>
bool ReadJSON(Exchange& ex, Fill&& fill) {
  base::Result<std::string> body = ex.ReadBody(kMaxRequestBody);
  if (!body) {
    WriteBadRequest(ex, body.error());
    return false;
  }
  if (std::all_of(body->begin(), body->end(), IsJsonSpace)) return true;
  base::Result<base::Json> v = base::ParseJson(*body);
  if (!v) {
    WriteBadRequest(ex, v.error());
    return false;
  }
  base::JsonReader r(*v, {.fold_case = true});
  fill(r);
  if (!r.status()) {
    WriteBadRequest(ex, r.status().error());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Routes

void Status(Exchange& ex, const Host& host) { WriteJSON(ex, host.agent->Status().ToJson()); }

void Pending(Exchange& ex, const Host& host) {
  auto items = host.agent->Pending(ex.Ctx());
  if (!items) return WriteErr(ex, items.error());
  base::Json list = base::Json::array();
  for (const rclone::QueueItem& item : *items) list.push_back(rclone::ToJson(item));
  WriteJSON(ex, list);
}

void Login(Exchange& ex, const Host& host) {
  std::string email, password, mount_point;
  if (!ReadJSON(ex, [&](base::JsonReader& r) {
        r.Read("Email", email).Read("Password", password).Read("MountPoint", mount_point);
      })) {
    return;
  }
  WriteResult(ex,
              host.agent->Login(ex.Ctx(), email, base::Secret(std::move(password)), mount_point));
}

void Mount(Exchange& ex, const Host& host) { WriteResult(ex, host.agent->Mount(ex.Ctx())); }

void Unmount(Exchange& ex, const Host& host) {
  bool force = false;
  if (!ReadJSON(ex, [&](base::JsonReader& r) { r.Read("Force", force); })) return;
  WriteResult(ex, host.agent->Unmount(ex.Ctx(), force));
}

void Logout(Exchange& ex, const Host& host) {
  bool discard = false;
  if (!ReadJSON(ex, [&](base::JsonReader& r) { r.Read("Discard", discard); })) return;
  WriteResult(ex, host.agent->Logout(ex.Ctx(), discard));
}

void Flush(Exchange& ex, const Host& host) {
  auto started = host.agent->FlushUploads(ex.Ctx());
  if (!started) return WriteErr(ex, started.error());
  base::Json j = base::Json::object();
  j["started"] = *started;
  WriteJSON(ex, j);
}

void Refresh(Exchange& ex, const Host& host) { WriteResult(ex, host.agent->Refresh(ex.Ctx())); }

void Pinned(Exchange& ex, const Host& host) {
  base::Json list = base::Json::array();
  for (const agent::PinStatus& p : host.agent->Pinned()) list.push_back(p.ToJson());
  WriteJSON(ex, list);
}

// Reads the body's "Path" for pin and unpin. A null "Path" names no path at
// all (it would otherwise read as "", the whole drive): answered 400.
bool ReadPath(Exchange& ex, std::string& path) {
  bool null = false;
  if (!ReadJSON(ex, [&](base::JsonReader& r) {
        const base::Json* v = r.Find("Path");
        null = v != nullptr && v->is_null();
        r.Read("Path", path);
      })) {
    return false;
  }
  if (null) {
    WriteBadRequest(ex, base::Error("Path must be a string, not null"));
    return false;
  }
  return true;
}

void Pin(Exchange& ex, const Host& host) {
  std::string path;
  if (!ReadPath(ex, path)) return;
  auto pin = host.agent->Pin(ex.Ctx(), path);
  if (!pin) return WriteErr(ex, pin.error());
  WriteJSON(ex, pin->ToJson());
}

void Unpin(Exchange& ex, const Host& host) {
  std::string path;
  if (!ReadPath(ex, path)) return;
  WriteResult(ex, host.agent->Unpin(ex.Ctx(), path));
}

void GetMode(Exchange& ex, const Host& host) {
  ModeInfo info{.mode = host.agent->Settings().mode, .available = host.agent->Modes()};
  if (info.mode.empty()) info.mode = "drive";
  WriteJSON(ex, info.ToJson());
}

void SetMode(Exchange& ex, const Host& host) {
  std::string mode;
  if (!ReadJSON(ex, [&](base::JsonReader& r) { r.Read("Mode", mode); })) return;
  WriteResult(ex, host.agent->SwitchMode(ex.Ctx(), mode));
}

void Show(Exchange& ex, const Host& host) {
  if (host.show) host.show();
  WriteOK(ex);
}

void Notify(Exchange& ex, const Host& host) {
  std::string message;
  if (!ReadJSON(ex, [&](base::JsonReader& r) { r.Read("Message", message); })) return;
  if (!host.notify) {
    return WriteErr(ex, base::Error("this Zumro Drive shows no notifications"));
  }
  if (!message.empty()) host.notify(message);
  WriteOK(ex);
}

void Quit(Exchange& ex, const Host& host) {
  bool force = false;
  if (!ReadJSON(ex, [&](base::JsonReader& r) { r.Read("Force", force); })) return;
  if (!host.quit) return WriteErr(ex, base::Error("quit not supported"));
  WriteResult(ex, host.quit(force));
}

struct Route {
  std::string_view method;
  std::string_view path;
  void (*handle)(Exchange&, const Host&);
};

constexpr Route kRoutes[] = {
    {"GET", "/v1/status", Status}, {"GET", "/v1/pending", Pending},  {"POST", "/v1/login", Login},
    {"POST", "/v1/mount", Mount},  {"POST", "/v1/unmount", Unmount}, {"POST", "/v1/logout", Logout},
    {"POST", "/v1/flush", Flush},  {"POST", "/v1/refresh", Refresh}, {"GET", "/v1/pinned", Pinned},
    {"POST", "/v1/pin", Pin},      {"POST", "/v1/unpin", Unpin},     {"GET", "/v1/mode", GetMode},
    {"POST", "/v1/mode", SetMode}, {"POST", "/v1/show", Show},       {"POST", "/v1/notify", Notify},
    {"POST", "/v1/quit", Quit},
};

// The Allow header for a path that the routes name.
std::string_view AllowFor(std::string_view path) {
  bool get = false, post = false;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    (r.method == "GET" ? get : post) = true;
  }
  if (get && post) return "GET, HEAD, POST";
  return get ? "GET, HEAD" : "POST";
}

void Dispatch(Exchange& ex, const Host& host) {
  bool known_path = false;
  for (const Route& r : kRoutes) {
    if (r.path != ex.Path()) continue;
    known_path = true;
    if (r.method == ex.Method() || (r.method == "GET" && ex.Method() == "HEAD")) {
      r.handle(ex, host);
      return;
    }
  }
  if (known_path) {
    ex.reply() = Reply{.status = 405,
                       .content_type = "text/plain; charset=utf-8",
                       .body = "Method Not Allowed\n",
                       .allow = AllowFor(ex.Path()),
                       .nosniff = true};
  } else {
    ex.reply() = Reply{.status = 404,
                       .content_type = "text/plain; charset=utf-8",
                       .body = "404 page not found\n",
                       .nosniff = true};
  }
}

// Writes reply; with head_only the header alone, with the body's length.
void WriteReply(FdStream& stream, const Reply& reply, unsigned version, bool keep_alive,
                bool head_only, ErrorCode& ec) {
  auto fill = [&](auto& res) {
    res.version(version);
    res.result(reply.status);
    res.set(http::field::content_type, BeastView(reply.content_type));
    if (reply.nosniff) res.set("X-Content-Type-Options", "nosniff");
    if (!reply.allow.empty()) res.set(http::field::allow, BeastView(reply.allow));
    res.content_length(reply.body.size());
    res.keep_alive(keep_alive);
  };
  if (head_only) {
    http::response<http::empty_body> res;
    fill(res);
    http::write(stream, res, ec);
    return;
  }
  http::response<http::string_body> res;
  fill(res);
  res.body() = reply.body;
  http::write(stream, res, ec);
}

// Whether a failed header read is the client's malformed request (answered
// 400 or 431 before closing) rather than a closed, broken or slow connection.
std::optional<Reply> BadRequestReply(const ErrorCode& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  if (ec == http::error::header_limit) {
    return Reply{.status = 431,
                 .content_type = "text/plain; charset=utf-8",
                 .body = "431 Request Header Fields Too Large"};
  }
  return Reply{
      .status = 400, .content_type = "text/plain; charset=utf-8", .body = "400 Bad Request"};
}

// ---------------------------------------------------------------------------
// The server

class Server {
 public:
  Server(Listener& listener, const Host& host, const ServeOptions& options)
      : listener_(listener), host_(host), options_(options) {
    std::tie(base_ctx_, cancel_all_) = base::WithCancel(base::Context::Background());
  }

  base::Status Run(const base::Context& ctx);

 private:
  struct Conn {
    int fd = -1;  // -1 once its thread has closed it
    bool active = false;
    bool done = false;
    // Closed to make room for a newer connection; serves no more requests.
    bool evicted = false;
    // When it last began to wait for a request.
    Steady::time_point idle_since{};
    std::jthread thread;
  };

  void ServeConn(Conn* conn);
  // One request; whether the connection may carry another.
  bool ServeRequest(int fd, FdStream& stream, beast::flat_buffer& buffer,
                    Steady::time_point header_deadline);
  bool PeerAllowed(int fd);
  void Refuse(int fd);
  // Marks the connection busy; false when the server is stopping.
  bool Begin(Conn* conn);
  // Marks it idle again; false when the server is stopping.
  bool End(Conn* conn);
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void Shutdown();
  // With every slot taken: closes the connection idle longest (true), or
  // finds every one busy with a request (false). mu_ is held.
  bool EvictIdle();
  // The connection idle longest, or none. mu_ is held.
  Conn* Oldest();
  // Connections that hold a slot: their threads run, and they were not
  // evicted. mu_ is held.
  size_t Live() const;
  // The warning of a failed accept, at most once a minute.
  void WarnAccept(int err);

  Listener& listener_;
  const Host& host_;
  const ServeOptions& options_;
  // The root of every request's context, cancelled when a shutdown gives up.
  base::Context base_ctx_ = base::Context::Background();
  base::CancelFunc cancel_all_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Conn> conns_;
  // Written when a connection ends or falls idle, to wake a full accept
  // loop.
  int slot_wake_ = -1;

  std::optional<Steady::time_point> accept_warned_;
  int accept_failures_ = 0;
};

// How often a failing accept is logged at most.
constexpr auto kAcceptWarnEvery = std::chrono::minutes(1);
// How long a connection must have waited for a request before a newcomer
// may take its slot: a client between two requests of a series keeps it.
constexpr auto kEvictableAfter = std::chrono::milliseconds(100);

size_t Server::Live() const {
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(),
                                           [](const Conn& c) { return !c.done && !c.evicted; }));
}

Server::Conn* Server::Oldest() {
  Conn* oldest = nullptr;
  for (Conn& c : conns_) {
    if (c.done || c.active || c.evicted || c.fd < 0) continue;
    if (oldest == nullptr || c.idle_since < oldest->idle_since) oldest = &c;
  }
  return oldest;
}

bool Server::EvictIdle() {
  const auto now = Steady::now();
  Conn* victim = nullptr;
  for (Conn& c : conns_) {
    if (c.done || c.active || c.evicted || c.fd < 0 || now - c.idle_since < kEvictableAfter) {
      continue;
    }
    // A request that has begun to arrive is about to be served, not idle.
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) continue;
    if (victim == nullptr || c.idle_since < victim->idle_since) victim = &c;
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  ::shutdown(victim->fd, SHUT_RDWR);  // its wait for a request ends at once
  return true;
}

void Server::WarnAccept(int err) {
  ++accept_failures_;
  const auto now = Steady::now();
  if (accept_warned_ && now - *accept_warned_ < kAcceptWarnEvery) return;
  options_.log.Warn("control socket accept failed",
                    {{"err", base::SysErr("accept", err)}, {"failures", accept_failures_}});
  accept_warned_ = now;
  accept_failures_ = 0;
}

base::Status Server::Run(const base::Context& ctx) {
  if (listener_.Fd() < 0) return base::Fail("serve: the listener is closed");
  if (host_.agent == nullptr) return base::Fail("serve: no engine");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::SysErr("eventfd", errno));
  base::Registration on_done = ctx.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });

  slot_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (slot_wake_ < 0) {
    ::close(wake);
    return base::Fail(base::SysErr("eventfd", errno));
  }
  const size_t max_conns = std::max<size_t>(1, options_.max_connections);

  base::Status result;
  for (;;) {
    // With every slot busy with a request, new connections wait in the
    // listener's backlog until one is free; an idle one gives its slot up.
    bool full;
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      // Evicted connections hold their descriptors until their threads
      // notice: never more of them than slots.
      const size_t threads = static_cast<size_t>(
          std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.done; }));
      const Conn* oldest = Oldest();
      std::optional<Steady::time_point> evictable;
      if (oldest != nullptr) evictable = oldest->idle_since + kEvictableAfter;
      if (threads >= 2 * max_conns) {
        full = true;
      } else {
        full = Live() >= max_conns && (!evictable || *evictable > Steady::now());
        // An idle connection gives its slot up soon: look again then.
        if (full) timeout = PollTimeout(evictable);
      }
    }
    pollfd p[3] = {{wake, POLLIN, 0}, {slot_wake_, POLLIN, 0}, {listener_.Fd(), POLLIN, 0}};
    if (::poll(p, full ? 2 : 3, timeout) < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::SysErr("poll", errno));
      break;
    }
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(slot_wake_, &n, sizeof n);
    }
    if (full || p[2].revents == 0) continue;
    bool no_slot;
    {
      std::lock_guard lock(mu_);
      no_slot = Live() >= max_conns && !EvictIdle();
    }
    if (no_slot) {
      // Every idle one is just receiving a request: wait a moment for a
      // slot rather than spin on the waiting newcomer.
      pollfd w[2] = {{wake, POLLIN, 0}, {slot_wake_, POLLIN, 0}};
      ::poll(w, 2, 10);
      continue;
    }
    int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: let connections finish.
        WarnAccept(e);
        pollfd w[2] = {{wake, POLLIN, 0}, {slot_wake_, POLLIN, 0}};
        ::poll(w, 2, 100);
        continue;
      }
      result = base::Fail(base::SysErr("accept", e));
      break;
    }
    std::lock_guard lock(mu_);
    conns_.remove_if([](const Conn& c) { return c.done; });  // their threads have ended
    Conn& conn = conns_.emplace_back();
    conn.fd = fd;
    conn.idle_since = Steady::now();
    try {
      conn.thread = std::jthread([this, c = &conn] { ServeConn(c); });
    } catch (const std::system_error& e) {
      ::close(fd);
      conns_.pop_back();
      options_.log.Warn("control connection dropped", {{"err", std::string_view(e.what())}});
    }
  }
  on_done.Stop();
  Shutdown();
  ::close(wake);
  ::close(slot_wake_);
  return result;
}

void Server::Shutdown() {
  listener_.Close();
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Conn& c : conns_) {
    if (!c.active && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  auto all_done = [this] {
    return std::all_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.done; });
  };
  if (!cv_.wait_for(lock, options_.shutdown_timeout, all_done)) {
    size_t running =
        std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.done; });
    options_.log.Warn("control server shutdown cut requests short", {{"requests", running}});
    lock.unlock();
    cancel_all_();
    lock.lock();
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  std::list<Conn> conns;
  conns.swap(conns_);
  lock.unlock();
  conns.clear();  // joins
}

bool Server::Begin(Conn* conn) {
  std::lock_guard lock(mu_);
  if (stopping_ || conn->evicted) return false;
  conn->active = true;
  return true;
}

bool Server::End(Conn* conn) {
  std::lock_guard lock(mu_);
  conn->active = false;
  conn->idle_since = Steady::now();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(slot_wake_, &one, sizeof one);
  return !stopping_;
}

bool Server::PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    options_.log.Warn("control connection refused",
                      {{"err", base::SysErr("getsockopt SO_PEERCRED", errno)}});
    return false;
  }
  if (cred.uid == ::geteuid()) return true;
  options_.log.Warn("control connection refused",
                    {{"reason", "another user"}, {"uid", cred.uid}, {"pid", cred.pid}});
  return false;
}

void Server::Refuse(int fd) {
  static const std::string kBody =
      *base::EncodeJson(ApiError{.error = "permission denied"}.ToJson(), {.final_newline = true});
  FdStream stream(fd);
  ErrorCode ec;
  WriteReply(stream, Reply{.status = 403, .body = kBody}, 11, /*keep_alive=*/false,
             /*head_only=*/false, ec);
  ::shutdown(fd, SHUT_WR);
  // Gives the client the time to read the answer before the close.
  pollfd p{fd, POLLRDHUP, 0};
  ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kRefusalLinger).count()));
}

void Server::ServeConn(Conn* conn) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = conn->fd;
  }
  try {
    if (!PeerAllowed(fd)) {
      Refuse(fd);
    } else {
      FdStream stream(fd);
      beast::flat_buffer buffer;
      Steady::time_point deadline = Steady::now() + options_.header_timeout;
      for (bool first = true;; first = false) {
        // Idle until a request begins; the first one's header time counts
        // from the connection's start, and a kept-alive connection is
        // closed after idle_timeout without one.
        if (buffer.size() == 0 &&
            !stream.WaitReadable(first ? deadline : Steady::now() + options_.idle_timeout)) {
          break;
        }
        if (!first) deadline = Steady::now() + options_.header_timeout;
        if (!Begin(conn)) break;
        bool again = ServeRequest(fd, stream, buffer, deadline);
        if (!End(conn) || !again) break;
      }
    }
  } catch (const std::exception& e) {
    options_.log.Error("control connection failed", {{"err", std::string_view(e.what())}});
  }
  {
    std::lock_guard lock(mu_);
    ::close(fd);
    conn->fd = -1;
    conn->done = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(slot_wake_, &one, sizeof one);
  }
  cv_.notify_all();
}

bool Server::ServeRequest(int fd, FdStream& stream, beast::flat_buffer& buffer,
                          Steady::time_point header_deadline) {
  Parser parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are read in pieces
  ErrorCode ec;
  stream.SetReadDeadline(header_deadline);
  try {
    http::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value in at most 64 KiB, and throws
    // for a longer one: that is a header too large as well.
    ec = http::error::header_limit;
  }
  stream.SetReadDeadline(std::nullopt);
  if (ec) {
    if (std::optional<Reply> bad = BadRequestReply(ec)) {
      WriteReply(stream, *bad, 11, /*keep_alive=*/false, /*head_only=*/false, ec);
    }
    return false;
  }
  const unsigned version = parser.get().version();
  bool keep_alive = parser.get().keep_alive();
  // The body has as long as the header had, from the header's end.
  stream.SetReadDeadline(Steady::now() + options_.header_timeout);
  Exchange ex(fd, stream, buffer, parser, base_ctx_);
  Dispatch(ex, host_);
  bool head_only = ex.Method() == "HEAD";
  keep_alive = keep_alive && ex.FinishBody() && !Stopping();
  stream.SetReadDeadline(std::nullopt);
  WriteReply(stream, ex.reply(), version, keep_alive, head_only, ec);
  return keep_alive && !ec;
}

}  // namespace

base::Status Serve(const base::Context& ctx, Listener& listener, const Host& host,
                   const ServeOptions& options) {
  Server server(listener, host, options);
  return server.Run(ctx);
}

}  // namespace zumro::ipc
