/*
 * Drives the MCP server from outside, as a client would: tests write JSON-RPC lines into one pipe
 * and read the answers from another, while the server runs on a second thread against a scripted
 * rclone. A test scripts the fake first, then starts the server, exchanges messages and ends the
 * run by closing the input, cancelling the context or breaking the output. The run's status is
 * handed back through a shared field, guarded by an event that is set after the field is written.
 * Answers are read in arrival order, so helpers that expect one particular answer work just when
 * no other can come first.
 */
#include "mcpserver/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/testing.h"
#include "mcpserver/testing.h"
#include "testbed/http_server.h"
#include "version/version.h"

namespace zumro::mcpserver {
namespace {

using namespace std::chrono_literals;
using base::Json;
using base::testing::ResultText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server on a pair of pipes, run on a thread of the test's.
class ServerTest : public ::testing::Test {
 protected:
  // The test writes to in_[1] and the server reads in_[0]; the server writes to out_[1] and the
  // test reads out_[0].
  void SetUp() override {
    // Without this, a write to a pipe whose reader is gone would kill the test process by signal
    // instead of failing with EPIPE, which AFailedOutputEndsTheRun expects.
    base::IgnoreSigpipe();
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
  }

  // The order matters: closing the input lets a run that is still going end, the join waits for
  // that, and then the descriptors the server was using are closed. in_[1] is missing from the
  // loop because CloseInput has dealt with it; -1 marks a descriptor that was not opened or is
  // already closed.
  void TearDown() override {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    for (int fd : {in_[0], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Tests that change t.backend, such as setting ready, do so before this call, because the
  // options are built from it here. Answers of the fake rclone may still be scripted later.
  void Start(bool allow_write = false) {
    server_ = std::make_unique<Server>(ServerOptions{.backend = t.backend,
                                                     .allow_write = allow_write,
                                                     .input_fd = in_[0],
                                                     .output_fd = out_[1]});
    // result_ is stored before ended_ is set, so a test that has seen ended_ may read result_
    // without joining the thread first.
    thread_ = std::jthread([this] {
      result_ = server_->Run(ctx_);
      ended_.Set();
    });
  }

  // The newline ends the message, so line must not hold one itself. A failed write records a fatal
  // failure but returns from this helper alone; the test goes on.
  void SendLine(std::string_view line) {
    ASSERT_TRUE(base::WriteAll(in_[1], std::string(line) + "\n", "input"));
  }

  void Send(const Json& msg) { SendLine(msg.dump()); }

  // May be called repeatedly: Finish and TearDown both do. Setting -1 keeps the second call from
  // closing a descriptor number that has since been given to something else.
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  // The next line the server writes, checked to be one JSON-RPC answer;
  // nothing when none comes within timeout.
  std::optional<Json> Next(base::Duration timeout = 10s) {
    // Fit for single answers only. The answer to a batch is an array, which ExpectAnswer rejects,
    // so batch tests read it with NextLine.
    std::optional<Json> msg = NextLine(timeout);
    if (msg) ExpectAnswer(*msg);
    return msg;
  }

  // Leaves early for anything but an object, since the member lookups below need one.
  static void ExpectAnswer(const Json& msg) {
    EXPECT_TRUE(msg.is_object()) << msg.dump();
    if (!msg.is_object()) return;
    EXPECT_EQ(msg.value("jsonrpc", ""), "2.0") << msg.dump();
    EXPECT_TRUE(msg.contains("id")) << msg.dump();
    // Comparing the two booleans for inequality demands exactly one of result and error: both
    // present fails, and so does neither.
    EXPECT_NE(msg.contains("result"), msg.contains("error")) << msg.dump();
  }

  // The next line the server writes, parsed; nothing when none comes within
  // timeout.
  std::optional<Json> NextLine(base::Duration timeout = 10s) {
    // The deadline is fixed once, so output that trickles in piece by piece does not extend the
    // wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already buffered are served before the clock or the pipe is looked at. One read may
      // bring several answers: with "A\nB\n" in buffer_, this call returns A and leaves "B\n" for
      // the next.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto msg = base::ParseJson(line);
        EXPECT_TRUE(msg) << line;
        // A line that does not parse gives the same empty value as a timeout, but it has been
        // recorded as a test failure above.
        if (!msg) return std::nullopt;
        return *msg;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than one millisecond left counts as
      // time up.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_[0], POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the deadline decides
      // whether to wait again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_[0], buf, sizeof buf);
      // Zero means that the write end is closed, a negative count that the read failed; either way
      // no further line can be put together here.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends a request and returns its answer.
  Json Ask(const Json& id, const std::string& method, const Json& params = nullptr) {
    // Takes the next line as the answer, whatever it belongs to, and then compares ids. Where
    // another request is still open and may be answered first, use Send and Next instead.
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // Null params are left out of the message altogether, not sent as a JSON null.
    if (!params.is_null()) msg["params"] = params;
    Send(msg);
    std::optional<Json> answer = Next();
    if (!answer) {
      ADD_FAILURE() << "no answer to " << method;
      return Json::object();
    }
    EXPECT_EQ((*answer)["id"], id);
    return *answer;
  }

  // The result of one tool call.
  Json CallTool(const std::string& name, const Json& arguments = nullptr) {
    Json params = {{"name", name}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    // Ids count up from 100, which keeps them apart from the small ids that tests give their own
    // requests, such as the call with id 2 that is still waiting while CallTool is used.
    Json answer = Ask(next_id_++, "tools/call", params);
    // A tool that fails still answers with a result, marked by isError. A JSON-RPC error, as for
    // an unknown tool, is a test failure here, so tests that expect one use Ask.
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json::object());
  }

  // Closes the input and waits for the run's end.
  base::Status Finish() {
    // The timed wait comes before the join so that a hanging run is reported first; the join
    // itself has no time limit. After it, result_ is final.
    CloseInput();
    EXPECT_TRUE(ended_.WaitFor(base::Context::Background(), 10s)) << "the run did not end";
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  TestBackend t;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<Server> server_;
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  // Initialised from scope_, so it has to be declared after it. Calling scope_.second cancels this
  // context and with it the run.
  base::Context ctx_ = scope_.first;
  base::Status result_;
  base::Event ended_;
  // Declared after the server, the result and the event that its function uses: members are
  // destroyed in reverse order, so the thread is joined before those go.
  std::jthread thread_;
  // Bytes read from out_[0] that NextLine has not yet returned; may end in the middle of a line.
  std::string buffer_;
  int next_id_ = 100;
};

TEST_F(ServerTest, InitializeNegotiatesTheVersionAndIntroducesTheServer) {
  Start();
  struct Case {
    const char* asked;  // nullptr: not sent
    const char* want;
  };
  // A revision the server knows is echoed back. An unknown one gets 2025-11-25 instead of an
  // error, be it a real-looking date such as 2024-10-07, plain nonsense or no version at all.
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"next year", "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  int id = 1;
  // All cases share one connection, so this also relies on initialize being accepted repeatedly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked ? c.asked : "(none)");
    Json params = {{"capabilities", Json::object()},
                   {"clientInfo", {{"name", "test"}, {"version", "1"}}}};
    if (c.asked) params["protocolVersion"] = c.asked;
    Json answer = Ask(id++, "initialize", params);
    EXPECT_EQ(answer["result"]["protocolVersion"], c.want);
  }
  Json result = Ask(id++, "initialize", {{"protocolVersion", "2025-06-18"}})["result"];
  EXPECT_EQ(result["serverInfo"], Json({{"name", "zumro"},
                                        {"title", "Zumro Cloud Storage"},
                                        {"version", std::string(version::Version())}}));
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(result["capabilities"].dump(), R"({"logging":{},"tools":{"listChanged":true}})");
  EXPECT_THAT(result["instructions"].get<std::string>(),
              ::testing::MatchesRegex(
                  "Tools for the user's Zumro cloud storage \\(https?://[^ ]+\\)\\. Paths are "
                  "relative to the root of the user's Zumro storage and use forward slashes, "
                  "e\\.g\\. \"Photos/2024/beach\\.jpg\"\\. Use zumro_list or zumro_search to "
                  "find files before reading them\\."));
  EXPECT_EQ(ResultText(Finish()), "ok");
}

TEST_F(ServerTest, ToolsAreListedByNameWithTheirHints) {
  Start();
  Json tools = Ask(1, "tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["name"]);
  EXPECT_THAT(names, ElementsAre("zumro_download", "zumro_list", "zumro_read_text", "zumro_search",
                                 "zumro_status", "zumro_storage"));
  const Json reading =
      Json::parse(R"({"readOnlyHint":true,"idempotentHint":false,"openWorldHint":false})");
  const Json copying = Json::parse(
      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false})");
  for (const Json& tool : tools) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    // zumro_download is offered even without write permission, yet it must not carry the read-only
    // hint.
    EXPECT_EQ(tool["annotations"], tool["name"] == "zumro_download" ? copying : reading);
    EXPECT_TRUE(tool["title"].is_string());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
  }
  // The indexes below rest on the name order checked above: 1 is zumro_list, 2 zumro_read_text, 3
  // zumro_search and 4 zumro_status.
  EXPECT_EQ(tools[1]["title"], "List Zumro folder");
  EXPECT_EQ(tools[1]["description"],
            "List files and folders in a Zumro folder (root if path is empty). Returns at most "
            "1000 entries.");
  EXPECT_EQ(tools[1]["inputSchema"], SchemaOf<ListInput>());
  EXPECT_EQ(tools[1]["outputSchema"], SchemaOf<ListOutput>());
  EXPECT_EQ(
      tools[2]["description"],
      "Read the beginning of a UTF-8 text file stored in Zumro (default 64 KB, max 1024 KB).");
  EXPECT_EQ(tools[3]["description"],
            "Find files whose name contains the query (case-insensitive), searching a folder and "
            "everything below it. Returns at most 200 matches.");
  EXPECT_EQ(tools[4]["inputSchema"].dump(), R"({"type":"object","additionalProperties":false})");

  // Writing tools only where allowed, and then unknown.
  for (const char* name : {"zumro_mkdir", "zumro_upload"}) {
    // The tool's name doubles as the request id, so this also shows that string ids come back
    // unchanged.
    Json answer = Ask(name, "tools/call", {{"name", name}, {"arguments", {{"path", "x"}}}});
    EXPECT_EQ(answer["error"]["code"], kInvalidParams);
    EXPECT_EQ(answer["error"]["message"], std::string("unknown tool \"") + name + "\"");
  }
  // The refusal must come before rclone is asked to do anything.
  EXPECT_EQ(t.rc.Calls("operations/mkdir"), 0);
}

TEST_F(ServerTest, WritingAllowedAddsTwoTools) {
  Start(/*allow_write=*/true);
  Json tools = Ask(1, "tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["name"]);
  EXPECT_THAT(names, ElementsAre("zumro_download", "zumro_list", "zumro_mkdir", "zumro_read_text",
                                 "zumro_search", "zumro_status", "zumro_storage", "zumro_upload"));
  // With the two writing tools added the indexes shift: 2 is now zumro_mkdir and 7 is
  // zumro_upload. Their hints differ in destructiveHint, which is true for the upload alone.
  EXPECT_EQ(
      tools[2]["annotations"].dump(),
      R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(
      tools[7]["annotations"].dump(),
      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})");
  // An existing folder is confirmed.
  t.StatFinds(Folder("a/b"));
  Json made = CallTool("zumro_mkdir", {{"path", "a/b"}});
  EXPECT_EQ(made["structuredContent"], Json({{"path", "a/b"}}));
}

TEST_F(ServerTest, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  Start();
  struct Case {
    const char* tool;
    const char* arguments;
    const char* want;  // the start of the error text
  };
  const Case cases[] = {
      {"zumro_status", R"({"path":""})", "validating \"arguments\": "},
      {"zumro_read_text", R"({})", "validating \"arguments\": "},
      {"zumro_read_text", R"({"path":"a","max_bytes":"5"})", "validating \"arguments\": "},
      {"zumro_list", R"({"path":5})", "validating \"arguments\": "},
      {"zumro_list", R"("docs")", "validating \"arguments\": "},
      {"zumro_search", R"({"path":"a"})", "validating \"arguments\": missing required"},
      // Passes the schema, but is no integer to decode.
      {"zumro_read_text", R"({"path":"a","max_bytes":2.0})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    Json result = CallTool(c.tool, Json::parse(c.arguments));
    // Bad arguments to a known tool are a result with isError, not a JSON-RPC error, unlike the
    // call of an unknown tool.
    EXPECT_EQ(result["isError"], true);
    EXPECT_FALSE(result.contains("structuredContent"));
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    // An empty want matches whatever the text is; for the 2.0 case the check after the loop does
    // the real work by looking for the field's name.
    EXPECT_THAT(result["content"][0]["text"].get<std::string>(), StartsWith(c.want));
  }
  EXPECT_THAT(CallTool("zumro_read_text",
                       Json::parse(R"({"path":"a","max_bytes":2.0})"))["content"][0]["text"]
                  .get<std::string>(),
              HasSubstr("max_bytes"));
  // None of the rejected calls may have sent a request to rclone.
  EXPECT_TRUE(t.rc.Methods().empty());
}

TEST_F(ServerTest, SuccessIsStructuredContentAndTheSameJsonAsText) {
  // Scripted with the file first, while the expected text has the folder first, so the server must
  // order the entries itself. The folder's size of -1 and its unset time must not show up in the
  // output.
  t.Listing("docs", {File("docs/b.txt", 5), Folder("docs/a")});
  Start();
  Json result = CallTool("zumro_list", {{"path", "docs"}});
  EXPECT_FALSE(result.contains("isError"));
  ASSERT_EQ(result["content"].size(), 1u);
  const std::string text = result["content"][0]["text"];
  // Clients that read the text alone must get the same data as those that read structuredContent.
  EXPECT_EQ(Json::parse(text), result["structuredContent"]);
  // Keys in alphabetical order at every level.
  EXPECT_EQ(text,
            R"({"entries":[{"is_folder":true,"mime_type":"inode/directory","path":"docs/a"},)"
            R"({"is_folder":false,"mime_type":"text/plain","modified":"2023-11-14T22:13:20Z",)"
            R"("path":"docs/b.txt","size_bytes":5}],"path":"docs"})");

  Json status = CallTool("zumro_status");
  EXPECT_EQ(status["structuredContent"],
            Json({{"app_running", false},
                  {"files_uploading", 0},
                  {"note", "Zumro Drive app is not running; the drive is not mounted."},
                  {"pending_bytes", 0}}));
}

TEST_F(ServerTest, HandlerErrorsAreErrorResults) {
  Start();
  // No listing is scripted for "gone", so the fake answers with a 404 "directory not found". The
  // text expected is the tool's own wording, not rclone's.
  Json result = CallTool("zumro_list", {{"path", "gone"}});
  EXPECT_EQ(
      result.dump(),
      R"({"content":[{"type":"text","text":"folder \"gone\" not found in Zumro"}],"isError":true})");
}

// While the private daemon starts, the server answers what needs no rclone
// at once; the calls that need it wait for the outcome of the start.
TEST_F(ServerTest, CallsThatNeedTheDaemonWaitForItsStart) {
  auto ready = std::make_shared<Readiness>();
  t.backend.ready = ready;
  t.Listing("docs", {File("docs/a.txt", 5)});
  Start();
  EXPECT_EQ(Ask(1, "initialize", {{"protocolVersion", "2025-06-18"}})["result"]["serverInfo"].value(
                "name", ""),
            "zumro");
  // Sent without waiting, since its answer is held back until ready is settled. The requests after
  // it each take the next line as theirs, which would fail if call 2 were answered early or
  // blocked the server.
  Send({{"jsonrpc", "2.0"},
        {"id", 2},
        {"method", "tools/call"},
        {"params", {{"name", "zumro_list"}, {"arguments", {{"path", "docs"}}}}}});
  EXPECT_EQ(Ask(3, "ping")["result"], Json::object());
  EXPECT_EQ(Ask(4, "tools/list")["result"]["tools"].size(), 6u);
  EXPECT_EQ(CallTool("zumro_status")["structuredContent"].value("app_running", true), false);
  // Empty arguments lack the required path. That this is answered now shows that arguments are
  // validated before the wait for the daemon.
  EXPECT_THAT(CallTool("zumro_read_text", Json::object())["content"][0].value("text", ""),
              StartsWith("validating \"arguments\": "));
  EXPECT_TRUE(t.rc.Methods().empty()) << "rclone was asked before it answered";

  // An empty status stands for success and releases the waiting call. Its answer is the one still
  // outstanding, so Next must return id 2.
  ready->Settle({});
  std::optional<Json> listed = Next();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["id"], 2);
  EXPECT_EQ((*listed)["result"]["structuredContent"]["entries"][0]["path"], "docs/a.txt")
      << listed->dump();
  EXPECT_EQ(ResultText(Finish()), "ok");
}

// A start that fails answers the calls that waited, and every later one,
// with its error; zumro_status still works.
TEST_F(ServerTest, AFailedStartIsTheAnswerOfTheCallsThatNeedTheDaemon) {
  auto ready = std::make_shared<Readiness>();
  t.backend.ready = ready;
  Start();
  for (auto [id, tool] : {std::pair{1, "zumro_list"}, std::pair{2, "zumro_storage"}}) {
    Send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", Json::object()}}}});
  }
  EXPECT_EQ(Ask(3, "ping")["result"], Json::object());
  const std::string why = "rclone exited during startup: exit status 3";
  ready->Settle(base::Fail(why));
  // The two waiting calls are released together and may be answered in either order, so the
  // answers are collected by id before they are compared.
  std::map<int, Json> answers;
  for (int i = 0; i < 2; ++i) {
    std::optional<Json> a = Next();
    ASSERT_TRUE(a);
    answers[(*a)["id"].get<int>()] = (*a)["result"];
  }
  for (int id : {1, 2}) {
    EXPECT_EQ(answers[id].dump(),
              Json({{"content", {{{"type", "text"}, {"text", why}}}}, {"isError", true}}).dump());
  }
  // A call made after the failure gets the same stored error, without a new attempt to reach
  // rclone.
  EXPECT_EQ(CallTool("zumro_search", {{"query", "x"}})["content"][0].value("text", ""), why);
  EXPECT_FALSE(CallTool("zumro_status").contains("isError"));
  EXPECT_TRUE(t.rc.Methods().empty());
  EXPECT_EQ(ResultText(Finish()), "ok");
}

TEST_F(ServerTest, ProtocolFaults) {
  Start();
  struct Case {
    const char* line;
    int code;
    Json id;
  };
  // The id is echoed where it can be read from a single object, and is null otherwise. The second
  // case merely lacks its closing brace, yet its id 1 is not recovered. The array is refused
  // because no initialize has chosen the revision that allows batches.
  const Case cases[] = {
      {"this is not json", kParseError, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
      {R"("ping")", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, 3},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", kInvalidRequest, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", kMethodNotFound, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":[1]})", kInvalidParams, 6},
      {R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{}})", kInvalidParams, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SendLine(c.line);
    std::optional<Json> answer = Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], c.id);
    EXPECT_EQ((*answer)["error"]["code"], c.code);
  }
  // Notifications, responses and blank lines get no answer.
  SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  SendLine(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  SendLine("  \r");
  // Had one of the three lines above been answered, that answer would be read here in place of the
  // ping's and its id would not match.
  EXPECT_EQ(Ask("after", "ping")["result"], Json::object());
  EXPECT_EQ(Ask(10, "logging/setLevel", {{"level", "debug"}})["result"], Json::object());
  // The last message may end without a newline.
  ASSERT_TRUE(base::WriteAll(in_[1], R"({"jsonrpc":"2.0","id":11,"method":"ping"})", "input"));
  CloseInput();
  std::optional<Json> last = Next();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], 11);
  EXPECT_EQ(ResultText(Finish()), "ok");
}

