// The desktop app's updates end to end on the shared Swift bed, a desktop of
// the test's own and a release feed of the test's own (a manifest signed
// with a key the development build is told to trust, a "linux-amd64"
// package): Settings' "Check for Updates" in the build tree, where the
// install cannot go ahead, and on a package-managed install, where nothing
// is downloaded; and the automatic restart after the package manager
// replaced the program, which goes ahead, or cannot start the new program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/testing.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "ipc/listener.h"
#include "testbed/desktop.h"
#include "testbed/release_feed.h"
#include "testbed/screenshot.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Count;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using testbed::A11yTarget;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSettingsTitle[] = "Zumro Drive — Settings";
constexpr char kPackage[] = "the package";
constexpr char kRestart[] = "Restart to Finish Update…";
constexpr char kAvailable[] =
    "Zumro Drive 3.3.0 is available. It installs with your system's software updates. New: "
    "Faster uploads";
constexpr char kRestartNotice[] =
    "Zumro Drive was updated to a new version by your system's software updater. It will restart "
    "in 2 seconds to finish. Your files stay safe and it starts again by itself.";

class AppUpdatesBedTest : public AppOnBedTest {
 protected:
  void SetUp() override {
    AppOnBedTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(feed_.Listen());
    feed_.Publish("stable",
                  R"({"product":"roverevodo","channel":"stable","version":"3.3.0",)"
                  R"("issued":"2026-12-01T00:00:00Z","notes":"- Faster uploads\n- Pinned files",)"
                  R"("artifacts":{"linux-amd64":{"url":"pkg.deb","sha256":")" +
                      base::HexLower(base::Sha256(kPackage)) + R"(","size":11,"kind":"deb"}}})",
                  key_);
    feed_.SetFile(testbed::ReleaseFeed::ChannelPath("stable") + "/pkg.deb", kPackage);
  }

  void TearDown() override {
    // A relaunched app is no child of the test: a quit ends it.
    if (bed_ != nullptr && ipc::Answers(Socket(), 200ms)) (void)Program({"quit", "--force"});
    AppOnBedTest::TearDown();
  }

  // The feed and its key, then more.
  std::vector<std::string> FeedEnv(std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"ROVEREVODO_DEV_RELEASE_FEED_URL=" + feed_.FeedURL(),
                                    "ROVEREVODO_DEV_RELEASE_KEYS=" + key_.PublicBase64()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::unique_ptr<DaemonProcess> StartInstalled(const std::string& name,
                                                std::vector<std::string> more) {
    auto app = std::make_unique<DaemonProcess>(binary_, std::vector<std::string>{},
                                               Env(std::move(more)), home_.path(), name);
    EXPECT_TRUE(app->WaitListening(Socket(), 30s)) << app->Stderr();
    return app;
  }

  // The installed program signed in with automatic updates on, checking at
  // once and often and giving the installer's notice 2 s ahead; up with its
  // drive mounted.
  std::unique_ptr<DaemonProcess> StartAutoUpdating() {
    SignIn([](config::Settings& s) { s.auto_update = true; });
    auto app = StartInstalled("packaged", FeedEnv({"ROVEREVODO_DEV_UPDATE_FIRST_CHECK=50ms",
                                                   "ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD=50ms",
                                                   "ROVEREVODO_DEV_UPDATE_NOTICE_LEAD=2s"}));
    WaitMenuWith(OpenEntry());
    return app;
  }

  std::string OpenEntry() const { return "Open Zumro Drive (" + mount_point_ + ")"; }

  // Settings' "Check for Updates", pressed.
  void CheckFromSettings() {
    testbed::Accessibility& a11y = desktop_.A11y();
    ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
    const A11yTarget check{
        .window = kSettingsTitle, .role = "push button", .name = "Check for Updates"};
    ASSERT_TRUE(a11y.WaitFor(check));
    ASSERT_TRUE(a11y.Press(check));
  }

  // The notification bodies sent so far, in order.
  std::vector<std::string> Notifications() {
    std::vector<std::string> out;
    if (auto calls = desktop_.Bus().NotificationCalls()) {
      for (const auto& call : *calls) {
        if (call.value("method", "") == "Notify" && call["args"].size() > 4) {
          out.push_back(call["args"][4].get<std::string>());
        }
      }
    }
    return out;
  }

  std::string RclonePid() { return ReadFileOrEmpty(dirs_.RclonePIDFile()); }

  std::string HealthFile() {
    return (fs::path(dirs_.UpdateState()).parent_path() / "update-health.json").string();
  }

  // The files downloaded into the cache's "updates".
  std::vector<std::string> Downloaded() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dirs_.UpdateDir(), ec)) {
      out.push_back(ReadFileOrEmpty(e.path().string()));
    }
    return out;
  }

  testbed::SigningKey key_ = testbed::SigningKey::Generate();
  testbed::ReleaseFeed feed_;
};

