/*
 * Checks the test server from the client's side over real sockets, with base::HttpClient for whole
 * exchanges and a bare Beast connection where reuse and closing matter. The fixture gives a test
 * its own listening server, and routes are added while it already listens. Before a test releases,
 * stops or hangs up on a waiting request, it waits for the log or an event to show that the
 * request has arrived. The client-watching and unix socket tests make servers of their own.
 */
#include "testbed/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/http.h"
#include "base/sync.h"
#include "base/testing.h"

namespace zumro::testbed {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;
using base::testing::ResultText;

// The server stops in its destructor, so a test that an assertion ends early leaves no threads
// behind.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::HttpGlobalInit());
    auto st = server_.ListenTcp();
    ASSERT_TRUE(st) << ResultText(st);
    // A port of 0 would mean that the kernel's choice was not read back.
    ASSERT_GT(server_.Port(), 0);
  }

  // A 404 or 500 still comes back as a response, so callers check the status themselves.
  base::Result<base::HttpResponse> Get(const std::string& target, std::string method = "GET") {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = server_.Url() + target;
    return http_.Do(base::Context::Background(), req);
  }

  // A plain client connection for what HttpClient does not show: several
  // requests on one connection, and how the server ends it.
  struct Conn {
    // Declared first because sock is built on it.
    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    // Kept across reads, as bytes read beyond one response belong to the next.
    boost::beast::flat_buffer buf;

    explicit Conn(int port) {
      sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    }
    // Throws when the write fails, which fails the test; Read hands its error back instead, since
    // some tests expect one.
    void Send(const std::string& target, bool keep_alive = true) {
      http::request<http::string_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "localhost");
      req.keep_alive(keep_alive);
      http::write(sock, req);
    }
    // The next response; an error code when the connection ended instead.
    boost::system::error_code Read(http::response<http::string_body>& res) {
      boost::system::error_code ec;
      http::read(sock, buf, res, ec);
      return ec;
    }
  };

  HttpServer server_;
  base::HttpClient http_;
};

TEST_F(HttpServerTest, RoutesByMethodAndPath) {
  auto says = [](std::string what) {
    return [what](const Request&) { return Reply::Text(200, what); };
  };
  // Several routes fit one target: GET /v1/status matches its exact route and the /v1/ prefix, and
  // /v1/files/a/b matches two prefixes.
  server_.Handle("GET", "/v1/status", says("status"));
  server_.Handle("", "/v1/any", says("any method"));
  server_.HandlePrefix("GET", "/v1/", says("v1 prefix"));
  server_.HandlePrefix("GET", "/v1/files/", says("files prefix"));
  server_.HandlePrefix("POST", "/v1/", says("v1 post prefix"));
  server_.Answer("GET", "/replaced", Reply::Text(200, "old"));
  server_.Answer("GET", "/replaced", Reply::Text(200, "new"));

  struct Case {
    std::string method;
    std::string target;
    int want_status;
    std::string want_body;
  };
  // /v1/statusx shows that an exact route does not act as a prefix, so /v1/ answers it. PUT
  // /v1/status finds only GET and POST routes that fit its path and gets 404.
  const Case cases[] = {
      {"GET", "/v1/status", 200, "status"},
      {"GET", "/v1/status?verbose=1", 200, "status"},
      {"GET", "/v1/statusx", 200, "v1 prefix"},
      {"GET", "/v1/files/a/b", 200, "files prefix"},
      {"POST", "/v1/status", 200, "v1 post prefix"},
      {"PUT", "/v1/any", 200, "any method"},
      {"PUT", "/v1/status", 404, "404 page not found\n"},
      {"GET", "/v2/status", 404, "404 page not found\n"},
      {"GET", "/replaced", 200, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = Get(c.target, c.method);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(resp->body, c.want_body);
  }
}

TEST_F(HttpServerTest, LogsEveryRequest) {
  server_.Answer("POST", "/tokens", Reply{.status = 201});
  base::HttpRequest req{.method = "POST", .url = server_.Url() + "/tokens?x=1", .body = "{}"};
  req.headers.Add("X-Auth-Token", "t");
  ASSERT_TRUE(http_.Do(base::Context::Background(), req));
  ASSERT_TRUE(Get("/nothing-here"));

  // No wait is needed: a request is logged before it is answered, and both answers are in.
  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/tokens?x=1");
  EXPECT_EQ(log[0].path, "/tokens");
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].Header("x-auth-token"), "t");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[1].path, "/nothing-here");  // unanswered requests are logged too
  EXPECT_EQ(server_.RequestCount(), 2u);
  server_.ClearRequests();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Read returns an error code that is true on failure, so ASSERT_FALSE on it means that an answer
