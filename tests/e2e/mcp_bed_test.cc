// The "mcp" command of the built program end to end, spoken to over its
// standard input and output the way an assistant's host does: a development
// build pointed at the bed's identity stand-in, serving the signed-in
// account's storage of the shared Swift bed through a private daemon of the
// rclone compatibility layer (the rclone on its PATH).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/status.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "e2e/testing.h"
#include "ipc/client.h"
#include "mcpserver/backend.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using e2e::DaemonProcess;
using e2e::kBinary;
using e2e::McpHome;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kNotSignedIn[] =
    "roverevodo: not signed in; open Zumro Drive and sign in (or run `roverevodo login`) first\n";

// Why msg is not one JSON-RPC 2.0 message; "" when it is one.
std::string NotOneMessage(const base::Json& msg) {
  if (!msg.is_object() || msg.value("jsonrpc", "") != "2.0") return "no \"jsonrpc\": \"2.0\"";
  const bool answer = msg.contains("id") && (msg.contains("result") != msg.contains("error"));
  const bool request = msg.contains("method") && msg["method"].is_string();
  return answer || request ? "" : "neither an answer nor a request";
}

// Why line is not JSON-RPC 2.0: a message, or a batch's answers (a
// non-empty array of messages); "" when it is.
std::string NotJsonRpc(const std::string& line) {
  auto msg = base::ParseJson(line);
  if (!msg) return "not JSON: " + msg.error().Text();
  if (!msg->is_array()) return NotOneMessage(*msg);
  if (msg->empty()) return "an empty batch";
  for (const base::Json& m : *msg) {
    if (std::string why = NotOneMessage(m); !why.empty()) return "in a batch: " + why;
  }
  return "";
}

// One run of "roverevodo mcp": its input and output through pipes, its
// standard error in a file. Every line it writes is checked to be JSON-RPC.
// A process still running when the object goes is killed.
class McpProcess {
 public:
  McpProcess(const std::vector<std::string>& args, std::vector<std::string> env,
             const std::string& err_path)
      : err_path_(err_path) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::SpawnOptions opts;
    opts.argv = {kBinary, "mcp"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = std::move(env);
    opts.stdin_io = base::Stdio::Pipe();
    opts.stdout_io = base::Stdio::Pipe();
    opts.stderr_io = base::Stdio::Fd(err);
    auto p = base::Spawn(opts);
    ::close(err);
    EXPECT_TRUE(p) << p.error().Text();
    if (p) process_.emplace(std::move(*p));
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;
  ~McpProcess() {
    if (process_ && !exit_) {
      (void)process_->Signal(SIGKILL);
      (void)process_->Wait();
    }
  }

  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  std::string Stderr() const { return ReadFileOrEmpty(err_path_); }
  // The lines written that were not JSON-RPC, each with the reason.
  const std::vector<std::string>& BadLines() const { return bad_lines_; }

  bool Send(const base::Json& msg) {
    if (!process_) return false;
    return base::WriteAll(process_->StdinPipe(), msg.dump() + "\n", "input").has_value();
  }

  // The next JSON line written, within limit (other lines are skipped, and
  // kept in BadLines).
  std::optional<base::Json> Next(base::Duration limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (ReadLine(
        std::chrono::duration_cast<base::Duration>(end - std::chrono::steady_clock::now()), line)) {
      if (auto msg = base::ParseJson(line)) return *msg;
    }
    return std::nullopt;
  }

  // Sends a request and returns its answer (messages before it are
  // skipped); null when none comes within limit.
  base::Json Call(const std::string& method, base::Json params, base::Duration limit = 60s) {
    const int id = ++last_id_;
    base::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = std::move(params);
    if (!Send(req)) return nullptr;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto msg =
          Next(std::chrono::duration_cast<base::Duration>(end - std::chrono::steady_clock::now()));
      if (!msg) return nullptr;
      if (msg->value("id", base::Json()) == id) return *msg;
    }
    return nullptr;
  }