TEST_F(ServerTest, LogLevelsAreTheProtocolsOwn) {
  Start();
  int id = 1;
  for (const std::string& level : kLogLevels) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Ask(id++, "logging/setLevel", {{"level", level}})["result"], Json::object());
  }
  // Covers an unknown name, wrong case, a wrong type, a missing level and, through the null value,
  // a request without params.
  for (const Json& params : {Json({{"level", "verbose"}}), Json({{"level", "DEBUG"}}),
                             Json({{"level", 3}}), Json::object(), Json(nullptr)}) {
    SCOPED_TRACE(params.dump());
    Json answer = Ask(id++, "logging/setLevel", params);
    EXPECT_EQ(answer["error"]["code"], kInvalidParams) << answer.dump();
  }
  EXPECT_EQ(ResultText(Finish()), "ok");
}

// Batches belong to revision 2025-03-26 only: there they are answered as
// one array, elsewhere refused as before.
TEST_F(ServerTest, BatchesOnlyUnderTheRevisionThatHasThem) {
  Start();
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zumro_list"}},)"
      R"("junk",)"
      R"({"jsonrpc":"2.0","id":3,"method":"nothing/here"}])";
  // The batch's tool call names no path, which means the root, so the listing is scripted under
  // the empty path.
  t.Listing("", {File("a.txt", 1)});
  int id = 100;
  // 2025-03-26 has to stay last: the server keeps the revision of the latest initialize, and the
  // checks after the loop rely on batches being allowed.
  for (const char* version : {"2025-11-25", "2025-06-18", "2024-11-05", "2025-03-26"}) {
    SCOPED_TRACE(version);
    Ask(id++, "initialize", {{"protocolVersion", version}});
    SendLine(batch);
    std::optional<Json> answer = NextLine();
    ASSERT_TRUE(answer);
    if (std::string_view(version) != "2025-03-26") {
      ExpectAnswer(*answer);
      EXPECT_EQ((*answer)["error"]["code"], kInvalidRequest);
      EXPECT_EQ((*answer)["id"], nullptr);
      continue;
    }
    ASSERT_TRUE(answer->is_array()) << answer->dump();
    // Keyed by the dumped id, so numbers and null share one map and the order within the array
    // does not matter. Null becomes the key "null", used by the answer to "junk".
    std::map<std::string, Json> by_id;
    for (const Json& a : *answer) {
      ExpectAnswer(a);
      by_id[a["id"].dump()] = a;
    }
    // Five members make four answers: the notification gets none, while "junk" and the unknown
    // method each get an error of their own without spoiling the rest.
    ASSERT_EQ(by_id.size(), 4u) << answer->dump();
    EXPECT_EQ(by_id["1"]["result"], Json::object());
    EXPECT_EQ(by_id["2"]["result"]["structuredContent"]["entries"][0]["path"], "a.txt");
    EXPECT_EQ(by_id["3"]["error"]["code"], kMethodNotFound);
    EXPECT_EQ(by_id["null"]["error"]["code"], kInvalidRequest);
  }

  // Refused whole under 2025-03-26 too: empty, or holding initialize.
  for (const char* line :
       {"[]", R"([{"jsonrpc":"2.0","id":7,"method":"ping"},)"
              R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{}}])"}) {
    SCOPED_TRACE(line);
    SendLine(line);
    std::optional<Json> answer = Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"]["code"], kInvalidRequest);
    EXPECT_EQ((*answer)["id"], nullptr);
  }
  // Notifications alone are answered by nothing: the next line is the
  // ping's.
  SendLine(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  EXPECT_EQ(Ask("after", "ping")["result"], Json::object());
  EXPECT_EQ(ResultText(Finish()), "ok");
}

