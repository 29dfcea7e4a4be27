/*
 * Checks the control client from both ends of the socket. Some tests run it against TestServer,
 * the real server with a fake engine behind it, and look at what reached the engine and what came
 * back. Others use a scripted testbed::HttpServer, which shows the exact request sent and can give
 * replies of any status and body. The rest covers the life of a connection: nobody listening, one
 * connection kept over several calls, an engine that stops after Dial, and a call that outlasts
 * its deadline.
 */
#include "ipc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/pins.h"
#include "base/context.h"
#include "base/http.h"
#include "base/testing.h"
#include "ipc/testing.h"
#include "testbed/http_server.h"

namespace zumro::ipc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Call = FakeEngine::Call;
using namespace std::chrono_literals;

// Has no deadline, so a call made with it ends only by its reply or a failure of the exchange.
const base::Context kBg = base::Context::Background();

// Three ways to have no engine: no socket file in an existing folder, no folder either, and a name
// of 120 characters, which is longer than a Unix socket address can hold (108 bytes on Linux).
// Dial must give the same error for all of them.
TEST(DialTest, NobodyAnsweringIsNotRunning) {
  base::testing::TempDir dir("zumro-ipc-");
  for (const std::string& path : {dir.Join("control.sock"), dir.Join("no/such/control.sock"),
                                  dir.Join(std::string(120, 's'))}) {
    auto client = Dial(path);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(base::Is(client.error(), kErrNotRunning));
    EXPECT_EQ(client.error().Text(), "Zumro Drive is not running");
  }
}

// Every operation against the real server: what reaches the engine and what
// comes back.
TEST(ClientTest, OperationsRoundTrip) {
  // With hooks on, show, notify and quit are accepted and recorded in HookCalls; the next test
  // runs without them.
  TestServer server(TestServer::Options{.hooks = true});
  agent::Status status;
  status.state = std::string(agent::kMounted);
  status.email = "a@example.com";
  status.mount_point = "/home/a/Zumro";
  status.pending_bytes = 1 << 20;
  status.since = base::Time::FromUnix(1700000000, 123);
  server.engine.SetStatus(status);
  const std::vector<rclone::QueueItem> queue = {{.name = "a.txt", .id = 7, .size = 3}};
  server.engine.SetPending(queue);
  const agent::PinStatus pin{
      .path = "Docs", .added = base::Time::FromUnix(1700000000, 0), .state = "kept"};
  // The list for Pinned and the answer to Pin are set separately, so each of the two calls below
  // is checked against its own reply.
  server.engine.SetPinned({pin});
  server.engine.SetPinReply(pin);
  server.engine.SetFlushStarted(2);
  // The first mode of the list is the current one, hence "drive" in the Mode reply below.
  server.engine.SetModes({"drive", "photos"});

  auto client = Dial(server.Socket());
  ASSERT_TRUE(client.has_value());
  auto got_status = client->Status(kBg);
  ASSERT_TRUE(got_status.has_value()) << got_status.error().Text();
  EXPECT_EQ(*got_status, status);
  auto got_queue = client->Pending(kBg);
  ASSERT_TRUE(got_queue.has_value());
  EXPECT_EQ(*got_queue, queue);
  EXPECT_TRUE(client->Login(kBg, "a@example.com", base::Secret("pw"), "/m"));
  EXPECT_TRUE(client->Mount(kBg));
  EXPECT_TRUE(client->Unmount(kBg, false));
  EXPECT_TRUE(client->Logout(kBg, true));
  // A failed call becomes -1, which cannot equal the expected 2, so no separate check for an error
  // is needed.
  EXPECT_EQ(client->Flush(kBg).value_or(-1), 2);
  auto pins = client->Pinned(kBg);
  ASSERT_TRUE(pins.has_value());
  EXPECT_THAT(*pins, ElementsAre(pin));
  auto pinned = client->Pin(kBg, "Docs");
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, pin);
  EXPECT_TRUE(client->Unpin(kBg, "Docs"));
  // Read before SetMode, so the mode set at the start is still expected.
  auto mode = client->Mode(kBg);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, (ModeInfo{.mode = "drive", .available = {"drive", "photos"}}));
  EXPECT_TRUE(client->SetMode(kBg, "photos"));
  EXPECT_TRUE(client->Refresh(kBg));
  EXPECT_TRUE(client->Show(kBg));
  EXPECT_TRUE(client->Notify(kBg, "hello"));
  EXPECT_TRUE(client->Quit(kBg, true));

  // The whole list is compared, so the order of the client calls above matters. Status, Pinned and
  // Mode leave no entry, while Pending does; the "mode" entry comes from SetMode.
  EXPECT_EQ(server.engine.Calls(),
            (std::vector<Call>{{"pending", ""},
                               {"login", "email=a@example.com password=pw mount_point=/m"},
                               {"mount", ""},
                               {"unmount", "force=false"},
                               {"logout", "discard=true"},
                               {"flush", ""},
                               {"pin", "path=Docs"},
                               {"unpin", "path=Docs"},
                               {"mode", "mode=photos"},
                               {"refresh", ""}}));
  // These three go to the hooks and not to the engine, which is why they are absent from the list
  // above.
  EXPECT_EQ(server.HookCalls(),
            (std::vector<std::string>{"show", "notify hello", "quit force=true"}));
}

