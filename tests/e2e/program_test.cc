// The built program with a fresh home: what it prints, how it exits and
// which libraries each command loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "cli/main.h"
#include "e2e/testing.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using e2e::kBinary;
using ::testing::HasSubstr;

using Args = std::vector<std::string>;

// The expected stderr of a rejected command: the quoted name, a blank line, then the usage.
// Quoting and usage come from the same functions the program's sources offer, so a reworded usage
// text does not break the tables below.
std::string Unknown(std::string_view name) {
  return "unknown command " + base::Quote(name) + "\n\n" + UsageText();
}

// The program itself, with a fresh home: what it prints and how it exits.
TEST(Program, OutputsAndExitStatuses) {
  TempDir home("cli-main-");
  // Both home variables name the same temporary directory, which is what lets the last check of
  // this test look in one place for anything the runs created.
  const std::vector<std::string> env = {"RIDIZAZ_HOME=" + home.path(), "HOME=" + home.path(),
                                        "PATH=/usr/bin:/bin"};
  const std::string version = VersionLine() + "\n";
  const std::string shortcut_usage =
      "roverevodo: usage: roverevodo shortcut-appid <shortcut.lnk>\n";
  // args excludes the program's own path, which the loop puts in front. The status is compared
  // with the exit code exactly, so 1 and 2 are different results.
  struct Case {
    Args args;
    std::string out;
    std::string err;
    int status;
  };
  // The first argument picks the command, and the rest can still change the outcome: "--gl-probe"
  // alone exits silently with 2, but with "x" after it is an unknown command. A rejected flag is
  // reported with one dash and without its value, so "--bogus=1" gives "-bogus".
  const std::vector<Case> cases = {
      // Help and version.
      {{"-h"}, UsageText(), "", 0},
      {{"--help"}, UsageText(), "", 0},
      {{"help"}, UsageText(), "", 0},
      {{"help", "daemon"}, UsageText(), "", 0},
      {{"-v"}, version, "", 0},
      {{"--version"}, version, "", 0},
      {{"version"}, version, "", 0},
      // Exact, case-sensitive dispatch.
      {{"-help"}, "", Unknown("-help"), 2},
      {{"HELP"}, "", Unknown("HELP"), 2},
      {{"-V"}, "", Unknown("-V"), 2},
      {{"Daemon"}, "", Unknown("Daemon"), 2},
      {{""}, "", Unknown(""), 2},
      {{"no\tsuch"}, "", Unknown("no\tsuch"), 2},
      {{"--autostartx"}, "", Unknown("--autostartx"), 2},
      // The start-up probe.
      {{"--gl-probe"}, "", "", 2},
      {{"--gl-probe", "x"}, "", Unknown("--gl-probe"), 2},
      {{"x", "--gl-probe"}, "", Unknown("x"), 2},
      // A standard flag set: rejected flags and help.
      {{"daemon", "-x"}, "", "flag provided but not defined: -x\nUsage of daemon:\n", 2},
      {{"daemon", "--bogus=1"}, "", "flag provided but not defined: -bogus\nUsage of daemon:\n", 2},
      {{"daemon", "-h"}, "", "Usage of daemon:\n", 0},
      {{"daemon", "--help"}, "", "Usage of daemon:\n", 0},
      {{"daemon", "-help"}, "", "Usage of daemon:\n", 0},
      // The hidden Windows shortcut helper.
      {{"shortcut-appid", "a.lnk"}, "", "roverevodo: winnotify: Windows only\n", 1},
      {{"shortcut-appid"}, "", shortcut_usage, 1},
      {{"shortcut-appid", "a.lnk", "b.lnk"}, "", shortcut_usage, 1},
  };
  for (const Case& c : cases) {
    Args argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Each case gets its own 30 seconds; one deadline made outside the loop would be shared by the
    // whole table.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ran = base::Run(ctx, argv, env);
    ASSERT_TRUE(ran) << ran.error().Text();
    // Printed as a list, the arguments identify the failing case even when the only one is an
    // empty string.
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran->stdout_data, c.out) << name;
    EXPECT_EQ(ran->stderr_data, c.err) << name;
    EXPECT_EQ(ran->status.code, c.status) << name << " " << ran->status.String();
  }
  // The app branch in a build without the app.
  TempDir bin("cli-main-bin-");
  // This build goes in a directory of its own, so that nothing put there can show up in the home
  // checked at the end.
  const std::string without_app = e2e::ProgramWithoutApp(bin.path());
  // The first entry is an empty argument list, the bare program. An extra argument after
  // "--autostart" still gives the plain usage, not the unknown-command text that "--autostartx"
  // gets above.
  for (const Args& args : std::vector<Args>{{}, {"--autostart"}, {"--autostart", "more"}}) {
    Args argv = {without_app};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = base::Run(base::Context::Background(), argv, env);
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->stdout_data, "");
    EXPECT_EQ(ran->stderr_data, UsageText());
    EXPECT_EQ(ran->status.code, 2) << ran->status.String();
  }
  // None of that built a runtime.
  EXPECT_FALSE(std::filesystem::exists(home.Join("config")));
}

