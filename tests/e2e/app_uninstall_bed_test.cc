// Uninstalling from the desktop app's Settings while a file waits to upload,
// end to end on the shared Swift bed and a desktop of the test's own: the
// upload sent first, then the uninstall and its report; the waiting file
// kept in the cache for the next start; and the waiting file given up with
// the data removed at the quit, nothing mounted and nothing outside the
// program's folders touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/testing.h"
#include "base/testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "e2e/testing.h"
#include "testbed/desktop.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Bytes;
using agent::testing::WriteThrough;
using base::testing::Eventually;
using base::testing::MountsUnder;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using testbed::A11yTarget;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kSettingsTitle[] = "Zumro Drive — Settings";
constexpr char kQuestion[] = "Uninstall Zumro Drive?";
constexpr char kPending[] = "Files are still uploading";
constexpr char kDone[] = "Zumro Drive is uninstalled";
constexpr char kRemoveData[] =
    "Also remove my Zumro Drive settings, saved password, cache and logs from this computer";
constexpr char kHint[] = "To remove the program itself, delete the roverevodo executable.";

class AppUninstallBedTest : public AppOnBedTest {
 protected:
  // The app, signed in with its drive up and one file through already (so
  // that the drive's lookups do not wait on the storage stopped later). The
  // quit after the report is put off long enough for the report to be read
  // on a loaded machine. The log is at debug level, printed if a case fails.
  std::unique_ptr<DaemonProcess> StartSignedIn() {
    SignIn();
    auto app =
        StartApp("app", {"ROVEREVODO_DEV_UNINSTALL_QUIT_DELAY=15s", "ROVEREVODO_LOG_LEVEL=debug"});
    WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
    EXPECT_TRUE(WriteThrough(mount_point_ + "/first.txt", "first\n"));
    EXPECT_TRUE(Eventually([&] { return ObjectStatus("first.txt") == 200; }, 120s));
    return app;
  }

  // Settings' "Uninstall Zumro Drive…", the box ticked when remove_data,
  // "Uninstall", and the question about the file waiting.
  void UninstallWithAFileWaiting(bool remove_data) {
    testbed::Accessibility& a11y = desktop_.A11y();
    ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
    const A11yTarget uninstall{
        .window = kSettingsTitle, .role = "push button", .name = "Uninstall Zumro Drive…"};
    ASSERT_TRUE(a11y.WaitFor(uninstall));
    ASSERT_TRUE(a11y.Press(uninstall));
    const A11yTarget box{.window = kQuestion, .role = "check box", .name = kRemoveData};
    ASSERT_TRUE(a11y.WaitFor(box, {.without = {"checked"}})) << ResultText(a11y.Dump(kQuestion));
    if (remove_data) {
      ASSERT_TRUE(a11y.Action(box, "Toggle"));
      ASSERT_TRUE(a11y.WaitFor(box, {.states = {"checked"}}));
    }
    ASSERT_TRUE(a11y.Press({.window = kQuestion, .role = "push button", .name = "Uninstall"}));
    ASSERT_TRUE(a11y.WaitFor({.window = kPending, .role = "push button", .name = "Cancel"}))
        << ResultText(a11y.Dump(kPending)) << "\n--- instead\n"
        << ResultText(a11y.Dump(kQuestion)) << "\n"
        << ResultText(a11y.Dump("Zumro Drive")) << "\n"
        << ResultText(a11y.Dump(kDone)) << "\n--- rclone log\n"
        << ReadFileOrEmpty(dirs_.RcloneLog());
  }

  // The report dialog once it shows text.
  void WaitReport(const std::string& text) {
    ASSERT_TRUE(desktop_.A11y().WaitFor({.window = kDone, .role = "label", .name = text}, {}, 120s))
        << ResultText(desktop_.A11y().Dump(kDone));
  }

