// Every JSON decoder of the program, given 100,000 nested arrays: each refuses
// them (JSON nested deeper than base::kMaxJsonDepth) instead of running out
// of stack. The decoders live in many modules; this program links them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agent/pins.h"
#include "agent/status.h"
#include "agent/storage_watcher.h"
#include "apiv2/client.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/testing.h"
#include "config/settings.h"
#include "creds/file_store.h"
#include "ipc/client.h"
#include "ipc/fake_engine.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "logging/logger.h"
#include "logging/memory_writer.h"
#include "mcpserver/server.h"
#include "rclone/client.h"
#include "rclone/dirty_files.h"
#include "rclone/vfs_cache.h"
#include "testbed/http_server.h"
#include "testbed/release_feed.h"
#include "update/checker.h"
#include "update/health_file.h"
#include "update/manifest.h"
#include "zumro/legacy_quota.h"
#include "zumro/storage.h"

namespace zumro {
namespace {

using base::testing::TempDir;
using base::testing::WriteFileOrDie;

// The limit is spelled out as a number here, and the expected "byte 513" in the table follows from
// it: the 513th opening bracket is the first one too deep. A change of base::kMaxJsonDepth has to
// be carried to both.
constexpr std::string_view kTooDeep = "JSON nested deeper than 512 levels";

// Nested(3) is "[[[]]]". The brackets balance, so the text is valid JSON and depth is the one
// thing wrong with it.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What a decoder made of the text: its error's text, or what it logged.
std::string ErrorText(const base::Status& st) { return st ? "accepted" : st.error().Text(); }
// "accepted" contains none of the texts the table looks for, so a decoder that takes the input
// fails its row.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "accepted" : r.error().Text();
}

// Offers the nested arrays by the routes the decoders read from: files under tmp_, HTTP answers
// over TCP and over a Unix socket, a release feed, and the pipes or socket of a server started for
// one call.
class JsonDepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is 200, so a client has no failure to report before it gets to the body.
    server_.AnswerPrefix("", "/", testbed::Reply::Json(200, deep_));
    ASSERT_TRUE(server_.ListenTcp());
    ASSERT_TRUE(unix_server_.ListenUnix(tmp_.Join("answers.sock")));
    unix_server_.AnswerPrefix("", "/", testbed::Reply::Json(200, deep_));
    ASSERT_TRUE(feed_.Listen());
  }

  // A file holding the nested arrays.
  std::string File(std::string_view name) {
    const std::string path = tmp_.Join(name);
    // Names such as "state/update-state.json" include a directory that does not exist yet.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileOrDie(path, deep_);
    return path;
  }

  // The MCP server's answer to the nested arrays as one message.
  std::string McpAnswer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "no pipes";
    mcpserver::Server server(mcpserver::ServerOptions{.input_fd = in[0], .output_fd = out[1]});
    // Written from a second thread because the message is 200,001 bytes, more than a pipe usually
    // holds: writing it here before Run starts reading would block for good. Closing the end
    // afterwards gives the server its end of input.
    std::jthread feeder([&] {
      (void)base::WriteAll(in[1], deep_ + "\n", "mcp input");
      ::close(in[1]);
    });
    base::Status st = server.Run(base::Context::Background());
    // The write end of the output is closed next, without which the read loop below would wait for
    // more instead of ending. As nothing reads until Run has returned, the server's answer has to
    // fit in the pipe's buffer.
    feeder.join();
    ::close(out[1]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
    ::close(in[0]);
    ::close(out[0]);
    // When Run itself fails, its error stands in for the answer.
    return st ? answer : st.error().Text();
  }

  // The control server's answer to a request of /v1/pin with this body.
  std::string ControlAnswer(const std::string& body) {
    // The body must stay within ipc::kMaxRequestBody to be refused for its depth and not its size.
    // The table passes 65536 / 2 - 1 = 32767 levels, which is 65,534 bytes and still far deeper
    // than 512.
    const std::string socket = tmp_.Join("control.sock");
    auto listener = ipc::Listen(socket);
    if (!listener) return "listen: " + listener.error().Text();
    ipc::FakeEngine engine;
    ipc::Host host;
    host.agent = &engine;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The thread uses the listener, host and context by reference; they are declared before it and
    // so outlive it.
    std::jthread serving([&] { (void)ipc::Serve(ctx, *listener, host, {}); });
    base::HttpClient http;
    // The connection goes to the socket file; the host in the URL is there to make it complete.
    auto resp = http.Do(
        ctx_,
        {.method = "POST", .url = "http://localhost/v1/pin", .body = body, .unix_socket = socket});
    // Cancelled before the join, which would otherwise wait for a server with no reason to stop,
    // and before the response is looked at, so a failed request ends the server too.
    cancel();
    serving.join();
    if (!resp) return resp.error().Text();
    // Status and body together, so that the limit's text can be found inside the server's answer.
    return std::to_string(resp->status) + " " + resp->body;
  }

  const std::string deep_ = Nested(100000);
  TempDir tmp_;
  testbed::HttpServer server_;
  testbed::HttpServer unix_server_;
  testbed::ReleaseFeed feed_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(JsonDepthTest, EveryDecoderRefusesDeepNesting) {
  // Decoders that go on without the file say why in the log.
  std::shared_ptr<logging::MemoryWriter> logged;
  // Every call installs a new writer in logged, so a row reads the lines of its own decoder and
  // none from the rows before.
  auto log = [&] {
    logged = std::make_shared<logging::MemoryWriter>();
    return logging::Logger(logged, logging::Level::kDebug);
  };
  // The feed signs with this key and the checker is given its public half, so the refusal comes
  // from parsing and not from the signature.
  const testbed::SigningKey key = testbed::SigningKey::Generate();

  // decode runs later, in the loop, but want is computed while the table is built. Rows that put
  // tmp_ paths or the server's URL into it rely on SetUp having run.
  struct Case {
    const char* name;
    std::function<std::string()> decode;
    // What the outcome holds: the limit's text, or for decoders that keep
    // their causes to themselves, their own word for an unusable answer.
    std::string want;
  } cases[] = {
      // The release feed.
      {"signed manifest from the feed",
       [&] {
         feed_.Publish("stable", deep_, key);
         update::Checker c = update::NewChecker("stable", "");
         c.feed_url = feed_.FeedURL();
         c.keys = {key.Public()};
         return ErrorText(c.CheckOffer(ctx_));
       },
       "parse manifest: parse error at byte 513: " + std::string(kTooDeep)},
      {"manifest", [&] { return ErrorText(update::ParseManifest(deep_)); }, std::string(kTooDeep)},
      // Stored files.
      {"update-state.json",
       [&] {
         update::Checker c = update::NewChecker("stable", File("state/update-state.json"));
         return ErrorText(c.LastIssued());
       },
       "update state unreadable: parse " + tmp_.Join("state/update-state.json") +
           ": parse error at byte 513: " + std::string(kTooDeep)},
      {"update-health.json",
       [&] { return ErrorText(update::LoadHealth(File("health/update-health.json"))); },
       std::string(kTooDeep)},
      {"settings.json",
       [&] {
         // The load result carries its error in a field instead of being a base::Result, so
         // ErrorText does not apply.
         auto r = config::Load(File("settings.json"));
         return r.err ? r.err->Text() : "accepted";
       },
       std::string(kTooDeep)},
      {"credentials.json",
       [&] { return ErrorText(creds::File(File("credentials.json")).Get("k")); },
       std::string(kTooDeep)},
      {"pinned.json",
       [&] {
         // Load returns just the pins, so an empty list is the sign of refusal and the reason is
         // taken from the log.
         auto pins = agent::PinList(File("pinned.json"), log()).Load("ann@mail.example");
         return pins.empty() ? logged->Text() : "accepted";
       },
       std::string(kTooDeep)},
      {"storage-levels.json",
       [&] {
         agent::StorageWatcher::Hooks hooks;
         hooks.path = File("storage-levels.json");
         hooks.log = log();
         agent::StorageWatcher watcher(std::move(hooks));
         agent::Status s;
         // A mounted account with 99 of 100 bytes used is handed to OnStatus, after which the log
         // must hold the limit's text.
         s.state = std::string(agent::kMounted);
         s.email = "ann@mail.example";
         s.quota_bytes = 100;
         s.used_bytes = 99;
         watcher.OnStatus(s);
         return logged->Text();
       },
       std::string(kTooDeep)},
      {"rclone's cache metadata, read for pinned files",
       [&] { return rclone::VfsCachedWhole(File("vfsMeta/a"), 0) ? "accepted" : "not taken"; },
       "not taken"},
      {"rclone's cache metadata, read for pending uploads",
       [&] {
         WriteFileOrDie(File("cache/vfsMeta/zumro/f"), deep_);
         auto r = rclone::DirtyFiles(tmp_.Join("cache"));
         // The result is judged by its items: none means the metadata was not taken, and this row
         // cannot check the reason.
         return r.items.empty() ? "not taken" : "accepted";
       },
       "not taken"},
      // Answers of services and of rclone.
      {"rclone's answers",
       [&] {
         auto rc = rclone::NewClient("127.0.0.1:" + std::to_string(server_.Port()), "u",
                                     base::Secret("p"));
         base::Json reply;
         return ErrorText(rc.Call(ctx_, "core/version", nullptr, &reply));
       },
       std::string(kTooDeep)},
      {"the identity service",
       [&] {
         return ErrorText(zumro::Keystone(ctx_, server_.Url() + "/v2.0", "ann@mail.example",
                                          base::Secret("p"), "RoverEvodo/test"));
       },
       "contact Zumro: unreadable sign-in response: parse error at byte 513: " +
           std::string(kTooDeep)},
      {"the older account API",
       [&] {
         return ErrorText(zumro::LegacyQuota(ctx_, server_.Url() + "/api", "ann@mail.example",
                                             base::Secret("p")));
       },
       std::string(kTooDeep)},
      {"the account service",
       [&] {
         apiv2::Client api = apiv2::New(server_.Url());
         // The callback accepts whatever it is given, so a failure has to come from the client.
         // Its error names the server but not the cause, hence the different text expected here.
         return ErrorText(api.Do(
             ctx_, "GET", "/v1/me", std::nullopt, [](const base::Json&) { return base::Status{}; },
             "https://dashboard.example.invalid"));
       },
       "unexpected answer from " + server_.Url()},
      // The control socket, both ways.
      {"control socket answers",
       [&] { return ErrorText(ipc::Client(unix_server_.SocketPath()).Status(ctx_)); },
       std::string(kTooDeep)},
      {"control socket request bodies (as deep as fits the 64 KiB cap)",
       [&] { return ControlAnswer(Nested(ipc::kMaxRequestBody / 2 - 1)); }, std::string(kTooDeep)},
      // The assistant tool server's messages.
      {"MCP messages", [&] { return McpAnswer(); }, std::string(kTooDeep)},
  };
  // A failed expectation does not end the loop, so one run reports every decoder that misbehaves.
  // The outcome is searched for the wanted text, as many decoders put words of their own around
  // it, and is cut to 300 characters because an answer may repeat the long input.
  for (const Case& c : cases) {
    const std::string outcome = c.decode();
    EXPECT_NE(outcome.find(c.want), std::string::npos) << c.name << ": " << outcome.substr(0, 300);
  }
}

}  // namespace
}  // namespace zumro