// arrived.
TEST_F(HttpServerTest, KeepsConnectionsAliveAndClosesWhenAsked) {
  server_.Answer("GET", "/a", Reply::Text(200, "a"));
  server_.Answer("GET", "/last", Reply{.body = "bye", .close = true});
  Conn conn(server_.Port());
  http::response<http::string_body> res;

  conn.Send("/a");
  ASSERT_FALSE(conn.Read(res));
  EXPECT_EQ(res.body(), "a");
  EXPECT_TRUE(res.keep_alive());
  // Starts from an empty message, so that nothing left of the last answer can pass for the next
  // one.
  res = {};
  conn.Send("/a");
  ASSERT_FALSE(conn.Read(res));
  EXPECT_EQ(res.body(), "a");
  res = {};
  conn.Send("/last");
  ASSERT_FALSE(conn.Read(res));
  EXPECT_EQ(res.body(), "bye");
  EXPECT_FALSE(res.keep_alive());
  res = {};
  // The server ended its stream after the third answer, so this read finds a closed connection and
  // not half a response.
  EXPECT_EQ(conn.Read(res), http::error::end_of_stream);

  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 3u);
  // The id counts connections, not requests: these three share 1, and the connection opened below
  // gets 2.
  for (const Request& r : log) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(server_.ConnectionCount(), 1u);

  // A client that asks for the connection to close gets that.
  Conn other(server_.Port());
  // The route for /a does not set close, so here the request alone ends the connection.
  other.Send("/a", /*keep_alive=*/false);
  res = {};
  ASSERT_FALSE(other.Read(res));
  EXPECT_FALSE(res.keep_alive());
  res = {};
  EXPECT_EQ(other.Read(res), http::error::end_of_stream);
  EXPECT_EQ(server_.Requests().back().connection, 2u);
}

// The release counter starts at 0. The first /stall records 0 and goes on when Release makes it 1;
// the second records 1 and, with no further Release, waits until its client gives up.
TEST_F(HttpServerTest, DelayStallAndRelease) {
  server_.Answer("GET", "/slow", Reply{.body = "slow", .delay = 150ms});
  server_.Answer("GET", "/stall", Reply{.body = "released", .stall = true});

  auto start = SteadyClock::now();
  auto slow = Get("/slow");
  ASSERT_TRUE(slow) << ResultText(slow);
  // Only the lower bound is checked, since a busy machine can add to the delay.
  EXPECT_GE(SteadyClock::now() - start, 150ms);

  // Starts as a failure, so a client thread that stored no answer could not pass the check below.
  base::Result<base::HttpResponse> stalled = base::Fail("not answered");
  std::atomic<bool> answered{false};
  std::jthread client([&] {
    stalled = Get("/stall");
    answered = true;
  });
  // Entry 1 is /slow and entry 2 is /stall. Once logged, the request has its generation, so the
  // Release below is sure to reach it.
  ASSERT_TRUE(server_.WaitForRequests(2, 5s));
  // Gives an answer that ignored the stall time to show up; checked at once, answered could be
  // false merely because it was early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(answered);
  server_.Release();
  // stalled is a plain variable written by the client thread, so it may be read only after the
  // join.
  client.join();
  ASSERT_TRUE(stalled) << ResultText(stalled);
  EXPECT_EQ(stalled->body, "released");

  // A release lets through what stalls then, not what stalls later.
  base::HttpClient limited(base::HttpClient::Options{.timeout = 100ms});
  // The client's 100 ms limit turns a wait that would not end by itself into an error the test can
  // check.
  auto later =
      limited.Do(base::Context::Background(), base::HttpRequest{.url = server_.Url() + "/stall"});
  EXPECT_TRUE(!later && base::Is(later.error(), base::kErrDeadlineExceeded)) << ResultText(later);
}

