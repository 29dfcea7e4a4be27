/*
 * Runs HttpClient against test servers inside this process and checks both sides of each exchange:
 * what the caller gets back, and what the server logged about requests and connections. Most tests
 * run twice, over loopback TCP and over a unix socket; others set up their own servers to cover
 * two destinations, redirects between hosts, failed connects and header lists. The usual path is
 * to register replies, build a request, send it, then read the server's log. Tables that count
 * requests per case clear that log first, while connection counts run on and are compared as
 * differences. HttpGlobalInit has to succeed before a request is sent.
 */
#include "base/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "testbed/http_server.h"

namespace zumro::base {
namespace {

using namespace std::chrono_literals;
using testbed::HttpServer;
using testbed::Reply;
using ::testing::ElementsAre;
using SteadyClock = std::chrono::steady_clock;
using testing::ResultText;
using testing::TempDir;

// The parameter of HttpTest: SetUp picks the listener by it, and TransportName turns it into the
// last part of each test's name.
enum class Transport { kTcp, kUnix };

// The descriptors of this process connected to the server: the client's ends
// of its open connections.
std::vector<int> SocketsTo(const HttpServer& server) {
  std::vector<int> fds;
  // The directory's own descriptor turns up in the listing too, but it fails the socket check
  // below.
  DIR* d = ::opendir("/proc/self/fd");
  // If the directory can't be opened the condition is null at once, so the caller gets an empty
  // list, the same as for no open connections.
  while (dirent* e = d == nullptr ? nullptr : ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    struct stat st;
    // The dot test has to come first: atoi turns "." and ".." into 0, which would otherwise be
    // examined as descriptor 0. st holds something only after fstat succeeded, so its mode is read
    // last.
    if (e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A socket without a peer, such as the server's listening one, fails here and is skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    bool to_server = false;
    if (peer.ss_family == AF_INET) {
      // The server's accepted ends are in this process as well, but their peer is the client's own
      // port. Comparing the peer's port with the listening port therefore leaves just the client's
      // ends.
      to_server = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == server.Port();
    } else if (peer.ss_family == AF_UNIX && len > offsetof(sockaddr_un, sun_path)) {
      // Seen from an accepted unix socket, the peer is a client that bound no path, so its address
      // ends before sun_path and the length check leaves it out. The storage was zeroed
      // beforehand, which keeps the path terminated for the comparison.
      to_server = reinterpret_cast<sockaddr_un*>(&peer)->sun_path == server.SocketPath();
    }
    if (to_server) fds.push_back(fd);
  }
  if (d != nullptr) ::closedir(d);
  return fds;
}

// gtest appends this to the test's name, giving for example Transports/HttpTest.BodyCap/Unix. It
// accepts only letters, digits and underscores there, and the two names must differ.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTcp ? "Tcp" : "Unix";
}

// A test server on loopback TCP or on a unix socket, and requests addressed
// to it either way.
class HttpTest : public ::testing::TestWithParam<Transport> {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can rely on a listening
  // server.
  void SetUp() override {
    ASSERT_TRUE(HttpGlobalInit());
    Status listening;
    if (GetParam() == Transport::kUnix) {
      // With an empty path the socket would be placed at /http.sock, in the root directory.
      ASSERT_FALSE(dir_.path().empty());
      listening = server_.ListenUnix(dir_.path() + "/http.sock");
    } else {
      listening = server_.ListenTcp();
    }
    ASSERT_TRUE(listening) << ResultText(listening);
  }

  // Call it only once the server listens, since the URL comes from there. The target is appended
  // as it stands and needs its leading slash. The socket path is filled in for both transports, so
  // tests need not look at the parameter.
  HttpRequest Req(std::string method, std::string target) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = server_.Url() + target;
    r.unix_socket = server_.SocketPath();
    return r;
  }

  // Goes through the fixture's shared client. The default context has no deadline, so a test whose
  // server may leave a reply unfinished should pass one of its own.
  Result<HttpResponse> Do(const HttpRequest& r, const Context& ctx = Context::Background()) const {
    return client_.Do(ctx, r);
  }

  // Members are destroyed in reverse order: first the client with the connections it kept, then
  // the server, then the directory holding the socket file. Keep this order when adding members.
  TempDir dir_;
  HttpServer server_;  // stops before dir_ goes
  HttpClient client_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpTest, ::testing::Values(Transport::kTcp, Transport::kUnix),
                         TransportName);

// ---------------------------------------------------------------------------
// What is sent and what comes back

TEST_P(HttpTest, SendsMethodHeadersAndBody) {
  // The empty method makes one handler answer all the methods in the table. It returns the method
  // in a header, which also works where a reply has no body.
  server_.Handle("", "/echo", [](const testbed::Request& r) {
    return Reply{.status = 201, .headers = {{"X-Method", r.method}}, .body = "got:" + r.body};
  });
  struct Case {
    std::string method;
    std::string body;
    const char* content_length;  // nullptr: none sent
  };
  // POST and PATCH state a length even for an empty body, hence "0", while GET, OPTIONS and a
  // DELETE without a body send no Content-Length. A DELETE with the body "gone" states 4.
  const Case cases[] = {
      {"GET", "", nullptr},     {"POST", "{\"a\":1}", "7"}, {"POST", "", "0"},
      {"PUT", "put body", "8"}, {"PATCH", "", "0"},         {"DELETE", "", nullptr},
      {"DELETE", "gone", "4"},  {"OPTIONS", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with body \"" + c.body + "\"");
    // Without this, log[0] below would still be the first case's request and the size check would
    // fail from the second case on.
    server_.ClearRequests();
    HttpRequest req = Req(c.method, "/echo?q=1&r=two");
    req.body = c.body;
    req.user_agent = "RoverEvodo/1.2.3";
    // The same name in two spellings with another header in between: both values must arrive, in
    // the order they were added.
    req.headers.Add("X-Repeat", "a");
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("x-repeat", "b");
    // libcurl takes a header line with nothing after the colon as an order to leave that header
    // out, so an empty value needs its own form to be sent at all.
    req.headers.Add("X-Empty", "");

    auto resp = Do(req);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "got:" + c.body);
    EXPECT_EQ(resp->Header("X-Method"), c.method);
    EXPECT_FALSE(resp->cut);

    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 1u);
    const testbed::Request& got = log[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/echo?q=1&r=two");
    EXPECT_EQ(got.path, "/echo");
    EXPECT_EQ(got.query, "q=1&r=two");
    EXPECT_EQ(got.body, c.body);
    EXPECT_THAT(got.headers.Values("X-Repeat"), ElementsAre("a", "b"));
    // Presence is checked apart from the value, because an empty string alone would not show that
    // the field was sent.
    EXPECT_TRUE(got.headers.Has("X-Empty"));
    EXPECT_EQ(got.Header("X-Empty"), "");
    EXPECT_EQ(got.Header("User-Agent"), "RoverEvodo/1.2.3");
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    if (c.content_length == nullptr) {
      EXPECT_FALSE(got.headers.Has("Content-Length"));
    } else {
      EXPECT_EQ(got.Header("Content-Length"), c.content_length);
    }
  }
}