TEST(ClientTest, EngineErrorsComeBackAsTheEngineMadeThem) {
  TestServer server;  // a daemon: no show, notify or quit of its own
  // The error crosses the socket as a record with a code and two counts, and the client has to
  // make the typed error from it again. The second one has no such code and must arrive as its
  // sentence alone.
  server.engine.SetError("unmount", agent::PendingUploadsError(3, 1500));
  server.engine.SetError("mount", base::Error("rclone exited during startup"));
  auto client = Dial(server.Socket());
  ASSERT_TRUE(client.has_value());

  base::Status st = client->Unmount(kBg, false);
  ASSERT_FALSE(st);
  // p is used up before st is assigned again below, which replaces the error it was taken from.
  const auto* p = base::As<agent::PendingUploads>(st.error());
  ASSERT_NE(p, nullptr) << st.error().Text();
  EXPECT_EQ(p->files, 3);
  EXPECT_EQ(p->bytes, 1500);
  // Sizes are in decimal units: 1500 bytes read as 1.5 KB.
  EXPECT_EQ(st.error().Text(), "3 file(s) (1.5 KB) have not finished uploading to Zumro");

  st = client->Mount(kBg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rclone exited during startup");
  EXPECT_EQ(base::As<agent::PendingUploads>(st.error()), nullptr);

  // Without hooks the server refuses notify and quit, each with a sentence of its own, yet show
  // still succeeds.
  st = client->Notify(kBg, "hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "this Zumro Drive shows no notifications");
  st = client->Quit(kBg, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "quit not supported");
  EXPECT_TRUE(client->Show(kBg));
}

// What each operation sends: every key, false and empty included; no body
// and no content type where the operation has no data.
TEST(ClientTest, RequestsCarryEveryKey) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  testbed::HttpServer server;
  server.HandlePrefix("", "/v1/", [](const testbed::Request&) {
    return testbed::Reply::Json(200, "{\"ok\":true}\n");
  });
  ASSERT_TRUE(server.ListenUnix(path));
  // Built directly rather than by Dial, as this server is known to listen already.
  Client client(path);

  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string method;
    std::string target;
    std::string body;
  };
  // The calls are stored as lambdas and run in the loop below, one at a time, so that each can be
  // matched with the request it caused. The quote in the password p"w shows that values are
  // escaped as JSON.
  const std::vector<Case> cases = {
      {"login, empty values", [&] { return client.Login(kBg, "", base::Secret(), ""); }, "POST",
       "/v1/login", R"({"Email":"","Password":"","MountPoint":""})"},
      {"login", [&] { return client.Login(kBg, "a@b.c", base::Secret("p\"w"), "/m"); }, "POST",
       "/v1/login", R"({"Email":"a@b.c","Password":"p\"w","MountPoint":"/m"})"},
      {"unmount", [&] { return client.Unmount(kBg, false); }, "POST", "/v1/unmount",
       R"({"Force":false})"},
      {"logout", [&] { return client.Logout(kBg, false); }, "POST", "/v1/logout",
       R"({"Discard":false})"},
      {"unpin", [&] { return client.Unpin(kBg, ""); }, "POST", "/v1/unpin", R"({"Path":""})"},
      {"set mode", [&] { return client.SetMode(kBg, ""); }, "POST", "/v1/mode", R"({"Mode":""})"},
      {"notify", [&] { return client.Notify(kBg, ""); }, "POST", "/v1/notify", R"({"Message":""})"},
      {"quit", [&] { return client.Quit(kBg, false); }, "POST", "/v1/quit", R"({"Force":false})"},
      {"mount", [&] { return client.Mount(kBg); }, "POST", "/v1/mount", ""},
      {"refresh", [&] { return client.Refresh(kBg); }, "POST", "/v1/refresh", ""},
      {"show", [&] { return client.Show(kBg); }, "POST", "/v1/show", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of earlier cases, so the count of 1 below also proves that the operation
    // sends nothing extra.
    server.ClearRequests();
    base::Status st = c.call();
    EXPECT_TRUE(st) << base::testing::ResultText(st);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    // Compared as text, so the order of the keys and the lack of spaces count too.
    EXPECT_EQ(reqs[0].body, c.body);
    // Holds for the operations with a body as well, not just for those without.
    EXPECT_FALSE(reqs[0].headers.Has("Content-Type"));
  }
}