  // initialize and the initialized notification; the initialize result.
  base::Json Initialize(const std::string& version = "2025-06-18") {
    base::Json answer = Call("initialize", {{"protocolVersion", version},
                                            {"capabilities", base::Json::object()},
                                            {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return answer.is_object() ? answer.value("result", base::Json()) : base::Json();
  }

  // The names tools/list gives.
  std::vector<std::string> ToolNames() {
    std::vector<std::string> names;
    base::Json answer = Call("tools/list", base::Json::object());
    if (!answer.is_object() || !answer.contains("result")) return names;
    for (const auto& t : answer["result"]["tools"]) names.push_back(t.value("name", ""));
    return names;
  }

  // A tool's result: the whole result object, or null without one.
  base::Json Tool(const std::string& name, base::Json args = base::Json::object(),
                  base::Duration limit = 60s) {
    base::Json answer = Call("tools/call", {{"name", name}, {"arguments", std::move(args)}}, limit);
    return answer.is_object() ? answer.value("result", base::Json()) : base::Json();
  }

  void CloseInput() {
    if (process_) process_->CloseStdin();
  }
  base::Status Signal(int sig) {
    if (!process_) return base::Fail("not started");
    return process_->Signal(sig);
  }

  // How it ended, waiting up to limit; what it wrote to the end is read
  // (and checked). None while it still runs then.
  std::optional<base::ExitStatus> WaitExit(base::Duration limit) {
    if (!process_) return std::nullopt;
    Eventually(
        [&] {
          std::string line;
          while (ReadLine(0ms, line)) {
          }
          auto st = process_->TryWait();
          if (st && *st) exit_ = **st;
          return exit_.has_value();
        },
        limit);
    if (exit_) {
      std::string line;
      while (ReadLine(1s, line)) {
      }
    }
    return exit_;
  }

 private:
  // The next whole line of the output within limit; false at its end or
  // when limit passes first.
  bool ReadLine(base::Duration limit, std::string& line) {
    if (!process_ || out_closed_) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = out_.find('\n'); nl != std::string::npos) {
        line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        if (std::string why = NotJsonRpc(line); !why.empty()) {
          bad_lines_.push_back(why + ": " + line);
        }
        return true;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{process_->StdoutPipe(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
      char buf[1 << 16];
      const ssize_t n = ::read(process_->StdoutPipe(), buf, sizeof buf);
      if (n <= 0) {
        out_closed_ = true;
        if (!out_.empty()) bad_lines_.push_back("no line end: " + out_);
        return false;
      }
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string err_path_;
  std::optional<base::Process> process_;
  std::optional<base::ExitStatus> exit_;
  std::string out_;
  bool out_closed_ = false;
  std::vector<std::string> bad_lines_;
  int last_id_ = 0;
};

class McpBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A command that has ended may still be written to.
    base::IgnoreSigpipe();
    ASSERT_TRUE(base::HttpGlobalInit());
    ASSERT_TRUE(version::DevEndpoints()) << "needs a development build (ZUMRO_DEV_ENDPOINTS)";
    auto start = testbed::SignInToSharedBed(container_);
    ASSERT_TRUE(start) << start.error().Text();
    bed_ = start->bed;
    session_ = start->session;
  }

  void TearDown() override {
    if (bed_ != nullptr) (void)bed_->DeleteContainer(session_, container_);
    if (HasFailure()) {
      for (const auto& [name, p] : runs_) {
        std::fprintf(stderr, "--- %s's standard error\n%s", name.c_str(), p->Stderr().c_str());
      }
      std::fprintf(stderr, "--- program log\n%s", ReadFileOrEmpty(home_.dirs().AppLog()).c_str());
    }
  }

  // Starts "roverevodo mcp" with args for this home.
  McpProcess& Start(const std::string& name, const std::vector<std::string>& args = {},
                    const std::vector<std::string>& extra_env = {}) {
    runs_.emplace_back(name, std::make_unique<McpProcess>(args, home_.Env(*bed_, extra_env),
                                                          home_.Join(name + ".err")));
    return *runs_.back().second;
  }

  // Ends p's input and expects it to end with status 0, every line it wrote
  // JSON-RPC.
  void ExpectEndsAtEndOfInput(McpProcess& p) {
    p.CloseInput();
    auto exit = p.WaitExit(90s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << p.Stderr();
    EXPECT_THAT(p.BadLines(), IsEmpty());
  }

  // Makes the "rclone" on PATH one that only leaves a mark; the mark's path.
  std::string MarkingRclone() {
    const std::string mark = home_.Join("rclone-ran");
    fs::remove(home_.Join("bin/rclone"));
    base::testing::WriteFileOrDie(home_.Join("bin/rclone"),
                                  "#!/bin/sh\ntouch " + mark + "\nexit 1\n");
    fs::permissions(home_.Join("bin/rclone"), fs::perms(0755));
    return mark;
  }

  // Stores an object and waits until Swift's own listing shows it.
  ::testing::AssertionResult Store(const std::string& name, const std::string& data) {
    auto put = bed_->PutObject(session_, container_, name, data);
    if (!put || put->status != 201) return ::testing::AssertionFailure() << "store " << name;
    if (!Eventually(
            [&] {
              auto r = bed_->SwiftRequest(session_, "GET", container_);
              return r && r->status == 200 && r->body.find(name + "\n") != std::string::npos;
            },
            30s)) {
      return ::testing::AssertionFailure() << name << " is not listed";
    }
    return ::testing::AssertionSuccess();
  }

  // The private files of the run with this process id.
  std::string CacheOf(pid_t pid) const {
    return home_.dirs().cache + "/mcp-" + std::to_string(pid);
  }
  std::string SocketOf(pid_t pid) const {
    return home_.dirs().config + "/mcp-" + std::to_string(pid) + ".sock";
  }
  // The scratch folders in the home's temporary folder.
  std::vector<std::string> ScratchFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_.TempRoot())) {
      if (e.path().filename().string().starts_with("roverevodo-mcp-")) out.push_back(e.path());
    }
    return out;
  }

  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  const std::string container_ = testbed::kAlice.email;
  McpHome home_;
  std::vector<std::pair<std::string, std::unique_ptr<McpProcess>>> runs_;
};

// Help and a rejected flag end the command before anything starts.
TEST_F(McpBedTest, ReadsItsFlagsFirst) {
  const std::string mark = MarkingRclone();
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "also offer tools that upload files and create folders"},
      {{"-h"}, 0, "Usage of mcp:"},
      {{"--read-only"}, 2, "read-only"},
      {{"--allow-write=maybe"}, 2, "maybe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    McpProcess& p = Start("flags" + c.args[0], c.args);
    auto exit = p.WaitExit(60s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_EQ(exit->code, c.code) << exit->String();
    EXPECT_THAT(p.Stderr(), HasSubstr(c.err_part));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("MCP server for")));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("roverevodo:")));
  }
  EXPECT_FALSE(fs::exists(mark)) << "rclone was run";
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

