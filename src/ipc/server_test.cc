/*
 * Checks the control server's replies, mostly byte for byte, along with the calls that reach a
 * fake engine and the host's hooks. A table of cases covers the routes, with a fresh server for
 * each case; most other tests write raw bytes to the socket, to control timing, pipelining and
 * half-sent requests. Tests that need an operation in progress keep to one order: SetBlocking
 * before the request, WaitForCalls before acting on it, then Release or a cancellation to end it.
 * Timing tests shorten one limit and leave the others at their defaults, so the time taken shows
 * which limit closed the connection.
 */
#include "ipc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/pins.h"
#include "base/context.h"
#include "base/http.h"
#include "base/testing.h"
#include "ipc/client.h"
#include "ipc/fake_engine.h"
#include "ipc/testing.h"
#include "logging/logger.h"
#include "logging/memory_writer.h"

namespace zumro::ipc {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Call = FakeEngine::Call;
using namespace std::chrono_literals;

// The line feed is part of the reply. On kept-alive connections this text also serves as the end
// mark for ReadUntil, where waiting for a close would last until the idle limit.
constexpr std::string_view kOK = "{\"ok\":true}\n";

// Sets three fields and leaves the rest at their defaults, so the JSON also shows how unset values
// are written. Change it together with kSomeStatusJson.
agent::Status SomeStatus() {
  agent::Status s;
  s.state = std::string(agent::kMounted);
  s.email = "a@example.com";
  s.uploads_queued = 2;
  return s;
}

// Compared as a whole, so key order and zero values count: an unset time appears as year 1, an
// unset version as an empty string. Unlike kSomePinJson, it ends with the reply's line feed.
constexpr std::string_view kSomeStatusJson =
    "{\"state\":\"mounted\",\"email\":\"a@example.com\",\"uploads_queued\":2,"
    "\"uploads_in_progress\":0,\"pending_bytes\":0,\"errored_files\":0,\"version\":\"\","
    "\"since\":\"0001-01-01T00:00:00Z\",\"deletes_queued\":0,\"deletes_done\":0}\n";

// The two times are 100.5 s apart, so that the JSON shows both forms: 1700000000 is 22:13:20Z with
// no fraction, and 1700000100 plus 500000000 ns is 22:15:00.5Z.
agent::PinStatus SomePin() {
  return agent::PinStatus{.path = "Photos",
                          .added = base::Time::FromUnix(1700000000, 0),
                          .folder = true,
                          .files = 3,
                          .local_files = 1,
                          .bytes = 2048,
                          .state = "incomplete",
                          .error = "disk full",
                          .checked_at = base::Time::FromUnix(1700000100, 500000000)};
}

// Has no line feed at the end, because it is used both as an element of the pinned list and as the
// whole pin reply; each case adds what surrounds it.
constexpr std::string_view kSomePinJson =
    "{\"path\":\"Photos\",\"added\":\"2023-11-14T22:13:20Z\",\"folder\":true,\"files\":3,"
    "\"local_files\":1,\"bytes\":2048,\"state\":\"incomplete\",\"error\":\"disk full\","
    "\"checked_at\":\"2023-11-14T22:15:00.5Z\"}";

// A JSON object of exactly n bytes: {"Path":"xxx…"}.
std::string PathBodyOfSize(size_t n) {
  // The head is 9 bytes and the tail 2, so the path gets n - 11 bytes: 65,525 for a body of
  // 65,536. n must be at least 11, or the unsigned subtraction below wraps around.
  const std::string head = "{\"Path\":\"", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// One request with everything expected of it. The defaults describe the plainest outcome (200, the
// ok reply, no engine call, no hook call), so a case names just what differs. Designated
// initializers must follow the order of the fields here, so moving a field means reordering the
// cases that use it.
struct RouteCase {
  std::string name{};
  std::string method{};
  std::string path{};
  std::string body{};
  // Runs on the engine of the started server, before the request is sent; null leaves the engine
  // as it starts.
  std::function<void(FakeEngine&)> setup = nullptr;
  // Give the host its show, notify and quit hooks.
  bool hooks = false;
  // What the quit hook returns; it matters only in cases that set hooks.
  base::Status quit_result = {};
  int status = 200;
  ::testing::Matcher<std::string> reply = Eq(std::string(kOK));
  // The full list of recorded calls, in order. The fake records no status, pinned or mode reads,
  // so those cases leave it empty; in a 400 case, empty means that the body was refused before the
  // engine was asked for anything.
  std::vector<Call> calls = {};
  // One text per hook call, holding the hook's name and its argument, such as "quit force=true".
  std::vector<std::string> hook_calls = {};
};

// Builds the whole table anew on each call. Where the JSON parser words the error, the matcher
// checks just the start of the reply, and for some cases that certain text is absent, so that a
// change in the parser's wording does not break the case.
std::vector<RouteCase> RouteCases() {
  // The "mount: " in front comes from the wrapping in the case's setup; the code and the counts
  // must come out as they do for an error that is not wrapped.
  const std::string pending_error =
      "{\"error\":\"mount: 3 file(s) (1.5 KB) have not finished uploading to "
      "Zumro\",\"code\":\"pending_uploads\",\"files\":3,\"bytes\":1500}\n";
  return {
      // Reads.
      {.name = "status",
       .method = "GET",
       .path = "/v1/status",
       .setup = [](FakeEngine& e) { e.SetStatus(SomeStatus()); },
       .reply = Eq(std::string(kSomeStatusJson))},
      {.name = "status ignores the query",
       .method = "GET",
       .path = "/v1/status?verbose=1",
       .setup = [](FakeEngine& e) { e.SetStatus(SomeStatus()); },
       .reply = Eq(std::string(kSomeStatusJson))},
      {.name = "pending, none",
       .method = "GET",
       .path = "/v1/pending",
       .reply = Eq("[]\n"),
       .calls = {{"pending", ""}}},
      {.name = "pending, two",
       .method = "GET",
       .path = "/v1/pending",
       .setup =
           [](FakeEngine& e) {
             // Each item leaves some fields unset: the first its tries, the second its uploading
             // flag, both their expiry. The reply must still write them, as 0 and false, instead
             // of leaving the keys out.
             e.SetPending({{.name = "a.txt", .id = 1, .size = 10, .uploading = true},
                           {.name = "b/c.bin", .id = 2, .size = 7, .tries = 1}});
           },
       .reply = Eq("[{\"name\":\"a.txt\",\"id\":1,\"size\":10,\"expiry\":0,\"tries\":0,"
                   "\"uploading\":true},{\"name\":\"b/c.bin\",\"id\":2,\"size\":7,\"expiry\":0,"
                   "\"tries\":1,\"uploading\":false}]\n"),
       .calls = {{"pending", ""}}},
      {.name = "pending fails",
       .method = "GET",
       .path = "/v1/pending",
       .setup = [](FakeEngine& e) { e.SetError("pending", base::Error("rclone vfs/queue: boom")); },
       .status = 500,
       .reply = Eq("{\"error\":\"rclone vfs/queue: boom\"}\n"),
       .calls = {{"pending", ""}}},
      {.name = "pinned, none", .method = "GET", .path = "/v1/pinned", .reply = Eq("[]\n")},
      {.name = "pinned, one",
       .method = "GET",
       .path = "/v1/pinned",
       .setup = [](FakeEngine& e) { e.SetPinned({SomePin()}); },
       .reply = Eq("[" + std::string(kSomePinJson) + "]\n")},
      {.name = "mode, none set",
       .method = "GET",
       .path = "/v1/mode",
       .reply = Eq("{\"mode\":\"drive\",\"available\":[\"drive\"]}\n")},
      {.name = "mode, set",
       .method = "GET",
       .path = "/v1/mode",
       .setup =
           [](FakeEngine& e) {
             // The reply joins two sources, the mode from the settings and the list from the
             // engine's modes. Both are changed from what the case before shows, so neither half
             // can pass by its default.
             config::Settings s;
             s.mode = "photos";
             e.SetSettings(s);
             e.SetModes({"drive", "photos"});
           },
       .reply = Eq("{\"mode\":\"photos\",\"available\":[\"drive\",\"photos\"]}\n")},
      {.name = "mode, no modes is an empty list",
       .method = "GET",
       .path = "/v1/mode",
       .setup = [](FakeEngine& e) { e.SetModes({}); },
       .reply = Eq("{\"mode\":\"drive\",\"available\":[]}\n")},

      // Operations with a body.
      {.name = "login, keys in any case",
       .method = "POST",
       .path = "/v1/login",
       .body = R"({"email":"a@b.c","PASSWORD":"pw","mountPoint":"/m","Other":1})",
       .calls = {{"login", "email=a@b.c password=pw mount_point=/m"}}},
      {.name = "login, missing keys are empty",
       .method = "POST",
       .path = "/v1/login",
       .body = "{}",
       .calls = {{"login", "email= password= mount_point="}}},
      {.name = "login, wrong type",
       .method = "POST",
       .path = "/v1/login",
       .body = R"({"Email":5})",
       .status = 400,
       .reply = Eq("{\"error\":\"field \\\"Email\\\": cannot unmarshal number into string\"}\n")},
      {.name = "unmount, empty body",
       .method = "POST",
       .path = "/v1/unmount",
       .calls = {{"unmount", "force=false"}}},
      {.name = "unmount, white space",
       .method = "POST",
       .path = "/v1/unmount",
       .body = " \r\n\t ",
       .calls = {{"unmount", "force=false"}}},
      {.name = "unmount, lower-case force",
       .method = "POST",
       .path = "/v1/unmount",
       .body = R"({"force":true})",
       .calls = {{"unmount", "force=true"}}},
      {.name = "unmount, null force",
       .method = "POST",
       .path = "/v1/unmount",
       .body = R"({"Force":null})",
       .calls = {{"unmount", "force=false"}}},
      {.name = "unmount, text for force",
       .method = "POST",
       .path = "/v1/unmount",
       .body = R"({"Force":"yes"})",
       .status = 400,
       .reply = Eq("{\"error\":\"field \\\"Force\\\": cannot unmarshal string into bool\"}\n")},
      {.name = "unmount, text after the object",
       .method = "POST",
       .path = "/v1/unmount",
       .body = R"({"Force":true} {})",
       .status = 400,
       .reply = AllOf(StartsWith("{\"error\":\"parse error"), Not(HasSubstr("code")))},
      {.name = "unmount, an array",
       .method = "POST",
       .path = "/v1/unmount",
       .body = "[true]",
       .status = 400,
       .reply = Eq("{\"error\":\"cannot unmarshal array into object\"}\n")},
      {.name = "unmount fails",
       .method = "POST",
       .path = "/v1/unmount",
       .setup =
           [](FakeEngine& e) { e.SetError("unmount", base::Error("rclone mount/unmount: busy")); },
       .status = 500,
       .reply = Eq("{\"error\":\"rclone mount/unmount: busy\"}\n"),
       .calls = {{"unmount", "force=false"}}},
      {.name = "logout, discard",
       .method = "POST",
       .path = "/v1/logout",
       .body = R"({"Discard":true})",
       .calls = {{"logout", "discard=true"}}},
      {.name = "pin",
       .method = "POST",
       .path = "/v1/pin",
       .body = R"({"path":"Photos/2024"})",
       .setup = [](FakeEngine& e) { e.SetPinReply(SomePin()); },
       .reply = Eq(std::string(kSomePinJson) + "\n"),
       .calls = {{"pin", "path=Photos/2024"}}},
      {.name = "pin, a body of exactly 64 KiB",
       .method = "POST",
       .path = "/v1/pin",
       .body = PathBodyOfSize(65536),
       .setup = [](FakeEngine& e) { e.SetPinReply(SomePin()); },
       .reply = Eq(std::string(kSomePinJson) + "\n"),
       .calls = {{"pin", "path=" + std::string(65536 - 11, 'x')}}},
      {.name = "pin, a body of 70,000 bytes is cut",
       .method = "POST",
       .path = "/v1/pin",
       .body = PathBodyOfSize(70000),
       .status = 400,
       .reply = AllOf(StartsWith("{\"error\":\"parse error"), Not(HasSubstr("xxx")))},
      {.name = "pin, a null path names no path",
       .method = "POST",
       .path = "/v1/pin",
       .body = R"({"Path":null})",
       .status = 400,
       .reply = Eq("{\"error\":\"Path must be a string, not null\"}\n")},
      {.name = "unpin, a null path names no path",
       .method = "POST",
       .path = "/v1/unpin",
       .body = R"({"path":null})",
       .status = 400,
       .reply = Eq("{\"error\":\"Path must be a string, not null\"}\n")},
      {.name = "unpin fails",
       .method = "POST",
       .path = "/v1/unpin",
       .body = R"({"Path":"Docs"})",
       .setup = [](FakeEngine& e) { e.SetError("unpin", agent::kErrNotPinned); },
       .status = 500,
       .reply = Eq("{\"error\":\"that is not kept on this computer\"}\n"),
       .calls = {{"unpin", "path=Docs"}}},
      {.name = "switch mode",
       .method = "POST",
       .path = "/v1/mode",
       .body = R"({"mode":"drive"})",
       .calls = {{"mode", "mode=drive"}}},

      // Operations whose body is not read.
      {.name = "mount, any body",
       .method = "POST",
       .path = "/v1/mount",
       .body = "not json at all",
       .calls = {{"mount", ""}}},
      {.name = "mount, pending uploads wrapped",
       .method = "POST",
       .path = "/v1/mount",
       .setup =
           [](FakeEngine& e) {
             // The pending-uploads error sits beneath the wrapping, so a server that looked at the
             // outermost error alone would answer 500 here instead of 409.
             e.SetError("mount", base::Wrap(agent::PendingUploadsError(3, 1500), "mount"));
           },
       .status = 409,
       .reply = Eq(pending_error),
       .calls = {{"mount", ""}}},
      {.name = "flush",
       .method = "POST",
       .path = "/v1/flush",
       .body = "[",
       .setup = [](FakeEngine& e) { e.SetFlushStarted(4); },
       .reply = Eq("{\"started\":4}\n"),
       .calls = {{"flush", ""}}},
      {.name = "flush fails",
       .method = "POST",
       .path = "/v1/flush",
       .setup = [](FakeEngine& e) { e.SetError("flush", agent::kErrNotSignedIn); },
       .status = 500,
       .reply = Eq("{\"error\":\"not signed in to Zumro\"}\n"),
       .calls = {{"flush", ""}}},
      {.name = "refresh", .method = "POST", .path = "/v1/refresh", .calls = {{"refresh", ""}}},

      // The host's hooks.
      {.name = "show without a hook", .method = "POST", .path = "/v1/show"},
      {.name = "show",
       .method = "POST",
       .path = "/v1/show",
       .body = "ignored",
       .hooks = true,
       .hook_calls = {"show"}},
      {.name = "notify without a hook",
       .method = "POST",
       .path = "/v1/notify",
       .body = R"({"Message":"hi"})",
       .status = 500,
       .reply = Eq("{\"error\":\"this Zumro Drive shows no notifications\"}\n")},
      {.name = "notify without a hook, not JSON",
       .method = "POST",
       .path = "/v1/notify",
       .body = "hi",
       .status = 400,
       .reply = StartsWith("{\"error\":\"parse error")},
      {.name = "notify, empty message shows nothing",
       .method = "POST",
       .path = "/v1/notify",
       .body = R"({"Message":""})",
       .hooks = true},
      {.name = "notify",
       .method = "POST",
       .path = "/v1/notify",
       .body = R"({"message":"Upload done"})",
       .hooks = true,
       .hook_calls = {"notify Upload done"}},
      {.name = "quit without a hook",
       .method = "POST",
       .path = "/v1/quit",
       .body = R"({"Force":true})",
       .status = 500,
       .reply = Eq("{\"error\":\"quit not supported\"}\n")},
      {.name = "quit without a hook, not JSON",
       .method = "POST",
       .path = "/v1/quit",
       .body = "please",
       .status = 400,
       .reply = StartsWith("{\"error\":\"parse error")},
      {.name = "quit with a hook, not JSON",
       .method = "POST",
       .path = "/v1/quit",
       .body = "please",
       .hooks = true,
       .status = 400,
       .reply = StartsWith("{\"error\":\"parse error")},
      {.name = "quit, forced",
       .method = "POST",
       .path = "/v1/quit",
       .body = R"({"force":true})",
       .hooks = true,
       .hook_calls = {"quit force=true"}},
      {.name = "quit refused for pending uploads",
       .method = "POST",
       .path = "/v1/quit",
       .hooks = true,
       .quit_result = base::Fail(agent::PendingUploadsError(2, 2048)),
       .status = 409,
       .reply = Eq("{\"error\":\"2 file(s) (2.0 KB) have not finished uploading to "
                   "Zumro\",\"code\":\"pending_uploads\",\"files\":2,\"bytes\":2048}\n"),
       .hook_calls = {"quit force=false"}},

      // No route.
      {.name = "unknown path",
       .method = "GET",
       .path = "/v1/nothing",
       .status = 404,
       .reply = Eq("404 page not found\n")},
      {.name = "path in another case",
       .method = "GET",
       .path = "/V1/STATUS",
       .status = 404,
       .reply = Eq("404 page not found\n")},
      {.name = "prefix only",
       .method = "GET",
       .path = "/v1",
       .status = 404,
       .reply = Eq("404 page not found\n")},
      {.name = "POST to a GET route",
       .method = "POST",
       .path = "/v1/status",
       .status = 405,
       .reply = Eq("Method Not Allowed\n")},
      {.name = "GET to a POST route",
       .method = "GET",
       .path = "/v1/mount",
       .status = 405,
       .reply = Eq("Method Not Allowed\n")},
      {.name = "HEAD to a POST route",
       .method = "HEAD",
       .path = "/v1/quit",
       .hooks = true,
       .status = 405,
       .reply = IsEmpty()},
      {.name = "DELETE to a GET and POST path",
       .method = "DELETE",
       .path = "/v1/mode",
       .status = 405,
       .reply = Eq("Method Not Allowed\n")},
  };
}

// Each case gets its own server, so recorded calls, set errors and a quit in one case cannot show
// up in the next. The trace names the case in a failure.
TEST(ServeTest, EveryRoute) {
  for (const RouteCase& c : RouteCases()) {
    SCOPED_TRACE(c.name);
    TestServer server(
        TestServer::Options{.hooks = c.hooks, .quit_result = c.quit_result, .serve = {}});
    // Has to run between the server's construction, which creates the engine, and the request,
    // which reads what was set.
    if (c.setup) c.setup(server.engine);
    base::HttpResponse resp = server.Send(c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_THAT(resp.body, c.reply);
    // Exact equality also catches a call too many, such as an operation started although its body
    // was refused.
    EXPECT_EQ(server.engine.Calls(), c.calls);
    EXPECT_EQ(server.HookCalls(), c.hook_calls);
    // The replies for a missing route are plain text; the other replies, errors 400, 409 and 500
    // included, are JSON. The HEAD case has an empty body but must carry the content type as well.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    }
    // Checked within the loop, so that a case that keeps the server from ending without an error
    // fails under its own name.
    EXPECT_TRUE(server.Stop()) << "serve";
  }
}

// HTTP requires an Allow field on a 405 reply. The text is compared whole, so the order of the
// methods counts, and HEAD is listed wherever GET is.
TEST(ServeTest, MethodNotAllowedNamesTheMethods) {
  TestServer server;
  EXPECT_EQ(server.Send("POST", "/v1/status").Header("Allow"), "GET, HEAD");
  EXPECT_EQ(server.Send("GET", "/v1/mount").Header("Allow"), "POST");
  // The path has a GET route and a POST route, and PUT fits neither, so the field has to join the
  // methods of both.
  EXPECT_EQ(server.Send("PUT", "/v1/mode").Header("Allow"), "GET, HEAD, POST");
}

// Sends the same request as GET and as HEAD and compares the two, since the length that HEAD
// announces is that of the body it leaves out.
TEST(ServeTest, HeadOnGetRoutesAnswersWithoutBody) {
  TestServer server;
  server.engine.SetStatus(SomeStatus());
  for (const char* path : {"/v1/status", "/v1/pinned", "/v1/mode", "/v1/pending"}) {
    SCOPED_TRACE(path);
    base::HttpResponse get = server.Send("GET", path);
    base::HttpResponse head = server.Send("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // A Content-Length of 0 would match the empty body but not the GET reply, which is at least
    // "[]" and a line feed.
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.Header("Content-Type"), "application/json");
  }
}

// Replies on one connection: two requests sent in one write are both
// answered, in order, and a body the route does not read does not spill
// into the next request.
TEST(ServeTest, OneConnectionCarriesSeveralRequests) {
  TestServer server;
  server.engine.SetStatus(SomeStatus());
  RawConn conn(server.Socket());
  // The first body is 14 bytes that look like the start of a request. Left unread in the stream,
  // they would run into the next request line and give "GET /v1/statusPOST /v1/unmount". The
  // second body is 15 bytes, its line feed included. The last request asks for the close that ends
  // the read below.
  ASSERT_TRUE(conn.Write(
      "POST /v1/mount HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\nGET /v1/status"
      "POST /v1/unmount HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n{\"Force\":true}\n"
      "GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string text = conn.ReadUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  size_t first = text.find("HTTP/1.1 200 OK");
  size_t second = text.find("HTTP/1.1 200 OK", first + 1);
  size_t third = text.find("HTTP/1.1 200 OK", second + 1);
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_THAT(text.substr(third), HasSubstr(std::string(kSomeStatusJson)));
  // Two entries for three requests, as the fake does not record the status read. Their order shows
  // that the requests ran in the order they were sent.
  EXPECT_EQ(server.engine.Calls(), (std::vector<Call>{{"mount", ""}, {"unmount", "force=true"}}));
}

// A client that asks before it sends its body (Expect: 100-continue) is told
// to go on once the route reads the body; where the route does not, it gets
// the reply, and the connection closes instead of waiting for that body.
TEST(ServeTest, ExpectContinue) {
  TestServer server;
  {
    RawConn conn(server.Socket());
    ASSERT_TRUE(
        conn.Write("POST /v1/unmount HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: 14\r\n\r\n"));
    // Stops at the blank line that ends the interim reply. The body is sent after this, so a
    // server that waited silently for the body would make this read run out of time.
    EXPECT_THAT(conn.ReadUntil("\r\n\r\n", 5s), StartsWith("HTTP/1.1 100 Continue\r\n"));
    ASSERT_TRUE(conn.Write("{\"Force\":true}"));
    // The interim reply has been consumed above, so what follows must begin with the final one.
    EXPECT_THAT(conn.ReadUntil(kOK, 5s), StartsWith("HTTP/1.1 200 OK"));
  }
  {
    RawConn conn(server.Socket());
    // The 14 bytes announced here are not sent. After its reply the server could not tell whether
    // the next bytes are this body or a new request, which is why the connection has to close.
    ASSERT_TRUE(
        conn.Write("POST /v1/mount HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: 14\r\n\r\n"));
    bool closed = false;
    std::string text = conn.ReadUntilClosed(5s, &closed);
    // Beginning with 200 also means that no 100 Continue went out first: the client was not
    // invited to send a body that nobody reads.
    EXPECT_THAT(text, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(text, HasSubstr(std::string(kOK)));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(server.engine.Calls(), (std::vector<Call>{{"unmount", "force=true"}, {"mount", ""}}));
}

// Closes the client's end while the engine is busy and looks at the outcome on the engine's side,
// as no client is left to read a reply.
TEST(ServeTest, ClientHangingUpCancelsItsOperation) {
  TestServer server;
  server.engine.SetBlocking("mount");
  RawConn conn(server.Socket());
  ASSERT_TRUE(conn.Write("POST /v1/mount HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  // Without this wait the close could come before the operation has started, and the test would
  // not show the cancelling of a running one.
  ASSERT_TRUE(server.engine.WaitForCalls("mount", 1, 5s));
  conn.Close();
  std::optional<base::Status> returned = server.engine.WaitReturned("mount", 5s);
  // An empty optional means that the operation was still running after 5 s. This check and the
  // next guard the reads of the error below.
  ASSERT_TRUE(returned.has_value()) << "the operation was not cancelled";
  ASSERT_FALSE(*returned);
  EXPECT_TRUE(base::Is(returned->error(), base::kErrCanceled)) << returned->error().Text();
  EXPECT_TRUE(server.Stop());
}

// A pipelined next request is no hang-up: the operation keeps running.
TEST(ServeTest, EarlyNextRequestDoesNotCancel) {
  TestServer server;
  server.engine.SetBlocking("mount");
  RawConn conn(server.Socket());
  ASSERT_TRUE(conn.Write("POST /v1/mount HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.engine.WaitForCalls("mount", 1, 5s));
  // The server watches the connection during the operation to notice a hang-up. These bytes make
  // the socket readable too, and must not be taken for its end.
  ASSERT_TRUE(conn.Write("GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Expects nothing to happen, so a passing run spends the full 300 ms here.
  EXPECT_FALSE(server.engine.WaitReturned("mount", 300ms).has_value());
  server.engine.Release();
  // Both replies come on the one connection, and the second request's "Connection: close" ends the
  // read.
  std::string text = conn.ReadUntilClosed(5s);
  EXPECT_THAT(text, HasSubstr(std::string(kOK)));
  // No status was set, so this is the state the fake starts with; it shows that the early request
  // was kept and answered after the mount.
  EXPECT_THAT(text, HasSubstr("\"state\":\"signed_out\""));
}

// Shortens the header limit to 300 ms and leaves idle_timeout at 30 s, so a close within the 5 s
// reads below cannot come from the idle limit.
TEST(ServeTest, HeaderTimeLimit) {
  TestServer server(TestServer::Options{.serve = {.header_timeout = 300ms}});

  // A header that does not end: the connection is closed unanswered.
  {
    RawConn conn(server.Socket());
    auto start = std::chrono::steady_clock::now();
    // The blank line that ends a header is left out on purpose.
    ASSERT_TRUE(conn.Write("GET /v1/status HTTP/1.1\r\nHost: x\r\n"));
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClosed(5s, &closed), "");
    EXPECT_TRUE(closed);
    // The limit runs from the connection's start, a little before this clock was started, so the
    // measured time may fall short of 300 ms; 250 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  // A connection that sends nothing is closed too.
  {
    RawConn conn(server.Socket());
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClosed(5s, &closed), "");
    EXPECT_TRUE(closed);
  }
  // Idle time between requests does not count (idle_timeout does).
  {
    RawConn conn(server.Socket());
    ASSERT_TRUE(conn.Write("GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(conn.ReadUntil("\"deletes_done\":0}\n", 5s), StartsWith("HTTP/1.1 200 OK"));
    // Longer than the header limit and far below the idle limit. The next header's time starts at
    // its first byte, so the connection must survive the pause.
    std::this_thread::sleep_for(500ms);
    // Header and body go out in separate writes, so the body may arrive after the header has been
    // handled; it has its own 300 ms, counted from the header's end.
    ASSERT_TRUE(conn.Write("POST /v1/unmount HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n"));
    ASSERT_TRUE(conn.Write("{\"Force\":true}\n"));
    EXPECT_THAT(conn.ReadUntil(kOK, 5s), StartsWith("HTTP/1.1 200 OK"));
  }
  // The one recorded call comes from the block above; its status read and the unfinished requests
  // leave no entry.
  EXPECT_EQ(server.engine.Calls(), (std::vector<Call>{{"unmount", "force=true"}}));
  // A body that does not arrive within the header's limit after the header
  // is answered as unreadable, and the connection closed.
  {
    RawConn conn(server.Socket());
    auto start = std::chrono::steady_clock::now();
    // One byte of the 15 announced, so the header is complete and the server is left waiting for
    // the body.
    ASSERT_TRUE(conn.Write("POST /v1/unmount HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n{"));
    bool closed = false;
    const std::string got = conn.ReadUntilClosed(5s, &closed);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400 Bad Request"));
    EXPECT_THAT(got, HasSubstr("timeout"));
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  // Still the one call from before: the cut-off body must not lead to an unmount with default
  // values.
  EXPECT_EQ(server.engine.Calls().size(), 1u);
}

// The reverse of the header test: idle_timeout is 300 ms while header_timeout stays at 10 s, so a
// close within the 5 s read must come from the idle limit.
TEST(ServeTest, AnIdleKeptAliveConnectionIsClosed) {
  TestServer server(TestServer::Options{.serve = {.idle_timeout = 300ms}});
  RawConn conn(server.Socket());
  ASSERT_TRUE(conn.Write("GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads to the last field of the status and its line feed. Anything left unread would turn up in
  // the next read, which expects an empty text.
  EXPECT_THAT(conn.ReadUntil("\"deletes_done\":0}\n", 5s), StartsWith("HTTP/1.1 200 OK"));
  // Started once the reply has been read, when the server's idle time may already be running;
  // hence 250 ms as the lower bound for a limit of 300 ms.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(conn.ReadUntilClosed(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// Connections beyond the cap: an idle one gives its slot to the newcomer;
// with every slot busy with a request, the newcomer waits for a free one.
TEST(ServeTest, ConnectionsBeyondTheCap) {
  // With 4 slots, 40 silent connections leave 36 beyond the cap, so the requests below get through
  // only if idle connections give up their slots.
  TestServer server(TestServer::Options{.serve = {.max_connections = 4}});
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConn>(server.Socket()));
  // Requests are answered at once, however many idle connections are held.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.Send("GET", "/v1/status").status, 200);
  // The oldest idle connections were closed to make room.
  bool closed = false;
  // The first connection opened has been idle longest. It is closed without a reply, as it sent no
  // request.
  EXPECT_EQ(idle.front()->ReadUntilClosed(5s, &closed), "");
  EXPECT_TRUE(closed);
  // Drops the remaining idle connections, so that they do not compete for slots in the second
  // half.
  idle.clear();

  server.engine.SetBlocking("mount");
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConn>(server.Socket()));
    ASSERT_TRUE(busy.back()->Write("POST /v1/mount HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  }
  // Once four mounts are in the engine, each of the 4 slots holds a request in progress, and there
  // is no idle connection to close for a newcomer.
  ASSERT_TRUE(server.engine.WaitForCalls("mount", 4, 5s));
  RawConn waiting(server.Socket());
  ASSERT_TRUE(waiting.Write("GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(waiting.ReadUntil("HTTP/1.1", 300ms), "");  // in the backlog
  // Lets all four mounts finish. Their connections are kept alive and so become idle, which lets
  // the waiting one take a slot.
  server.engine.Release();
  EXPECT_THAT(waiting.ReadUntilClosed(5s), StartsWith("HTTP/1.1 200 OK"));
  // Read after the newcomer was served, when one of these connections may have been closed for it;
  // each must have received its whole reply before that.
  for (auto& c : busy) EXPECT_THAT(c->ReadUntil(kOK, 5s), StartsWith("HTTP/1.1 200 OK"));
}

// The blank line ends the header, so the server answers at once instead of waiting for more. It
// has to close afterwards, since it cannot know where a next request would begin.
TEST(ServeTest, MalformedRequestIsAnswered400) {
  TestServer server;
  RawConn conn(server.Socket());
  ASSERT_TRUE(conn.Write("this is not http\r\n\r\n"));
  bool closed = false;
  EXPECT_THAT(conn.ReadUntilClosed(5s, &closed), StartsWith("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(closed);
}

// A header too large is answered 431, whether one long field (Beast holds
// at most 64 KiB of one) or many fields (1 MiB in all) make it so.
TEST(ServeTest, OversizedHeaderIsAnswered431) {
  // field is the number of bytes in each value, fields the number of such header lines, and want
  // the start of the status line.
  struct Case {
    size_t field, fields;
    std::string_view want;
  };
  // The first five cases test the size of one field: a value of 65,436 bytes leaves room for its
  // name below 64 KiB, one of 65,536 does not. The last two stay under that limit per field and
  // test the sum: 20 x 40 KiB is 800 KiB and passes, 30 x 40 KiB is 1,200 KiB and exceeds 1 MiB.
  const Case cases[] = {
      {60 << 10, 1, "HTTP/1.1 200 OK"},   {(64 << 10) - 100, 1, "HTTP/1.1 200 OK"},
      {64 << 10, 1, "HTTP/1.1 431 "},     {200 << 10, 1, "HTTP/1.1 431 "},
      {2 << 20, 1, "HTTP/1.1 431 "},      {40 << 10, 20, "HTTP/1.1 200 OK"},
      {40 << 10, 30, "HTTP/1.1 431 "},
  };
  TestServer server;
  for (const Case& c : cases) {
    RawConn conn(server.Socket());
    std::string req = "GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (size_t i = 0; i < c.fields; ++i) {
      // The number in the name keeps the fields distinct.
      req += "X-Big-" + std::to_string(i) + ": " + std::string(c.field, 'a') + "\r\n";
    }
    (void)conn.Write(req + "\r\n");  // the server may stop reading part way
    bool closed = false;
    EXPECT_THAT(conn.ReadUntilClosed(10s, &closed), StartsWith(std::string(c.want)))
        << c.field << " x " << c.fields;
    EXPECT_TRUE(closed) << c.field << " x " << c.fields;
  }
}

TEST(ServeTest, ShutdownLetsRequestsInProgressFinish) {
  TestServer server;
  server.engine.SetBlocking("mount");
  base::HttpResponse resp;
  // Send blocks until the reply arrives, so it needs a thread of its own. That thread writes resp,
  // which may be read only after the join.
  std::thread request([&] { resp = server.Send("POST", "/v1/mount"); });
  ASSERT_TRUE(server.engine.WaitForCalls("mount", 1, 5s));

  // Ends the serving context without waiting. Stop waits for Serve to return, and the request that
  // is still held would delay that, so it comes last.
  server.Cancel();
  // The listener goes at once: its file, and new connections with it.
  for (int i = 0; i < 200 && base::testing::ModeOf(server.Socket()) != 0; ++i) {
    // The listener is closed on the server's side some time after Cancel returns, so the test
    // polls, for up to 200 x 10 ms = 2 s. That stays within the default shutdown_timeout of 5 s,
    // after which the held request would be cancelled.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(base::testing::ModeOf(server.Socket()), 0u);
  EXPECT_FALSE(Answers(server.Socket(), 100ms));

  // Released well within the time for shutdown, so the request must end with its ordinary reply.
  server.engine.Release();
  request.join();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, kOK);
  EXPECT_TRUE(server.Stop());
}

// Here the operation is not released: after 300 ms the server has to cancel it, and Serve must not
// return before the operation has.
TEST(ServeTest, ShutdownCancelsWhatOutlivesTheGraceTime) {
  TestServer server(TestServer::Options{.serve = {.shutdown_timeout = 300ms}});
  server.engine.SetBlocking("mount");
  base::Result<base::HttpResponse> resp;
  // Uses a client of its own and keeps the Result, because the request may rightly fail when its
  // connection is shut.
  std::thread request([&] {
    base::HttpClient http;
    resp = http.Do(
        base::Context::Background(),
        {.method = "POST", .url = "http://localhost/v1/mount", .unix_socket = server.Socket()});
  });
  ASSERT_TRUE(server.engine.WaitForCalls("mount", 1, 5s));

  auto start = std::chrono::steady_clock::now();
  // Having to cancel a request is no failure of Serve: it still reports success, as its context
  // ended it.
  EXPECT_TRUE(server.Stop());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the request was given its grace time, the upper one that Serve did
  // not go on waiting after the cancellation.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // Waits for no time at all: with Serve back, the operation's result must already be there. The
  // engine would otherwise be in use after Serve returned.
  std::optional<base::Status> returned = server.engine.WaitReturned("mount", 0s);
  ASSERT_TRUE(returned.has_value()) << "Serve returned before the operation did";
  EXPECT_TRUE(base::Is(returned->error(), base::kErrCanceled));
  // The thread writes resp, so it has to be joined before the result is looked at.
  request.join();
  // The connection was shut: no reply, or the error record of the
  // cancelled operation.
  if (resp) {
    EXPECT_EQ(resp->status, 500);
  }
}

TEST(ServeTest, ShutdownClosesIdleConnectionsAtOnce) {
  TestServer server;
  // Keeps one connection open between requests; after the loop it is idle on the server's side,
  // which is the state under test.
  base::HttpClient kept({.max_idle_connections = 1});
  for (int i = 0; i < 2; ++i) {
    auto resp = kept.Do(base::Context::Background(),
                        {.url = "http://localhost/v1/status", .unix_socket = server.Socket()});
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Stop());
  // Well below both the 5 s for requests in progress and the 30 s idle limit, so waiting for
  // either would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The host's quit hook starts the stop (here: it ends the serving context)
// and returns; its reply still reaches the client.
TEST(ServeTest, QuitReplyOutlivesTheStopItStarts) {
  // The hook is part of the options and so is made before the server it has to cancel. It captures
  // this pointer by reference, and the pointer must be set before the quit request is sent.
  TestServer* self = nullptr;
  TestServer server(TestServer::Options{.hooks = true, .on_quit = [&self] { self->Cancel(); }});
  self = &server;
  auto client = Dial(server.Socket());
  ASSERT_TRUE(client.has_value());
  base::Status st = client->Quit(base::Context::Background(), false);
  // The serving context has ended by the time the hook returns, but the request is still in
  // progress, so its reply has to be written before its connection is closed.
  EXPECT_TRUE(st) << base::testing::ResultText(st);
  EXPECT_TRUE(server.Stop());
  EXPECT_EQ(server.HookCalls(), std::vector<std::string>{"quit force=false"});
  EXPECT_EQ(base::testing::ModeOf(server.Socket()), 0u);
}

TEST(ServeTest, ServeOnAClosedListenerFails) {
  base::testing::TempDir dir("zumro-ipc-");
  auto listener = Listen(dir.Join("control.sock"));
  ASSERT_TRUE(listener.has_value());
  listener->Close();
  FakeEngine engine;
  // A background context does not end, so Serve can return here only because accepting fails. The
  // host sets no hooks, as no request is made.
  base::Status st = Serve(base::Context::Background(), *listener, Host{.agent = &engine});
  EXPECT_FALSE(st);
}

TEST(ServeTest, BodiesAreNeverLogged) {
  // Bodies never reach the log, not even for a request that fails.
  auto out = std::make_shared<logging::MemoryWriter>();
  // Logs at debug level, so that detailed lines are checked as well as warnings.
  TestServer server(
      TestServer::Options{.serve = {.log = logging::Logger(out, logging::Level::kDebug)}});
  server.engine.SetError("login", base::Error("no"));
  // Two ways to fail: here the body decodes and the operation fails with 500; below, the password
  // comes before a field of the wrong type and the request ends with 400.
  EXPECT_EQ(server.Send("POST", "/v1/login", R"({"Email":"a@b","Password":"hunter2"})").status,
            500);
  EXPECT_EQ(server.Send("POST", "/v1/login", R"({"Password":"hunter2", "Email": 1})").status, 400);
  // Stops the server before the text is read, so that no connection's thread can still be adding
  // to the log.
  EXPECT_TRUE(server.Stop());
  EXPECT_THAT(out->Text(), Not(HasSubstr("hunter2")));
}

// The socket's mode lets root in, so only the check of the peer's user
// stands between a root client and a server of another user.
TEST(ServeTest, RefusesPeersOfAnotherUser) {
  // Giving files to another user and serving as that user both need root, so the test is skipped
  // for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to serve as another user";
  constexpr uid_t kNobody = 65534;
  base::testing::TempDir dir("zumro-ipc-");
  // The helper runs under the other user's id and has to create its socket and log in this
  // directory, so that user must own it.
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  const std::string path = dir.Join("control.sock");
  const std::string log = dir.Join("server.log");
  // The server runs in a process of its own, because its user must differ from that of this test,
  // which is the client.
  HelperProcess helper({path, "--uid", std::to_string(kNobody), "--log", log});
  // Waits for the helper to report that it is listening; before that the socket may not exist.
  ASSERT_EQ(helper.ReadLine(10s), "listening");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // The mask drops the file type bits. 0600 gives access to the owner alone, but root is not held
  // back by file modes, so the connection below still succeeds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto resp = base::HttpClient().Do(base::Context::Background(),
                                    {.url = "http://localhost/v1/status", .unix_socket = path});
  // The refusal is a complete HTTP reply, not a broken connection, so the request itself succeeds
  // and carries status 403.
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 403);
  EXPECT_EQ(resp->body, "{\"error\":\"permission denied\"}\n");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");

  auto client = Dial(path);
  ASSERT_TRUE(client.has_value());
  base::Status quit = client->Quit(base::Context::Background(), true);
  ASSERT_FALSE(quit);
  // The client hands on the text of the error record unchanged, without the status code.
  EXPECT_EQ(quit.error().Text(), "permission denied");

  // The helper has to exit before its log is read, so that the log is complete; code 0 means that
  // refusing peers did not make it fail.
  EXPECT_EQ(helper.Stop().code, 0);
  std::string logged = base::testing::ReadFileOrEmpty(log);
  EXPECT_THAT(logged, HasSubstr("level=WARN msg=\"control connection refused\""));
  // The warning names the peer's user, which is 0 because this test runs as root.
  EXPECT_THAT(logged, HasSubstr("uid=0"));
}

}  // namespace
}  // namespace zumro::ipc