// The request sets none of the five headers looked for, so one that arrives was added on the way.
// libcurl by itself adds Accept and, for posted data, a Content-Type, which the client has to
// suppress.
TEST_P(HttpTest, SendsNoHeadersOfItsOwn) {
  server_.Answer("POST", "/upload", Reply{.status = 204});
  // Large enough that curl would otherwise ask for 100-continue.
  std::string body(2 << 20, 'x');
  HttpRequest req = Req("POST", "/upload");
  req.body = body;
  auto resp = Do(req);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->status, 204);
  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 1u);
  for (const char* name : {"User-Agent", "Accept", "Expect", "Content-Type", "Authorization"}) {
    EXPECT_FALSE(log[0].headers.Has(name)) << name << ": " << log[0].Header(name);
  }
  // All 2 << 20 = 2097152 bytes must arrive although no 100-continue was asked for. Comparing
  // sizes keeps a failure from printing the body.
  EXPECT_EQ(log[0].body.size(), body.size());
}

// Names match in any case, blanks around a value are stripped, and a repeated field stays
// repeated: Header gives the first value, Values gives both in the order received. A missing field
// reads as "", so Has is needed to tell it from an empty one.
TEST_P(HttpTest, ReplyHeadersCaseInsensitiveAndRepeated) {
  server_.Answer("GET", "/h",
                 Reply{.headers = {{"Set-Cookie", "a=1"},
                                   {"X-Thing", "  padded value\t"},
                                   {"set-cookie", "b=2"}},
                       .body = "ok"});
  auto resp = Do(Req("GET", "/h"));
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->Header("x-thing"), "padded value");
  EXPECT_EQ(resp->Header("X-THING"), "padded value");
  EXPECT_EQ(resp->Header("SET-COOKIE"), "a=1");
  EXPECT_THAT(resp->headers.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  // The Reply names no Content-Length; the server adds it from the body "ok".
  EXPECT_EQ(resp->Header("Content-Length"), "2");
  EXPECT_EQ(resp->Header("X-Missing"), "");
  EXPECT_FALSE(resp->headers.Has("X-Missing"));
}

// The response would not show whether the credentials were sent, so the header is read from the
// server's log: the client must have turned user and password into an Authorization field.
TEST_P(HttpTest, BasicAuthArrives) {
  server_.Answer("POST", "/rc", Reply{});
  HttpRequest req = Req("POST", "/rc");
  req.basic_auth = HttpBasicAuth{.user = "user", .password = "pass"};
  ASSERT_TRUE(Do(req));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Basic dXNlcjpwYXNz");
}

// A HEAD reply announces the length of a body that does not follow. A client waiting for the 5
// announced bytes would sit there until the connection ended, which the 2 s limit turns into a
// failure.
TEST_P(HttpTest, HeadReadsHeadersOnly) {
  server_.Answer("HEAD", "/container",
                 Reply{.headers = {{"X-Container-Object-Count", "3"}}, .body = "12345"});
  auto start = SteadyClock::now();
  auto resp = Do(Req("HEAD", "/container"));
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("Content-Length"), "5");
  EXPECT_EQ(resp->Header("X-Container-Object-Count"), "3");
  EXPECT_EQ(resp->body, "");
}

// One table for both outcomes of a redirect reply: handed to the caller as it is, or followed
// until there is a final reply or a refusal. The request count shows how far the client went
// before it stopped.
TEST_P(HttpTest, Redirects) {
  server_.Answer("GET", "/a",
                 Reply{.status = 302, .headers = {{"Location", "/b"}}, .body = "moved"});
  server_.Answer("GET", "/b", Reply{.body = "here"});
  server_.Answer("GET", "/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
  server_.Answer("GET", "/nowhere", Reply{.status = 302, .body = "stay"});
  server_.Answer("GET", "/choices",
                 Reply{.status = 300, .headers = {{"Location", "/b"}}, .body = "pick"});
  server_.Answer("GET", "/file",
                 Reply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  const std::string url = server_.Url();
  struct Case {
    const char* name;
    const char* target;
    bool follow;
    int max_redirects;
    int want_status;  // 0: an error
    const char* want_body;
    bool want_location;
    size_t want_requests;
    // The default lets rows that expect a reply leave the error text out.
    std::string want_error{};
  };
  // max_redirects counts the hops after the first request: with 3, /loop is asked for 1 + 3 = 4
  // times and the fourth 302 is the error. With 0 the first redirect already fails, and the
  // message names its target /b, not /a. The file URL is refused after one request, without being
  // opened.
  const Case cases[] = {
      {"not followed by default", "/a", false, 10, 302, "moved", true, 1},
      {"followed when asked", "/a", true, 10, 200, "here", false, 2},
      {"limit reached", "/loop", true, 3, 0, "", false, 4,
       "Get \"" + url + "/loop\": stopped after 3 redirects"},
      {"none allowed", "/a", true, 0, 0, "", false, 1,
       "Get \"" + url + "/b\": stopped after 0 redirects"},
      {"no Location: the final reply", "/nowhere", true, 10, 302, "stay", false, 1},
      {"300 is not followed", "/choices", true, 10, 300, "pick", true, 1},
      {"only to http and https", "/file", true, 10, 0, "", false, 1,
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    HttpRequest req = Req("GET", c.target);
    req.follow_redirects = c.follow;
    req.max_redirects = c.max_redirects;
    auto resp = Do(req);
    if (c.want_status == 0) {
      ASSERT_FALSE(resp);
      // Refusing a redirect is reported as a transport error even though the server did reply.
      EXPECT_NE(As<HttpTransportError>(resp.error()), nullptr) << ResultText(resp);
      EXPECT_EQ(resp.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(resp) << ResultText(resp);
      EXPECT_EQ(resp->status, c.want_status);
      EXPECT_EQ(resp->body, c.want_body);
      EXPECT_EQ(resp->headers.Has("Location"), c.want_location);
    }
    EXPECT_EQ(server_.RequestCount(), c.want_requests);
  }
}

// 301, 302 and 303 go on as GET without the body (HEAD stays HEAD); 307 and
// 308 send the request again as it was.
TEST_P(HttpTest, RedirectMethods) {
  // The path says which status to reply with: for "/r/307", substr(3) leaves "307". One handler
  // thus serves all the rows.
  server_.HandlePrefix("", "/r/", [](const testbed::Request& r) {
    return Reply{.status = std::atoi(r.path.substr(3).c_str()),
                 .headers = {{"Location", "/target"}},
                 .body = "redirect body"};
  });
  // The method goes into a header because the rows that end as HEAD have no body to carry it.
  server_.Handle("", "/target", [](const testbed::Request& r) {
    return Reply{.headers = {{"X-Method", r.method}}, .body = "final"};
  });
  struct Case {
    int status;
    std::string method;
    std::string body;
    std::string want_method;
    std::string want_body;
  };
  const Case cases[] = {
      {301, "POST", "data", "GET", ""},  {302, "POST", "data", "GET", ""},
      {302, "DELETE", "", "GET", ""},    {303, "POST", "data", "GET", ""},
      {303, "PUT", "data", "GET", ""},   {303, "HEAD", "", "HEAD", ""},
      {302, "GET", "", "GET", ""},       {307, "POST", "data", "POST", "data"},
      {307, "POST", "", "POST", ""},     {308, "PUT", "data", "PUT", "data"},
      {307, "DELETE", "", "DELETE", ""}, {308, "PATCH", "x", "PATCH", "x"},
      {307, "HEAD", "", "HEAD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} after {} with body \"{}\"", c.status, c.method, c.body));
    server_.ClearRequests();
    HttpRequest req = Req(c.method, fmt::format("/r/{}", c.status));
    req.body = c.body;
    // Set even where the body is empty, so that each row shows whether the redirect kept or
    // dropped it.
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("X-Keep", "1");
    req.follow_redirects = true;
    auto resp = Do(req);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("X-Method"), c.want_method);
    EXPECT_EQ(resp->body, c.want_method == "HEAD" ? "" : "final");

    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body, c.body);
    const testbed::Request& got = log[1];
    EXPECT_EQ(got.path, "/target");
    EXPECT_EQ(got.method, c.want_method);
    EXPECT_EQ(got.body, c.want_body);
    EXPECT_EQ(got.Header("X-Keep"), "1");
    // The body's description goes with the body.
    EXPECT_EQ(got.headers.Has("Content-Type"), c.status == 307 || c.status == 308);
    // A followed request obeys the same length rule as a first one. An empty POST repeated after a
    // 307 states "0"; a POST turned into a GET by a 302 states no length, since it no longer has a
    // body.
    const bool sends_body = !c.want_body.empty() || c.want_method == "POST" ||
                            c.want_method == "PUT" || c.want_method == "PATCH";
    if (sends_body) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.want_body.size()));
    } else {
      EXPECT_FALSE(got.headers.Has("Content-Length"));
    }
  }
}

