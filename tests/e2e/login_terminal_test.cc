// The built program on a terminal of its own: the login's password prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/testing.h"
#include "cli/testing.h"
#include "e2e/testing.h"

namespace zumro::cli {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// Runs roverevodo with args on a new terminal, with nothing running in a
// home of its own and the storage out of reach, and types keys once the
// password prompt shows with the echo off.
testing::TerminalRun LoginOnTerminal(const Args& args, std::string_view keys) {
  base::testing::TempDir home("zumro-cli-pty-");
  Args argv = {e2e::kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::TypeAtPasswordPrompt(
      argv,
      {"RIDIZAZ_HOME=" + home.path(), "HOME=" + home.path(), "PATH=/usr/bin:/bin",
       // Nothing listens there: a sign-in fails at once.
       "ROVEREVODO_DEV_IDENTITY_URL=http://127.0.0.1:1/v2.0"},
      keys);
}

TEST(LoginOnTerminal, ThePasswordIsNotEchoedAndTheLineIsEnded) {
  testing::TerminalRun run = LoginOnTerminal({"login", "--email", "ann@example.com"}, "s3cret\r");
  EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << run.screen;
  // The prompt, the line end the user's Enter did not echo, then the
  // failure of the sign-in.
  EXPECT_THAT(run.screen, HasSubstr("Password: \r\nroverevodo: ")) << run.screen;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.echo_after);
}

TEST(LoginOnTerminal, AnInterruptRestoresTheTerminal) {
  testing::TerminalRun run = LoginOnTerminal({"login", "--email", "ann@example.com"}, "half\x03");
  EXPECT_EQ(run.screen.find("half"), std::string::npos) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("Password: \r\nroverevodo: context canceled\r\n"))
      << run.screen;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.echo_after);
}

}  // namespace
}  // namespace zumro::cli