TEST_F(ServerTest, ACallTheClientCancelsIsNotAnswered) {
  t.rc.AnswerReply("operations/list", testbed::Reply{.stall = true});
  Start();
  Send({{"jsonrpc", "2.0"},
        {"id", 7},
        {"method", "tools/call"},
        {"params", {{"name", "zumro_list"}, {"arguments", {{"path", "slow"}}}}}});
  // Waits until the call has reached rclone; a cancellation sent sooner might arrive before there
  // was any work to cancel.
  ASSERT_TRUE(t.rc.WaitForCalls("operations/list", 1, 10s));
  // Other requests go on meanwhile.
  EXPECT_EQ(Ask(8, "ping")["result"], Json::object());
  Send({{"jsonrpc", "2.0"},
        {"method", "notifications/cancelled"},
        {"params", {{"requestId", 7}, {"reason", "user gave up"}}}});
  EXPECT_EQ(Ask(9, "ping")["result"], Json::object());
  // Silence can be shown only by waiting it out, hence a timeout far below the usual ten seconds.
  // The second look, after Finish, catches an answer written while the run was ending.
  EXPECT_EQ(Next(300ms), std::nullopt);
  EXPECT_EQ(ResultText(Finish()), "ok");
  EXPECT_EQ(Next(100ms), std::nullopt);
}