// Only the final reply's body is the caller's: a redirect's neither reaches
// the sink nor counts against max_body, however long it is.
TEST_P(HttpTest, RedirectBodiesAreDropped) {
  const std::string final_body = "0123456789";
  server_.Answer("GET", "/final", Reply{.body = final_body});
  server_.Answer(
      "GET", "/small",
      Reply{.status = 302, .headers = {{"Location", "/final"}}, .body = std::string(1000, 's')});
  server_.Answer(
      "GET", "/large",
      Reply{.status = 301, .headers = {{"Location", "/final"}}, .body = std::string(1 << 20, 'l')});
  // Announces 100000000 bytes, sends 64 << 10 = 65536 and keeps the connection open. A client that
  // reads a redirect's body to its end would wait here until the deadline, so it has to give up on
  // the body and go on.
  server_.Answer("GET", "/endless",
                 Reply{.raw = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /final\r\n"
                              "Content-Length: 100000000\r\n\r\n" +
                              std::string(64 << 10, 'e'),
                       .keep_open = true});
  struct Case {
    const char* target;
    bool sink;
  };
  const Case cases[] = {
      {"/small", false}, {"/small", true},    {"/large", false},
      {"/large", true},  {"/endless", false}, {"/endless", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} sink {}", c.target, c.sink));
    server_.ClearRequests();
    HttpRequest req = Req("GET", c.target);
    req.follow_redirects = true;
    // The cap is exactly the 10 bytes of the final body, so a single redirect byte counted against
    // it would cut the answer.
    req.max_body = final_body.size();
    std::string sunk;
    if (c.sink) {
      req.sink = [&](std::string_view piece) -> Status {
        sunk.append(piece);
        return {};
      };
    }
    // The deadline ends a call that hangs after 5 s; the 2 s check below also fails one that
    // merely waited for the rest of a redirect's body.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto start = SteadyClock::now();
    auto resp = Do(req, ctx);
    EXPECT_LT(SteadyClock::now() - start, 2s);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_FALSE(resp->cut);
    // With a sink the bytes go there and resp->body stays empty, so the body has to be looked for
    // in the right place.
    EXPECT_EQ(c.sink ? sunk : resp->body, final_body);
    if (c.sink) {
      EXPECT_EQ(resp->body, "");
    }
    EXPECT_EQ(server_.RequestCount(), 2u);
  }
}

// A short redirect body is read to its end, so the next request can use the
// same connection.
TEST_P(HttpTest, RedirectOnTheSameServerKeepsTheConnection) {
  server_.Answer("GET", "/a",
                 Reply{.status = 302, .headers = {{"Location", "/b"}}, .body = "moved"});
  server_.Answer("GET", "/b", Reply{.body = "here"});
  HttpRequest req = Req("GET", "/a");
  req.follow_redirects = true;
  auto resp = Do(req);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->body, "here");
  // A count of 2 would mean that the hop to /b did not reuse the connection /a was answered on.
  EXPECT_EQ(server_.ConnectionCount(), 1u);
}

// ---------------------------------------------------------------------------
// Body caps and sinks

TEST_P(HttpTest, BodyCap) {
  struct Case {
    size_t body_size;
    size_t cap;
    bool sink;
    size_t want_size;
    bool want_cut;
  };
  // cut tells that bytes were left out, not that the cap was reached: 4 bytes under a cap of 4 are
  // whole, 1 byte under a cap of 0 is cut. A cap of 0 thus means no bytes rather than no limit.
  // The rules are the same with a sink, which gets the first 100000 of 300000 bytes.
  const Case cases[] = {
      {10, 4, false, 4, true},
      {4, 4, false, 4, false},
      {3, 4, false, 3, false},
      {0, 4, false, 0, false},
      {1, 0, false, 0, true},
      {300000, 100000, false, 100000, true},  // cut inside a later piece
      {300000, 300000, false, 300000, false},
      {300000, 100000, true, 100000, true},
      {300000, 300000, true, 300000, false},
  };
  std::string body;
  // The letters run through the alphabet, so a piece lost, repeated or out of place shifts what
  // follows and shows in the comparison, unless the shift is a multiple of 26. A body of one
  // letter would hide it.
  for (size_t i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("body {} cap {} sink {}", c.body_size, c.cap, c.sink));
    // Each case registers /data anew, and the new reply has to take the place of the last one.
    server_.Answer("GET", "/data", Reply{.body = body.substr(0, c.body_size)});
    HttpRequest req = Req("GET", "/data");
    req.max_body = c.cap;
    std::string sunk;
    if (c.sink) {
      req.sink = [&](std::string_view piece) -> Status {
        sunk.append(piece);
        return {};
      };
    }
    auto resp = Do(req);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->cut, c.want_cut);
    const std::string& got = c.sink ? sunk : resp->body;
    EXPECT_EQ(got.size(), c.want_size);
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 300000 bytes twice.
    EXPECT_TRUE(got == body.substr(0, c.want_size));
    if (c.sink) {
      EXPECT_EQ(resp->body, "");
    }
  }
}

// Reading stops at the cap: a body that goes on and on does not hold the call.
TEST_P(HttpTest, CapEndsTheReadOfAnEndlessBody) {
  server_.Answer(
      "GET", "/endless",
      Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100, 'e'),
            .keep_open = true});
  // Only 100 of the announced 1000000 bytes ever come. A client that wanted the rest would run
  // into this deadline and return an error instead of the cut reply.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  HttpRequest req = Req("GET", "/endless");
  req.max_body = 10;
  auto resp = Do(req, ctx);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->body, std::string(10, 'e'));
  EXPECT_TRUE(resp->cut);
}

// An error from the sink is the caller's own: it comes back from Do still recognisable under its
// wrapping, and not as a transport error, which would put the blame on the connection.
TEST_P(HttpTest, SinkErrorEndsTheCall) {
  static const Error kErrDiskFull{"disk full"};
  // Large enough to reach a sink in several pieces, so that one call to it shows that the transfer
  // stopped at the first failure.
  server_.Answer("GET", "/pkg", Reply{.body = std::string(1 << 20, 'p')});
  HttpRequest req = Req("GET", "/pkg");
  int calls = 0;
  req.sink = [&](std::string_view) -> Status {
    ++calls;
    return Fail(Wrap(kErrDiskFull, "write /tmp/pkg"));
  };
  auto resp = Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kErrDiskFull)) << ResultText(resp);
  EXPECT_EQ(As<HttpTransportError>(resp.error()), nullptr);
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// Deadlines and cancellation

