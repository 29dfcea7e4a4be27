// The desktop test bed against a small Qt program of its own
// (desktop_probe): its tray icon read and clicked over dbusmenu, its widgets
// driven over the accessibility bus, the work area and scale that GLFW and Qt
// report, screenshots of its windows, and a desktop that leaves nothing
// behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/testing.h"
#include "testbed/desktop.h"
#include "testbed/line_helper.h"
#include "testbed/reap.h"
#include "testbed/screenshot.h"

namespace zumro::testbed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both paths are macros that have to expand to string literals; the tests run them as programs,
// not through a shell.
constexpr char kProbe[] = ZUMRO_DESKTOP_PROBE;
constexpr char kDesktopProgram[] = ZUMRO_DESKTOP;
// A target with a title alone stands for the window itself, as here and in kQuestion; a role and a
// name narrow it to a widget inside.
const A11yTarget kWindow{.window = "Probe Window"};
const A11yTarget kName{.window = "Probe Window", .role = "text", .name = "Name"};
const A11yTarget kSend{.window = "Probe Window", .role = "push button", .name = "Send"};
const A11yTarget kAsk{.window = "Probe Window", .role = "push button", .name = "Ask"};
// Found by role alone, because the label's accessible name is its text, which changes with each
// greeting.
const A11yTarget kGreeting{.window = "Probe Window", .role = "label"};
const A11yTarget kQuestion{.window = "Probe Question"};

// Drops the value and keeps the error, so that results of different types fit one table of
// base::Status, as in AccessibilitySaysWhatItCouldNotDo.
template <class T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// True when the programs exist at these fixed paths and the system Python can import each module.
// An import is tried by running it, with nothing but PATH in the environment, so that a user's own
// Python settings cannot change the answer. The first thing missing ends the check.
bool Installed() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher",
                        "/usr/libexec/at-spi2-registryd", "/usr/bin/xwd", "/usr/bin/convert",
                        "/usr/bin/xwininfo"}) {
    if (!fs::exists(p)) return false;
  }
  for (const char* m : {"dbus", "dbusmock", "pyatspi", "Xlib"}) {
    auto ran =
        base::Run(base::Context::Background(),
                  {"/usr/bin/python3", "-c", std::string("import ") + m}, {"PATH=/usr/bin:/bin"});
    if (!ran || !ran->status.Success()) return false;
  }
  return true;
}

// The probe program, its standard output read line by line.
class Probe {
 public:
  ~Probe() { Stop(); }

  // Runs the probe inside the given desktop. A failed assertion here returns from this method
  // alone, with process_ still empty, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // before they read from a probe that never started.
  void Start(const Desktop& desktop, std::vector<std::string> args = {},
             std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = desktop.Env();
    env.push_back("PATH=" + desktop.Path());
    env.push_back("HOME=" + desktop.Dir());
    env.push_back("XDG_RUNTIME_DIR=" + desktop.RuntimeDir());
    // These come last, after the desktop's own settings; the scale test passes QT_SCALE_FACTOR
    // this way.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = base::Spawn({.argv = argv,
                          .env = env,
                          .stdout_io = base::Stdio::Pipe(),
                          .stderr_io = base::Stdio::Fd(STDERR_FILENO)});
    ASSERT_TRUE(p) << p.error().Text();
    process_.emplace(std::move(*p));
  }

  // The next line it writes that starts with prefix (lines before it are
  // passed over), or nothing when none comes in time.
  std::optional<std::string> Line(std::string_view prefix,
                                  std::chrono::milliseconds timeout = 30s) {
    // One deadline for the whole call: lines that do not match, and output that comes in pieces,
    // do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Takes complete lines out of buffer_ before looking at the clock, so a line that has
      // already been read is found even with no time left. A tail without its newline stays: after
      // "ready tr", the rest "ay=1\n" completes the line. Lines passed over are erased for good,
      // so callers must ask in the order in which the probe writes.
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{process_->StdoutPipe(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the time left decides; an
      // interruption therefore does not cut the wait short.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(process_->StdoutPipe(), buf, sizeof buf);
      // End of output or a read error: the probe has most likely ended, and no further line can
      // come, so the rest of the time is not waited out.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  base::Process& Process() { return *process_; }

  // May be called more than once, or without a Start that succeeded: the reset leaves process_
  // empty, and the destructor then finds nothing to stop after an explicit Stop.
  void Stop() {
    if (process_) StopChild(*process_, 5s, SIGTERM);
    process_.reset();
  }

 private:
  // Empty until Start succeeds and again after Stop. Process, and Line when it has to read,
  // dereference it without a check, so call them only in between.
  std::optional<base::Process> process_;
  // Output read but not yet returned by Line; it may end in the middle of a line.
  std::string buffer_;
};

// The fixture holds one desktop and one probe, neither started by SetUp. Most tests call
// StartWithProbe; those that need other options, or several desktops in turn, start their own.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the packages reports
    // skipped tests instead of failures.
    if (!Installed())
      GTEST_SKIP() << "the desktop's packages are missing (scripts/setup installs them)";
  }

  // Starts the desktop and the probe, and waits for the probe's tray item.
  void StartWithProbe(const DesktopOptions& options = {}) {
    auto started = desktop_.Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_NO_FATAL_FAILURE(probe_.Start(desktop_));
    // The probe must have found a tray. If it writes "ready tray=0", Line passes over that and the
    // assertion fails only after the full 30 seconds.
    ASSERT_TRUE(probe_.Line("ready tray=1"));
    auto item = desktop_.Tray().WaitItem();
    ASSERT_TRUE(item) << item.error().Text();
  }

  // Types name into the probe's entry and presses Send, over the
  // accessibility bus; the probe then says so.
  void Send(const std::string& name) {
    // The window may not be on the bus yet when the probe reports ready, so the button is waited
    // for before the entry is filled.
    auto shown = desktop_.A11y().WaitFor(kSend);
    ASSERT_TRUE(shown) << shown.error().Text();
    auto set = desktop_.A11y().SetText(kName, name);
    ASSERT_TRUE(set) << set.error().Text();
    auto pressed = desktop_.A11y().Press(kSend);
    ASSERT_TRUE(pressed) << pressed.error().Text();
    // Waiting for the answer shows that the probe has handled the press, not merely that the bus
    // accepted it. It also uses up the output before that line.
    ASSERT_TRUE(probe_.Line("sent " + name));
  }

  Desktop desktop_;
  Probe probe_;  // after the desktop: it stops first
};

