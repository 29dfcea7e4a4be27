// Helpers of the tests of the commands in this folder (and of the tests that
// run them in the built program):
// - FakeControl: a home of the test's own (RIDIZAZ_HOME) with a fake control
//   server on its socket, and the command environment that reaches it. The
//   server answers only what the test set (anything else 404); every request
//   is logged with its body as sent.
//
//     cli::testing::FakeControl control;
//     control.AnswerJson("GET", "/v1/status", status.ToJson());
//     ASSERT_TRUE(control.Listen());
//     base::Status st = cli::CmdStatus(args, control.env);
//     EXPECT_EQ(control.out.str(), "...");
//
// - SignedInTest: the account service's stand-in with one account, a session
//   signed in to it with its password, and local times shown in UTC; on the
//   wall clock, or on a fake one (OnFakeClock).
// - BadgeCatalog, AccountBadges and their parts: the badge documents the
//   stand-in serves (SetBadgeCatalog, SetBadges).
// - SetHomeEnv, SaveFileLogin and UseFakeDrive: a runtime built in this
//   process in a home of the test's own, signed in, its engine on a scripted
//   drive.
// - DoctorRows: the rows of a doctor's report.
// - TypeAtPasswordPrompt: a program on a terminal of its own, answering its
//   password prompt.
//
// Thread-safe as the servers are; a fixture and its streams belong to the
// test.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/fake_backend.h"
#include "apiv2/client.h"
#include "apiv2/session.h"
#include "autostart/manager.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/json.h"
#include "base/testing.h"
#include "cli/control.h"
#include "cli/prompt.h"
#include "config/settings.h"
#include "ipc/protocol.h"
#include "paths/dirs.h"
#include "testbed/account_service.h"
#include "testbed/http_server.h"