// How replies are read: their status, their error record (keys in any
// case), and 200 bodies that do not fit.
TEST(ClientTest, RepliesMapToErrors) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  testbed::HttpServer server;
  // Listens before there is a handler; the loop below sets one for each case before it calls.
  ASSERT_TRUE(server.ListenUnix(path));
  Client client(path);

  struct Case {
    std::string name;
    testbed::Reply reply;
    // Which operation reads it: "mount" (no reply target), "status", "flush".
    std::string op;
    // The error text expected; empty for success.
    std::string error;
  };
  // "mount" has no decoder and so accepts any 200 body, while "status" and "flush" must decode
  // theirs. That is why the same empty 200 reply appears twice with different outcomes.
  const std::vector<Case> cases = {
      {"404 in plain text", testbed::Reply::Text(404, "404 page not found\n"), "mount",
       "Zumro Drive returned HTTP 404"},
      {"405 in plain text", testbed::Reply::Text(405, "Method Not Allowed\n"), "status",
       "Zumro Drive returned HTTP 405"},
      {"502 without a body", testbed::Reply{.status = 502}, "mount",
       "Zumro Drive returned HTTP 502"},
      {"500 with an empty record", testbed::Reply::Json(500, "{}"), "mount",
       "Zumro Drive returned HTTP 500"},
      {"500 with an array", testbed::Reply::Json(500, "[\"boom\"]"), "mount",
       "Zumro Drive returned HTTP 500"},
      {"500 with a sentence", testbed::Reply::Json(500, "{\"error\":\"mount folder is busy\"}\n"),
       "mount", "mount folder is busy"},
      {"400 with a sentence, keys in capitals",
       testbed::Reply::Json(400, "{\"ERROR\":\"bad body\",\"Code\":\"other\"}"), "status",
       "bad body"},
      {"200 without a body, read", testbed::Reply{.status = 200}, "status", "?"},
      {"200 without a body, not read", testbed::Reply{.status = 200}, "mount", ""},
      {"200 with any body, not read", testbed::Reply::Text(200, "whatever"), "mount", ""},
      {"200, keys in capitals", testbed::Reply::Json(200, "{\"STARTED\":3}"), "flush", ""},
      {"200, wrong type", testbed::Reply::Json(200, "{\"started\":\"3\"}"), "flush",
       "field \"started\": cannot unmarshal string into int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the handler of the case before. The empty method matches both the GET of status and
    // the POST of mount and flush. The reply is copied into the handler, which therefore does not
    // refer to c.
    server.HandlePrefix("", "/v1/", [reply = c.reply](const testbed::Request&) { return reply; });
    base::Status st;
    if (c.op == "mount") {
      st = client.Mount(kBg);
    } else if (c.op == "status") {
      // Only the error is carried over: st starts out as success and stays so when the call works.
      auto r = client.Status(kBg);
      if (!r) st = base::Fail(r.error());
    } else {
      auto r = client.Flush(kBg);
      if (!r) {
        st = base::Fail(r.error());
      } else {
        // Reached only by the case with "STARTED" in capitals, whose value is 3.
        EXPECT_EQ(*r, 3);
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st) << base::testing::ResultText(st);
    } else if (c.error == "?") {
      // The decoder's own words, whatever they are.
      ASSERT_FALSE(st);
      // Shows that the error came from decoding and not from the text made out of a status.
      EXPECT_THAT(st.error().Text(), Not(HasSubstr("HTTP")));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }

  // 409 with the code: the counts, and the text made here from them.
  server.HandlePrefix("", "/v1/", [](const testbed::Request&) {
    // The sentence "their words" must not come through: the code takes precedence, and the text is
    // made from files = 2 and bytes = 5.
    return testbed::Reply::Json(
        409, R"({"error":"their words","code":"pending_uploads","files":2,"bytes":5})");
  });
  // Any operation would do, since they share the handling of error replies; here it is Quit, where
  // the test against the real server used Unmount.
  base::Status st = client.Quit(kBg, false);
  ASSERT_FALSE(st);
  const auto* p = base::As<agent::PendingUploads>(st.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->files, 2);
  EXPECT_EQ(p->bytes, 5);
  EXPECT_EQ(st.error().Text(), "2 file(s) (5 B) have not finished uploading to Zumro");
}

TEST(ClientTest, KeepsItsConnection) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  testbed::HttpServer server;
  server.HandlePrefix("", "/v1/", [](const testbed::Request&) {
    return testbed::Reply::Json(200, "{\"ok\":true}\n");
  });
  ASSERT_TRUE(server.ListenUnix(path));
  // Made without Dial, whose probe of the socket could otherwise add to the connections counted
  // below.
  Client client(path);
  // The calls run one after another, so each finds the connection of the one before idle and one
  // connection is enough. Calls made at the same time could open more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.Refresh(kBg));
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(ClientTest, EngineGoneAfterDialIsTheTransportsError) {
  std::optional<TestServer> server;
  server.emplace();
  auto client = Dial(server->Socket());
  ASSERT_TRUE(client.has_value());
  // The engine stops only after Dial has succeeded, so the failure has to show in the operation
  // itself.
  ASSERT_TRUE(server->Stop());
  base::Status st = client->Mount(kBg);
  ASSERT_FALSE(st);
  // Only Dial gives kErrNotRunning; an operation passes on the error of the exchange as it is. A
  // caller that wants to start the engine again has to look for both.
  EXPECT_FALSE(base::Is(st.error(), kErrNotRunning));
  const auto* t = base::As<base::HttpTransportError>(st.error());
  ASSERT_NE(t, nullptr) << st.error().Text();
  // The client from Dial has sent no request yet, so Mount must open a connection first, and that
  // is the step that fails.
  EXPECT_TRUE(t->connect_failed);
}

TEST(ClientTest, BlockingCallEndsWithItsContext) {
  TestServer server;
  // The fake engine now holds every mount until its context ends, so the client's deadline is what
  // ends the call.
  server.engine.SetBlocking("mount");
  auto client = Dial(server.Socket());
  ASSERT_TRUE(client.has_value());

  auto [ctx, cancel] = base::WithTimeout(kBg, 200ms);
  auto start = std::chrono::steady_clock::now();
  base::Status st = client->Mount(ctx);
  // Far above the 200 ms deadline, to leave room for a slow machine, but still a bound that a call
  // ignoring its context would miss.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(st);
  // The two ends see different errors: the client's own deadline has passed, whereas the engine
  // below reports a cancellation, since all the server notices is that the client has gone.
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().Text();
  // The engine's operation ended with it: the server saw the client go.
  std::optional<base::Status> returned = server.engine.WaitReturned("mount", 5s);
  // Empty if the engine's mount has not returned within the 5 s, so this must hold before the
  // value is read.
  ASSERT_TRUE(returned.has_value());
  // The next call uses kBg because ctx has expired and would end any further request made with it.
  EXPECT_TRUE(base::Is(returned->error(), base::kErrCanceled));

  // The client goes on working afterwards.
  EXPECT_TRUE(client->Status(kBg).has_value());
}

}  // namespace
}  // namespace zumro::ipc