// In the build tree the button's check downloads and verifies the package,
// the tray offers it and its notes, and the install goes straight on: the
// "Zumro Drive" page with the reason it cannot go ahead here and the package
// manager's hint, while the drive stays up throughout and nothing is
// recorded.
TEST_F(AppUpdatesBedTest, CheckForUpdatesDownloadsAndTheInstallShowsWhyItCannotGoAhead) {
  SignIn();
  // No first automatic check: every request to the feed is the button's.
  auto app = StartApp("app", FeedEnv());
  const std::string open = OpenEntry();
  WaitMenuWith(open);
  const std::string rclone = RclonePid();
  ASSERT_FALSE(rclone.empty());
  const std::string health = ReadFileOrEmpty(HealthFile());

  ASSERT_NO_FATAL_FAILURE(CheckFromSettings());
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string failure =
      "automatic install is not supported for this platform\n\nInstall it with your system's "
      "software updater, or: sudo apt install --only-upgrade roverevodo (Debian/Ubuntu), sudo dnf "
      "upgrade roverevodo (Fedora/RHEL).";
  ASSERT_TRUE(a11y.WaitFor({.window = "Zumro Drive", .role = "label", .name = failure}))
      << ResultText(a11y.Dump("Zumro Drive"));
  ASSERT_TRUE(a11y.WaitFor({.window = "Zumro Drive", .role = "push button", .name = "OK"}));
  // The page (one empty label) and its error dialog share the title; the
  // picture is of the dialog in front.
  auto windows = testbed::FindXWindows(desktop_.Display(), "Zumro Drive");
  ASSERT_TRUE(windows) << windows.error().Text();
  std::erase_if(*windows, [](const testbed::XWindow& w) { return !w.viewable; });
  ASSERT_EQ(windows->size(), 2u);
  Shoot("Zumro Drive", "update-failed.png");

  EXPECT_THAT(Downloaded(), ElementsAre(kPackage));
  const testbed::TrayMenuEntry menu = WaitMenuWith("Install Update 3.3.0…");
  EXPECT_NE(menu.Find("What's New in 3.3.0…"), nullptr) << testbed::Describe(menu);
  EXPECT_NE(menu.Find(open), nullptr) << testbed::Describe(menu);
  // The drive never went down: the same rclone, one mount, and no update
  // recorded.
  EXPECT_EQ(ReadFileOrEmpty(mount_point_ + "/Welcome.txt"), kWelcome);
  EXPECT_EQ(RclonePid(), rclone);
  EXPECT_EQ(Count(ReadFileOrEmpty(dirs_.AppLog()), "msg=mounted"), 1)
      << ReadFileOrEmpty(dirs_.AppLog());
  EXPECT_EQ(ReadFileOrEmpty(HealthFile()), health);
  EXPECT_THAT(ReadFileOrEmpty(dirs_.AppLog()), HasSubstr("msg=\"apply update\""));

  ASSERT_TRUE(a11y.Press({.window = "Zumro Drive", .role = "push button", .name = "OK"}));
  Quit(*app);
}

// On a package-managed install the button's check downloads nothing: the
// "Update available" dialog names the program's package, and the
// notification and the tray's "What's New" follow the offer.
TEST_F(AppUpdatesBedTest, PackagedCheckForUpdatesNamesThePackageAndDownloadsNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallUnderUsr());
  SignIn([](config::Settings& s) { s.auto_update = false; });
  auto app = StartInstalled("packaged", FeedEnv());
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  ASSERT_NO_FATAL_FAILURE(CheckFromSettings());

  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string title = "Update available";
  const A11yTarget ok{.window = title, .role = "push button", .name = "OK"};
  ASSERT_TRUE(a11y.WaitFor(ok)) << ResultText(a11y.Dump(title));
  auto labels = a11y.All({.window = title, .role = "label"});
  ASSERT_TRUE(labels);
  std::vector<std::string> names;
  for (const auto& l : *labels) names.push_back(l.name);
  EXPECT_THAT(names, Contains("Zumro Drive 3.3.0 is available from Zumro's package repository. "
                              "Install it with your system's software updater, or: sudo apt "
                              "install --only-upgrade roverevodo (Debian/Ubuntu), sudo dnf upgrade "
                              "roverevodo (Fedora/RHEL).\n\nWhat's new:\n- Faster uploads\n- "
                              "Pinned files"));
  Shoot(title, "update-available.png");
  ASSERT_TRUE(Notified(kAvailable));

  const testbed::TrayMenuEntry menu = WaitMenuWith("What's New in 3.3.0…");
  EXPECT_EQ(menu.Find("Install Update 3.3.0…"), nullptr) << testbed::Describe(menu);
  EXPECT_TRUE(Downloaded().empty());
  for (const auto& r : feed_.Requests()) EXPECT_FALSE(r.path.ends_with("/pkg.deb")) << r.path;
  ASSERT_TRUE(a11y.Press(ok));
  ASSERT_TRUE(Hidden(title));
  Quit(*app);
}