TEST_P(HttpTest, DeadlinePassesWhileServerDelays) {
  // The delay is far longer than the 100 ms limits, so the answer cannot come before the limit
  // does.
  server_.Answer("GET", "/slow", Reply{.body = "late", .delay = 20s});
  struct Case {
    const char* name;
    std::optional<Duration> ctx_timeout;
    std::optional<Duration> client_timeout;
  };
  const Case cases[] = {
      {"context deadline", 100ms, std::nullopt},
      {"client timeout", std::nullopt, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Timed from before either limit starts: the request cannot end sooner
    // than its limit, and ends long before the server answers.
    auto start = SteadyClock::now();
    Context ctx = Context::Background();
    CancelFunc cancel;
    // Assigned into the existing variables so that the client timeout row keeps the plain
    // background context, and only the client's own option can end its call.
    if (c.ctx_timeout) std::tie(ctx, cancel) = WithTimeout(ctx, *c.ctx_timeout);
    HttpClient client(HttpClient::Options{.timeout = c.client_timeout});
    HttpRequest req = Req("GET", "/slow");
    auto resp = client.Do(ctx, req);
    auto took = SteadyClock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), kErrDeadlineExceeded)) << ResultText(resp);
    // Both limits give the same error and text: a client timeout also reads as an exceeded context
    // deadline.
    EXPECT_EQ(resp.error().Text(), "Get \"" + req.url + "\": context deadline exceeded");
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 10s);
    cancel();
  }
}

// The context bounds the whole chain, not each request of it: every hop is
// quick, but together they take longer than the deadline.
TEST_P(HttpTest, DeadlineBoundsTheWholeRedirectChain) {
  server_.Answer("GET", "/hop",
                 Reply{.status = 302, .headers = {{"Location", "/hop"}}, .delay = 60ms});
  auto start = SteadyClock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  HttpRequest req = Req("GET", "/hop");
  req.follow_redirects = true;
  auto resp = Do(req, ctx);
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kErrDeadlineExceeded)) << ResultText(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + req.url + "\": context deadline exceeded");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  // The hops start at about 0, 60, 120 and 180 ms. The fifth would start at 240 ms, past the 200
  // ms deadline, so the server sees four requests at most.
  EXPECT_LE(server_.RequestCount(), 4u);
}

TEST_P(HttpTest, CancelWhileServerStallsEndsPromptly) {
  server_.Answer("POST", "/stall", Reply{.stall = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Written by the canceller and read by the test thread, hence atomic. Zero stands for not
  // cancelled.
  std::atomic<SteadyClock::rep> cancelled_at{0};
  std::jthread canceller([&, cancel = cancel] {
    if (!server_.WaitForRequests(1, 5s)) return;
    std::this_thread::sleep_for(50ms);  // the client is waiting for the answer
    // Stored before cancel is called, so that once the cancel has ended the call, the time is
    // there to read and lies before the end measured below.
    cancelled_at = SteadyClock::now().time_since_epoch().count();
    cancel();
  });
  HttpRequest req = Req("POST", "/stall");
  req.body = "x";
  auto resp = Do(req, ctx);
  auto ended = SteadyClock::now().time_since_epoch().count();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kErrCanceled)) << ResultText(resp);
  // The message writes the method with just its first letter in upper case, so POST becomes
  // "Post".
  EXPECT_EQ(resp.error().Text(), "Post \"" + req.url + "\": context canceled");
  ASSERT_NE(cancelled_at.load(), 0);
  // The server never answers: only the cancel ends the call.
  EXPECT_LT(SteadyClock::duration(ended - cancelled_at.load()), 10s);
}

// The context is looked at before anything is opened: the server must see no connection, which is
// stricter than seeing no request.
TEST_P(HttpTest, EndedContextSendsNothing) {
  server_.Answer("GET", "/x", Reply{});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = Do(Req("GET", "/x"), ctx);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kErrCanceled));
  EXPECT_EQ(server_.ConnectionCount(), 0u);
}

// ---------------------------------------------------------------------------
// Failures of the exchange

