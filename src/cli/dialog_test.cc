/*
 * Checks the dialog code at three depths: the exact command lines, the order of fallback with fake
 * hooks, and real programs against a private notification service and X server. The tests with
 * hooks share a fixture that puts the defaults back, because the hooks are process-wide. The tests
 * of real programs keep the default run hook and change only the lookup, so that a single chosen
 * program can be found.
 */
#include "cli/dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "base/text.h"
#include "testbed/session_bus.h"
#include "testbed/xvfb.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::vector<std::string>>;

// Mimics an environment from a map: an absent name gives an empty string, the same as a variable
// set to nothing. The lambda holds its own copy of the map, so it outlives the argument.
EnvLookup EnvOf(std::map<std::string, std::string> env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(DialogCommands, ByKindAndDisplay) {
  const Lines info = {
      {"zenity", "--info", "--no-markup", "--title", "Zumro Drive", "--text", "<b>Copied</b>"},
      {"kdialog", "--title", "Zumro Drive", "--msgbox", "<b>Copied</b>"},
      {"notify-send", "--app-name", "Zumro Drive", "--urgency", "normal", "Zumro Drive",
       "<b>Copied</b>"},
  };
  const Lines error = {
      {"zenity", "--error", "--no-markup", "--title", "Zumro Drive", "--text", "<b>Copied</b>"},
      {"kdialog", "--title", "Zumro Drive", "--error", "<b>Copied</b>"},
      {"notify-send", "--app-name", "Zumro Drive", "--urgency", "critical", "Zumro Drive",
       "<b>Copied</b>"},
  };
  struct Case {
    std::map<std::string, std::string> env;
    bool is_error;
    Lines want;
  };
  // The last two cases differ only in whether the variables are absent or empty; both must give no
  // commands, whatever the kind of message.
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":3"}}, false, info},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true, error},
      {{}, false, {}},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialogCommands("Zumro Drive", "<b>Copied</b>", c.is_error, EnvOf(c.env)), c.want);
  }
}

class ShowDialogTest : public ::testing::Test {
 protected:
  // The hooks set by the tests capture locals by reference, so they must be gone from the
  // process-wide state before another test shows a dialog.
  void TearDown() override { SetDialogHooks(DefaultDialogHooks()); }
};

TEST_F(ShowDialogTest, TheFirstProgramThatSucceedsShowsIt) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> installed;
    // Lets a case name only the programs that fail.
    std::map<std::string, int> exit_codes;  // 0 when absent
    std::vector<std::string> ran;
    bool shown;
  };
  // In the second case zenity exits with 1 and kdialog with 255, so both are passed over;
  // notify-send has no entry, exits with 0 and makes the result true. In the first case
  // notify-send is installed but must not run, since zenity already succeeded.
  const std::vector<Case> cases = {
      {"zenity first", {{"DISPLAY", ":1"}}, {"zenity", "notify-send"}, {}, {"zenity"}, true},
      {"a failing one is skipped",
       {{"DISPLAY", ":1"}},
       {"zenity", "kdialog", "notify-send"},
       {{"zenity", 1}, {"kdialog", 255}},
       {"zenity", "kdialog", "notify-send"},
       true},
      {"none succeeds",
       {{"DISPLAY", ":1"}},
       {"notify-send"},
       {{"notify-send", 1}},
       {"notify-send"},
       false},
      {"nothing installed", {{"DISPLAY", ":1"}}, {}, {}, {}, false},
      {"no display: nothing runs", {}, {"zenity", "kdialog", "notify-send"}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    SetDialogHooks(DialogHooks{
        .getenv = EnvOf(c.env),
        .look_path = [&](std::string_view n) -> base::Result<std::string> {
          for (const auto& have : c.installed) {
            if (have == n) return "/x/" + have;
          }
          return base::Fail("not found");
        },
        .run = [&](const std::string& path,
                   const std::vector<std::string>& argv) -> base::Result<base::ExitStatus> {
          // The program is started by the path the lookup returned, while argv[0] stays the bare
          // name.
          EXPECT_EQ(path, "/x/" + argv[0]);
          ran.push_back(argv[0]);
          auto it = c.exit_codes.find(argv[0]);
          return base::ExitStatus{.code = it == c.exit_codes.end() ? 0 : it->second};
        },
    });
    EXPECT_EQ(ShowDialog("Zumro Drive", "hello", false), c.shown);
    // Compares order as well as content, so a program run too early, or after a success, fails the
    // case.
    EXPECT_EQ(ran, c.ran);
  }
}