// Without a usable login the command fails before any rclone runs.
TEST_F(McpBedTest, FailsWithoutALoginBeforeRcloneRuns) {
  const std::string mark = MarkingRclone();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"no saved e-mail address",
       [&] {
         ASSERT_TRUE(home_.dirs().Ensure());
         ASSERT_TRUE(config::Save(home_.dirs().SettingsFile(), config::Defaults()));
       },
       kNotSignedIn},
      {"no stored password",
       [&] {
         ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
         ASSERT_TRUE(creds::Open(creds::kKindFile, home_.dirs().CredentialsFile())
                         ->Delete(testbed::kAlice.email));
       },
       kNotSignedIn},
      {"the stored password unreadable",
       [&] {
         ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
         base::testing::WriteFileOrDie(home_.dirs().CredentialsFile(), "not JSON");
       },
       "roverevodo: read saved password: parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    McpProcess& p = Start(c.name);
    auto exit = p.WaitExit(60s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_EQ(exit->code, 1) << exit->String();
    const std::string err = p.Stderr();
    EXPECT_THAT(err, HasSubstr(c.err_start));
    EXPECT_THAT(err, EndsWith("\n"));
    EXPECT_EQ(err.find("roverevodo:"), err.rfind("roverevodo:")) << err;
    EXPECT_THAT(err, Not(HasSubstr("MCP server for"))) << "no banner";
    EXPECT_FALSE(fs::exists(mark)) << "rclone was run";
    EXPECT_THAT(home_.Leftovers(), IsEmpty());
  }
}

// An rclone missing or too old ends the command before it answers anything,
// the daemon never started.
TEST_F(McpBedTest, AnUnusableRcloneEndsItBeforeItAnswers) {
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  const std::string rclone = home_.Join("bin/rclone");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> env;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"too old",
       [&] { home_.ScriptRclone("1.60.1", "touch " + home_.Join("rcd-ran")); },
       {},
       "roverevodo: rclone 1.60.1 at " + rclone + " is too old (need 1.71.0 or newer)"},
      {"missing",
       [&] { fs::remove(rclone); },
       {"PATH=" + home_.Join("bin")},
       "roverevodo: rclone not found next to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    McpProcess& p = Start(c.name, {}, c.env);
    EXPECT_FALSE(p.Initialize().is_object()) << "answered";
    auto exit = p.WaitExit(60s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_EQ(exit->code, 1) << exit->String();
    EXPECT_THAT(p.Stderr(), HasSubstr(c.err_part));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("MCP server for")));
    EXPECT_FALSE(fs::exists(home_.Join("rcd-ran")));
    EXPECT_THAT(p.BadLines(), IsEmpty());
    EXPECT_THAT(home_.Leftovers(), IsEmpty());
  }
}