// The program is the executable and the engine module it loads: the
// commands the executable runs itself load neither the engine nor the
// network stack, the keyring or a Unicode library; the others run in the
// engine.
TEST(Program, CommandsLoadOnlyWhatTheyUse) {
  TempDir home("cli-libs-");
  const std::string trace = home.Join("trace");
  // LD_DEBUG=libs makes the glibc loader log its library searches and initialisations. It appends
  // the process id to the LD_DEBUG_OUTPUT path, which is why the loops below match files by the
  // prefix "trace".
  const std::vector<std::string> env = {"RIDIZAZ_HOME=" + home.path(), "HOME=" + home.path(),
                                        "PATH=/usr/bin:/bin", "LD_DEBUG=libs",
                                        "LD_DEBUG_OUTPUT=" + trace};
  const std::string not_running =
      "roverevodo: Zumro Drive is not running; start the Zumro Drive app or run `roverevodo "
      "daemon`\n";
  // engine says whether the run must load the engine module and the libraries checked with it.
  // Standard output is not compared here.
  struct Case {
    Args args;
    bool engine;
    std::string err;
    int status;
  };
  // An unknown command expects the engine, since only the names the executable handles itself
  // avoid it.
  const std::vector<Case> cases = {
      {{"status"}, false, not_running, 1},
      {{"status", "--json"}, false, not_running, 1},
      {{"uploads"}, false, "roverevodo: Zumro Drive is not running\n", 1},
      {{"pinned"}, false, not_running, 1},
      {{"mount"}, false, not_running, 1},
      {{"quit"}, false, not_running, 1},
      {{"mode"}, false, not_running, 1},
      {{"version"}, false, "", 0},
      {{"daemon", "-h"}, true, "Usage of daemon:\n", 0},
      {{"no-such"}, true, Unknown("no-such"), 2},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    // Traces of the previous case go first. Each process writes a new file, so an old one would
    // otherwise be read again and charge its libraries to this case.
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      if (e.path().filename().string().starts_with("trace")) std::filesystem::remove(e.path());
    }
    Args argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ran = base::Run(ctx, argv, env);
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->stderr_data, c.err) << name;
    EXPECT_EQ(ran->status.code, c.status) << name << " " << ran->status.String();
    std::string loaded;
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      if (e.path().filename().string().starts_with("trace")) {
        loaded += base::testing::ReadFileOrEmpty(e.path().string());
      }
    }
    // Proves that a trace was really written. With an empty one, every check that a library is
    // absent would pass without testing anything.
    ASSERT_THAT(loaded, HasSubstr("calling init")) << name;
    // Comparing with c.engine checks both directions: "daemon -h" fails if the module is missing,
    // "status" fails if it appears.
    EXPECT_EQ(loaded.find("roverevodo-engine.so") != std::string::npos, c.engine) << name;
    EXPECT_EQ(loaded.find("libcurl") != std::string::npos, c.engine) << name;
    EXPECT_EQ(loaded.find("libsecret") != std::string::npos, c.engine) << name;
    EXPECT_EQ(loaded.find("libglib") != std::string::npos, c.engine) << name;
    // Unlike the four above, this one must be absent in every case, with or without the engine.
    EXPECT_EQ(loaded.find("libicu"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace zumro::cli
