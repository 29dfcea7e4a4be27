/*
 * Checks the clipboard code at three levels. Fake hooks first drive Write through its choice of
 * program and its error texts without starting anything. RunTool is then run against small shell
 * scripts that read, fail, ignore their input or leave a background process behind. Last, the
 * installed programs are used on a private X server and the clipboard is read back with xclip. The
 * hooks and the environment are shared by the whole process, so each test that changes them relies
 * on cleanup at its end.
 */
#include "clipboard/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "testbed/xvfb.h"

namespace zumro::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;

// Hooks set by a test capture its locals by reference, so they have to be replaced before another
// test calls Write.
class ClipboardTest : public ::testing::Test {
 protected:
  // RunTool may write to a pipe whose reader has exited. With SIGPIPE ignored that write returns
  // an error instead of killing the test process.
  void SetUp() override { base::IgnoreSigpipe(); }
  void TearDown() override { SetHooks(DefaultHooks()); }
};

TEST_F(ClipboardTest, TheFirstUsableToolRunsAndAFailureEndsTheAttempt) {
  // One environment and set of installed programs, with the runs and the error they must lead to.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> installed;
    std::map<std::string, RunResult> results;  // by program; success when absent
    std::vector<std::string> ran;              // argv of each run, joined by blanks
    std::string error;                         // "" for success
  };
  const std::string none = std::string(kErrNoClipboard.Text());
  // The error text has three parts joined by colons, so a program that printed nothing leaves a
  // trailing ": ", as in the case that cannot start. The failing wl-copy case has blanks and a
  // newline around its output to show that they are trimmed.
  const std::vector<Case> cases = {
      {"wayland first, even with an X display",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
       {"wl-copy", "xclip", "xsel"},
       {},
       {"wl-copy"},
       ""},
      {"no wl-copy: xclip",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
       {"xclip", "xsel"},
       {},
       {"xclip -selection clipboard -in"},
       ""},
      {"only xsel", {{"DISPLAY", ":1"}}, {"xsel"}, {}, {"xsel --clipboard --input"}, ""},
      {"an X display does not make wl-copy usable", {{"DISPLAY", ":1"}}, {"wl-copy"}, {}, {}, none},
      {"wl-copy failing ends it: xclip not tried",
       {{"WAYLAND_DISPLAY", "gone"}, {"DISPLAY", ":1"}},
       {"wl-copy", "xclip"},
       {{"wl-copy",
         RunResult{base::ExitStatus{.code = 1},
                   "  Failed to connect to a Wayland server: No such file or directory\n"}}},
       {"wl-copy"},
       "wl-copy: exit status 1: Failed to connect to a Wayland server: No such file or directory"},
      {"a tool that cannot start",
       {{"DISPLAY", ":1"}},
       {"xclip", "xsel"},
       {{"xclip", RunResult{base::Fail("fork/exec /x/xclip: permission denied"), ""}}},
       {"xclip -selection clipboard -in"},
       "xclip: fork/exec /x/xclip: permission denied: "},
      {"no display at all: nothing runs", {}, {"wl-copy", "xclip", "xsel"}, {}, {}, none},
      {"empty variables count as unset",
       {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}},
       {"wl-copy", "xclip", "xsel"},
       {},
       {},
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    std::vector<std::string> inputs;
    // The fakes read the current case and record into ran and inputs, which are fresh for each
    // case.
    SetHooks(Hooks{
        .getenv =
            [&](std::string_view name) {
              auto it = c.env.find(std::string(name));
              return it == c.env.end() ? std::string() : it->second;
            },
        .look_path = [&](std::string_view name) -> base::Result<std::string> {
          for (const auto& have : c.installed) {
            if (have == name) return "/x/" + have;
          }
          return base::Fail("not found");
        },
        .run =
            [&](const std::string& path, const std::vector<std::string>& argv,
                std::string_view input) {
              // The fake lookup puts /x/ before the name, so this shows that the path found is the
              // path run, while argv[0] stays the bare name.
              EXPECT_EQ(path, "/x/" + argv[0]);
              std::string line;
              for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
              ran.push_back(line);
              inputs.emplace_back(input);
              auto it = c.results.find(argv[0]);
              // A default RunResult has exit code 0, so programs without an entry succeed.
              return it == c.results.end() ? RunResult{} : it->second;
            },
    });
    const base::Status st = Write("https://zumro.example/s/abc");
    // Compares the whole list, so an extra run after a success or a failure is caught as well as a
    // missing one.
    EXPECT_EQ(ran, c.ran);
    for (const auto& in : inputs) EXPECT_EQ(in, "https://zumro.example/s/abc");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// The hooks make every variable non-empty and every program present, so Write would have run
// something here. The refusal therefore does not come from a lack of programs.
TEST_F(ClipboardTest, SensitiveTextIsRefusedWhateverTheEnvironment) {
  bool ran = false;
  SetHooks(Hooks{
      .getenv = [](std::string_view) { return std::string(":1"); },
      .look_path = [](std::string_view n) -> base::Result<std::string> { return std::string(n); },
      .run =
          [&](const std::string&, const std::vector<std::string>&, std::string_view) {
            ran = true;
            return RunResult{};
          }});
  const base::Status st = WriteSensitive("secret");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrSensitiveUnsupported));
  EXPECT_FALSE(ran);
}