// The server answers while its rclone starts; an rclone that then exits is
// the answer of the call that waited for it, and ends the command with
// status 1 and the usual clean-up.
TEST_F(McpBedTest, AnRcloneThatExitsWhileItStartsEndsItAfterTheWaitingCall) {
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  const std::string release = home_.Join("release");
  home_.ScriptRclone("1.71.0", "while [ ! -e " + release + " ]; do sleep 0.01; done\nexit 3");
  McpProcess& p = Start("mcp");
  ASSERT_TRUE(p.Initialize().is_object()) << p.Stderr();
  EXPECT_EQ(p.ToolNames().size(), 6u);
  EXPECT_EQ(p.Tool("zumro_status")["structuredContent"].value("app_running", true), false);
  ASSERT_TRUE(p.Send({{"jsonrpc", "2.0"},
                      {"id", 99},
                      {"method", "tools/call"},
                      {"params", {{"name", "zumro_list"}, {"arguments", base::Json::object()}}}}));
  // The server has taken the call up once it answers a ping sent after it.
  ASSERT_TRUE(p.Call("ping", base::Json::object()).is_object());
  base::testing::WriteFileOrDie(release, "");

  const std::string why = "rclone exited during startup: exit status 3";
  std::optional<base::Json> answer = p.Next();
  ASSERT_TRUE(answer) << p.Stderr();
  EXPECT_EQ((*answer)["id"], 99);
  EXPECT_EQ(
      (*answer)["result"].dump(),
      base::Json({{"content", {{{"type", "text"}, {"text", why}}}}, {"isError", true}}).dump());
  auto exit = p.WaitExit(60s);
  ASSERT_TRUE(exit) << "still running";
  EXPECT_EQ(exit->code, 1) << exit->String();
  EXPECT_THAT(p.Stderr(), EndsWith("\nroverevodo: " + why + "\n"));
  EXPECT_THAT(p.BadLines(), IsEmpty());
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

// An input that ends while rclone still starts ends the command at once,
// rclone with it.
TEST_F(McpBedTest, EndOfInputWhileRcloneStarts) {
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  home_.ScriptRclone("1.71.0", "exec sleep 600");
  McpProcess& p = Start("mcp");
  ASSERT_TRUE(p.Initialize().is_object()) << p.Stderr();
  ExpectEndsAtEndOfInput(p);
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

class McpCatalogueTest : public McpBedTest, public ::testing::WithParamInterface<bool> {};

// The banner, the catalogue, the private files while it serves, and nothing
// of them left once its input ends.
TEST_P(McpCatalogueTest, ServesTheCatalogueAndCleansUpAtEndOfInput) {
  const bool allow_write = GetParam();
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  McpProcess& p = Start(
      "mcp", allow_write ? std::vector<std::string>{"--allow-write"} : std::vector<std::string>{});

  base::Json init = p.Initialize();
  ASSERT_TRUE(init.is_object()) << p.Stderr();
  EXPECT_EQ(init["serverInfo"].value("name", ""), "zumro");
  EXPECT_EQ(init.value("protocolVersion", ""), "2025-06-18");
  const std::vector<std::string> names = p.ToolNames();
  if (allow_write) {
    EXPECT_THAT(names,
                ElementsAre("zumro_download", "zumro_list", "zumro_mkdir", "zumro_read_text",
                            "zumro_search", "zumro_status", "zumro_storage", "zumro_upload"));
  } else {
    EXPECT_THAT(names, ElementsAre("zumro_download", "zumro_list", "zumro_read_text",
                                   "zumro_search", "zumro_status", "zumro_storage"));
  }
  const std::string err = p.Stderr();
  EXPECT_THAT(err, HasSubstr(fmt::format("\nZumro Drive MCP server for {} (write tools: {})\n",
                                         testbed::kAlice.email, allow_write)))
      << err;
  EXPECT_THAT(err, HasSubstr("mcp server starting"));
  EXPECT_THAT(ReadFileOrEmpty(home_.dirs().AppLog()), HasSubstr("mcp server starting"));

  // It serves the storage through a daemon of its own.
  base::Json listed = p.Tool("zumro_list");
  EXPECT_EQ(listed.value("isError", false), false) << listed.dump();
  EXPECT_TRUE(listed["structuredContent"]["entries"].is_array()) << listed.dump();
  EXPECT_TRUE(fs::is_socket(SocketOf(p.Pid())));
  const std::vector<std::string> scratch = ScratchFolders();
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_EQ(base::testing::ModeOf(scratch[0]) & 07777, 0700u);
  EXPECT_THAT(home_.Leftovers(), Contains(HasSubstr("process "))) << "its rclone is seen";
  EXPECT_FALSE(fs::exists(home_.dirs().VFSCache())) << "the engine's cache is not used";
  EXPECT_FALSE(fs::exists(home_.dirs().RcloneSocket([](std::string_view) { return ""; })));

  ExpectEndsAtEndOfInput(p);
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(WriteTools, McpCatalogueTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Allowed" : "NotAllowed"; });

class McpSignalTest : public McpBedTest, public ::testing::WithParamInterface<int> {};

// A signal ends the command with status 1 and the same clean-up, also while
// a call waits on a storage that does not answer.
TEST_P(McpSignalTest, StopsOnTheSignalAndCleansUp) {
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  McpProcess& p = Start(
      "mcp", {}, {R"(ZUMRO_COMPAT_FAULTS={"methods":{"operations/list":{"delay_ms":120000}}})"});
  ASSERT_TRUE(p.Initialize().is_object()) << p.Stderr();
  ASSERT_TRUE(p.Send({{"jsonrpc", "2.0"},
                      {"id", 99},
                      {"method", "tools/call"},
                      {"params", {{"name", "zumro_list"}, {"arguments", base::Json::object()}}}}));
  // The server has taken the call up once it answers a ping sent after it.
  ASSERT_TRUE(p.Call("ping", base::Json::object()).is_object());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Signal(GetParam()));
  auto exit = p.WaitExit(90s);
  ASSERT_TRUE(exit) << "still running";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s) << "waited for the call";
  EXPECT_EQ(exit->code, 1) << exit->String();
  EXPECT_THAT(p.Stderr(), EndsWith("roverevodo: context canceled\n"));
  EXPECT_THAT(p.BadLines(), IsEmpty());
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, McpSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "Interrupt" : "Terminate";
                         });

// Two servers of one home each have their own socket, cache and scratch
// folder; the first keeps serving after the second has gone.
TEST_F(McpBedTest, TwoServersSideBySide) {
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  ASSERT_TRUE(Store("both/seen.txt", "stored\n"));
  McpProcess& first = Start("first");
  McpProcess& second = Start("second", {"--allow-write"});
  ASSERT_TRUE(first.Initialize().is_object()) << first.Stderr();
  ASSERT_TRUE(second.Initialize().is_object()) << second.Stderr();

  // The paths zumro_list gives for "both", or the whole answer when they
  // are not the one stored.
  auto listed = [](McpProcess& p) {
    base::Json r = p.Tool("zumro_list", {{"path", "both"}});
    const base::Json& entries = r["structuredContent"]["entries"];
    return entries.size() == 1 && entries[0].value("path", "") == "both/seen.txt" ? "both/seen.txt"
                                                                                  : r.dump();
  };

  EXPECT_EQ(listed(first), "both/seen.txt");
  EXPECT_EQ(listed(second), "both/seen.txt");
  for (McpProcess* p : {&first, &second}) EXPECT_TRUE(fs::is_socket(SocketOf(p->Pid())));
  EXPECT_EQ(ScratchFolders().size(), 2u);

  ExpectEndsAtEndOfInput(second);
  EXPECT_FALSE(fs::exists(CacheOf(second.Pid())));
  EXPECT_FALSE(fs::exists(SocketOf(second.Pid())));
  EXPECT_TRUE(fs::is_socket(SocketOf(first.Pid())));
  EXPECT_EQ(ScratchFolders().size(), 1u);
  EXPECT_EQ(listed(first), "both/seen.txt");
  ExpectEndsAtEndOfInput(first);
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

// Under revision 2025-03-26 a batch is answered as one array, and a
// failed call in it reads in the drive's words, not as rclone's raw message.
TEST_F(McpBedTest, BatchesUnderTheRevisionThatHasThem) {
  ASSERT_TRUE(home_.StoreLogin(testbed::kAlice));
  ASSERT_TRUE(Store("batch/a.txt", "a\n"));
  McpProcess& p = Start(
      "mcp", {},
      {R"(ZUMRO_COMPAT_FAULTS={"methods":{"operations/about":{"status":500,"error":"quota lookup failed"}}})"});
  base::Json init = p.Initialize("2025-03-26");
  ASSERT_EQ(init.value("protocolVersion", ""), "2025-03-26") << p.Stderr();

  base::Json batch = base::Json::array();
  batch.push_back({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
  batch.push_back({{"jsonrpc", "2.0"},
                   {"id", "list"},
                   {"method", "tools/call"},
                   {"params", {{"name", "zumro_list"}, {"arguments", {{"path", "batch"}}}}}});
  batch.push_back({{"jsonrpc", "2.0"},
                   {"id", "storage"},
                   {"method", "tools/call"},
                   {"params", {{"name", "zumro_storage"}}}});
  batch.push_back({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_TRUE(p.Send(batch));
  std::optional<base::Json> answers = p.Next();
  ASSERT_TRUE(answers && answers->is_array()) << (answers ? answers->dump() : "no answer");
  std::map<std::string, base::Json> by_id;
  for (const base::Json& a : *answers) by_id[a.value("id", "")] = a;
  ASSERT_EQ(by_id.size(), 3u) << answers->dump();
  EXPECT_EQ(by_id["p"]["result"], base::Json::object());
  EXPECT_EQ(by_id["list"]["result"]["structuredContent"]["entries"][0]["path"], "batch/a.txt")
      << answers->dump();
  const base::Json& storage = by_id["storage"]["result"];
  EXPECT_EQ(storage.value("isError", false), true) << storage.dump();
  EXPECT_EQ(storage["content"][0].value("text", ""),
            "could not read Zumro's storage use: quota lookup failed");

  // Refused with initialize in it; single requests go on as before.
  base::Json again = base::Json::array();
  again.push_back({{"jsonrpc", "2.0"},
                   {"id", 5},
                   {"method", "initialize"},
                   {"params", {{"protocolVersion", "2025-03-26"}}}});
  ASSERT_TRUE(p.Send(again));
  std::optional<base::Json> refused = p.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"].value("code", 0), -32600) << refused->dump();
  EXPECT_EQ(p.Call("ping", base::Json::object()).value("result", base::Json()),
            base::Json::object());
  ExpectEndsAtEndOfInput(p);
}

// zumro_status follows the daemon of the same home: not running before it
// starts, its mount point while it runs, not running again once it quit,
// all within one run of the command.
TEST_F(McpBedTest, StatusFollowsTheDaemon) {
  ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"))
      << "FUSE is needed: /dev/fuse and Debian's fuse3";
  const std::string mount_point = home_.Join("Zumro");
  ASSERT_TRUE(
      home_.StoreLogin(testbed::kAlice, [&](config::Settings& s) { s.mount_point = mount_point; }));
  McpProcess& p = Start("mcp");
  ASSERT_TRUE(p.Initialize().is_object()) << p.Stderr();
  auto status = [&] { return p.Tool("zumro_status")["structuredContent"]; };

  base::Json before = status();
  EXPECT_EQ(before.value("app_running", true), false) << before.dump();
  EXPECT_EQ(before.value("note", ""), mcpserver::kNotRunningNote);

  const base::Context ctx = base::Context::Background();
  const std::string socket = home_.ControlSocket();
  DaemonProcess daemon(kBinary, {"daemon"}, home_.Env(*bed_), home_.path(), "daemon");
  ASSERT_TRUE(daemon.WaitListening(socket)) << daemon.Stderr();
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = ipc::Client(socket).Status(ctx);
        return s && s->state == agent::kMounted;
      },
      60s))
      << daemon.Stderr();
  base::Json during = status();
  EXPECT_EQ(during.value("app_running", false), true) << during.dump();
  EXPECT_EQ(during.value("state", ""), agent::kMounted);
  EXPECT_EQ(during.value("mount_point", ""), mount_point);
  EXPECT_EQ(during.value("account", ""), testbed::kAlice.email);

  ASSERT_TRUE(Eventually([&] { return ipc::Client(socket).Quit(ctx, false).has_value(); }, 30s));
  auto daemon_exit = daemon.WaitExit(90s);
  ASSERT_TRUE(daemon_exit) << "the daemon still runs";
  base::Json after = status();
  EXPECT_EQ(after.value("app_running", true), false) << after.dump();
  EXPECT_EQ(after.value("note", ""), mcpserver::kNotRunningNote);

  ExpectEndsAtEndOfInput(p);
  EXPECT_THAT(home_.Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace zumro::cli