// ---- the tray host ----

TEST_F(DesktopTest, TrayReadsTheItemAndItsMenuAsAHostShowsThem) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  TrayHost& tray = desktop_.Tray();

  auto props = tray.Properties();
  ASSERT_TRUE(props) << props.error().Text();
  EXPECT_EQ(props->id, "zumro-desktop-probe");
  EXPECT_EQ(props->status, "Active");
  EXPECT_EQ(props->tooltip_title, "Probe idle");
  EXPECT_EQ(props->menu, "/MenuBar");
  // Fatal, unlike the checks around it, because the next lines index the first picture.
  ASSERT_FALSE(props->icon_pixmap.empty());
  EXPECT_EQ(props->icon_pixmap[0].width, 22);
  EXPECT_EQ(props->icon_pixmap[0].height, 22);

  auto menu = tray.Layout();
  ASSERT_TRUE(menu) << menu.error().Text();
  // Hidden entries are left out; a separator reads "-". A single "_" is an
  // access-key mark to a host: the address loses it.
  EXPECT_THAT(menu->Shown(),
              ElementsAre("Show Window", "firstlast@example.com", "Tom & Jerry", "Disabled Entry",
                          "-", "Pinned", "More", "Last: nobody", "Quit"))
      << Describe(*menu);
  // Find goes by the text a user sees, while label keeps what the application sent, underscore
  // included.
  const TrayMenuEntry* address = menu->Find("firstlast@example.com");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->label, "first_last@example.com");
  ASSERT_NE(menu->Find("Disabled Entry"), nullptr);
  EXPECT_FALSE(menu->Find("Disabled Entry")->enabled);
  const TrayMenuEntry* pinned = menu->Find("Pinned");
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->toggle_type, "checkmark");
  EXPECT_EQ(pinned->toggle_state, 1);
  const TrayMenuEntry* more = menu->Find("More");
  ASSERT_NE(more, nullptr);
  EXPECT_TRUE(more->submenu);
  EXPECT_THAT(more->Shown(), ElementsAre("Inner"));
  // Find passes over hidden entries, so its null alone would not tell a hidden entry from one that
  // was never sent. The search through children by raw label shows that the entry is there and
  // marked invisible.
  EXPECT_EQ(menu->Find("Hidden Entry"), nullptr);
  const auto hidden =
      std::find_if(menu->children.begin(), menu->children.end(),
                   [](const TrayMenuEntry& e) { return e.label == "Hidden Entry"; });
  ASSERT_NE(hidden, menu->children.end());
  EXPECT_FALSE(hidden->visible);
}