  // Every path under home_ outside the program's own folders, the drive and
  // what the test writes itself (pictures, the app's output), with the
  // contents of its files.
  std::map<std::string, std::string> Outside() {
    const std::vector<std::string> skipped = {dirs_.config, dirs_.cache, dirs_.logs, mount_point_,
                                              shots_};
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) {
        it.disable_recursion_pending();
        continue;
      }
      if (path.ends_with(".out") || path.ends_with(".err")) continue;
      out[path] = it->is_regular_file() && !it->is_symlink() ? ReadFileOrEmpty(path) : "";
    }
    return out;
  }
};

// Cancel in the first dialog, with the box ticked, and in the upload
// dialog changes nothing. "Upload now, then uninstall": the progress dialog
// while the storage does not answer, then the file goes up, and only then
// the uninstall and its report; the settings and the saved password stay.
TEST_F(AppUninstallBedTest, UploadNowThenUninstallSendsTheFileFirst) {
  auto app = StartSignedIn();
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string uploading = "Uploading to Zumro";
  const A11yTarget upload_first{
      .window = kPending, .role = "push button", .name = "Upload now, then uninstall"};
  auto unchanged = [&] {
    EXPECT_THAT(MountsUnder(mount_point_), ElementsAre(mount_point_));
    EXPECT_TRUE(app->Running());
    EXPECT_TRUE(fs::exists(dirs_.SettingsFile()));
  };
  {
    auto resume = WriteWaiting("waiting.bin", Bytes(10'000, 3));
    ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
    const A11yTarget uninstall{
        .window = kSettingsTitle, .role = "push button", .name = "Uninstall Zumro Drive…"};
    ASSERT_TRUE(a11y.WaitFor(uninstall));
    ASSERT_TRUE(a11y.Press(uninstall));
    const A11yTarget box{.window = kQuestion, .role = "check box", .name = kRemoveData};
    ASSERT_TRUE(a11y.WaitFor(box, {.without = {"checked"}}));
    ASSERT_TRUE(a11y.Action(box, "Toggle"));
    ASSERT_TRUE(a11y.WaitFor(box, {.states = {"checked"}}));
    ASSERT_TRUE(a11y.Press({.window = kQuestion, .role = "push button", .name = "Cancel"}));
    ASSERT_TRUE(Hidden(kQuestion));
    unchanged();

    ASSERT_NO_FATAL_FAILURE(UninstallWithAFileWaiting(false));
    ASSERT_TRUE(a11y.Press(upload_first));
    const A11yTarget cancel{.window = uploading, .role = "push button", .name = "Cancel"};
    ASSERT_TRUE(a11y.WaitFor(cancel));
    Shoot(uploading, "uninstall-uploading.png");
    ASSERT_TRUE(a11y.Press(cancel));
    ASSERT_TRUE(Hidden(uploading));
    unchanged();

    // Again, and this time the storage answers.
    ASSERT_NO_FATAL_FAILURE(UninstallWithAFileWaiting(false));
    ASSERT_TRUE(a11y.Press(upload_first));
    ASSERT_TRUE(a11y.WaitFor(cancel));
    unchanged();
  }
  WaitReport(
      "Disconnected the drive.\nRemoved start at login.\nRemoved \"Copy Zumro link\" from the file "
      "manager.\n\n" +
      std::string(kHint));
  // The report comes once the file is in the storage.
  EXPECT_EQ(ObjectStatus("waiting.bin"), 200);
  EXPECT_THAT(MountsUnder(mount_point_), IsEmpty());

  auto exit = app->WaitExit(90s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  EXPECT_EQ(config::Load(dirs_.SettingsFile()).settings.email, testbed::kAlice.email);
  EXPECT_TRUE(creds::Open(creds::kKindFile, dirs_.CredentialsFile())->Get(testbed::kAlice.email));
}

// The box unticked and "Uninstall now, keep them on this computer": the
// uninstall goes ahead, the waiting file stays in the cache, and the app
// started again sends it.
TEST_F(AppUninstallBedTest, UninstallNowKeepsTheWaitingFileForTheNextStart) {
  auto app = StartSignedIn();
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string data = Bytes(10'000, 9);
  {
    auto resume = WriteWaiting("kept.bin", data);
    ASSERT_NO_FATAL_FAILURE(UninstallWithAFileWaiting(false));
    ASSERT_TRUE(a11y.Press({.window = kPending,
                            .role = "push button",
                            .name = "Uninstall now, keep them on this computer"}));
    WaitReport(
        "Disconnected the drive.\nRemoved start at login.\nRemoved \"Copy Zumro link\" from the "
        "file manager.\n\n" +
        std::string(kHint));
    auto exit = app->WaitExit(90s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
    EXPECT_THAT(MountsUnder(home_.path()), IsEmpty());
    // Kept in the cache, whole.
    std::vector<std::string> cached;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dirs_.cache, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "kept.bin" && it->is_regular_file()) {
        cached.push_back(ReadFileOrEmpty(it->path().string()));
      }
    }
    EXPECT_THAT(cached, Contains(data));
  }
  app = StartApp("again");
  ASSERT_TRUE(Eventually([&] { return ObjectStatus("kept.bin") == 200; }, 120s));
  auto got = bed_->SwiftRequest(session_, "GET", container_ + "/kept.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, data);
  Quit(*app);
}

// The box ticked and "Discard them and uninstall…": the second question,
// then the report naming the saved password; at the quit the settings,
// saved password, cache (the waiting file with it) and logs are gone,
// nothing is mounted any more and nothing else in the home was touched.
TEST_F(AppUninstallBedTest, DiscardAndUninstallRemovesTheDataAtTheQuit) {
  const std::string entry = home_.Join("xdg/autostart/roverevodo.desktop");
  fs::create_directories(fs::path(entry).parent_path());
  base::testing::WriteFileOrDie(entry, "[Desktop Entry]\nType=Application\nName=Zumro Drive\n");
  const std::string script =
      home_.Join(".local/share/nautilus-python/extensions/roverevodo_copy_link.py");
  auto app = StartSignedIn();
  ASSERT_TRUE(Eventually([&] { return fs::exists(script); }, 30s));
  testbed::Accessibility& a11y = desktop_.A11y();
  auto resume = WriteWaiting("discarded.bin", Bytes(20'000, 5));
  ASSERT_NO_FATAL_FAILURE(UninstallWithAFileWaiting(true));
  const std::map<std::string, std::string> before = Outside();
  ASSERT_TRUE(a11y.Press(
      {.window = kPending, .role = "push button", .name = "Discard them and uninstall…"}));
  const std::string sure = "Discard unsaved files?";
  ASSERT_TRUE(a11y.WaitFor({.window = sure,
                            .role = "label",
                            .name = "1 file(s) will be permanently lost. This cannot be undone."}))
      << ResultText(a11y.Dump(sure));
  ASSERT_TRUE(a11y.WaitFor({.window = sure, .role = "push button", .name = "Yes"}));
  Shoot(sure, "uninstall-discard.png");
  ASSERT_TRUE(a11y.Press({.window = sure, .role = "push button", .name = "Yes"}));

  WaitReport(
      "Disconnected the drive.\nRemoved start at login.\nRemoved \"Copy Zumro link\" from "
      "the file manager.\nRemoved the saved password for " +
      std::string(testbed::kAlice.email) + ".\n\n" + kHint);
  Shoot(kDone, "uninstalled-data-removed.png");
  EXPECT_THAT(MountsUnder(mount_point_), IsEmpty());
  const std::map<std::string, std::string> reported = Outside();

  auto exit = app->WaitExit(90s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  for (const std::string& root : {dirs_.config, dirs_.cache, dirs_.logs}) {
    EXPECT_FALSE(fs::exists(root)) << root;
  }
  EXPECT_THAT(MountsUnder(home_.path()), IsEmpty());
  // The uninstall removed start at login and the file manager's script with
  // the folders it serves; nothing else outside the program's folders went
  // or changed, at the report or at the quit.
  const std::string roots = home_.Join(".local/share/roverevodo/file-manager-roots.json");
  std::map<std::string, std::string> expected = before;
  for (const std::string& removed : {entry, script, roots}) {
    EXPECT_EQ(expected.erase(removed), 1u) << removed;
  }
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(Outside(), expected);
}

}  // namespace
}  // namespace zumro::e2e