// The real notify-send on a private bus with a notification service
// stand-in: the title as app name and summary, the message as body, and the
// urgency by kind (1 normal, 2 critical).
TEST_F(ShowDialogTest, NotifySendReachesTheNotificationService) {
  for (const char* tool : {"/usr/bin/notify-send", "/usr/bin/dbus-daemon"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  testbed::SessionBus bus;
  ASSERT_TRUE(bus.Start());
  auto st = bus.StartNotifications();
  ASSERT_TRUE(st) << st.error().Text();

  base::testing::TempDir tmp;
  fs::create_symlink("/usr/bin/notify-send", tmp.Join("notify-send"));
  // Unsets the variables on every way out of the test, a failed ASSERT included. It does not bring
  // back values they had before.
  struct RestoreEnv {
    ~RestoreEnv() {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
    }
  } restore;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);  // only so that dialogs are tried at all
  DialogHooks hooks = DefaultDialogHooks();
  // The folder holds nothing but the notify-send link, so the lookups of zenity and kdialog fail
  // and the third candidate is reached even on a machine that has them installed.
  hooks.look_path = [&](std::string_view n) { return base::LookPath(n, tmp.path()); };
  SetDialogHooks(hooks);

  EXPECT_TRUE(ShowDialog("Zumro Drive", "Copied the Zumro link", false));
  EXPECT_TRUE(ShowDialog("Zumro Drive", "Couldn't copy the Zumro link: <b>no</b>", true));

  auto calls = bus.NotificationCalls();
  ASSERT_TRUE(calls) << calls.error().Text();
  std::vector<base::Json> notes;
  for (const auto& c : *calls) {
    // Other methods called on the service are left out, so that the count below covers just the
    // two messages.
    if (c["method"] == "Notify") notes.push_back(c["args"]);
  }
  ASSERT_EQ(notes.size(), 2u) << calls->dump();
  for (size_t i = 0; i < 2; ++i) {
    // Indexes follow the argument order of the desktop Notify call: 0 app name, 3 summary, 4 body,
    // 6 the hints map that carries the urgency.
    EXPECT_EQ(notes[i][0], "Zumro Drive");  // app name
    EXPECT_EQ(notes[i][3], "Zumro Drive");  // summary
  }
  EXPECT_EQ(notes[0][4], "Copied the Zumro link");
  EXPECT_EQ(notes[0][6]["urgency"], 1);
  // The tags must arrive as typed in the body.
  EXPECT_EQ(notes[1][4], "Couldn't copy the Zumro link: <b>no</b>");
  EXPECT_EQ(notes[1][6]["urgency"], 2);
}

// The real zenity on a private X server: the window named "Zumro Drive"
// appears, and closing it with Enter counts as shown.
TEST_F(ShowDialogTest, ZenityShowsAWindowUntilItIsClosed) {
  for (const char* tool : {"/usr/bin/zenity", "/usr/bin/xdotool", "/usr/bin/Xvfb"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  testbed::Xvfb x;
  ASSERT_TRUE(x.Start());
  testbed::SessionBus bus;
  ASSERT_TRUE(bus.Start());
  base::testing::TempDir tmp;
  fs::create_symlink("/usr/bin/zenity", tmp.Join("zenity"));
  struct RestoreEnv {
    ~RestoreEnv() {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("DISPLAY");
      ::unsetenv("NO_AT_BRIDGE");
    }
  } restore;
  // Its own bus, and no accessibility bus, or zenity leaves both behind.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  DialogHooks hooks = DefaultDialogHooks();
  // With zenity alone to be found, no other program can hide its failure by succeeding in its
  // place.
  hooks.look_path = [&](std::string_view n) { return base::LookPath(n, tmp.path()); };
  SetDialogHooks(hooks);

  std::promise<bool> shown;
  // ShowDialog returns only after zenity exits, so it runs on a thread of its own while this one
  // finds the window and presses the key.
  std::thread dialog([&] { shown.set_value(ShowDialog("Zumro Drive", "<b>not bold</b>", true)); });
  const std::vector<std::string> env = {"DISPLAY=" + x.Display(), "PATH=/usr/bin:/bin"};
  // With --sync the search waits for a match, which covers the time zenity needs to open its
  // window. The anchors demand the whole name.
  auto found = base::Run(base::Context::Background(),
                         {"/usr/bin/xdotool", "search", "--sync", "--name", "^Zumro Drive$"}, env);
  ASSERT_TRUE(found && found->status.Success());
  // xdotool prints one window id per line; the first is used.
  const std::string id(
      base::TrimSpace(found->stdout_data.substr(0, found->stdout_data.find('\n'))));
  // The key press below names no window and goes to the one with focus, so focus has to be in
  // place first.
  ASSERT_TRUE(base::Run(base::Context::Background(),
                        {"/usr/bin/xdotool", "windowfocus", "--sync", id}, env));
  ASSERT_TRUE(base::Run(base::Context::Background(), {"/usr/bin/xdotool", "key", "Return"}, env));
  // Ends once zenity has exited, and by then the promise holds the answer.
  dialog.join();
  EXPECT_TRUE(shown.get_future().get());
}

}  // namespace
}  // namespace zumro::cli
