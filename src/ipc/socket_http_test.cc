/*
 * Runs SocketHttp against RawServer, a thread that answers requests on a unix socket with prepared
 * bytes. The tests check the reply or error that Do returns, and through the server's counters the
 * bytes it sent and how many connections it used. RawServer takes its replies in order across
 * connections, so a test's list must follow the order of its requests. The cases cover body
 * framings, reuse and replacement of a kept connection, a missing socket and an ended context.
 */
#include "ipc/socket_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/testing.h"

namespace zumro::ipc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// A server of canned bytes on a unix socket: each request (read up to its
// header's end and its Content-Length) gets the next reply, written as it
// is; a reply that ends with kClose closes the connection after it. One
// connection at a time.
class RawServer {
 public:
  static constexpr std::string_view kClose = "<close>";
  // Must be the whole reply, unlike kClose, which is a suffix. The request is read and recorded,
  // then the connection stays open without an answer until the server is destroyed.
  static constexpr std::string_view kSilent = "<silent>";

  explicit RawServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array, so the zeroed addr keeps its terminating zero.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started after listen, so a client may connect as soon as the constructor returns; the
    // backlog holds it until Serve accepts.
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    // Set before shutdown, so that Serve finds it true when it wakes. The descriptor is closed
    // after the join, because the thread uses it until then.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  const std::string& path() const { return path_; }
  int Connections() const { return connections_.load(); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    // Lives outside the accept loop, so a second connection continues with the next reply instead
    // of starting over.
    size_t next = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes at least every 50 ms to look at stop_, so an idle server can still be joined.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string in;
      bool open = true;
      // Serves several requests on one connection, which is what lets a test see reuse. Once the
      // replies run out, the connection is closed.
      while (open && !stop_ && next < replies_.size()) {
        // One request.
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) {
            // Leaves end at npos, which is why stop_ is tested again before end is used.
            if (stop_) break;
            continue;
          }
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(buf, static_cast<size_t>(n));
        }
        if (!open || stop_) break;
        size_t length = 0;
        // The name is 16 bytes long with its colon and space, and stoul stops at the line end. A
        // match at or after end would lie in the body and is ignored.
        if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(in.substr(at + 16));
        }
        // The full request is the header, its 4-byte end and the body: for a 14-byte body, end +
        // 18 bytes.
        while (in.size() < end + 4 + length) {
          char buf[4096];
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          // Recorded before the reply is written, so a test that has its reply also finds the
          // request in Requests.
          requests_.push_back(in.substr(0, end + 4 + length));
        }
        // Keeps bytes past this request, which would belong to the next one.
        in.erase(0, end + 4 + length);
        std::string reply = replies_[next++];
        if (reply == kSilent) {
          while (!stop_) std::this_thread::sleep_for(10ms);
          break;
        }
        if (reply.ends_with(kClose)) {
          reply.resize(reply.size() - kClose.size());
          // Ends the inner loop after the write below, so the client gets the reply bytes first
          // and then the end of the stream.
          open = false;
        }
        (void)::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }

  base::testing::TempDir dir_{"zumro-sockhttp-"};
  // Initialized from dir_, so it must stay declared after it.
  const std::string path_ = dir_.Join("s.sock");
  const std::vector<std::string> replies_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Gives each case a server and client of its own, so the exchange runs on a fresh connection and a