namespace zumro::cli::testing {

inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kPassword[] = "pw-ann";

// Points this process's environment, through env, at a home of the test's
// own as a runtime reads it: RIDIZAZ_HOME (home/zumro), HOME, XDG_CONFIG_HOME
// (home/xdg), and no ROVEREVODO_LOG_LEVEL.
inline void SetHomeEnv(base::testing::ScopedEnv& env, const std::string& home) {
  env.Set("RIDIZAZ_HOME", home + "/zumro");
  env.Set("HOME", home);
  env.Set("XDG_CONFIG_HOME", home + "/xdg");
  env.Set("ROVEREVODO_LOG_LEVEL", std::nullopt);
}

// Makes the roots dirs and saves there the login of email with the file
// credential store, as `roverevodo login` leaves it: the settings (first
// changed by settings, when given) and the credentials file (mode 0600)
// holding password.
inline base::Status SaveFileLogin(const paths::Dirs& dirs, const std::string& email,
                                  const std::string& password,
                                  const std::function<void(config::Settings&)>& settings = {}) {
  if (auto st = dirs.Ensure(); !st) return st;
  config::Settings s = config::Defaults();
  s.email = email;
  s.credential_store = "file";
  if (settings) settings(s);
  if (auto st = config::Save(dirs.SettingsFile(), s); !st) return st;
  base::testing::WriteFileOrDie(dirs.CredentialsFile(),
                                std::string(R"({")") + email + R"(":")" + password + R"("})");
  ::chmod(dirs.CredentialsFile().c_str(), 0600);
  return {};
}

// The engine's parts that a test's runtime replaces: the drive on backend, a
// probe that takes any password, no quota look-ups, no autostart.
inline void UseFakeDrive(agent::Deps& d, const std::shared_ptr<agent::FakeBackend>& backend) {
  d.probe = [](const base::Context&, const std::string&,
               const zumro::Account&) -> base::Result<zumro::Info> {
    return zumro::Info{1, 100, 1};
  };
  d.legacy_quota = nullptr;
  d.api_base_url.clear();
  d.drive_backend = backend->Factory();
  d.autostart = std::make_shared<autostart::Noop>();
}

class SignedInTest : public ::testing::Test {
 protected:
  SignedInTest() = default;
  // The stand-in and the sessions on clock_ instead of the wall clock.
  struct OnFakeClock {};
  explicit SignedInTest(OnFakeClock) : service_(clock_), session_clock_(&clock_) {}

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    session_ = Session();
  }

  // A session of kEmail that signs in with password; no two-step code hook.
  std::unique_ptr<apiv2::Session> Session(std::string password = kPassword) const {
    return std::make_unique<apiv2::Session>(apiv2::SessionConfig{
        .client = apiv2::New(service_.BaseURL()),
        .email = kEmail,
        .password = [password]() -> base::Result<base::Secret> { return base::Secret(password); },
        .clock = session_clock_,
    });
  }

  const base::Context ctx_ = base::Context::Background();
  // Read only by a fixture made OnFakeClock.
  base::FakeClock clock_;
  testbed::AccountService service_;
  std::unique_ptr<apiv2::Session> session_;

 private:
  base::Clock* session_clock_ = nullptr;
};

// A level of a badge in the catalog: threshold n * 10, in "gb".
inline base::Json BadgeLevel(int n, std::string text, std::string label = "") {
  return {{"level", n}, {"label", label}, {"threshold", n * 10}, {"unit", "gb"}, {"text", text}};
}

// A badge of the catalog; hidden ones show only once earned.
inline base::Json Badge(std::string id, std::string name, std::string description,
                        base::Json levels, bool hidden = false) {
  base::Json b = {{"id", id}, {"name", name}, {"description", description}};
  if (hidden) b["hidden_until_earned"] = true;
  b["levels"] = std::move(levels);
  return b;
}

// The catalog "v1" without categories: first "Uploader" ("uploader", five
// levels "Upload 10 GB" to "Upload 50 GB"), then others.
inline base::Json BadgeCatalog(const std::vector<base::Json>& others) {
  base::Json levels = base::Json::array();
  for (int i = 1; i <= 5; ++i) {
    levels.push_back(BadgeLevel(i, "Upload " + std::to_string(i * 10) + " GB"));
  }
  base::Json badges = base::Json::array();
  badges.push_back(Badge("uploader", "Uploader", "Upload files", levels));
  for (const base::Json& b : others) badges.push_back(b);
  return {{"catalog_version", "v1"}, {"categories", base::Json::array()}, {"badges", badges}};
}

// A level the account earned at (RFC 3339), and whether it was seen.
inline base::Json EarnedBadge(std::string id, int level, std::string at, bool seen) {
  return {{"id", id}, {"level", level}, {"earned_at", at}, {"seen", seen}};
}

// The account's way to a badge's next level.
inline base::Json BadgeProgress(std::string id, int next_level, int current, int target,
                                std::string unit) {
  return {{"id", id},
          {"next_level", next_level},
          {"current", current},
          {"target", target},
          {"unit", unit}};
}

// An account's badges against the catalog "v1", evaluated on 8 March 2025.
inline base::Json AccountBadges(const std::vector<base::Json>& earned,
                                const std::vector<base::Json>& progress) {
  return {{"catalog_version", "v1"},
          {"earned", earned},
          {"progress", progress},
          {"evaluated_at", "2025-03-08T00:00:00Z"}};
}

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

// The rows of a doctor's report after its version line.
inline std::vector<std::string> DoctorRows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_THAT(line, ::testing::MatchesRegex("Zumro Drive .* \\(.*\\) linux/amd64"));
  while (std::getline(in, line)) rows.push_back(line);
  return rows;
}

// What a program run on a new terminal of its own showed, and how it ended.
struct TerminalRun {
  std::string screen;       // everything the terminal showed
  int status = -1;          // its exit status, or 128 + the signal that ended it
  bool echo_after = false;  // whether the terminal echoes again once it has ended
};

// Reads the terminal into screen until done holds, the program has closed
// its side, or the deadline has passed.
inline void ReadScreen(int master, std::string& screen, const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline) {
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;  // EIO: the program has closed its side
    screen.append(buf, static_cast<size_t>(n));
  }
}

// Runs argv with exactly env on a new terminal (its standard output on
// /dev/null when quiet_stdout), and types keys once the password prompt
// ("Password: ") shows with the echo off; then reads the terminal until the
// program ends, for at most 20 s in all.
inline TerminalRun TypeAtPasswordPrompt(std::vector<std::string> argv, std::vector<std::string> env,
                                        std::string_view keys, bool quiet_stdout = false) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  TerminalRun run;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (quiet_stdout) ::dup2(devnull, STDOUT_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return run;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ReadScreen(
      master, run.screen, [&] { return run.screen.find("Password: ") != std::string::npos; },
      deadline);
  termios t{};
  while (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(t.c_lflag & ECHO, 0u) << "the echo was never switched off";
  EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  ReadScreen(
      master, run.screen, [] { return false; }, deadline);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.echo_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace zumro::cli::testing