// The call's work ends with it: the request to rclone is given up, which
// rclone sees as its client hanging up (and then ends its own work).
TEST_F(ServerTest, ACancelledCallEndsItsRcloneCall) {
  t.rc.Http().WatchClients();
  base::Event asked, hung_up;
  t.rc.Http().Handle("POST", "/operations/list", [&](const testbed::Request& req) {
    asked.Set();
    // True when the client hangs up within the time. The 30 seconds exceed the 10 that the test
    // waits, so a request that is not given up fails the test before this handler stops waiting.
    if (req.client.WaitFor(30s)) hung_up.Set();
    // The caller has gone or is not worth answering by now, so the connection is dropped without a
    // reply.
    return testbed::Reply{.drop = true};
  });
  Start();
  Send({{"jsonrpc", "2.0"},
        {"id", 7},
        {"method", "tools/call"},
        {"params", {{"name", "zumro_search"}, {"arguments", {{"query", "x"}}}}}});
  // The handler must be running before the cancellation is sent, or there would be no open request
  // to hang up on.
  ASSERT_TRUE(asked.WaitFor(base::Context::Background(), 10s));
  Send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}});
  EXPECT_TRUE(hung_up.WaitFor(base::Context::Background(), 10s)) << "rclone's call goes on";
  EXPECT_EQ(Ask(8, "ping")["result"], Json::object());
  EXPECT_EQ(ResultText(Finish()), "ok");
}

