// "roverevodo share --copy" as the file manager runs it: the built program,
// signed in to the account service's stand-in, with the desktop's real
// clipboard programs on a private X server (and a Wayland compositor inside
// it), and notifications on a private bus.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "paths/dirs.h"
#include "testbed/account_service.h"
#include "testbed/session_bus.h"
#include "testbed/xvfb.h"

namespace zumro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;

// Runs the share command in a closed-off environment and checks its exit status, its two output
// streams, the clipboard and the notifications. SetUp builds the account, the saved login and the
// X server. Each case then picks the programs on PATH with Only, runs the command through Share or
// its own argv, and reads the clipboard back with a separate program. Only has to come before a
// run that copies, since the bin folder starts empty. The account service keeps its shares for the
// whole case, so a later run meets the link an earlier one made.
constexpr char kBinary[] = ZUMRO_BINARY;
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "pw-ann";

// Looks in /usr/bin alone, because that is where Only points its links and where the readers are
// run from.
bool Installed(std::initializer_list<const char*> programs) {
  for (const char* p : programs) {
    if (!fs::exists(std::string("/usr/bin/") + p)) return false;
  }
  return true;
}

class ShareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // weston_ empty.
    if (!Installed({"xclip", "xsel", "wl-copy", "wl-paste", "weston", "notify-send", "Xvfb"})) {
      GTEST_SKIP() << "the desktop's programs are not installed (scripts/setup installs them)";
    }
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    const std::string photos = service_.AddFolder(kEmail, service_.RootID(kEmail), "Photos");
    service_.AddFile(kEmail, photos, "beach.jpg", 10);

    // A failed ASSERT inside the helper only returns from the helper; the wrapper makes SetUp stop
    // there too.
    ASSERT_NO_FATAL_FAILURE(e2e::SaveFileLogin(tmp_.Join("zumro"), kEmail, kPassword,
                                               service_.BaseURL(), tmp_.Join("Zumro")));

    ASSERT_TRUE(x_.Start());
    // bin_ starts empty. run_ gets mode 0700, as the XDG rules ask of a runtime directory.
    fs::create_directories(bin_);
    ::mkdir(run_.c_str(), 0700);
  }

  void TearDown() override {
    if (weston_) {
      // Weston spins once its X server is gone: it goes first.
      (void)weston_->Signal(SIGTERM);
      (void)weston_->Wait();
    }
  }

  // Only these of the desktop's programs on PATH (on this system /bin is
  // /usr/bin, so nothing else), and cat, which wl-copy runs.
  void Only(std::vector<std::string> programs) {
    // Emptying the folder lets a case call this again: create_symlink throws if the name exists.
    // After Only({"xsel"}) the folder holds xsel and cat, whatever was there before.
    for (const auto& e : fs::directory_iterator(bin_)) fs::remove(e.path());
    programs.push_back("cat");
    for (const auto& p : programs) fs::create_symlink("/usr/bin/" + p, bin_ + "/" + p);
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // The bus address names a socket that nothing here makes, so a run has no session bus unless
    // extra replaces the entry. WAYLAND_DISPLAY is left out, so a run sees only the X display
    // until a case adds it.
    std::vector<std::string> env = {"RIDIZAZ_HOME=" + tmp_.Join("zumro"),
                                    "HOME=" + tmp_.path(),
                                    "XDG_RUNTIME_DIR=" + run_,
                                    "PATH=" + bin_,
                                    "DISPLAY=" + x_.Display(),
                                    "NO_AT_BRIDGE=1",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp_.Join("no-bus")};
    return e2e::WithEntries(std::move(env), std::move(extra));
  }

  // When the program cannot be run at all, this records a failure and returns an empty output, so
  // the caller's own checks still go on.
  base::RunOutput Share(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), {kBinary, "share"});
    auto ran = base::Run(base::Context::Background(), args, Env(std::move(extra)));
    EXPECT_TRUE(ran) << ran.error().Text();
    return ran ? *ran : base::RunOutput{};
  }

  // What a reader of the clipboard gets, asked until it is want or a second
  // has passed (the keeper takes the selection just after the tool exits).
  std::string ClipboardBecomes(const std::vector<std::string>& reader,
                               const std::vector<std::string>& env, const std::string& want) {
    // Keeps the last output read, so a mismatch shows what the clipboard really held. 50 tries
    // with 20 ms between them make the second, plus the time the readers take.
    std::string got;
    for (int i = 0; i < 50; ++i) {
      auto out = base::Run(base::Context::Background(), reader, env);
      if (out) got = out->stdout_data;
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
  // The reader is named by its full path and has its own PATH, so it works even when Only has left
  // xclip out.
  std::string XClipboard(const std::string& want) {
    return ClipboardBecomes({"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                            {"DISPLAY=" + x_.Display(), "PATH=/usr/bin:/bin"}, want);
  }

  // Takes the account's first share, so a run must have made one before this is called.
  std::string Link() const { return service_.SharesOf(kEmail).at(0)["url"]; }

  TempDir tmp_;
  testbed::AccountService service_;
  testbed::Xvfb x_;
  std::optional<base::Process> weston_;
  // bin_ and run_ are built from tmp_, so they must stay declared after it.
  const std::string bin_ = tmp_.Join("bin");
  const std::string run_ = tmp_.Join("run");
};

TEST_F(ShareProgramTest, CopyPutsTheLinkOnTheClipboardWithTheToolsInTheirOrder) {
  Only({"xclip", "xsel"});
  auto r = Share({"zumro:Photos/beach.jpg", "--copy"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  // Standard output holds the link and its newline alone; the message for people goes to standard
  // error.
  EXPECT_EQ(r.stdout_data, Link() + "\n");
  EXPECT_THAT(r.stderr_data, HasSubstr("Link to beach.jpg copied.\n"));
  EXPECT_EQ(XClipboard(Link()), Link());

  // xsel alone; the second copy reuses the link.
  Only({"xsel"});
  r = Share({"zumro:Photos/beach.jpg", "--copy"});
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_THAT(r.stderr_data, HasSubstr("Link to beach.jpg copied (its existing link).\n"));
  EXPECT_EQ(XClipboard(Link()), Link());
  // Still one share after two runs: the link was found again, not made twice.
  EXPECT_EQ(service_.SharesOf(kEmail).size(), 1u);

  // With a Wayland display too, wl-copy comes first.
  auto weston = base::Spawn(base::SpawnOptions{
      .argv = {"weston", "--backend=x11-backend.so", "--socket=wl-zumro", "--idle-time=0"},
      .path = "/usr/bin/weston",
      .env = {"DISPLAY=" + x_.Display(), "XDG_RUNTIME_DIR=" + run_, "HOME=" + tmp_.path(),
              "PATH=/usr/bin:/bin"},
  });
  ASSERT_TRUE(weston) << weston.error().Text();
  // Handed to the fixture before the next ASSERT can leave the test, so TearDown stops weston in
  // that case too.
  weston_.emplace(std::move(*weston));
  // Waits up to about 10 seconds (500 times 20 ms) for the socket, which shows that clients can
  // connect.
  for (int i = 0; i < 500 && !fs::exists(run_ + "/wl-zumro"); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(run_ + "/wl-zumro")) << "weston did not make its socket";
  // xclip stays on PATH and DISPLAY stays set, so both ways are open and the read through wl-paste
  // shows which was taken.
  Only({"wl-copy", "xclip"});
  const std::vector<std::string> wayland = {"WAYLAND_DISPLAY=wl-zumro"};
  r = Share({"zumro:Photos/beach.jpg", "--copy"}, wayland);
  ASSERT_EQ(r.status.code, 0) << r.stderr_data;
  EXPECT_EQ(
      ClipboardBecomes(
          {"/usr/bin/wl-paste", "-n"},
          {"WAYLAND_DISPLAY=wl-zumro", "XDG_RUNTIME_DIR=" + run_, "PATH=/usr/bin:/bin"}, Link()),
      Link());

  // A Wayland display that is not there: wl-copy's complaint, xclip not
  // tried; the link still printed.
  r = Share({"zumro:Photos/beach.jpg", "--copy"}, {"WAYLAND_DISPLAY=wl-gone"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.stdout_data, Link() + "\n");
  EXPECT_THAT(r.stderr_data,
              HasSubstr("but it could not be copied to the clipboard: wl-copy: exit status 1: "));
}

TEST_F(ShareProgramTest, NotifyReportsTheOutcomeOutsideTheConsole) {
  testbed::SessionBus bus;
  ASSERT_TRUE(bus.Start());
  ASSERT_TRUE(bus.StartNotifications());
  // Replaces the dead bus address from Env, as WithEntries drops an entry of the same name.
  const std::vector<std::string> on_bus = {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()};

  // As the file manager runs it: standard output closed.
  Only({"xclip", "notify-send"});
  // The shell takes the argument after the script as $0, here the program, and the next as $1, the
  // path. The >&- closes standard output, and exec puts the program in the shell's place, so the
  // status is its own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" share --copy --notify \"$1\" >&-",
                                   kBinary, "zumro:Photos/beach.jpg"};
  auto ran = base::Run(base::Context::Background(), argv, Env(on_bus));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code, 0) << ran->stderr_data;
  EXPECT_EQ(XClipboard(Link()), Link());

  // No clipboard program: the failure as an error message.
  Only({"notify-send"});
  // The share from the first run exists by now, so only the copying can fail.
  auto r = Share({"--copy", "--notify", "zumro:Photos/beach.jpg"}, on_bus);
  EXPECT_EQ(r.status.code, 1);

  auto calls = bus.NotificationCalls();
  ASSERT_TRUE(calls) << calls.error().Text();
  std::vector<base::Json> notes;
  // Only Notify calls count; others made on the way are passed over.
  for (const auto& c : *calls) {
    if (c["method"] == "Notify") notes.push_back(c["args"]);
  }
  ASSERT_EQ(notes.size(), 2u) << calls->dump();
  // Notify's arguments by position: 0 is the application name, 3 the summary, 4 the body and 6 the
  // hints. Urgency 1 is normal and 2 is critical.
  EXPECT_EQ(notes[0][0], "Zumro Drive");
  EXPECT_EQ(notes[0][3], "Zumro Drive");
  EXPECT_EQ(notes[0][4], "Link to beach.jpg copied.");
  EXPECT_EQ(notes[0][6]["urgency"], 1);
  // The body carries the link itself, so the user still gets it when the copy fails.
  EXPECT_THAT(notes[1][4].get<std::string>(),
              ::testing::StartsWith("Couldn't copy the Zumro link: the link is " + Link() +
                                    ", but it could not be copied to the clipboard: no clipboard "
                                    "is available"));
  EXPECT_EQ(notes[1][6]["urgency"], 2);
}

// Usage goes to standard error in all three runs, but only the asked-for help exits with 0.
TEST_F(ShareProgramTest, HelpAndUsage) {
  auto r = Share({"--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_THAT(r.stderr_data, ::testing::StartsWith("Usage:\n  roverevodo share <path>"));
  r = Share({});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stderr_data, ::testing::StartsWith("roverevodo: say what to share\n\nUsage:"));
  // The message names the flag with one dash although two were typed.
  r = Share({"--bogus"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stderr_data,
              ::testing::StartsWith("flag provided but not defined: -bogus\nUsage:"));
}

}  // namespace
}  // namespace zumro