TEST_F(HttpServerTest, DropsAndRawAnswers) {
  server_.Answer("GET", "/drop", Reply{.drop = true});
  // Content-Length: 2 matches the two bytes of "hi". The status line reaches the client as
  // written, because raw bytes bypass the serializer.
  server_.Answer("GET", "/raw", Reply{.raw = "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nhi"});
  server_.Handle("GET", "/throws",
                 [](const Request&) -> Reply { throw std::runtime_error("boom"); });

  auto dropped = Get("/drop");
  ASSERT_FALSE(dropped);
  // The client must see a failed transport, not an answer with some status.
  EXPECT_NE(base::As<base::HttpTransportError>(dropped.error()), nullptr);
  auto raw = Get("/raw");
  ASSERT_TRUE(raw) << ResultText(raw);
  EXPECT_EQ(raw->status, 299);
  EXPECT_EQ(raw->body, "hi");
  auto thrown = Get("/throws");
  ASSERT_TRUE(thrown) << ResultText(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_THAT(thrown->body, ::testing::HasSubstr("boom"));
}

// A handler of a server that watches its clients learns that its client
// hung up; one of a server that does not is never told.
TEST_F(HttpServerTest, WatchedClientsThatHangUpEndTheirContext) {
  // With watching off, the handler waits until release is set and told stays false. With it on,
  // the hang-up ends req.client first and told becomes true.
  for (bool watch : {false, true}) {
    SCOPED_TRACE(watch);
    HttpServer server;
    if (watch) server.WatchClients();
    ASSERT_EQ(ResultText(server.ListenTcp()), "ok");
    base::Event handling, release, returned;
    std::atomic<bool> told{false};
    server.Handle("GET", "/work", [&](const Request& req) {
      handling.Set();
      // Until the client's end, or the test's word.
      told = !release.Wait(req.client) && req.client.Done();
      returned.Set();
      return Reply::Text(200, "done");
    });
    auto [client_ctx, hang_up] = base::WithCancel(base::Context::Background());
    std::jthread client([&, ctx = client_ctx] {
      (void)http_.Do(ctx, base::HttpRequest{.url = server.Url() + "/work"});
    });
    // The hang-up must come while the handler runs, as the connection is watched only then.
    ASSERT_TRUE(handling.WaitFor(base::Context::Background(), 10s));
    hang_up();
    client.join();
    // Only a watched handler can return before release is set; in the other case this wait would
    // use up its 10 seconds and fail.
    if (watch) {
      EXPECT_TRUE(returned.WaitFor(base::Context::Background(), 10s));
    }
    release.Set();
    ASSERT_TRUE(returned.WaitFor(base::Context::Background(), 10s));
    // Joins the connection threads while the events that the handler refers to still exist:
    // declared after server, they are destroyed before it.
    server.Stop();
    EXPECT_EQ(told.load(), watch);
  }
}

TEST_F(HttpServerTest, AnswersExpectContinue) {
  server_.Handle("PUT", "/obj",
                 [](const Request& r) { return Reply::Text(201, std::to_string(r.body.size())); });
  // The handler answers with the length of the body, so "5" shows that all of 12345 arrived after
  // the interim answer.
  base::HttpRequest req{.method = "PUT", .url = server_.Url() + "/obj", .body = "12345"};
  req.headers.Add("Expect", "100-continue");
  auto start = SteadyClock::now();
  auto resp = http_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "5");
  EXPECT_LT(SteadyClock::now() - start, 900ms);  // curl waits 1 s for a missing 100
}

// Three connections wait in different places: idle for its next request, stalled for a Release and
// slow in a 60 s delay. Stop must free them all within a second.
TEST_F(HttpServerTest, StopEndsOpenAndStalledConnectionsPromptly) {
  server_.Answer("GET", "/a", Reply::Text(200, "a"));
  server_.Answer("GET", "/stall", Reply{.stall = true});
  server_.Answer("GET", "/slow", Reply{.delay = 60s});

  Conn idle(server_.Port());
  idle.Send("/a");
  http::response<http::string_body> res;
  ASSERT_FALSE(idle.Read(res));
  Conn stalled(server_.Port());
  stalled.Send("/stall");
  Conn slow(server_.Port());
  slow.Send("/slow");
  // The answered /a counts too, so three entries mean that both waiting requests have been read.
  ASSERT_TRUE(server_.WaitForRequests(3, 5s));

  auto start = SteadyClock::now();
  server_.Stop();
  EXPECT_LT(SteadyClock::now() - start, 1s);
  for (Conn* c : {&idle, &stalled, &slow}) {
    res = {};
    EXPECT_TRUE(c->Read(res));  // ended without an answer
  }
  server_.Stop();  // again: nothing left to do

  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  // Port() keeps its value after Stop, so the old address can be tried again; the connection must
  // fail.
  sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server_.Port())}, ec);
  EXPECT_TRUE(ec) << "still listening";
}

// The inner block ends the server's life before the file is looked for, so the destructor has to
// remove it.
TEST(HttpServerUnixTest, ListensOnASocketAndRemovesIt) {
  ASSERT_TRUE(base::HttpGlobalInit());
  base::testing::TempDir dir("zumro-testbed-");
  const std::string path = dir.Join("control.sock");
  {
    HttpServer server;
    auto st = server.ListenUnix(path);
    ASSERT_TRUE(st) << ResultText(st);
    EXPECT_EQ(server.Url(), "http://localhost");
    EXPECT_EQ(server.SocketPath(), path);
    server.Answer("GET", "/v1/status", Reply::Json(200, R"({"ok":true})"));

    base::HttpRequest req{.url = "http://localhost/v1/status"};
    // The URL does not name the socket, so the path is set on the request itself.
    req.unix_socket = path;
    auto resp = base::HttpClient().Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->body, R"({"ok":true})");
    EXPECT_EQ(resp->Header("Content-Type"), "application/json");

    // The path is taken.
    HttpServer second;
    // This bind fails before second has stored the path, so its destructor leaves the running
    // server's file alone.
    auto taken = second.ListenUnix(path);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Text(), "listen unix " + path + ": bind: address already in use");
  }
  struct stat st;
  // lstat returns 0 when something exists at the path, so any other result means that the file is
  // gone.
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind";
}

}  // namespace
}  // namespace zumro::testbed