TEST_P(HttpTest, BrokenAnswersAreTransportErrors) {
  // Three ways for an exchange to break after the connection was made: closed without a reply, 3
  // bytes of a promised 10, and a first line that is not HTTP.
  server_.Answer("GET", "/drop", Reply{.drop = true});
  server_.Answer("GET", "/short", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  server_.Answer("GET", "/junk", Reply{.raw = "SSH-2.0-OpenSSH\r\n"});
  for (const char* target : {"/drop", "/short", "/junk"}) {
    SCOPED_TRACE(target);
    HttpRequest req = Req("GET", target);
    req.max_body = 100;  // a cap is no excuse for a short body
    auto resp = Do(req);
    ASSERT_FALSE(resp);
    const auto* te = As<HttpTransportError>(resp.error());
    ASSERT_NE(te, nullptr) << ResultText(resp);
    // connect_failed is for a server that could not be reached. Here it was reached, so the flag
    // must stay false.
    EXPECT_FALSE(te->connect_failed);
    EXPECT_FALSE(Is(resp.error(), kErrCanceled));
    EXPECT_THAT(resp.error().Text(), ::testing::StartsWith("Get \"" + req.url + "\": "));
  }
}

// A line break inside a value would end that header and begin another, here X-Injected, so names,
// values and the method are checked before a connection is made. The user agent has a field of its
// own but passes the same check and is reported under its header name. The final count covers all
// the rows together.
TEST_P(HttpTest, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    std::string method;
    HttpHeaders headers;
    std::string user_agent;
    std::string want;
  };
  const Case cases[] = {
      {"GET", {{"X-Evil", "a\r\nX-Injected: 1"}}, "", "invalid header field value for \"X-Evil\""},
      {"GET", {{"Bad Name", "v"}}, "", "invalid header field name \"Bad Name\""},
      {"GET", {{"", "v"}}, "", "invalid header field name \"\""},
      {"GET", {}, "agent\n", "invalid header field value for \"User-Agent\""},
      {"GE T", {}, "", "invalid method \"GE T\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HttpRequest req = Req(c.method, "/x");
    req.headers = c.headers;
    req.user_agent = c.user_agent;
    auto resp = Do(req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Text(), ::testing::HasSubstr(c.want));
  }
  EXPECT_EQ(server_.ConnectionCount(), 0u);
}

// Every descriptor of the program is close-on-exec, curl's connections too.
TEST_P(HttpTest, ConnectionSocketsAreCloseOnExec) {
  // The stalled reply holds the connection open while the other thread looks at its descriptor.
  server_.Answer("GET", "/stall", Reply{.stall = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Plain variables filled by the inspector thread. They may be read here only after the join
  // below.
  std::vector<int> client_sockets;
  int inheritable = 0;
  std::jthread inspector([&, cancel = cancel] {
    if (server_.WaitForRequests(1, 5s)) {
      client_sockets = SocketsTo(server_);
      for (int fd : client_sockets) {
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++inheritable;
      }
    }
    // Runs even if the request did not arrive in time, since the call has no other limit and would
    // not return.
    cancel();
  });
  auto resp = Do(Req("GET", "/stall"), ctx);
  inspector.join();
  EXPECT_TRUE(Is(resp.error(), kErrCanceled));
  // Exactly one socket must have been found; with none, the count of inheritable ones would be
  // zero without proving anything.
  EXPECT_EQ(client_sockets.size(), 1u);
  EXPECT_EQ(inheritable, 0);
}

// ---------------------------------------------------------------------------
// Kept connections

TEST_P(HttpTest, KeptConnectionsServeLaterCalls) {
  server_.Handle("", "/echo",
                 [](const testbed::Request& r) { return Reply{.body = r.method + ":" + r.body}; });
  struct Case {
    size_t max_idle;
    uint64_t want_connections;
    size_t want_open;  // after the calls, while the client lasts
  };
  // With no room to keep connections, each of the five calls connects and nothing stays open. With
  // room for one or four, calls made one after another share a single connection, so just one is
  // open even when four are allowed.
  const Case cases[] = {{0, 5, 0}, {1, 1, 1}, {4, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("max_idle_connections {}", c.max_idle));
    // The server counts connections over the whole test, so each case takes the difference from
    // here.
    const uint64_t before = server_.ConnectionCount();
    {
      // The calls go through two copies, and the first is gone before the
      // last calls: what it kept serves the other.
      std::optional<HttpClient> first(HttpClient({.max_idle_connections = c.max_idle}));
      // A copy shares the kept connections of the client it was made from; the counts below depend
      // on that.
      HttpClient second = *first;
      const char* const methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE"};
      for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(methods[i]);
        if (i == 3) first.reset();
        HttpRequest req = Req(methods[i], "/echo");
        req.body = i % 2 == 1 ? "body" : "";
        // Calls 0 and 2 go through the first client and call 1 through the copy. Calls 3 and 4
        // also use the copy, the first client having been reset before call 3.
        auto resp = (first && i % 2 == 0 ? *first : second).Do(Context::Background(), req);
        ASSERT_TRUE(resp) << ResultText(resp);
        EXPECT_EQ(resp->body, req.method == "HEAD" ? "" : req.method + ":" + req.body);
      }
      EXPECT_EQ(server_.ConnectionCount() - before, c.want_connections);
      EXPECT_EQ(SocketsTo(server_).size(), c.want_open);
    }
    // With the last copy gone its connections are closed.
    EXPECT_EQ(SocketsTo(server_).size(), 0u);
  }
}

// Over one kept connection, each request carries only what it was given:
// nothing of the method, body, headers, credentials or sink of the one
// before.
TEST_P(HttpTest, NothingOfOneCallReachesTheNext) {
  server_.Handle("", "/echo", [](const testbed::Request& r) {
    return Reply{.headers = {{"X-Method", r.method}}, .body = "got:" + r.body};
  });
  std::string sunk;
  // Sets all that must not carry over: method, body, user agent, credentials, headers and a sink.
  // The later steps set none of these beyond a method and, for one POST, a body.
  HttpRequest full = Req("PUT", "/echo");
  full.body = "payload";
  full.user_agent = "RoverEvodo/1.0";
  full.basic_auth = HttpBasicAuth{.user = "user", .password = "pass"};
  full.headers.Add("X-First", "1");
  full.headers.Add("Content-Type", "text/plain");
  full.sink = [&](std::string_view piece) -> Status {
    sunk.append(piece);
    return {};
  };
  HttpRequest post = Req("POST", "/echo");
  post.body = "p2";
  struct Step {
    const char* name;
    HttpRequest req;
    std::string want_body;  // in the response
  };
  // The order matters: a GET follows a HEAD, which must not leave the client ignoring bodies, and
  // another follows a POST, whose body and length must not be sent again.
  const Step steps[] = {
      {"everything", full, ""},           {"a plain GET", Req("GET", "/echo"), "got:"},
      {"HEAD", Req("HEAD", "/echo"), ""}, {"a GET after HEAD", Req("GET", "/echo"), "got:"},
      {"a bare POST", post, "got:p2"},    {"a GET after POST", Req("GET", "/echo"), "got:"},
  };
  HttpClient client({.max_idle_connections = 1});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto resp = client.Do(Context::Background(), s.req);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->Header("X-Method"), s.req.method);
    EXPECT_EQ(resp->body, s.want_body);
    // The sink belongs to the first step alone, so its text must not grow in the steps after it.
    EXPECT_EQ(sunk, "got:payload");

    const testbed::Request got = server_.Requests().back();
    // Every step has to use connection 1. Over a new connection the test would say little about
    // what a kept one leaves behind.
    EXPECT_EQ(got.connection, 1u);
    EXPECT_EQ(got.method, s.req.method);
    EXPECT_EQ(got.body, s.req.body);
    // s refers to the table's own element, so comparing addresses finds the first step, the only
    // one that should carry these headers.
    if (&s.req == &steps[0].req) {
      EXPECT_EQ(got.Header("Authorization"), "Basic dXNlcjpwYXNz");
      continue;
    }
    for (const char* name : {"Authorization", "X-First", "User-Agent", "Content-Type"}) {
      EXPECT_FALSE(got.headers.Has(name)) << name << ": " << got.Header(name);
    }
    EXPECT_EQ(got.headers.Has("Content-Length"), s.req.method == "POST");
  }
  EXPECT_EQ(server_.ConnectionCount(), 1u);
}

// A server may close a kept connection at any time, as one that ends idle
// connections does: the next call connects anew, without an error, whether
// the close came long before it or just before.
TEST_P(HttpTest, ConnectionsTheServerClosedAreReplaced) {
  server_.Handle("", "/keep", [](const testbed::Request& r) {
    return Reply{.body = "kept " + r.method + r.body};
  });
  // A reply that does not say "Connection: close", and the connection closed
  // right after it all the same.
  server_.Answer("", "/bye", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye"});
  struct Step {
    const char* method;
    const char* target;
    Duration pause;  // before the call
    uint64_t want_connection;
  };
  // Connection 1 serves steps 0 to 2 and is closed after /bye, so step 3 opens 2. Step 4 ends that
  // one, step 5 opens 3 and ends it, and steps 6 and 7 share 4. After a pause of 50 ms the close
  // has had time to arrive; with 0 ms the client may meet it only while sending.
  const Step steps[] = {
      {"GET", "/keep", 0ms, 1},   {"POST", "/keep", 0ms, 1}, {"GET", "/bye", 0ms, 1},
      {"POST", "/keep", 0ms, 2},  {"POST", "/bye", 0ms, 2},  {"GET", "/bye", 50ms, 3},
      {"POST", "/keep", 50ms, 4}, {"GET", "/keep", 0ms, 4},
  };
  HttpClient client({.max_idle_connections = 2});
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(fmt::format("step {}: {} {}", i, s.method, s.target));
    std::this_thread::sleep_for(s.pause);
    HttpRequest req = Req(s.method, s.target);
    if (req.method == "POST") req.body = "!";
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << ResultText(resp);
    EXPECT_EQ(resp->body, req.url.ends_with("/bye") ? "bye" : "kept " + req.method + req.body);
    auto log = server_.Requests();
    // One log entry per step: replacing a closed connection must not deliver a request twice.
    ASSERT_EQ(log.size(), i + 1);
    EXPECT_EQ(log.back().connection, s.want_connection);
  }
}