// failure cannot trigger the retry meant for kept ones.
TEST(SocketHttpTest, ReplyFramings) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;  // or the error's text after the operation
    bool fails = false;
  };
  const std::string op = "Get \"http://localhost/v1/status\": ";
  // The chunked case joins "hello" (5) and " world" (6) while dropping the extension and the
  // trailer. In the cut short case 10 bytes are promised and 3 arrive before the close, which must
  // be an error and not a short body.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"empty", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 200, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n "
       "world\r\n0\r\nTrailer: 1\r\n\r\n",
       200, "hello world"},
      {"up to the close",
       std::string("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nmissing") +
           std::string(RawServer::kClose),
       404, "missing"},
      {"HTTP/1.0", "HTTP/1.0 409 Conflict\r\nContent-Length: 2\r\n\r\n{}", 409, "{}"},
      {"not HTTP", "garbage\r\n\r\n", 0, "malformed HTTP response \"garbage\"", true},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "malformed HTTP status code \"HTTP/1.1 2x0 OK\"",
       true},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0,
       "bad Content-Length \"-1\"", true},
      {"cut short",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") +
           std::string(RawServer::kClose),
       0, "unexpected EOF", true},
      {"bad chunk",
       std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") +
           std::string(RawServer::kClose),
       0, "malformed chunked encoding", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({c.reply});
    SocketHttp http(server.path(), 4);
    auto reply = http.Do(kBg, "GET", "/v1/status", "");
    if (c.fails) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().Text(), op + c.body);
      // The payload must still be found after Do has wrapped the error with the operation's text.
      EXPECT_NE(base::As<base::HttpTransportError>(reply.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

// Compares the requests byte for byte: Content-Length appears with the 14-byte JSON body and is
// absent when the body is empty.
TEST(SocketHttpTest, RequestBytes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  RawServer server({ok, ok});
  SocketHttp http(server.path(), 4);
  ASSERT_TRUE(http.Do(kBg, "POST", "/v1/unmount", R"({"Force":true})"));
  ASSERT_TRUE(http.Do(kBg, "GET", "/v1/status", ""));
  EXPECT_THAT(server.Requests(),
              ::testing::ElementsAre("POST /v1/unmount HTTP/1.1\r\nHost: localhost\r\n"
                                     "Content-Length: 14\r\n\r\n{\"Force\":true}",
                                     "GET /v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(server.Connections(), 1) << "the connection is kept between exchanges";
}

TEST(SocketHttpTest, AKeptConnectionTheServerClosedIsReplacedOnce) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The server closes after its first answer, without saying so.
  RawServer server({ok + std::string(RawServer::kClose), ok});
  SocketHttp http(server.path(), 4);
  ASSERT_TRUE(http.Do(kBg, "GET", "/v1/status", ""));
  // The pool still holds the first connection, as the reply had no Connection: close. Using it
  // fails before any reply byte arrives, so Do connects again and gets the second reply.
  auto again = http.Do(kBg, "GET", "/v1/status", "");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, "ok");
  EXPECT_EQ(server.Connections(), 2);
}

// The folder exists but the socket file does not, so connect fails with ENOENT. That code must
// reach the caller in the payload as well as in the text.
TEST(SocketHttpTest, NoServer) {
  base::testing::TempDir dir("zumro-sockhttp-");
  const std::string path = dir.Join("none.sock");
  SocketHttp http(path, 4);
  auto reply = http.Do(kBg, "POST", "/v1/mount", "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "Post \"http://localhost/v1/mount\": dial unix " + path +
                                      ": connect: no such file or directory");
  const auto* t = base::As<base::HttpTransportError>(reply.error());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->connect_failed);
  EXPECT_EQ(t->os_errno, ENOENT);
}

TEST(SocketHttpTest, EndsWithItsContext) {
  RawServer server({std::string(RawServer::kSilent)});
  SocketHttp http(server.path(), 4);
  // The server accepts and reads but does not answer, so the client is waiting for the reply when
  // the 200 ms run out. The 3 s bound leaves room for a slow machine.
  auto [ctx, cancel] = base::WithTimeout(kBg, 200ms);
  const auto began = std::chrono::steady_clock::now();
  auto reply = http.Do(ctx, "GET", "/v1/status", "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), base::kErrDeadlineExceeded)) << reply.error().Text();

  // Canceled before the call, so Do returns at its first check, without opening a socket.
  auto [gone, cancel_now] = base::WithCancel(kBg);
  cancel_now();
  auto canceled = http.Do(gone, "GET", "/v1/status", "");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kErrCanceled)) << canceled.error().Text();
}

}  // namespace
}  // namespace zumro::ipc