TEST_F(DesktopTest, TrayClicksReachTheApplication) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  TrayHost& tray = desktop_.Tray();
  ASSERT_TRUE(tray.AboutToShow());
  const struct {
    const char* shown;
    // What the probe reports is its own text for the entry. In Qt "&&" stands for one shown
    // ampersand, hence "Tom && Jerry" for the click on "Tom & Jerry".
    const char* said;
  } cases[] = {
      {"Show Window", "clicked Show Window"},
      {"Inner", "clicked Inner"},  // in a submenu
      {"Tom & Jerry", "clicked Tom && Jerry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto clicked = tray.Click(c.shown);
    ASSERT_TRUE(clicked) << clicked.error().Text();
    // The short prefix takes the next click whatever its entry, so a click that lands on the wrong
    // one fails at once and names it, instead of running out of time.
    EXPECT_EQ(probe_.Line("clicked"), c.said);
  }
}

TEST_F(DesktopTest, TrayRefusesEntriesAUserCannotClick) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  const struct {
    const char* label;
    const char* error;
  } cases[] = {
      {"Disabled Entry", "disabled"},
      {"Hidden Entry", "no visible menu entry"},
      {"first_last@example.com", "no visible menu entry"},  // shown without the "_"
      {"Nothing Like It", "no visible menu entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto clicked = desktop_.Tray().Click(c.label);
    ASSERT_FALSE(clicked);
    EXPECT_THAT(clicked.error().Text(), HasSubstr(c.error));
  }
  // Nothing was delivered: the next click is the first the probe reports.
  ASSERT_TRUE(desktop_.Tray().Click("Show Window"));
  EXPECT_EQ(probe_.Line("clicked"), "clicked Show Window");
}

TEST_F(DesktopTest, TrayWaitsFollowTheItemsSignals) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  TrayHost& tray = desktop_.Tray();
  // Taken before the name is sent, as the icon to compare with: the later wait needs a picture
  // whose hash differs from this one.
  auto before = tray.Properties();
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(Send("Ann"));

  // The entry reads "Last: nobody" until a name is sent, so the predicate cannot be met by the
  // menu as it was at the start.
  auto menu =
      tray.WaitForMenu([](const TrayMenuEntry& m) { return m.Find("Last: Ann") != nullptr; });
  ASSERT_TRUE(menu) << menu.error().Text();
  // Tooltip and icon are announced by separate signals, so one may arrive without the other. A
  // single predicate over both waits until one reading of the properties has the new title and the
  // new picture.
  auto props = tray.WaitForProperties([&](const TrayItemProperties& p) {
    return p.tooltip_title == "Sent Ann" && !p.icon_pixmap.empty() &&
           p.icon_pixmap[0].sha256 != before->icon_pixmap[0].sha256;
  });
  ASSERT_TRUE(props) << props.error().Text();
}

TEST_F(DesktopTest, TrayWaitsEndWithTheirTimeOrTheItem) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  TrayHost& tray = desktop_.Tray();
  // The item stays: the wait for it to go runs out.
  auto stayed = tray.WaitNoItem(200ms);
  ASSERT_FALSE(stayed);
  EXPECT_THAT(stayed.error().Text(), HasSubstr("timed out"));
  auto waited =
      tray.WaitForMenu([](const TrayMenuEntry& m) { return m.Find("Never") != nullptr; }, 200ms);
  ASSERT_FALSE(waited);
  // The error of a menu wait carries the menu as it last stood, so a failure shows what was there
  // instead of the entry wanted.
  EXPECT_THAT(waited.error().Text(), HasSubstr("Show Window"));

  // An item goes with its program, and a new one registers.
  probe_.Stop();
  // Waits before asking for the layout: the item's name leaves the bus some time after the program
  // stops, and until then the old item could still be found.
  auto gone = tray.WaitNoItem();
  ASSERT_TRUE(gone) << gone.error().Text();
  auto none = tray.Layout();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("no status-notifier item"));
  ASSERT_NO_FATAL_FAILURE(probe_.Start(desktop_));
  auto item = tray.WaitItem();
  ASSERT_TRUE(item) << item.error().Text();
  auto items = tray.Items();
  ASSERT_TRUE(items);
  // Exactly one: the item of the stopped probe must not linger beside the new one.
  EXPECT_EQ(items->size(), 1u);
}

// Qt needs both a watcher and a registered host before it calls the tray available, so a watcher
// alone gives the same answer as no tray service at all.
TEST_F(DesktopTest, WithoutAHostOrAWatcherQtHasNoTray) {
  for (auto tray : {DesktopOptions::Tray::kWatcherOnly, DesktopOptions::Tray::kNone}) {
    SCOPED_TRACE(static_cast<int>(tray));
    // A new desktop for each case, with the probe declared after it so that the probe is destroyed
    // first; the fixture's own pair is never started here.
    Desktop desktop;
    auto started = desktop.Start({.tray = tray, .accessibility = false});
    ASSERT_TRUE(started) << started.error().Text();
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.Start(desktop));
    // The prefix leaves out the number, so an unexpected "tray=1" is returned and compared at once
    // instead of being passed over until the time runs out.
    EXPECT_EQ(probe.Line("ready"), "ready tray=0");
  }
}