// The server closing a kept connection just as a request arrives, before a
// byte of the reply: the request goes again over a new connection.
TEST_P(HttpTest, RequestLostOnAKeptConnectionIsSentAgain) {
  server_.Answer("GET", "/keep", Reply{.body = "kept"});
  std::atomic<int> calls{0};
  server_.Handle("POST", "/once", [&calls](const testbed::Request& r) {
    // Only the first POST is dropped, so a success below must come from a second attempt.
    return ++calls == 1 ? Reply{.drop = true} : Reply{.body = "got " + r.body};
  });
  HttpClient client({.max_idle_connections = 1});
  // Puts a connection into the pool for the POST to use. On a connection that was new, a drop
  // without a reply would be an error for the caller.
  ASSERT_TRUE(client.Do(Context::Background(), Req("GET", "/keep")));
  HttpRequest req = Req("POST", "/once");
  req.body = "x";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->body, "got x");
  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 3u);
  // The log reads: the GET on connection 1, the lost POST on the same one, and its repeat on
  // connection 2 with the body intact.
  EXPECT_EQ(log[1].connection, 1u);
  EXPECT_EQ(log[2].connection, 2u);
  EXPECT_EQ(log[2].body, "x");
}

// A call that ends early leaves its connection in no state to serve the next
// call: that one goes over a new connection, which is kept in turn.
TEST_P(HttpTest, CallsThatEndedEarlyDoNotSpoilTheNext) {
  server_.Answer("GET", "/ok", Reply{.body = "ok"});
  server_.Answer("GET", "/big", Reply{.body = std::string(1 << 20, 'b')});
  server_.Answer(
      "GET", "/endless",
      Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100, 'e'),
            .keep_open = true});
  server_.Answer("GET", "/stall", Reply{.stall = true});
  server_.Answer("GET", "/drop", Reply{.drop = true});
  server_.Answer("GET", "/short", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  struct Case {
    const char* name;
    const char* target;
    std::optional<size_t> max_body;
    bool failing_sink;
    bool cancel;   // once the server has the request
    bool want_ok;  // a cut reply
  };
  // In each row the reply is left unfinished or the connection broken, whether by the client,
  // through a cap, a sink or a cancel, or by the server. Only a cut at the cap counts as success.
  const Case cases[] = {
      {"body cut at max_body", "/big", 10, false, false, true},
      {"endless body cut", "/endless", 10, false, false, true},
      {"sink failed", "/big", std::nullopt, true, false, false},
      {"cancelled while the server stalls", "/stall", std::nullopt, false, true, false},
      {"connection dropped", "/drop", std::nullopt, false, false, false},
      {"body shorter than announced", "/short", std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    HttpClient client({.max_idle_connections = 2});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    // Makes a plain call and returns the number of the connection it went over, taken from the
    // newest log entry. Comparing these numbers shows whether a connection was reused.
    auto ok = [&]() -> uint64_t {
      auto resp = client.Do(ctx, Req("GET", "/ok"));
      EXPECT_TRUE(resp) << ResultText(resp);
      EXPECT_EQ(resp ? resp->body : "", "ok");
      return server_.Requests().back().connection;
    };
    const uint64_t kept = ok();

    HttpRequest req = Req("GET", c.target);
    req.max_body = c.max_body;
    if (c.failing_sink) req.sink = [](std::string_view) -> Status { return Fail("disk full"); };
    // A child context, so that cancelling this one call leaves ctx usable for the calls to /ok
    // that follow.
    auto [call_ctx, cancel_call] = WithCancel(ctx);
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([this, cancel_call = cancel_call] {
        // Two requests: the first /ok, then the stalled one. Cancelling after the second arrives
        // makes sure the call is ended midway and not before it was sent.
        server_.WaitForRequests(2, 5s);
        cancel_call();
      });
    }
    auto resp = client.Do(call_ctx, req);
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(resp.has_value(), c.want_ok) << ResultText(resp);
    if (c.want_ok) {
      EXPECT_TRUE(resp->cut);
    }
    // The call went over the kept connection (and, when curl tried again,
    // over a new one after it).
    std::vector<uint64_t> spoiled;
    for (const auto& r : server_.Requests()) {
      if (r.path == c.target) spoiled.push_back(r.connection);
    }
    ASSERT_FALSE(spoiled.empty());
    EXPECT_EQ(spoiled.front(), kept);

    // The new connection must not be one the failed call touched, and the call after it must reuse
    // it, which shows that the pool still works.
    const uint64_t fresh = ok();
    EXPECT_THAT(spoiled, ::testing::Not(::testing::Contains(fresh)));
    EXPECT_EQ(ok(), fresh);
    // Lets go of the reply the cancelled row left stalled, so that the server does not carry it
    // into the next case.
    server_.Release();
    cancel();
  }
}

// However many calls ran at once, no more than max_idle_connections stay
// open after them; the next calls at once use those and connect for the rest.
TEST_P(HttpTest, AtMostMaxIdleConnectionsStayOpen) {
  server_.Answer("GET", "/stall", Reply{.body = "late", .stall = true});
  constexpr size_t kMaxIdle = 2;
  constexpr size_t kCalls = 6;
  HttpClient client({.max_idle_connections = kMaxIdle});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // kCalls calls that each hold their connection until all of them are in.
  auto round = [&] {
    server_.ClearRequests();
    std::atomic<size_t> answered{0};
    {
      // The threads are joined at the end of this block, so answered and the log are final when
      // they are read after it.
      std::vector<std::jthread> callers;
      for (size_t i = 0; i < kCalls; ++i) {
        callers.emplace_back([&] {
          auto resp = client.Do(ctx, Req("GET", "/stall"));
          if (resp && resp->body == "late") ++answered;
        });
      }
      // Releasing only when all six requests are in forces six connections to be open together.
      // Released earlier, a finished call could hand its connection to a later one.
      EXPECT_TRUE(server_.WaitForRequests(kCalls, 5s));
      server_.Release();
    }
    EXPECT_EQ(answered.load(), kCalls);
    std::set<uint64_t> used;
    for (const auto& r : server_.Requests()) used.insert(r.connection);
    return used;
  };

  const std::set<uint64_t> first = round();
  EXPECT_EQ(first.size(), kCalls);
  EXPECT_EQ(SocketsTo(server_).size(), kMaxIdle);

  const std::set<uint64_t> second = round();
  EXPECT_EQ(second.size(), kCalls);
  // The first round opens 6 connections and 2 of them stay. The second reuses those and opens 4
  // more, which makes 2 * 6 - 2 = 10.
  EXPECT_EQ(server_.ConnectionCount(), 2 * kCalls - kMaxIdle);
  size_t again = 0;
  // Counts the connections seen in both rounds, which must be the two that were kept.
  for (uint64_t id : second) again += first.count(id);
  EXPECT_EQ(again, kMaxIdle);
  EXPECT_EQ(SocketsTo(server_).size(), kMaxIdle);
}

// Many threads at once over few kept connections, some calls cutting their
// replies (which closes their connections): each gets its own answer.
TEST_P(HttpTest, ThreadsShareKeptConnections) {
  server_.Handle("POST", "/echo", [](const testbed::Request& r) { return Reply{.body = r.body}; });
  constexpr size_t kMaxIdle = 3;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  HttpClient client({.max_idle_connections = kMaxIdle});
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kCallsEach; ++j) {
          HttpRequest req = Req("POST", "/echo");
          req.body = fmt::format("call {} of thread {}", j, i);
          // Calls 4, 9, 14, 19 and 24 of each thread are cut.
          const bool cut = j % 5 == 4;
          if (cut) req.max_body = 4;
          auto resp = client.Do(Context::Background(), req);
          // The text names the thread and the call, so a reply that went to the wrong caller is
          // noticed. A cut one can show only its first 4 bytes; the full texts are shorter than
          // 100, so substr(0, 100) is the whole body.
          if (resp && resp->cut == cut && resp->body == req.body.substr(0, cut ? 4 : 100)) {
            ++right;
          } else {
            ADD_FAILURE() << req.body << ": " << (resp ? resp->body : ResultText(resp));
          }
        }
      });
    }
  }
  EXPECT_EQ(right.load(), kThreads * kCallsEach);
  // An upper bound and not an exact number, since the cut calls close their connections and may
  // leave fewer than three.
  EXPECT_LE(SocketsTo(server_).size(), kMaxIdle);
}

