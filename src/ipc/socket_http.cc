/*
 * Performs one HTTP/1.1 exchange at a time over a unix stream socket. Do builds the request, takes
 * an idle descriptor from the shared Pool or connects a new one, and hands it to an Exchange,
 * which sends the request and collects the reply in one growing buffer. ParseHead reads the status
 * and framing from that buffer; ReadBody uses them to cut out the body and decide whether the
 * descriptor can go back to the Pool or must be closed. Waiting for the peer during an exchange
 * happens in Exchange::Wait, where the context can end it.
 */
#include "ipc/socket_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/text.h"

namespace zumro::ipc {

// Owns a descriptor while it is in idle. Take passes that ownership to the caller, who must give
// it back with Keep or close it.
struct SocketHttp::Pool {
  explicit Pool(size_t max) : max_idle(max) {}
  ~Pool() {
    for (int fd : idle) ::close(fd);
  }

  // A kept connection, or -1.
  int Take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return -1;
    int fd = idle.back();
    idle.pop_back();
    return fd;
  }
  void Keep(int fd) {
    std::lock_guard lock(mu);
    // With max_idle 4 and four descriptors already idle, a fifth is closed rather than stored;
    // with 0 nothing is kept.
    if (idle.size() < max_idle) {
      idle.push_back(fd);
      return;
    }
    ::close(fd);
  }

  // Bounds idle connections, not open ones: concurrent calls to Do may have more in use.
  const size_t max_idle;
  std::mutex mu;
  std::vector<int> idle;  // guarded by mu
};

namespace {

// How an exchange failed: the context ended, the connection was made but
// broke, or none could be made.
struct Failure {
  base::Error err;
  // The peer closed a kept connection before answering: worth one more try
  // on a fresh one.
  bool stale = false;
};

// Borrows the context and the descriptor; Do closes the descriptor or returns it to the pool. in_
// starts at the first byte of the reply and nothing is erased from it, so offsets found earlier
// stay valid as it grows.
class Exchange {
 public:
  Exchange(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) {
      // Writing to the eventfd makes wake_ readable, which brings a sleeping poll back when the
      // context ends.
      done_ = ctx.OnDone([fd = wake_] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~Exchange() {
    // Stopped before wake_ is closed, since the callback writes to that descriptor number and the
    // system may give it to another file afterwards.
    done_.Stop();
    if (wake_ >= 0) ::close(wake_);
  }

  // Waits until fd_ is ready for events; the context's end or deadline as an
  // error.
  std::optional<base::Error> Wait(short events) {
    for (;;) {
      // Checked on every pass: a wake-up through wake_, EINTR and a poll timeout all lead back
      // here to learn whether the context has ended.
      if (auto err = ctx_.Err()) return *err;
      int timeout = -1;
      if (auto left = ctx_.Remaining()) {
        if (*left <= base::Duration::zero()) return base::kErrDeadlineExceeded;
        // Rounded up: 0.4 ms left becomes 1 ms, where 0 would make poll return at once and spin
        // until the deadline.
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
      }
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, wake_ >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) return base::SysErr("poll", errno);
      // Any event counts, including POLLHUP and POLLERR, which poll reports unasked; the send or
      // recv that follows then gives the actual result.
      if (n > 0 && p[0].revents != 0) return std::nullopt;
    }
  }

  std::optional<Failure> Send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process, instead of returning EPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (auto err = Wait(POLLOUT)) return Failure{*err};
        continue;
      }
      const int code = errno;
      return Failure{base::SysErr("write", code), code == EPIPE || code == ECONNRESET};
    }
    return std::nullopt;
  }

  // Reads more into in_; false at the end of the stream.
  base::Result<bool> Fill() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EAGAIN || errno == EINTR) {
        if (auto err = Wait(POLLIN)) return base::Fail(*err);
        continue;
      }
      return base::Fail(base::SysErr("read", errno));
    }
  }

  // Reads until in_ holds a line end at or after from, or fails; where.
  base::Result<size_t> FindLine(size_t from, std::string_view end = "\r\n") {
    for (;;) {
      // Searches again from the same offset after a read, so a terminator split between two reads
      // is still found. The result is where the terminator begins, not the byte after it.
      if (size_t at = in_.find(end, from); at != std::string::npos) return at;
      if (in_.size() > kMaxHeader) return base::Fail("reply header too long");
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail("unexpected EOF");
    }
  }

  // Reads until in_ holds n bytes from from.
  base::Status Need(size_t from, size_t n) {
    while (in_.size() < from + n) {
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail("unexpected EOF");
    }
    return {};
  }

  std::string& in() { return in_; }

  static constexpr size_t kMaxHeader = 1 << 20;

 private:
  const base::Context& ctx_;
  const int fd_;
  int wake_ = -1;
  base::Registration done_;
  std::string in_;
};