// ---- notifications ----

TEST_F(DesktopTest, NotificationWaitsEndWithTheCallOrTheirTime) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  // Waiting from before the call.
  base::Result<base::Json> waited = base::Fail("not run");
  // The thread writes to waited, which is declared before it: should Send fail and the test return
  // early, the jthread joins in its destructor while waited still exists. Until the join below,
  // this thread must not read waited.
  std::jthread waiter([&] { waited = desktop_.Bus().WaitNotificationCalls(1); });
  ASSERT_NO_FATAL_FAILURE(Send("Bo"));
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().Text();
  ASSERT_EQ(waited->size(), 1u);
  // The arguments of Notify are, in order, application name, replaced id, icon, summary and body,
  // so index 4 is the body and index 3, checked in a later test, the summary.
  EXPECT_EQ((*waited)[0]["method"], "Notify");
  EXPECT_EQ((*waited)[0]["args"][4], "Bo");

  // One call has been recorded and no second one is coming, so asking for two has to run out; the
  // error gives both counts.
  auto more = desktop_.Bus().WaitNotificationCalls(2, 200ms);
  ASSERT_FALSE(more);
  EXPECT_THAT(more.error().Text(), HasSubstr("1 calls after 200 ms, not 2"));
}

// ---- the accessibility driver ----

TEST_F(DesktopTest, AccessibilityDrivesEntriesButtonsAndLabels) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  Accessibility& a11y = desktop_.A11y();
  auto window = a11y.WaitFor(kWindow);
  ASSERT_TRUE(window) << window.error().Text();
  EXPECT_TRUE(window->Has("showing"));
  auto windows = a11y.Windows();
  ASSERT_TRUE(windows);
  // The probe has one window at this point; the question dialog would appear as a second one.
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].app, "zumro-desktop-probe");

  // Markup stays text, in the entry and in the label.
  ASSERT_NO_FATAL_FAILURE(Send("Ann <b>&amp;</b>"));
  auto entry = a11y.Get(kName);
  ASSERT_TRUE(entry) << entry.error().Text();
  // The text has both a tag and an entity. Had either been interpreted on the way, this would read
  // "Ann &" or similar and not the string that was typed.
  EXPECT_EQ(entry->text, "Ann <b>&amp;</b>");
  EXPECT_THAT(entry->actions, ::testing::Contains("SetFocus"));
  auto greeting = a11y.WaitFor(kGreeting, {.text = "Hello, Ann <b>&amp;</b>"});
  ASSERT_TRUE(greeting) << greeting.error().Text();
  EXPECT_EQ(greeting->name, "Hello, Ann <b>&amp;</b>");

  // The notification the press sent reached the stand-in.
  auto calls = desktop_.Bus().NotificationCalls();
  // The same string must reach the notification unescaped, since Send passed it through the entry
  // and the probe put it into the body.
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0]["args"][3], "Sent");
  EXPECT_EQ((*calls)[0]["args"][4], "Ann <b>&amp;</b>");

  // Focus follows the action that asks for it.
  ASSERT_TRUE(a11y.Action(kSend, "SetFocus"));
  auto focused = a11y.WaitFor(kSend, {.states = {"focused"}});
  ASSERT_TRUE(focused) << focused.error().Text();
  // Gaining and losing focus are separate changes on the bus, so the loss is waited for too and
  // not read straight after the gain.
  auto left = a11y.WaitFor(kName, {.without = {"focused"}});
  ASSERT_TRUE(left) << left.error().Text();
}

TEST_F(DesktopTest, AccessibilityFindsDialogsAndTheirButtonsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(a11y.WaitFor(kAsk));
  ASSERT_TRUE(a11y.Press(kAsk));
  auto dialog = a11y.WaitFor(kQuestion);
  ASSERT_TRUE(dialog) << dialog.error().Text();
  EXPECT_EQ(dialog->role, "alert");
  auto buttons = a11y.All({.window = "Probe Question", .role = "push button"});
  ASSERT_TRUE(buttons) << buttons.error().Text();
  // Sorted by horizontal position, so the names are compared in the order the user sees from left
  // to right, whatever order All returned.
  std::sort(buttons->begin(), buttons->end(),
            [](const A11yWidget& a, const A11yWidget& b) { return a.x < b.x; });
  std::vector<std::string> names;
  for (const auto& b : *buttons) names.push_back(b.name);
  EXPECT_THAT(names, ElementsAre("First", "Second", "Third"));
  // The index counts from zero among the matching widgets, in the driver's own order and not the
  // sorted one above, so this checks that the two agree.
  EXPECT_EQ(a11y.Get({.window = "Probe Question", .role = "push button", .index = 1})->name,
            "Second");

  ASSERT_TRUE(a11y.Press({.window = "Probe Question", .role = "push button", .name = "Second"}));
  // The probe names the button it got, which shows that the press reached "Second" and did not
  // simply close the dialog.
  EXPECT_EQ(probe_.Line("answered"), "answered Second");
  auto gone = a11y.WaitGone(kQuestion);
  ASSERT_TRUE(gone) << gone.error().Text();
}

