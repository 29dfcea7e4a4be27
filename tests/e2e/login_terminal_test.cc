#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "e2e/testing.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The built program on a terminal of its own: the login's password prompt.

struct TerminalRun {
  std::string screen;
  int status = -1;
  // Whether the terminal echoes again once the program has ended.
  bool echo_after = false;
};

// Runs roverevodo with args on a new terminal, with nothing running in a
// home of its own and the storage out of reach, and types keys once the
// password prompt shows with the echo off.
TerminalRun LoginOnTerminal(const Args& args, std::string_view keys) {
  base::testing::TempDir home("zumro-cli-pty-");
  std::vector<std::string> env_text = {"RIDIZAZ_HOME=" + home.path(), "HOME=" + home.path(),
                                       "PATH=/usr/bin:/bin",
                                       // Nothing listens there: a sign-in fails at once.
                                       "ROVEREVODO_DEV_IDENTITY_URL=http://127.0.0.1:1/v2.0"};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {e2e::kBinary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  TerminalRun run;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto read_until = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      run.screen.append(buf, static_cast<size_t>(n));
    }
  };
  read_until([&] { return run.screen.find("Password: ") != std::string::npos; });
  termios t{};
  while (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(t.c_lflag & ECHO, 0u) << "the echo was never switched off";
  EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  read_until([] { return false; });
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.echo_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(LoginOnTerminal, ThePasswordIsNotEchoedAndTheLineIsEnded) {
  TerminalRun run = LoginOnTerminal({"login", "--email", "ann@example.com"}, "s3cret\r");
  EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << run.screen;
  // The prompt, the line end the user's Enter did not echo, then the
  // failure of the sign-in.
  EXPECT_THAT(run.screen, HasSubstr("Password: \r\nroverevodo: ")) << run.screen;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.echo_after);
}

TEST(LoginOnTerminal, AnInterruptRestoresTheTerminal) {
  TerminalRun run = LoginOnTerminal({"login", "--email", "ann@example.com"}, "half\x03");
  EXPECT_EQ(run.screen.find("half"), std::string::npos) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("Password: \r\nroverevodo: context canceled\r\n"))
      << run.screen;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.echo_after);
}

}  // namespace
}  // namespace zumro::cli