// The same URL over a unix socket and over TCP: a kept connection serves only
// calls to where it goes, and the one idle longest is closed when the pool is
// full.
TEST(HttpPoolTest, KeptConnectionsServeOnlyTheirDestination) {
  ASSERT_TRUE(HttpGlobalInit());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  HttpServer tcp;
  HttpServer unix_server;
  ASSERT_TRUE(tcp.ListenTcp());
  ASSERT_TRUE(unix_server.ListenUnix(dir.path() + "/http.sock"));
  tcp.Answer("GET", "/who", Reply{.body = "tcp"});
  unix_server.Answer("GET", "/who", Reply{.body = "unix"});
  struct Case {
    size_t max_idle;
    uint64_t want_tcp;
    uint64_t want_unix;
  };
  // With room for one, every change of server closes the other's connection.
  const Case cases[] = {{2, 1, 1}, {1, 2, 3}};
  // With room for one, the run socket, TCP, socket, TCP, TCP, socket reconnects at each change: 3
  // connections on the unix server and 2 on the TCP one, whose two calls in a row share one. With
  // room for two, each server needs a single connection.
  const bool over_socket[] = {true, false, true, false, false, true};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("max_idle_connections {}", c.max_idle));
    const uint64_t tcp_before = tcp.ConnectionCount();
    const uint64_t unix_before = unix_server.ConnectionCount();
    HttpClient client({.max_idle_connections = c.max_idle});
    for (bool socket : over_socket) {
      // The URL is the TCP server's in both cases. Only the socket path tells the destinations
      // apart, so a pool that matched on the URL alone would return the wrong body.
      HttpRequest req{.url = tcp.Url() + "/who"};
      if (socket) req.unix_socket = unix_server.SocketPath();
      auto resp = client.Do(Context::Background(), req);
      ASSERT_TRUE(resp) << ResultText(resp);
      EXPECT_EQ(resp->body, socket ? "unix" : "tcp");
    }
    EXPECT_EQ(tcp.ConnectionCount() - tcp_before, c.want_tcp);
    EXPECT_EQ(unix_server.ConnectionCount() - unix_before, c.want_unix);
  }
}

// ---------------------------------------------------------------------------
// Credentials and redirects

// The credentials a request can carry, in headers or as basic_auth.
const char* const kCredentialHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                          "X-Auth-Token", "Token"};

// Authorization comes either from basic_auth or from a header, as the client has to drop it in
// both forms. The spellings differ from those in kCredentialHeaders on purpose: names must be
// recognised in any case. X-Keep and the user agent are no credentials and should survive.
void AddCredentials(HttpRequest& req, bool basic) {
  if (basic) {
    req.basic_auth = HttpBasicAuth{.user = "user", .password = "pass"};
  } else {
    req.headers.Add("authorization", "Bearer secret");
  }
  req.headers.Add("Proxy-Authorization", "Basic cHJveHk6cHc=");
  req.headers.Add("Cookie", "session=s3cr3t");
  req.headers.Add("x-auth-token", "AUTH_tk1");
  req.headers.Add("TOKEN", "tk2");
  req.headers.Add("X-Keep", "kept");
  req.user_agent = "RoverEvodo/1.0";
}

// Whether a request the server read carries every credential, or none (and
// the harmless headers either way).
void ExpectCredentials(const testbed::Request& got, bool basic, bool want) {
  for (const char* name : kCredentialHeaders) {
    EXPECT_EQ(got.headers.Has(name), want) << name << ": " << got.Header(name);
  }
  // Values are compared only where the credentials should be there; otherwise the loop above has
  // already required them to be absent.
  if (want) {
    EXPECT_EQ(got.Header("Authorization"), basic ? "Basic dXNlcjpwYXNz" : "Bearer secret");
    EXPECT_EQ(got.Header("X-Auth-Token"), "AUTH_tk1");
  }
  EXPECT_EQ(got.Header("X-Keep"), "kept");
  EXPECT_EQ(got.Header("User-Agent"), "RoverEvodo/1.0");
}

// Two servers on loopback: a different port is a different host.
class HttpRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HttpGlobalInit());
    for (HttpServer* s : {&a_, &b_}) {
      Status listening = s->ListenTcp();
      ASSERT_TRUE(listening) << ResultText(listening);
      // Either server can be where a chain ends, and the empty method covers a redirected GET as
      // well as a repeated POST.
      s->Answer("", "/next", Reply{.body = "next"});
    }
  }

  // The request that reached /next, on whichever server.
  std::optional<testbed::Request> Arrived() const {
    // Returns the first match, so the logs must be cleared between cases or a request from an
    // earlier one would be found.
    for (const HttpServer* s : {&a_, &b_}) {
      for (const auto& r : s->Requests()) {
        if (r.path == "/next") return r;
      }
    }
    return std::nullopt;
  }

  HttpServer a_;
  HttpServer b_;
  HttpClient client_;
};

TEST_F(HttpRedirectTest, CredentialsStayWithTheOriginalHost) {
  const std::string a = a_.Url();
  const std::string b = b_.Url();
  // Reaches the same server under another name. Hosts are compared as written, without resolving
  // them, so this counts as a different host.
  const std::string a_by_name = fmt::format("http://localhost:{}", a_.Port());
  b_.Answer("", "/bounce", Reply{.status = 302, .headers = {{"Location", a + "/next"}}});
  struct Case {
    const char* name;
    std::string start;     // the first request's server
    std::string location;  // where A's /start sends it
    bool want_kept;
  };
  // Credentials are kept while the host and port stay the same, ignoring case. Once dropped they
  // do not return: the last row goes from the first server to the second and back, and ends
  // without them although it is on the original host again.
  const Case cases[] = {
      {"another path, relative", a, "/next", true},
      {"another path, absolute", a, a + "/next", true},
      {"scheme and host in another case", a_by_name,
       fmt::format("HTTP://LocalHost:{}/next", a_.Port()), true},
      {"another port", a, b + "/next", false},
      {"another name for the same address", a, a_by_name + "/next", false},
      {"away and back again", a, b + "/bounce", false},
  };
  for (const Case& c : cases) {
    for (bool basic : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, basic ? "basic_auth" : "Authorization header"));
      a_.ClearRequests();
      b_.ClearRequests();
      // Registered again for each case, with that row's target.
      a_.Answer("", "/start", Reply{.status = 302, .headers = {{"Location", c.location}}});
      HttpRequest req{.url = c.start + "/start", .follow_redirects = true};
      AddCredentials(req, basic);
      auto resp = client_.Do(Context::Background(), req);
      ASSERT_TRUE(resp) << ResultText(resp);
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "next");

      ASSERT_GE(a_.RequestCount(), 1u);
      // The first request must carry them all, otherwise their absence later would not prove that
      // the redirect removed them.
      ExpectCredentials(a_.Requests()[0], basic, true);
      auto arrived = Arrived();
      ASSERT_TRUE(arrived);
      ExpectCredentials(*arrived, basic, c.want_kept);
    }
  }
}