TEST_F(DesktopTest, AccessibilityWaitsForWindowsToShowAndToHide) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(a11y.WaitFor(kWindow));
  ASSERT_TRUE(a11y.Press({.window = "Probe Window", .role = "push button", .name = "Hide"}));
  auto hidden = a11y.WaitGone(kWindow);
  ASSERT_TRUE(hidden) << hidden.error().Text();
  // A hidden window stays in the accessibility tree without the "showing" state. WaitGone counts
  // it as gone, and Get finds it only when the target asks for hidden ones.
  auto still = a11y.Get({.window = "Probe Window", .hidden = true});
  ASSERT_TRUE(still) << still.error().Text();
  EXPECT_FALSE(still->Has("showing"));
  // The window's own buttons are out of reach while it is hidden, so the tray entry is the way
  // back.
  ASSERT_TRUE(desktop_.Tray().Click("Show Window"));
  auto shown = a11y.WaitFor(kWindow);
  ASSERT_TRUE(shown) << shown.error().Text();
}

TEST_F(DesktopTest, AccessibilitySaysWhatItCouldNotDo) {
  ASSERT_NO_FATAL_FAILURE(StartWithProbe());
  Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(a11y.WaitFor(kSend));
  // The calls are made while the table is built, before the first check, so a failure traced to
  // one case comes after all of them have run. Calls that return a widget go through Outcome; the
  // others already give a status.
  const struct {
    const char* what;
    base::Status got;
    const char* error;
  } cases[] = {
      {"no such window", Outcome(a11y.Get({.window = "Nowhere"})), "no window titled 'Nowhere'"},
      {"no such widget",
       Outcome(a11y.Get({.window = "Probe Window", .role = "push button", .name = "Go"})),
       "no widget with window 'Probe Window', role 'push button', name 'Go'"},
      {"index past the end",
       Outcome(a11y.Get({.window = "Probe Window", .role = "push button", .index = 3})), "index 3"},
      {"a button takes no text", a11y.SetText(kSend, "x"), "is not editable"},
      {"an action it lacks", a11y.Action(kSend, "Toggle"),
       "has no action 'Toggle' (it has Press, SetFocus)"},
      {"a wait that runs out", Outcome(a11y.WaitFor(kGreeting, {.text = "never"}, 200ms)),
       "timed out"},
      {"a widget that stays", a11y.WaitGone(kSend, 200ms), "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_THAT(c.got.error().Text(), HasSubstr(c.error));
  }
  auto dump = a11y.Dump("Probe Window");
  ASSERT_TRUE(dump) << dump.error().Text();
  EXPECT_THAT(*dump, HasSubstr("push button 'Send'"));
}

// ---- work area, scale, screenshots ----

TEST_F(DesktopTest, GlfwAndQtReportTheAnnouncedWorkAreaAndScale) {
  // The two expected lines use different units. The work area is in pixels of the X screen and
  // ignores scaling; Qt's screen size is divided by the scale: 1920 / 1.25 = 1536 and 1440 / 1.25
  // = 1152. With no window manager nothing announces a work area, so the 50-pixel offset asked for
  // is absent and the whole 800x600 is reported.
  const struct {
    const char* what;
    DesktopOptions options;
    // Added to the probe's environment only, so "a scaled program" is scaled by Qt itself on a
    // desktop that is not.
    std::vector<std::string> env;
    const char* workarea;
    const char* screen;
  } cases[] = {
      {"a top panel",
       {.screen = {.width = 1920, .height = 1440}, .work_area = WorkArea{0, 32, 1920, 1408}},
       {},
       "workarea 0 32 1920 1408",
       "screen 1920 1440 dpr 1"},
      {"the whole screen",
       {.screen = {.width = 1024, .height = 768}},
       {},
       "workarea 0 0 1024 768",
       "screen 1024 768 dpr 1"},
      {"no window manager",
       {.screen = {.width = 800, .height = 600},
        .work_area = WorkArea{0, 50, 800, 500},
        .no_window_manager = true},
       {},
       "workarea 0 0 800 600",
       "screen 800 600 dpr 1"},
      {"a scaled desktop",
       {.screen = {.width = 1920, .height = 1440, .scale = 1.25}},
       {},
       "workarea 0 0 1920 1440",
       "screen 1536 1152 dpr 1.25"},
      {"a scaled program",
       {.screen = {.width = 1920, .height = 1440}},
       {"QT_SCALE_FACTOR=1.25"},
       "workarea 0 0 1920 1440",
       "screen 1536 1152 dpr 1.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const, so a copy gets the services turned off that this test does not use.
    DesktopOptions options = c.options;
    options.tray = DesktopOptions::Tray::kNone;
    options.notifications = false;
    options.accessibility = false;
    Desktop desktop;
    auto started = desktop.Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.Start(desktop, {"--workarea"}, c.env));
    // Must be asked for before "screen": the probe writes this line first, and Line would throw it
    // away while looking for the other.
    EXPECT_EQ(probe.Line("workarea"), c.workarea);
    EXPECT_EQ(probe.Line("screen"), c.screen);
  }
}

TEST_F(DesktopTest, AWorkAreaCanChangeWhileTheDesktopRuns) {
  auto started = desktop_.Start({.tray = DesktopOptions::Tray::kNone, .accessibility = false});
  ASSERT_TRUE(started) << started.error().Text();
  // Both areas end at 1280 across and 1024 down: the first leaves 24 pixels free at the top, the
  // second 100 at the left, so each of the four numbers changes between them.
  for (const WorkArea& a : {WorkArea{0, 24, 1280, 1000}, WorkArea{100, 0, 1180, 1024}}) {
    ASSERT_TRUE(desktop_.X().SetWorkArea(a.x, a.y, a.width, a.height));
    // A new probe for each area, since it reports the work area once, as it starts.
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.Start(desktop_, {"--workarea"}));
    EXPECT_EQ(probe.Line("workarea"),
              fmt::format("workarea {} {} {} {}", a.x, a.y, a.width, a.height));
  }
}