// With automatic updates on, a program file replaced by the package manager
// is restarted into after the installer's short notice: the automatic check
// before it only tells of the offer; the old process stops its drive and
// starts the new program, which takes the control socket and mounts the
// drive with an rclone of its own.
TEST_F(AppUpdatesBedTest, AutomaticRestartAfterAPackageUpgrade) {
  ASSERT_NO_FATAL_FAILURE(InstallUnderUsr());
  auto app = StartAutoUpdating();
  const std::string open = OpenEntry();
  ASSERT_TRUE(Notified(kAvailable));
  EXPECT_TRUE(Downloaded().empty());
  const std::string rclone = RclonePid();
  ASSERT_FALSE(rclone.empty());

  Replace();
  ASSERT_TRUE(Notified(kRestartNotice));
  auto exit = app->WaitExit(90s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  ASSERT_TRUE(Eventually([&] { return ipc::Answers(Socket(), 200ms); }, 90s));
  ASSERT_TRUE(
      Eventually([&] { return ReadFileOrEmpty(mount_point_ + "/Welcome.txt") == kWelcome; }, 90s));
  WaitMenuWith(open);

  // In order: the notice, the install, the new process's start and mount.
  // The old rclone is gone and one mount is left.
  const std::string log = ReadFileOrEmpty(dirs_.AppLog());
  const size_t installing = log.find("msg=\"installing update automatically\"");
  ASSERT_NE(installing, std::string::npos) << log;
  EXPECT_THAT(log.substr(installing, log.find('\n', installing) - installing),
              HasSubstr("restart=true"));
  EXPECT_EQ(Count(log.substr(0, installing), "msg=starting"), 1) << log;
  EXPECT_EQ(Count(log.substr(installing), "msg=starting"), 1) << log;
  EXPECT_EQ(Count(log.substr(installing), "msg=mounted"), 1) << log;
  EXPECT_NE(RclonePid(), rclone);
  EXPECT_FALSE(base::testing::ProcessRunning(std::stoi(rclone)));
  EXPECT_EQ(Count(ReadFileOrEmpty("/proc/self/mountinfo"), " " + mount_point_ + " "), 1);
  // Automatic: no question to restart.
  EXPECT_THAT(Notifications(), Not(Contains(HasSubstr("Choose \"Restart to Finish Update\""))));

  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  ASSERT_TRUE(Eventually([&] { return !ipc::Answers(Socket(), 200ms); }, 60s));
}

// The same restart when the new program cannot be started: the drive is
// mounted again, the notification says so once, and the restart is still
// offered in the tray.
TEST_F(AppUpdatesBedTest, AnAutomaticRestartThatCannotStartMountsTheDriveAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallUnderUsr());
  auto app = StartAutoUpdating();
  const std::string open = OpenEntry();
  const std::string rclone = RclonePid();
  ASSERT_FALSE(rclone.empty());

  Replace(0644);
  ASSERT_TRUE(Notified(kRestartNotice));
  const std::string lead = "Zumro Drive could not update automatically (";
  const std::string tail = "). Choose the update from the Zumro Drive menu to try again.";
  auto failed = [&] {
    int n = 0;
    for (const std::string& body : Notifications()) {
      n += body.starts_with(lead) && body.ends_with(tail);
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return failed() == 1; }, 90s))
      << ::testing::PrintToString(Notifications());
  // Stopped and mounted again: another rclone serves the drive.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string now = RclonePid();
        return !now.empty() && now != rclone &&
               ReadFileOrEmpty(mount_point_ + "/Welcome.txt") == kWelcome;
      },
      90s))
      << ReadFileOrEmpty(dirs_.AppLog());
  EXPECT_TRUE(app->Running());
  const testbed::TrayMenuEntry menu = WaitMenuWith(kRestart);
  EXPECT_NE(menu.Find(open), nullptr) << testbed::Describe(menu);
  EXPECT_THAT(ReadFileOrEmpty(dirs_.AppLog()), HasSubstr("msg=\"apply update\""));

  Quit(*app);
  EXPECT_EQ(failed(), 1) << "one automatic attempt however often the file is looked at";
  EXPECT_EQ(Count(ReadFileOrEmpty(dirs_.AppLog()), "msg=starting"), 1);
}

}  // namespace
}  // namespace zumro::e2e