// A 307 to another host repeats the body, but still without the credentials.
TEST_F(HttpRedirectTest, RepeatedRequestToAnotherHostLosesOnlyCredentials) {
  a_.Answer("POST", "/start", Reply{.status = 307, .headers = {{"Location", b_.Url() + "/next"}}});
  HttpRequest req{.method = "POST", .url = a_.Url() + "/start", .body = "payload"};
  req.follow_redirects = true;
  AddCredentials(req, false);
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << ResultText(resp);
  ASSERT_EQ(b_.RequestCount(), 1u);
  const testbed::Request got = b_.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "payload");
  // The last argument asks for all the credentials to be gone; the helper still requires X-Keep
  // and the user agent to be there.
  ExpectCredentials(got, false, false);
}

// A chain that ends on another server keeps only the connection it ended
// on, for the next call there.
TEST_F(HttpRedirectTest, KeptAfterAChainIsTheConnectionItEndedOn) {
  a_.Answer("", "/start", Reply{.status = 302, .headers = {{"Location", b_.Url() + "/next"}}});
  HttpClient client({.max_idle_connections = 1});
  HttpRequest req{.url = a_.Url() + "/start", .follow_redirects = true};
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->body, "next");
  // The connection to the first server has no place in the pool, even though it served the start
  // of the chain and its reply was complete.
  EXPECT_EQ(SocketsTo(a_).size(), 0u);
  EXPECT_EQ(SocketsTo(b_).size(), 1u);

  resp = client.Do(Context::Background(), HttpRequest{.url = b_.Url() + "/next"});
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(b_.ConnectionCount(), 1u);
}

// Over a unix socket every request goes to the same peer: a redirect naming
// another host still goes over the socket, with the credentials.
TEST(HttpUnixRedirectTest, StaysOnTheSocket) {
  ASSERT_TRUE(HttpGlobalInit());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  HttpServer server;
  Status listening = server.ListenUnix(dir.path() + "/http.sock");
  ASSERT_TRUE(listening) << ResultText(listening);
  // Names under .invalid do not resolve, so the second request can arrive only if the client stays
  // on the socket and does not look the host up.
  server.Answer(
      "GET", "/start",
      Reply{.status = 302, .headers = {{"Location", "http://elsewhere.invalid:81/next"}}});
  server.Answer("GET", "/next", Reply{.body = "next"});
  HttpRequest req{.url = server.Url() + "/start", .unix_socket = server.SocketPath()};
  req.follow_redirects = true;
  AddCredentials(req, true);
  auto resp = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << ResultText(resp);
  EXPECT_EQ(resp->body, "next");
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, "/next");
  // Only the route stays the same: the Host header follows the redirect, port included.
  EXPECT_EQ(log[1].Header("Host"), "elsewhere.invalid:81");
  ExpectCredentials(log[1], true, true);
}

// ---------------------------------------------------------------------------
// Nobody to connect to

TEST(HttpConnectTest, FailuresNameWhatCouldNotBeReached) {
  ASSERT_TRUE(HttpGlobalInit());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.path() + "/missing.sock";

  // A socket file with nobody listening, as a dead daemon leaves behind.
  const std::string stale = dir.path() + "/stale.sock";
  int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", stale.c_str());
  // Binding creates the socket file. As listen is not called, a connect to it is refused, whereas
  // the missing path gives a different errno.
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);

  // A bound TCP port that does not listen refuses connections.
  int tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof ta;
  // The port was left at zero, so the kernel picks a free one, and getsockname then tells which.
  // The socket stays open during the calls, which keeps the port from being taken by a listener.
  ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
  ASSERT_EQ(::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&ta), &len), 0);
  const std::string tcp_addr = fmt::format("127.0.0.1:{}", ntohs(ta.sin_port));

  struct Case {
    std::string method;
    std::string url;
    std::string unix_socket;
    std::string want;
    int want_errno;
  };
  // For a unix socket the message names the socket's path as what was dialled, and the URL's host
  // appears only in the quoted URL. For TCP it names address and port. The errno tells a missing
  // socket file from one without a listener.
  const Case cases[] = {
      {"POST", "http://localhost/v1/status", missing,
       "Post \"http://localhost/v1/status\": dial unix " + missing +
           ": connect: no such file or directory",
       ENOENT},
      {"DELETE", "http://localhost/v1/x", stale,
       "Delete \"http://localhost/v1/x\": dial unix " + stale + ": connect: connection refused",
       ECONNREFUSED},
      {"GET", "http://" + tcp_addr + "/feed", "",
       "Get \"http://" + tcp_addr + "/feed\": dial tcp " + tcp_addr +
           ": connect: connection refused",
       ECONNREFUSED},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HttpRequest req{.method = c.method, .url = c.url};
    req.unix_socket = c.unix_socket;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), c.want);
    const auto* te = As<HttpTransportError>(resp.error());
    ASSERT_NE(te, nullptr);
    // Set because no connection came about, which tells these errors from an exchange that broke
    // later. The errno can be read from the transport error itself or through ErrnoOf.
    EXPECT_TRUE(te->connect_failed);
    EXPECT_EQ(te->os_errno, c.want_errno);
    EXPECT_EQ(ErrnoOf(resp.error()), c.want_errno);
  }
  ::close(unix_fd);
  ::close(tcp_fd);
}

// libcurl can itself handle file and ftp URLs, so the client has to refuse them. The file exists,
// which rules out that the first URL fails merely because nothing is there.
TEST(HttpConnectTest, OnlyHttpAndHttpsAreSpoken) {
  ASSERT_TRUE(HttpGlobalInit());
  TempDir dir;
  const std::string secret = dir.path() + "/secret";
  // Creates an empty file and closes it at once. If open fails, close gets -1 and fails too, so
  // one check covers both.
  ASSERT_EQ(::close(::open(secret.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  for (std::string url : {"file://" + secret, std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    auto resp = HttpClient().Do(Context::Background(), HttpRequest{.url = url});
    ASSERT_FALSE(resp);
    EXPECT_NE(As<HttpTransportError>(resp.error()), nullptr) << ResultText(resp);
  }
}

// ---------------------------------------------------------------------------
// Header lists

TEST(HttpHeadersTest, SetRemoveAndLookups) {
  HttpHeaders h{{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}, {"X-Two", "2"}};
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("a", "b"));
  // Find tells a missing field by a null pointer, whereas the other lookups return values.
  EXPECT_EQ(h.Find("X-Three"), nullptr);

  // Set replaces the first match where it stands, takes over the new spelling and removes further
  // matches: "Accept" and "accept" become one "ACCEPT" at the front. With no match, as for X-Three
  // below, the field goes to the end.
  h.Set("ACCEPT", "c");
  EXPECT_EQ(h, (HttpHeaders{{"ACCEPT", "c"}, {"X-One", "1"}, {"X-Two", "2"}}));
  h.Set("X-Three", "3");
  EXPECT_EQ(h.Fields().back(), (HttpHeaders::Field{"X-Three", "3"}));
  // Removes by name in any case; the remaining fields keep their order.
  h.Remove("x-one");
  EXPECT_EQ(h, (HttpHeaders{{"ACCEPT", "c"}, {"X-Two", "2"}, {"X-Three", "3"}}));
  EXPECT_TRUE(HeaderNameEqual("Content-Type", "content-TYPE"));
  // A name that is only the beginning of the other is not equal to it.
  EXPECT_FALSE(HeaderNameEqual("Content-Type", "Content-Typ"));
}

}  // namespace
}  // namespace zumro::base