TEST_F(DesktopTest, ScreenshotsHaveTheWindowsSizeAndShowIt) {
  for (double scale : {1.0, 1.25}) {
    SCOPED_TRACE(scale);
    Desktop desktop;
    auto started = desktop.Start(
        {.screen = {.scale = scale}, .tray = DesktopOptions::Tray::kNone, .notifications = false});
    ASSERT_TRUE(started) << started.error().Text();
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.Start(desktop));
    // Shown and drawn once the accessibility bus sees it showing.
    ASSERT_TRUE(desktop.A11y().WaitFor(kSend));
    auto window = FindXWindow(desktop.Display(), "Probe Window");
    ASSERT_TRUE(window) << window.error().Text();
    EXPECT_TRUE(window->viewable);
    // In pixels of the X screen, so the scale counts: 420 at 1.0 and 525 at 1.25. Both products
    // are exact, and the cast loses nothing.
    EXPECT_EQ(window->width, static_cast<int>(420 * scale));
    const std::string png = desktop.Dir() + "/probe.png";
    auto shot = Screenshot(desktop.Display(), window->id, png);
    ASSERT_TRUE(shot) << shot.error().Text();
    // The picture must have the window's pixel size; one taken of the whole screen, or at the
    // unscaled size, would differ.
    EXPECT_EQ(shot->width, window->width);
    EXPECT_EQ(shot->height, window->height);
    EXPECT_FALSE(shot->Blank()) << shot->colors << " colours";
    // Reads the file back from disk, which shows that the picture was really written there and not
    // only measured.
    auto read = ReadPicture(png);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, window->width);
  }
  // No probe runs on this desktop, so the title matches nothing; the error names the tool that did
  // the looking.
  Desktop desktop;
  ASSERT_TRUE(desktop.Start(
      {.tray = DesktopOptions::Tray::kNone, .notifications = false, .accessibility = false}));
  auto missing = FindXWindow(desktop.Display(), "Probe Window");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("xwininfo"));
  // A picture of one colour is blank.
  const std::string plain = desktop.Dir() + "/plain.png";
  ASSERT_TRUE(base::Run(base::Context::Background(),
                        {"/usr/bin/convert", "-size", "30x20", "xc:white", "png:" + plain},
                        {"PATH=/usr/bin:/bin"}));
  auto read = ReadPicture(plain);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->width, 30);
  EXPECT_EQ(read->height, 20);
  EXPECT_TRUE(read->Blank());
}