// The whole text must be one unsigned number: "2x0" stops at the x and is refused, as are "-1", an
// empty string and a value too big for 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view s, int base) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct Head {
  int status = 0;
  // Empty when the header gives no length, which differs from 0: a length of 0 is an empty body,
  // while no length makes ReadBody read to the end of the stream unless the reply is chunked.
  std::optional<uint64_t> length;
  bool chunked = false;
  bool close = false;
};

base::Result<Head> ParseHead(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The shortest line accepted is 12 bytes, as in "HTTP/1.1 200": the version takes 0 to 7, the
  // space is at 8 and the status at 9 to 11.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return base::Fail(fmt::format("malformed HTTP response {}", base::Quote(line)));
  }
  auto status = ParseNumber(line.substr(9, 3), 10);
  if (!status) return base::Fail(fmt::format("malformed HTTP status code {}", base::Quote(line)));
  h.status = static_cast<int>(*status);
  // HTTP/1.0 closes by default; a Connection field further down replaces this value.
  h.close = line.starts_with("HTTP/1.0");
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    // The caller cuts the header before its empty line, so the last field has no line end: eol is
    // then npos, substr takes the rest, and the loop stops after it.
    std::string_view field = head.substr(0, eol);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = base::ToLower(field.substr(0, colon));
    const std::string value = base::ToLower(base::TrimSpace(field.substr(colon + 1)));
    if (name == "content-length") {
      h.length = ParseNumber(value, 10);
      if (!h.length) return base::Fail(fmt::format("bad Content-Length {}", base::Quote(value)));
    } else if (name == "transfer-encoding") {
      h.chunked = value == "chunked";
    } else if (name == "connection") {
      h.close = value == "close";
    }
  }
  return h;
}

// The reply's body from where its header ended; whether the connection can
// be kept.
base::Result<bool> ReadBody(Exchange& x, const Head& h, size_t at, std::string& body) {
  std::string& in = x.in();
  if (h.chunked) {
    for (;;) {
      auto eol = x.FindLine(at);
      if (!eol) return base::Fail(eol.error());
      std::string_view size_text = std::string_view(in).substr(at, *eol - at);
      // Drops a chunk extension: "6;x=y" leaves "6", read as hexadecimal.
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = ParseNumber(base::TrimSpace(size_text), 16);
      if (!size) return base::Fail("malformed chunked encoding");
      // For "5\r\nhello\r\n" with at on the 5, the data starts 3 bytes on. Need then waits for 7
      // bytes, the data and its line end, and at moves 10 in all, to the next size line.
      at = *eol + 2;
      // The search below starts at at - 2, the size line's own line end, so that "0\r\n\r\n"
      // without trailers matches at once.
      if (*size == 0) {
        // Trailer fields, up to the empty line.
        auto end = x.FindLine(at - 2, "\r\n\r\n");
        if (!end) return base::Fail(end.error());
        return !h.close;
      }
      if (body.size() + *size > SocketHttp::kMaxBody) return base::Fail("reply body too large");
      if (auto st = x.Need(at, *size + 2); !st) return base::Fail(st.error());
      body.append(in, at, *size);
      at += *size + 2;
    }
  }
  if (h.length) {
    // Refused before Need runs, so an oversized body is not buffered first.
    if (*h.length > SocketHttp::kMaxBody) return base::Fail("reply body too large");
    if (auto st = x.Need(at, *h.length); !st) return base::Fail(st.error());
    body.assign(in, at, *h.length);
    return !h.close;
  }
  // Up to the end of the stream.
  for (;;) {
    auto more = x.Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    if (in.size() - at > SocketHttp::kMaxBody) return base::Fail("reply body too large");
  }
  body.assign(in, at);
  // The stream has ended, so there is no connection left to keep.
  return false;
}