// The runner against small programs of our own.
TEST_F(ClipboardTest, RunToolFeedsInputAndCollectsOutputAndError) {
  TempDir tmp;
  // Makes an executable shell script in the temporary folder and returns its path.
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = tmp.Join(name);
    WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string copy = tmp.Join("copied");

  // The whole input, larger than a pipe holds; output and error together.
  const std::string big(1 << 20, 'x');
  // The input is 1 MiB (1 << 20), far above the usual 64 KiB of a Linux pipe, so it takes many
  // partial writes. Both echo lines come from one shell into one pipe, which fixes their order.
  auto r = RunTool(script("tool", "cat > '" + copy + "'; echo out; echo err >&2"), {"tool"}, big);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_TRUE(r.status->Success());
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(base::testing::ReadFileOrEmpty(copy).size(), big.size());

  r = RunTool(script("fails", "cat >/dev/null; echo nope >&2; exit 3"), {"fails"}, "x");
  // The status holds a value although the program failed: an error in its place means that the run
  // itself went wrong, not that the exit code was bad.
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 3);
  EXPECT_EQ(r.output, "nope\n");

  // A program that ignores its input entirely still ends the run.
  r = RunTool(script("deaf", "exit 0"), {"deaf"}, big);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->Success());

  // A keeper left behind holding the pipe: success once the program has
  // exited and the linger has passed, the keeper left running.
  const std::string pid_file = tmp.Join("keeper.pid");
  r = RunTool(script("keeps", "cat >/dev/null; sleep 60 & echo $! > '" + pid_file + "'; exit 0"),
              {"keeps"}, "x", 200ms);
  // The background sleep inherits the output pipe and would keep it open for 60 s, so it is the
  // 200 ms linger that ends this run.
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->Success());
  const std::string keeper(base::TrimSpace(base::testing::ReadFileOrEmpty(pid_file)));
  ASSERT_FALSE(keeper.empty());
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(std::stoi(keeper), 0), 0) << "the keeper must be left alone";
  ::kill(std::stoi(keeper), SIGKILL);

  r = RunTool(tmp.Join("missing"), {"missing"}, "x");
  EXPECT_FALSE(r.status);
}

// The real programs on a private X server.
TEST_F(ClipboardTest, RealToolsOnAPrivateDisplay) {
  for (const char* tool :
       {"/usr/bin/xclip", "/usr/bin/xsel", "/usr/bin/wl-copy", "/usr/bin/Xvfb"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  testbed::Xvfb x;
  ASSERT_TRUE(x.Start());
  TempDir tmp;
  const std::string bin = tmp.Join("bin");
  fs::create_directories(bin);
  // Empties the folder and links just the named programs into it. The lookup hook searches this
  // folder alone, so the list decides what Write can find.
  auto only = [&](std::vector<std::string> tools) {
    for (const auto& e : fs::directory_iterator(bin)) fs::remove(e.path());
    for (const auto& t : tools) fs::create_symlink("/usr/bin/" + t, bin + "/" + t);
  };
  // The tools run in this process's environment.
  struct RestoreEnv {
    // A destructor, because a failed ASSERT returns from the test early and the variables must be
    // cleared then too.
    ~RestoreEnv() {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
    }
  } restore;
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Only the lookup is replaced; the environment and the runner stay the real ones.
  Hooks hooks = DefaultHooks();
  hooks.look_path = [&](std::string_view name) { return base::LookPath(name, bin); };
  SetHooks(hooks);

  // What the clipboard holds, looked at until it says want (the keeper takes
  // the selection just after the tool exits) or a second has passed.
  auto clipboard_becomes = [&](const std::string& want) {
    std::string got;
    // 50 tries with 20 ms between them make the second, plus the time the xclip runs take.
    for (int i = 0; i < 50; ++i) {
      auto out = base::Run(base::Context::Background(),
                           {"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                           {"DISPLAY=" + x.Display(), "PATH=/usr/bin:/bin"});
      if (out && out->stdout_data == want) return true;
      // Keeps the last contents seen for the failure message.
      if (out) got = out->stdout_data;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "clipboard holds \"" << got << "\"";
    return false;
  };

  // With both present xclip is chosen, so xsel gets its turn only once xclip is removed below.
  only({"xclip", "xsel"});
  auto first = Write("first link");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(clipboard_becomes("first link"));

  only({"xsel"});
  ASSERT_TRUE(Write("second link"));
  EXPECT_TRUE(clipboard_becomes("second link"));

  // A Wayland display that is not there: wl-copy's own complaint, and xclip
  // is not tried.
  only({"wl-copy", "xclip"});
  TempDir run_dir;
  ::chmod(run_dir.path().c_str(), 0700);
  ::setenv("WAYLAND_DISPLAY", run_dir.Join("no-such-socket").c_str(), 1);
  const base::Status st = Write("third link");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("wl-copy: exit status 1: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("Failed to connect to a Wayland server"));
  // DISPLAY is still set and xclip is in the folder, so a fallback would have put the third text
  // here.
  EXPECT_TRUE(clipboard_becomes("second link"));
}

}  // namespace
}  // namespace zumro::clipboard