// Windows that share a title, made bottom to top in the order given, each
// mapped or not: the one picked is the one the user sees, the one in front
// of those on the screen (of none on it, the one in front).
TEST_F(DesktopTest, OfWindowsSharingATitleTheOneOnTheScreenIsFound) {
  auto started = desktop_.Start(
      {.tray = DesktopOptions::Tray::kNone, .notifications = false, .accessibility = false});
  ASSERT_TRUE(started) << started.error().Text();
  // Answers a title and a list of "mapped" flags with the ids of new
  // windows of that title (in UTF-8, as Qt sets it); they last while it
  // runs.
  const std::string script =
      "import json, sys\n"
      "from Xlib import X, Xatom, display\n"
      "d = display.Display()\n"
      "root = d.screen().root\n"
      "print(json.dumps({'ok': True}), flush=True)\n"
      "for line in sys.stdin:\n"
      "  req, ids = json.loads(line), []\n"
      "  for i, mapped in enumerate(req['mapped']):\n"
      "    w = root.create_window(20 * i, 20 * i, 100 + 10 * i, 80, 0, X.CopyFromParent,\n"
      "                           background_pixel=0xffffff)\n"
      "    w.change_property(Xatom.WM_NAME, d.intern_atom('UTF8_STRING'), 8,\n"
      "                      req['title'].encode())\n"
      "    if mapped: w.map()\n"
      "    ids.append(w.id)\n"
      "  d.sync()\n"
      "  print(json.dumps({'ok': True, 'ids': ids}), flush=True)\n";
  // For {true, false} the window in front is unmapped, so the one behind it, index 0, wins. For
  // {false, false} none is on the screen and the order alone decides: index 1.
  const struct {
    std::vector<bool> mapped;
    size_t found;  // index of the window picked
  } cases[] = {
      {{false, true}, 1},
      {{true, false}, 0},
      {{true, true}, 1},
      {{false, false}, 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::PrintToString(c.mapped));
    // A title of its own: the windows of the case before may still be
    // going.
    const std::string title = fmt::format("Twin — {}", i);
    // Lives for one case; when it goes, its connection to the X server closes and its windows with
    // it.
    LineHelper windows;
    ASSERT_TRUE(windows.Start({"/usr/bin/python3", "-c", script},
                              {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"}));
    auto made = windows.Call({{"title", title}, {"mapped", c.mapped}}, 30s);
    ASSERT_TRUE(made) << made.error().Text();
    const std::vector<unsigned long> ids = (*made)["ids"].get<std::vector<unsigned long>>();
    auto all = FindXWindows(desktop_.Display(), title);
    ASSERT_TRUE(all) << all.error().Text();
    // The count includes the unmapped windows, so the choice below is made among all of them.
    ASSERT_EQ(all->size(), c.mapped.size());
    auto found = FindXWindow(desktop_.Display(), title);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->id, ids[c.found]);
    EXPECT_EQ(found->viewable, c.mapped[c.found]);
    // Index 0 is 100 wide and index 1 is 110, so this confirms the choice independently of the id.
    EXPECT_EQ(found->width, static_cast<int>(100 + 10 * c.found));
  }
}

// ---- the desktop as a whole ----

TEST_F(DesktopTest, TheDesktopLeavesNothingBehind) {
  // Declared outside the block, because they are checked after the desktop's destructor has run.
  std::vector<pid_t> pids;
  std::string dir;
  {
    Desktop desktop;
    auto started = desktop.Start();
    ASSERT_TRUE(started) << started.error().Text();
    pids = desktop.Pids();
    dir = desktop.Dir();
    // Xvfb, the bus, the notification stand-in, the tray, the launcher, the
    // registry, the launcher's bus and the driver.
    EXPECT_EQ(pids.size(), 8u);
    // The recording xdg-open is first on the desktop's PATH.
    std::vector<std::string> env = desktop.Env();
    env.push_back("PATH=" + desktop.Path());
    // "sh" becomes $0 and the folder $1; the quotes keep the path with a space in one argument,
    // which must be recorded whole.
    auto opened = base::Run(base::Context::Background(),
                            {"/bin/sh", "-c", "xdg-open \"$1\"", "sh", "/tmp/some folder"}, env);
    ASSERT_TRUE(opened && opened->status.Success());
    EXPECT_THAT(desktop.XdgOpened(), ElementsAre("/tmp/some folder"));
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.Start(desktop));
    ASSERT_TRUE(probe.Line("ready tray=1"));
    ASSERT_TRUE(desktop.A11y().WaitFor(kSend));
    probe.Stop();
  }
  for (pid_t pid : pids) {
    SCOPED_TRACE(pid);
    // Built from the bare pid, since the desktop that owned these processes is gone.
    ForeignProcess p(pid);
    EXPECT_TRUE(p.Ended());
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DesktopTest, TheDesktopProgramGivesItsEnvironmentAndEndsWithSigterm) {
  auto p = base::Spawn(
      {.argv = {kDesktopProgram, "--screen", "1024x768", "--work-area", "0,20,1024,748"},
       .env = {"PATH=/usr/bin:/bin"},
       .stdout_io = base::Stdio::Pipe(),
       .stderr_io = base::Stdio::Fd(STDERR_FILENO)});
  ASSERT_TRUE(p) << p.error().Text();
  // Its assignments, up to the last one.
  std::string said;
  // Waits for the newline after the last assignment as well: a read may end in the middle of the
  // path, and the directory is cut out of this text below.
  while (said.find("ZUMRO_DESKTOP_DIR=") == std::string::npos ||
         said.find('\n', said.find("ZUMRO_DESKTOP_DIR=")) == std::string::npos) {
    pollfd pfd{p->StdoutPipe(), POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 60000), 0) << said;
    char buf[4096];
    const ssize_t n = ::read(p->StdoutPipe(), buf, sizeof buf);
    ASSERT_GT(n, 0) << said;
    said.append(buf, static_cast<size_t>(n));
  }
  // The program's output is itself shell code, so it is run as the start of a script. With "set
  // -e" a missing directory ends the script before the probe starts, and exec then puts the probe
  // in the shell's place.
  auto script = "set -e\n" + said +
                "test -d \"$ZUMRO_DESKTOP_DIR\"\n"
                "exec \"$0\" --workarea\n";
  // The argument after the script becomes $0, which is the probe's path. The environment is empty,
  // so the probe can learn of the display only from the assignments.
  auto ran = base::Run(base::Context::Background(), {"/bin/sh", "-c", script, kProbe}, {});
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_THAT(ran->stdout_data, HasSubstr("workarea 0 20 1024 748"));
  // The name with its "=" is 18 characters; the 19th skipped is the opening quote of the value.
  // The closing quote is where the last check of this test cuts the path.
  const std::string dir = said.substr(said.find("ZUMRO_DESKTOP_DIR=") + 19);
  // Collected while the program still runs, as its children cannot be found through it afterwards.
  // These are direct children only: the launcher's bus belongs to the launcher, which is why there
  // are 7 here and 8 in Pids above.
  const std::vector<pid_t> children = [&] {
    std::vector<pid_t> out;
    for (const auto& c : ChildrenOf(p->Pid())) out.push_back(c.Pid());
    return out;
  }();
  EXPECT_EQ(children.size(), 7u);  // Xvfb, bus, notifications, tray, launcher, registry, driver

  ASSERT_TRUE(p->Signal(SIGTERM));
  auto status = p->Wait();
  ASSERT_TRUE(status);
  // The signal must lead to an ordinary exit with success, not to death by SIGTERM.
  EXPECT_TRUE(status->Success()) << status->String();
  for (pid_t pid : children) {
    // Checked without a wait: the program has to see its children end before it exits itself.
    ForeignProcess c(pid);
    EXPECT_TRUE(c.Ended()) << pid;
  }
  EXPECT_FALSE(fs::exists(dir.substr(0, dir.find('\'')))) << dir;
}

TEST_F(DesktopTest, ADesktopEndsWithTheProgramThatStartedIt) {
  auto p = base::Spawn({.argv = {kDesktopProgram, "--tray", "watcher"},
                        .env = {"PATH=/usr/bin:/bin"},
                        .stdout_io = base::Stdio::Pipe(),
                        .stderr_io = base::Stdio::Fd(STDERR_FILENO)});
  ASSERT_TRUE(p) << p.error().Text();
  std::string said;
  // The last assignment shows that the desktop is up. Its value is not used here, so the end of
  // the line need not have arrived.
  while (said.find("ZUMRO_DESKTOP_DIR=") == std::string::npos) {
    pollfd pfd{p->StdoutPipe(), POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 60000), 0) << said;
    char buf[4096];
    const ssize_t n = ::read(p->StdoutPipe(), buf, sizeof buf);
    ASSERT_GT(n, 0) << said;
    said.append(buf, static_cast<size_t>(n));
  }
  // Found before the kill: once their parent is dead the children get another one, and a search
  // from p would no longer reach them.
  std::vector<ForeignProcess> children = ChildrenOf(p->Pid());
  ASSERT_EQ(children.size(), 7u);
  // The launcher's bus as well.
  std::vector<ForeignProcess> launched;
  for (const auto& c : children) {
    for (auto& g : ChildrenOf(c.Pid())) launched.push_back(std::move(g));
  }
  EXPECT_FALSE(launched.empty());

  // No chance to clean up.
  ASSERT_TRUE(p->Signal(SIGKILL));
  // Only waited for, with no check for success, since a killed program cannot report one.
  ASSERT_TRUE(p->Wait());
  for (const auto* group : {&children, &launched}) {
    // Nothing stops these processes in order after SIGKILL, so they get up to 30 seconds to notice
    // and end, where the SIGTERM test expects them gone at once.
    for (const auto& c : *group) EXPECT_TRUE(c.WaitEnded(30s)) << c.Pid();
  }
}

}  // namespace
}  // namespace zumro::testbed