std::string MethodWord(std::string_view method) {
  std::string word = base::ToLower(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

SocketHttp::SocketHttp(std::string socket_path, size_t max_idle_connections)
    : socket_(std::move(socket_path)), pool_(std::make_shared<Pool>(max_idle_connections)) {}

base::Result<SocketReply> SocketHttp::Do(const base::Context& ctx, std::string_view method,
                                         std::string_view target, std::string_view body) const {
  const std::string op = fmt::format("{} \"http://localhost{}\"", MethodWord(method), target);
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  if (!body.empty()) {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;

  // Runs at most twice. The second attempt skips the pool, so kept is false and the retry below
  // cannot be taken again.
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, op));
    int fd = attempt == 0 ? pool_->Take() : -1;
    const bool kept = fd >= 0;
    if (!kept) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return base::Fail(base::Wrap(base::SysErr("socket", errno), op));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // One byte is left for the terminating zero, which the zeroed addr supplies. On Linux
      // sun_path has 108 bytes, so the longest path is 107.
      if (socket_.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return base::Fail(base::Wrap(
            base::Error::WithPayload(fmt::format("dial unix {}: socket path too long", socket_),
                                     base::HttpTransportError{.connect_failed = true}),
            op));
      }
      std::memcpy(addr.sun_path, socket_.data(), socket_.size());
      // Connects while the socket still blocks, so the outcome is known here. O_NONBLOCK is set
      // afterwards; without it send and recv would sleep in the kernel, out of reach of Wait.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        base::Error sys = base::SysErr("connect", code);
        return base::Fail(
            base::Wrap(base::Error::WithPayload(
                           fmt::format("dial unix {}: {}", socket_, sys.Text()),
                           base::HttpTransportError{.os_errno = code, .connect_failed = true}, sys),
                       op));
      }
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    Exchange x(ctx, fd);
    std::optional<Failure> failed = x.Send(request);
    Head head;
    bool keep = false;
    SocketReply reply;
    if (!failed) {
      auto end = x.FindLine(0, "\r\n\r\n");
      if (!end) {
        // A kept connection that the server closed meanwhile ends before
        // the first byte of a reply.
        failed = Failure{end.error(), kept && x.in().empty()};
      } else if (auto h = ParseHead(std::string_view(x.in()).substr(0, *end)); !h) {
        failed = Failure{h.error()};
      } else {
        // In "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" the header ends at 34, so the
        // body is read from 38.
        head = *h;
        reply.status = head.status;
        auto kept_alive = ReadBody(x, head, *end + 4, reply.body);
        if (!kept_alive) {
          failed = Failure{kept_alive.error()};
        } else {
          keep = *kept_alive;
        }
      }
    }
    if (failed) {
      ::close(fd);
      // The context's own error takes precedence over the I/O error, and an ended context also
      // rules out the retry.
      if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, op));
      if (failed->stale && kept) continue;
      // Wait can report the deadline from the time remaining, so the failure itself is checked
      // too. Context errors go out without the transport payload.
      if (base::Is(failed->err, base::kErrDeadlineExceeded) ||
          base::Is(failed->err, base::kErrCanceled)) {
        return base::Fail(base::Wrap(failed->err, op));
      }
      return base::Fail(base::Wrap(
          base::Error::WithPayload(failed->err.Text(), base::HttpTransportError{}, failed->err),
          op));
    }
    if (keep) {
      pool_->Keep(fd);
    } else {
      ::close(fd);
    }
    return reply;
  }
}

}  // namespace zumro::ipc
