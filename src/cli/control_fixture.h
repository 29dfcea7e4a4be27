// For the tests of the commands in this folder: a home of the test's own
// (RIDIZAZ_HOME) with a fake control server on its socket, and the
// command environment that reaches it.
//
//   cli::FakeControl control;
//   control.AnswerJson("GET", "/v1/status", status.ToJson());
//   ASSERT_TRUE(control.Listen());
//   base::Status st = cli::CmdStatus(args, control.env);
//   EXPECT_EQ(control.out.str(), "...");
//   EXPECT_EQ(control.Bodies("POST", "/v1/unmount"), (std::vector<std::string>{...}));
//
// The server answers only what the test set (anything else 404); every
// request is logged with its body as sent.
//
// Thread-safe as the HTTP server is; the streams belong to the test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "cli/control.h"
#include "cli/prompt.h"
#include "ipc/protocol.h"
#include "paths/dirs.h"
#include "testbed/http_server.h"

namespace zumro::cli {

class FakeControl {
 public:
  FakeControl() {
    dirs = paths::Under(home.path());
    EXPECT_TRUE(dirs.Ensure());
    vars["RIDIZAZ_HOME"] = home.path();
    vars["HOME"] = home.Join("user");
    env.getenv = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    env.out = &out;
    env.err = &err;
    socket = dirs.ControlSocket(env.getenv);
  }
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  // Starts answering on the home's control socket.
  ::testing::AssertionResult Listen() {
    if (auto st = server.ListenUnix(socket); !st) {
      return ::testing::AssertionFailure() << st.error().Text();
    }
    return ::testing::AssertionSuccess();
  }

  void AnswerJson(const std::string& method, const std::string& path, const base::Json& v,
                  int status = 200) {
    server.Answer(method, path, testbed::Reply::Json(status, *base::EncodeJson(v) + "\n"));
  }
  // The error record of a refusal.
  void Refuse(const std::string& method, const std::string& path, const ipc::ApiError& e,
              int status = 500) {
    AnswerJson(method, path, e.ToJson(), status);
  }
  void AnswerOk(const std::string& method, const std::string& path) {
    AnswerJson(method, path, base::Json{{"ok", true}});
  }

  // The bodies of the requests of one route, in order.
  std::vector<std::string> Bodies(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const testbed::Request& r : server.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r.body);
    }
    return out;
  }
  // "METHOD path" of every request, in order.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const testbed::Request& r : server.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // A prompter over input, as StdPrompter reads standard input, prompting on
  // err.
  std::shared_ptr<Prompter> PipedPrompter(std::string input, bool terminal = false) {
    auto p = std::make_shared<Prompter>();
    p->in = std::make_shared<BufferedReader>(
        std::make_unique<BomReader>(std::make_unique<StringReader>(std::move(input))));
    p->out = &err;
    p->terminal = terminal;
    return p;
  }

  base::testing::TempDir home{"zumro-cli-"};
  paths::Dirs dirs;
  std::map<std::string, std::string> vars;
  std::ostringstream out;
  std::ostringstream err;
  CommandEnv env;
  std::string socket;
  testbed::HttpServer server;
};

}  // namespace zumro::cli