TEST_F(ServerTest, EndOfInputCancelsRunningCallsAndWaitsForThem) {
  t.rc.AnswerReply("operations/list", testbed::Reply{.stall = true});
  Start();
  Json call = {{"jsonrpc", "2.0"},
               {"method", "tools/call"},
               {"params", {{"name", "zumro_list"}, {"arguments", Json::object()}}}};
  for (int id : {1, 2, 3}) {
    call["id"] = id;
    Send(call);
  }
  // With all three calls held open at rclone, the run can end quickly only by cancelling them.
  ASSERT_TRUE(t.rc.WaitForCalls("operations/list", 3, 10s));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ResultText(Finish()), "ok");
  // The limit lies below the 10 seconds that Finish allows, so a slow end fails here even where
  // Finish is still content.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ServerTest, TheContextEndsTheRun) {
  t.rc.AnswerReply("operations/list", testbed::Reply{.stall = true});
  Start();
  Send({{"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "zumro_list"}}}});
  ASSERT_TRUE(t.rc.WaitForCalls("operations/list", 1, 10s));
  // The input stays open, so the cancelled context is the sole reason for the run to end. Unlike
  // the end of input, which gives ok, it must come back as an error.
  scope_.second();
  ASSERT_TRUE(ended_.WaitFor(base::Context::Background(), 10s));
  ASSERT_FALSE(result_);
  EXPECT_TRUE(base::Is(result_.error(), base::kErrCanceled));
}

TEST_F(ServerTest, AFailedOutputEndsTheRun) {
  Start();
  ::close(out_[0]);
  // Keeps TearDown from closing the descriptor a second time.
  out_[0] = -1;
  // The server learns that its reader is gone when it writes the answer, so a request is needed to
  // bring the failure about.
  SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(ended_.WaitFor(base::Context::Background(), 10s));
  ASSERT_FALSE(result_);
  EXPECT_EQ(base::ErrnoOf(result_.error()), EPIPE) << result_.error().Text();
}

}  // namespace
}  // namespace zumro::mcpserver
