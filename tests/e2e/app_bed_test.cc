// The desktop app of the built program end to end, on a desktop of the
// test's own (Xvfb with a work area, a private session bus with a tray host
// and the notification stand-in, the accessibility bus, a recording
// xdg-open) and the demo stack: the shared Swift bed's identity stand-in,
// rclone through the compatibility layer, FUSE. Widgets are driven over the
// accessibility bus, the tray over dbusmenu, as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing.h"
#include "apiv2/s3access.h"
#include "apiv2/s3keys.h"
#include "base/crypto.h"
#include "base/testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "e2e/testing.h"
#include "ipc/listener.h"
#include "testbed/account_service.h"
#include "testbed/desktop.h"
#include "testbed/release_feed.h"
#include "testbed/screenshot.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Bytes;
using agent::testing::WriteThrough;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using testbed::A11yTarget;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Targets find their window by this title, dash included, so it has to match what the app shows
// character for character. The tests below use it both for the first sign-in and for the page that
// returns after a log-out or a refused password.
constexpr char kSignInTitle[] = "Zumro Drive — Sign In";
// The label is looked up by its whole text, so rewording the app's message makes the wait for it
// run out rather than fail on a comparison.
constexpr char kBadCredentials[] =
    "That email and password don't match a Zumro account. Check them and try again. If you just "
    "created your account, open the confirmation email first.";

using AppBedTest = AppOnBedTest;

// Walks one running process through its whole life: signed out, a second start, a refused
// password, a good one, the tray, log-out and quit. Each step leaves the state that the next
// needs, so steps can't be reordered freely; the menu check, for one, depends on the drive being
// up and on the address typed earlier.
TEST_F(AppBedTest, SignInMountsTheDriveAndTheTrayFollows) {
  SaveSignedOut();
  auto app = StartApp("app");
  testbed::Accessibility& a11y = desktop_.A11y();
  // A target holds only the window, role and name to look for. That is why it can be built before
  // the widget is on the screen, and why this one serves again after the window has been hidden
  // and shown, and once more after the log-out.
  const A11yTarget email{.window = kSignInTitle, .role = "text", .name = "Email"};
  const A11yTarget password{.window = kSignInTitle, .role = "password text", .name = "Password"};
  const A11yTarget sign_in{.window = kSignInTitle, .role = "push button", .name = "Sign In"};
  // Focus on the email field stands for a page that is ready for typing; the steps that follow
  // read and fill its fields.
  ASSERT_TRUE(a11y.WaitFor(email, {.states = {"focused"}}));
  auto folder = a11y.WaitFor({.window = kSignInTitle, .role = "text", .name = "Folder"});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->text, mount_point_);
  Shoot(kSignInTitle, "sign-in.png");

  // Closing the window only hides it; a second start shows the first's
  // page again and exits 0.
  CloseWindow(kSignInTitle);
  // The window has to be seen gone before the second start. Otherwise the wait for the email field
  // after it would be met by a window that had never closed, and would prove nothing about the
  // second start.
  ASSERT_TRUE(Hidden(kSignInTitle));
  EXPECT_TRUE(app->Running());
  // Run with no arguments, as a second launch from the desktop would be. The result holds this
  // short-lived process's own exit code, while `app` remains the handle of the first process.
  auto second = Program({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 0);
  ASSERT_TRUE(a11y.WaitFor(email));

  ASSERT_TRUE(a11y.SetText(email, testbed::kAlice.email));
  ASSERT_TRUE(a11y.SetText(password, "not-the-password"));
  ASSERT_TRUE(a11y.Press(sign_in));
  ASSERT_TRUE(a11y.WaitFor({.window = kSignInTitle, .role = "label", .name = kBadCredentials}))
      << ResultText(a11y.Dump(kSignInTitle));
  Shoot(kSignInTitle, "sign-in-error.png");

  // The refused attempt has to be over before the next press, so the test waits until the button
  // can be used again. Only the password is typed anew; the address from the first attempt is
  // still in its field.
  ASSERT_TRUE(a11y.WaitFor(sign_in, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.SetText(password, testbed::kAlice.password));
  ASSERT_TRUE(a11y.Press(sign_in));
  // The notification marks the end of the mount. The file is read straight after it without
  // polling, so this wait must stay ahead of the read.
  ASSERT_TRUE(Notified("Your Zumro drive is ready at " + mount_point_));
  EXPECT_EQ(ReadFileOrEmpty(mount_point_ + "/Welcome.txt"), kWelcome);
  EXPECT_TRUE(Hidden(kSignInTitle));

  const std::string open = "Open Zumro Drive (" + mount_point_ + ")";
  const testbed::TrayMenuEntry menu = WaitMenuWith(open);
  // ElementsAre compares the complete list in order, with "-" for a separator. An entry added to,
  // dropped from or moved in the signed-in menu has to be changed here as well.
  EXPECT_THAT(menu.Shown(), ElementsAre("Zumro is up to date", open, "Refresh File List", "-",
                                        testbed::kAlice.email, "Zumro Dashboard", "Settings…",
                                        "Badges…", "S3 Keys…", "Log Out…", "-", "Quit Zumro Drive"))
      << testbed::Describe(menu);
  ASSERT_TRUE(desktop_.Tray().Click(open));
  // The click goes to the app over the bus and xdg-open then runs as a process of its own, so its
  // record can appear some time after Click has returned. The poll looks for the mount point
  // anywhere in the record.
  EXPECT_TRUE(Eventually(
      [&] {
        auto opened = desktop_.XdgOpened();
        return std::find(opened.begin(), opened.end(), mount_point_) != opened.end();
      },
      30s));

  // Log out with nothing waiting: the confirmation, then the notification
  // and the Sign In page.
  ASSERT_TRUE(desktop_.Tray().Click("Log Out…"));
  const A11yTarget log_out{.window = "Log out of Zumro?", .role = "push button", .name = "Log Out"};
  ASSERT_TRUE(a11y.WaitFor(log_out));
  Shoot("Log out of Zumro?", "log-out.png");
  ASSERT_TRUE(a11y.Press(log_out));
  ASSERT_TRUE(Notified("You have logged out of Zumro Drive."));
  ASSERT_TRUE(a11y.WaitFor(email));
  WaitMenuWith("Sign In…");

  // Logging out leaves the app running on its Sign In page, so it still has to be ended. Two
  // results are checked: the exit code of the command that asks, and then the app's own exit,
  // which may come later.
  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  auto exit = app->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
}

// Covers both answers to the quit question with two runs of the app over the same folders. The
// first run quits with "later.bin" unsent and the second start must send it; that second run then
// quits by way of "Upload now", which must not end the app before "first.bin" has arrived.
TEST_F(AppBedTest, QuitWithUploadsWaitingAsksAndNothingIsLost) {
  SignIn();
  auto app = StartApp("first");
  const std::string open = "Open Zumro Drive (" + mount_point_ + ")";
  WaitMenuWith(open);
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string data = Bytes(40'000, 3);
  {
    // The object `resume` keeps the storage stopped for as long as it lives, which is what keeps
    // the file waiting. The braces set that time: the dialog, the refused quit and the app's exit
    // all have to happen inside them.
    auto resume = WriteWaiting("later.bin", data);
    ASSERT_TRUE(desktop_.Tray().Click("Quit Zumro Drive"));
    const std::string question = "Files are still uploading";
    // Reads the dialog's buttons once, in the order they are listed. If the query fails the result
    // is an empty list, so the comparison below fails with a readable message instead of the test
    // touching a missing value.
    auto buttons = [&] {
      std::vector<std::string> out;
      auto all = a11y.All({.window = question, .role = "push button"});
      if (all) {
        for (const auto& b : *all) out.push_back(b.name);
      }
      return out;
    };
    // The buttons are listed once, without polling, so the test first waits for one of them to be
    // there.
    ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "push button", .name = "Cancel"}));
    EXPECT_THAT(buttons(),
                ElementsAre("Upload now, then quit", "Quit now, upload later", "Cancel"));
    Shoot(question, "pending-uploads.png");

    // The command line's quit is refused while they wait; forced, it ends the app.
    auto refused = Program({"quit"});
    // Exit code 3 is how the command reports a refusal because of waiting files. The pointer is
    // checked first, since a command that could not be run has no code to read.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 3);
    EXPECT_TRUE(app->Running());

    ASSERT_TRUE(
        a11y.Press({.window = question, .role = "push button", .name = "Quit now, upload later"}));
    auto exit = app->WaitExit(90s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  }
  // Asked only after the block, when the storage answers again and the app has already ended. A
  // 404 here shows that the file had not gone up before the exit, so the 200 after the second
  // start can only come from that start.
  EXPECT_EQ(ObjectStatus("later.bin"), 404);

  // The next start sends it.
  app = StartApp("second");
  // The second process is given nothing about the file; it has to find it in the cache that the
  // first one left behind. The long limit allows for the start, the mount and the upload together.
  ASSERT_TRUE(Eventually([&] { return ObjectStatus("later.bin") == 200; }, 120s));

  // Upload first: the progress dialog, then the app ends once the queue is empty.
  {
    // A second hold on the storage, for the second file. While it lasts the upload can't finish,
    // so the progress dialog stays up long enough to be found and photographed, and the app must
    // still be running at the end of the block.
    auto resume = WriteWaiting("first.bin", Bytes(30'000, 5));
    ASSERT_TRUE(desktop_.Tray().Click("Quit Zumro Drive"));
    const A11yTarget upload{.window = "Files are still uploading",
                            .role = "push button",
                            .name = "Upload now, then quit"};
    ASSERT_TRUE(a11y.WaitFor(upload));
    ASSERT_TRUE(a11y.Press(upload));
    ASSERT_TRUE(
        a11y.WaitFor({.window = "Uploading to Zumro", .role = "push button", .name = "Cancel"}));
    Shoot("Uploading to Zumro", "upload-progress.png");
    EXPECT_TRUE(app->Running());
  }
  // Leaving the block has let the storage go on, so the upload can finish and the app can end by
  // itself. No further click or command is sent; the object's status afterwards shows that the
  // exit came after the upload.
  auto exit = app->WaitExit(120s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_EQ(ObjectStatus("first.bin"), 200);
}

// Goes through the same two questions twice with one waiting file: first answering "No" at the
// second, then "Yes". The second round only works if the first changed nothing, because the same
// questions must come up again.
TEST_F(AppBedTest, LogOutWithUploadsWaitingNeedsTheSecondConfirmation) {
  SignIn();
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string question = "Files are still uploading";
  const std::string sure = "Discard unsaved files?";
  // Held for nearly the whole test rather than in a block, since the file must still be waiting in
  // both rounds. If it went up in between, the second click on "Log Out…" would have no upload to
  // ask about.
  auto resume = WriteWaiting("draft.bin", Bytes(20'000, 7));

  // Declining the second question keeps everything.
  ASSERT_TRUE(desktop_.Tray().Click("Log Out…"));
  ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "push button", .name = "Cancel"}));
  std::vector<std::string> buttons;
  // value_or returns a vector by value, and the loop keeps that vector alive while it runs. A
  // failed query becomes an empty list, which the comparison after the loop then reports.
  for (const auto& b : a11y.All({.window = question, .role = "push button"})
                           .value_or(std::vector<testbed::A11yWidget>{})) {
    buttons.push_back(b.name);
  }
  EXPECT_THAT(buttons,
              ElementsAre("Upload now, then log out", "Discard them and log out…", "Cancel"));
  ASSERT_TRUE(
      a11y.Press({.window = question, .role = "push button", .name = "Discard them and log out…"}));
  // The label with the number of files is checked before an answer is given. One file was written,
  // hence "1 file(s)"; another file waiting at this point would change the text.
  auto no = a11y.WaitFor({.window = sure, .role = "push button", .name = "No"});
  ASSERT_TRUE(no) << ResultText(a11y.Dump(sure));
  ASSERT_TRUE(a11y.WaitFor({.window = sure,
                            .role = "label",
                            .name = "1 file(s) will be permanently lost. This cannot be undone."}))
      << ResultText(a11y.Dump(sure));
  ASSERT_TRUE(a11y.Press({.window = sure, .role = "push button", .name = "No"}));
  EXPECT_TRUE(Hidden("Zumro Drive"));
  EXPECT_TRUE(app->Running());
  // "Log Out…" in the menu shows that the session survived the declined question; after a real
  // log-out the test finds "Sign In…" there instead.
  WaitMenuWith("Log Out…");

  // Discarding them logs out.
  ASSERT_TRUE(desktop_.Tray().Click("Log Out…"));
  ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "push button", .name = "Cancel"}));
  ASSERT_TRUE(
      a11y.Press({.window = question, .role = "push button", .name = "Discard them and log out…"}));
  ASSERT_TRUE(a11y.WaitFor({.window = sure, .role = "push button", .name = "Yes"}));
  ASSERT_TRUE(a11y.Press({.window = sure, .role = "push button", .name = "Yes"}));
  ASSERT_TRUE(Notified("You have logged out of Zumro Drive."));
  ASSERT_TRUE(a11y.WaitFor({.window = kSignInTitle, .role = "text", .name = "Email"}));
  WaitMenuWith("Sign In…");
  // The storage is let go before the app is asked to end. A plain quit is enough here: the command
  // is refused only while files wait, and the one that did has been discarded.
  resume.reset();
  ASSERT_TRUE(Program({"quit"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

TEST_F(AppBedTest, RefusedSavedPasswordAsksToSignInAgain) {
  SignIn();
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  // The password is changed elsewhere; rclone goes, and the remount's
  // sign-in is refused.
  ASSERT_TRUE(bed_->SetIdentity({{"status", 401}}));
  // The pid is assigned inside the polled condition, so when the wait succeeds `pid` already holds
  // the text that was found not to be empty. std::stoi below reads the leading digits and ignores
  // a line break after them.
  std::string pid;
  ASSERT_TRUE(
      Eventually([&] { return !(pid = ReadFileOrEmpty(dirs_.RclonePIDFile())).empty(); }, 30s));
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  const std::string sentence = "Zumro did not accept your saved password. Please sign in again.";
  ASSERT_TRUE(Notified(sentence));
  // The same sentence is expected twice: in the notification, and on the page for a user who
  // missed it. The address is filled in again, so that only the password has to be typed.
  ASSERT_TRUE(desktop_.A11y().WaitFor({.window = kSignInTitle, .role = "label", .name = sentence}))
      << ResultText(desktop_.A11y().Dump(kSignInTitle));
  auto email = desktop_.A11y().WaitFor({.window = kSignInTitle, .role = "text", .name = "Email"});
  ASSERT_TRUE(email);
  EXPECT_EQ(email->text, testbed::kAlice.email);
  WaitMenuWith("Sign-in needed");
  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// The data is chosen so that each part of the page has something to show: one badge earned but not
// yet seen, with progress to its second level, and one not earned. The page is then opened twice,
// because showing a new award changes how it looks the next time.
TEST_F(AppBedTest, BadgesPageFromTheTrayAndADetailDialog) {
  testbed::AccountService account;
  ASSERT_TRUE(account.Listen());
  account.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  // Level 1 of a badge is shown as Bronze and level 2 as Silver, which is where the names in the
  // checks below come from. The second badge is missing from the earned list that follows, so it
  // fills the "Still to earn" part.
  account.SetBadgeCatalog(
      {{"catalog_version", "v1"},
       {"categories", base::Json::array()},
       {"badges",
        {{{"id", "uploader"},
          {"name", "Uploader"},
          {"description", "Upload files"},
          {"levels",
           {{{"level", 1}, {"threshold", 1}, {"unit", "gb"}, {"text", "Upload 1 GB"}},
            {{"level", 2}, {"threshold", 10}, {"unit", "gb"}, {"text", "Upload 10 GB"}}}}},
         {{"id", "sharer"},
          {"name", "Sharer"},
          {"description", "Share a link"},
          {"levels", {{{"level", 1}, {"threshold", 1}, {"unit", "count"}}}}}}}});
  // One earned entry gives "You have earned 1 badge", and `seen` being false gives the "New" in
  // front of its date. The progress entry, 4 of 10 in gb towards level 2, becomes "4 GB of 10 GB
  // for Silver" in the detail dialog.
  account.SetBadges(
      testbed::kAlice.email,
      {{"catalog_version", "v1"},
       {"earned",
        {{{"id", "uploader"},
          {"level", 1},
          {"earned_at", "2025-03-07T10:00:00Z"},
          {"seen", false}}}},
       {"progress",
        {{{"id", "uploader"}, {"next_level", 2}, {"current", 4}, {"target", 10}, {"unit", "gb"}}}},
       {"evaluated_at", "2025-03-08T00:00:00Z"}});
  account.SetBadgeIcon("uploader", "svg",
                       R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)~"
                       R"~(<circle cx="5" cy="5" r="5" fill="#2a2"/></svg>)~");
  SignIn([&](config::Settings& s) {
    s.api_url = account.BaseURL();
    // The badge watcher would mark the new award seen on its own.
    s.badge_notifications = false;
  });
  // The date shown depends on the time zone. The award's 10:00 UTC on 7 March is already midnight
  // of 8 March at UTC+14, so the zone is fixed to keep "7 Mar 2025" true on any machine.
  auto app = StartApp("app", {"TZ=UTC"});
  WaitMenuWith("Badges…");
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string page = "Zumro Drive — Badges";
  ASSERT_TRUE(desktop_.Tray().Click("Badges…"));
  ASSERT_TRUE(
      a11y.WaitFor({.window = page,
                    .role = "label",
                    .name = "You have earned 1 badge. Click a badge to see what it takes."}))
      << ResultText(a11y.Dump(page));
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "New · 7 Mar 2025"}))
      << a11y.Dump(page).value_or("");
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "Still to earn"}));
  // With the watcher off, this request can only come from the page. It has to arrive before the
  // page is opened again, since it is what turns "New · 7 Mar 2025" into the date alone.
  ASSERT_TRUE(Eventually([&] { return account.Count("POST", "/account/badges/seen") == 1; }, 30s));
  Shoot(page, "badges.png");

  const A11yTarget card{.window = page, .role = "push button", .name = "Uploader (Bronze)"};
  ASSERT_TRUE(a11y.Press(card)) << ResultText(a11y.Dump(page));
  // The dialog's window title is the same text as the card's name. The two are told apart by the
  // window that each target names.
  const std::string detail = "Uploader (Bronze)";
  ASSERT_TRUE(a11y.WaitFor(
      {.window = detail, .role = "label", .name = "Upload files Earned on 7 March 2025."}))
      << ResultText(a11y.Dump(detail));
  ASSERT_TRUE(
      a11y.WaitFor({.window = detail, .role = "label", .name = "4 GB of 10 GB for Silver"}));
  Shoot(detail, "badge-detail.png");
  ASSERT_TRUE(a11y.Press({.window = detail, .role = "push button", .name = "Close"}));
  EXPECT_TRUE(Hidden(detail));

  // The next opening shows the date alone.
  ASSERT_TRUE(desktop_.Tray().Click("Badges…"));
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "7 Mar 2025"}))
      << ResultText(a11y.Dump(page));
  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// Settings from the tray, signed in to the account service's stand-in: the
// account, the status line following an upload, the plan; start at login
// saved; the upgrade hands the checkout page to xdg-open, and the purchase
// made there brings the notification and the new plan.
TEST_F(AppBedTest, SettingsFromTheTrayFollowsTheDriveAndTheUpgrade) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  // The quota comes first and the used bytes second. Units are decimal: 1,000,000,000 of
  // 5,000,000,000 bytes reads as "1 GB of 5 GB used (20%)" in the plan label.
  service.SetUsage(testbed::kAlice.email, 5'000'000'000, 1'000'000'000);
  // Start at login begins switched off, so the first toggle below turns it on and creates the
  // entry, and the second turns it off and removes it.
  SignIn([&](config::Settings& s) {
    s.api_url = service.BaseURL();
    s.auto_start = false;
  });
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string title = "Zumro Drive — Settings";
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  ASSERT_TRUE(a11y.WaitFor({.window = title, .role = "label", .name = testbed::kAlice.email}));
  // The three lines are one label, line breaks included, so they are matched as a single name. The
  // upgrade step waits for this text again, so that the button is pressed on a page that has
  // already loaded its plan.
  const std::string plan = "Plan: Free\nStorage: 1 GB of 5 GB used (20%)\nStatus: Free plan";
  ASSERT_TRUE(a11y.WaitFor({.window = title, .role = "label", .name = plan}))
      << ResultText(a11y.Dump(title));

  // The status line follows a file that waits to upload, then its upload.
  {
    // 10,000 bytes are shown as "10.0 KB", again in decimal units. The label has to be found
    // inside the block, while the storage is stopped; afterwards the file may go up at any moment.
    auto resume = WriteWaiting("status.bin", Bytes(10'000, 9));
    ASSERT_TRUE(a11y.WaitFor(
        {.window = title, .role = "label", .name = "Uploading 1 file(s) — 10.0 KB left"}))
        << ResultText(a11y.Dump(title));
  }
  // No states are asked for, hence the empty braces; they are there to reach the third argument, a
  // limit long enough for the upload to finish.
  ASSERT_TRUE(
      a11y.WaitFor({.window = title, .role = "label", .name = "Zumro is up to date"}, {}, 120s))
      << ResultText(a11y.Dump(title));
  Shoot(title, "settings.png");

  // Start at login, saved: the autostart entry is written, and removed again.
  const std::string entry = home_.Join("xdg/autostart/roverevodo.desktop");
  const A11yTarget start_at_login{.window = title,
                                  .role = "check box",
                                  .name = "Start Zumro Drive when I sign in to this computer"};
  const A11yTarget save{.window = title, .role = "push button", .name = "Save"};
  ASSERT_TRUE(a11y.Action(start_at_login, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(start_at_login, {.states = {"checked"}}));
  ASSERT_TRUE(a11y.Press(save));
  ASSERT_TRUE(Hidden(title));
  // The entry is polled for, because a hidden window doesn't by itself prove that the file has
  // been written.
  EXPECT_TRUE(Eventually([&] { return fs::exists(entry); }, 30s));
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  // Reopening the page checks that the choice was kept, and not only that the entry was written.
  // It also fixes the starting point for the next toggle, which flips whatever state it finds.
  ASSERT_TRUE(a11y.WaitFor(start_at_login, {.states = {"checked"}}));
  ASSERT_TRUE(a11y.Action(start_at_login, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(start_at_login, {.without = {"checked"}}));
  ASSERT_TRUE(a11y.Press(save));
  ASSERT_TRUE(Hidden(title));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(entry); }, 30s));

  // The upgrade.
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  ASSERT_TRUE(a11y.WaitFor({.window = title, .role = "label", .name = plan}));
  ASSERT_TRUE(a11y.Press({.window = title, .role = "push button", .name = "Upgrade storage…"}));
  EXPECT_TRUE(Eventually(
      [&] {
        // Only the start of the address is compared, because what follows belongs to the one
        // checkout session. The record is read afresh on each try, and may hold other addresses
        // too.
        for (const std::string& opened : desktop_.XdgOpened()) {
          if (opened.starts_with("https://checkout.zumro.invalid/session/")) return true;
        }
        return false;
      },
      30s));
  ASSERT_TRUE(service.WaitForRequests(1, 30s));
  // The purchase is completed only once the app has asked for /changes. From then on it is
  // following the account, so the notification and the new plan below come from news of the
  // purchase and not from a first load.
  ASSERT_TRUE(Eventually([&] { return service.Count("GET", "/changes") >= 1; }, 30s));
  service.CompletePurchase(testbed::kAlice.email, "plus");
  ASSERT_TRUE(Notified("Your Zumro plan changed."));
  ASSERT_TRUE(Eventually(
      [&] {
        // A query can fail while the page is being redrawn; that counts as "not yet" and the poll
        // goes on. The match stops after the plan's name, because the storage figures on the
        // following lines differ from plan to plan.
        auto labels = a11y.All({.window = title, .role = "label"});
        if (!labels) return false;
        for (const auto& l : *labels) {
          if (l.name.starts_with("Plan: Plus")) return true;
        }
        return false;
      },
      30s))
      << ResultText(a11y.Dump(title));
  Shoot(title, "settings-upgraded.png");

  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// The folder changed in Settings while the drive is up: with a file waiting
// the change is only saved ("Change saved"); once it has gone up, Save
// remounts the drive at the new folder. An account that must accept the
// terms first is told so beside "Review terms…".
TEST_F(AppBedTest, SettingsMovesTheDriveAndAsksForTheTerms) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  service.RequireTerms(true);
  SignIn([&](config::Settings& s) { s.api_url = service.BaseURL(); });
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string title = "Zumro Drive — Settings";
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  ASSERT_TRUE(a11y.WaitFor({.window = title,
                            .role = "label",
                            .name = "Accept Zumro's Terms of Service and Privacy Policy to see "
                                    "your plan, search and copy links."}))
      << ResultText(a11y.Dump(title));
  ASSERT_TRUE(a11y.WaitFor({.window = title, .role = "push button", .name = "Review terms…"},
                           {.states = {"showing"}}));
  Shoot(title, "settings-terms.png");

  const std::string moved = home_.Join("Moved");
  const A11yTarget folder{.window = title, .role = "text", .name = "Folder"};
  const A11yTarget save{.window = title, .role = "push button", .name = "Save"};
  {
    // The save has to happen while this hold lasts: the waiting file is what makes the app store
    // the new folder and answer with "Change saved" instead of remounting.
    auto resume = WriteWaiting("waiting.bin", Bytes(10'000, 4));
    ASSERT_TRUE(a11y.SetText(folder, moved));
    ASSERT_TRUE(a11y.Press(save));
    const A11yTarget ok{.window = "Change saved", .role = "push button", .name = "OK"};
    ASSERT_TRUE(a11y.WaitFor(ok)) << ResultText(a11y.Dump("Change saved"));
    Shoot("Change saved", "settings-change-saved.png");
    ASSERT_TRUE(a11y.Press(ok));
  }
  EXPECT_EQ(ReadFileOrEmpty(mount_point_ + "/Welcome.txt"), kWelcome) << "still where it was";
  // The second change must not begin before the file has gone up, or it too would only be saved
  // and the "ready at" notification would never come.
  ASSERT_TRUE(Eventually([&] { return ObjectStatus("waiting.bin") == 200; }, 120s));

  // Changed again once nothing waits: the drive moves.
  const std::string elsewhere = home_.Join("Elsewhere");
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  // The field shows the folder saved earlier although the drive is still mounted at the old one.
  // Waiting for that text also makes sure that the page has filled its fields before the test
  // types over them.
  ASSERT_TRUE(a11y.WaitFor(folder, {.text = moved}));
  ASSERT_TRUE(a11y.SetText(folder, elsewhere));
  ASSERT_TRUE(a11y.Press(save));
  ASSERT_TRUE(Notified("Your Zumro drive is ready at " + elsewhere));
  EXPECT_EQ(ReadFileOrEmpty(elsewhere + "/Welcome.txt"), kWelcome);
  EXPECT_TRUE(Hidden(title));

  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// The S3 keys page from the tray, signed in to the account service's
// stand-in: a new key, its one-time secret on the real clipboard with the
// secret hint, and the clipboard emptied after the (shortened) period.
TEST_F(AppBedTest, S3KeysNewKeyAndItsSecret) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  SignIn([&](config::Settings& s) { s.api_url = service.BaseURL(); });
  // Shortens the time the secret stays on the clipboard to two seconds. The clipboard reads after
  // "Copied" have to fit into it, so slow steps such as a screenshot don't belong between the copy
  // and those reads.
  auto app = StartApp("app", {"ROVEREVODO_DEV_SECRET_CLIPBOARD_MS=2000"});
  WaitMenuWith("S3 Keys\u2026");
  ASSERT_TRUE(desktop_.Tray().Click("S3 Keys\u2026"));
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string page = "Zumro Drive \u2014 S3 keys";
  ASSERT_TRUE(a11y.WaitFor({.window = page,
                            .role = "label",
                            .name = "You have no active S3 keys. Make one for each app that "
                                    "should reach your Zumro storage."}))
      << ResultText(a11y.Dump(page));
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "push button", .name = "New key\u2026"},
                           {.states = {"enabled"}}));
  Shoot(page, "s3-keys-empty.png");

  ASSERT_TRUE(a11y.Press({.window = page, .role = "push button", .name = "New key\u2026"}));
  const std::string dialog = "New S3 key";
  const A11yTarget name{.window = dialog, .role = "text", .name = "Name"};
  const A11yTarget password{.window = dialog, .role = "password text", .name = "Password"};
  const A11yTarget create{.window = dialog, .role = "push button", .name = "Create key"};
  ASSERT_TRUE(a11y.WaitFor(name, {.states = {"focused"}})) << ResultText(a11y.Dump(dialog));
  ASSERT_TRUE(a11y.SetText(name, "Backup NAS"));
  // A wrong password comes first, to see the refusal inside the dialog. The name is typed once
  // only; it has to survive the failed attempt.
  ASSERT_TRUE(a11y.SetText(password, "not-the-password"));
  ASSERT_TRUE(a11y.Press(create));
  ASSERT_TRUE(a11y.WaitFor({.window = dialog,
                            .role = "label",
                            .name = "That password isn't right. Enter the password you use to "
                                    "sign in to Zumro."}))
      << ResultText(a11y.Dump(dialog));
  // After the refusal the field gets the focus back and is empty. The text is read from the same
  // answer that reported the focus, so both are seen in one state of the widget.
  auto emptied = a11y.WaitFor(password, {.states = {"focused"}});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->text, "");
  Shoot(dialog, "s3-new-key-wrong-password.png");
  ASSERT_TRUE(a11y.WaitFor(create, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.SetText(password, testbed::kAlice.password));
  ASSERT_TRUE(a11y.Press(create));

  const std::string secret = "Your new S3 key";
  const A11yTarget done{.window = secret, .role = "push button", .name = "Done"};
  ASSERT_TRUE(a11y.WaitFor(done)) << ResultText(a11y.Dump(secret));
  Shoot(secret, "s3-secret.png");
  // "Done" before a copy asks; "No" keeps the dialog.
  ASSERT_TRUE(a11y.Press(done));
  const std::string ask = "Close without copying the secret?";
  ASSERT_TRUE(a11y.WaitFor({.window = ask, .role = "push button", .name = "No"}));
  Shoot(ask, "s3-secret-close-uncopied.png");
  ASSERT_TRUE(a11y.Press({.window = ask, .role = "push button", .name = "No"}));
  // The question must be gone before the dialog beneath it is used again. The target names just a
  // window, so this waits for the whole window and not for one widget in it.
  auto answered = a11y.WaitGone({.window = ask});
  ASSERT_TRUE(answered) << answered.error().Text() << "\n" << ResultText(a11y.Dump(ask));

  // The secret's "Copy" is the second in the dialog, after the access key ID's.
  ASSERT_TRUE(a11y.Press({.window = secret, .role = "push button", .name = "Copy", .index = 1}));
  // The button's new name is the sign that the copy was made; reading the clipboard before it
  // could find the old content.
  ASSERT_TRUE(a11y.WaitFor({.window = secret, .role = "push button", .name = "Copied"}));
  // Runs xclip on the test's own display, with any extra arguments placed after the fixed ones. A
  // failed run also gives "", and xclip fails when the selection has nothing to offer, so an
  // emptied clipboard reads as "" either way.
  const auto clip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    auto ran = base::Run(base::Context::Background(), args,
                         {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"});
    return ran && ran->status.Success() ? ran->stdout_data : std::string();
  };
  const std::string copied = clip({});
  EXPECT_FALSE(copied.empty()) << "the secret access key";
  // Asking for TARGETS lists the formats on offer instead of the content. The hint is a format of
  // its own beside the text, which clipboard managers such as KDE's read to keep a password out of
  // their history.
  EXPECT_THAT(clip({"-t", "TARGETS"}), HasSubstr("x-kde-passwordManagerHint"));
  EXPECT_EQ(clip({"-t", "x-kde-passwordManagerHint"}), "secret");
  ASSERT_TRUE(a11y.Press(done));
  ASSERT_TRUE(a11y.WaitGone({.window = secret}));
  // The dialog is already closed at this point, so clearing the clipboard must not depend on its
  // window still being open.
  EXPECT_TRUE(Eventually([&] { return clip({}).empty(); }, 30s)) << "cleared after the period";
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "1 active key."}));
  Shoot(page, "s3-keys-one.png");

  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// Revoking every key from the page: the question names the restricted
// key's delay, and the keys move to "Revoked and expired".
TEST_F(AppBedTest, S3KeysRevokeAll) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  // Both keys are made through the account API before the app starts, so the page finds them on
  // its first load. One has no restriction and the other may only write under "photos/", which
  // makes the list a mixed one.
  ASSERT_TRUE(MakeS3Key(service.BaseURL(), "Backup NAS"));
  ASSERT_TRUE(MakeS3Key(service.BaseURL(), "Camera",
                        apiv2::S3Access{.allow = {"write"}, .prefixes = {"photos/"}}));
  SignIn([&](config::Settings& s) { s.api_url = service.BaseURL(); });
  auto app = StartApp("app");
  WaitMenuWith("S3 Keys\u2026");
  ASSERT_TRUE(desktop_.Tray().Click("S3 Keys\u2026"));
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string page = "Zumro Drive \u2014 S3 keys";
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "2 active keys."}))
      << ResultText(a11y.Dump(page));
  Shoot(page, "s3-keys-two.png");

  // The same target is used again after the keys are gone, to see that the button is no longer
  // shown.
  const A11yTarget revoke_all{
      .window = page, .role = "push button", .name = "Revoke all keys\u2026"};
  ASSERT_TRUE(a11y.Press(revoke_all));
  const std::string ask = "Revoke all 2 S3 keys?";
  ASSERT_TRUE(a11y.WaitFor({.window = ask,
                            .role = "label",
                            .name = "Every app using an S3 key stops reaching your Zumro storage "
                                    "within 5 minutes. This can't be undone; you can make new "
                                    "keys."}))
      << ResultText(a11y.Dump(ask));
  Shoot(ask, "s3-revoke-all.png");
  ASSERT_TRUE(a11y.Press({.window = ask, .role = "push button", .name = "Yes"}));
  ASSERT_TRUE(a11y.WaitFor({.window = page,
                            .role = "label",
                            .name = "You have no active S3 keys. Make one for each app that "
                                    "should reach your Zumro storage."}))
      << ResultText(a11y.Dump(page));
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "Revoked and expired"}));
  // This waits for the button to lose its "showing" state and not for it to disappear: a hidden
  // widget can stay in the accessibility tree.
  ASSERT_TRUE(a11y.WaitFor(revoke_all, {.without = {"showing"}})) << "hidden with no key active";
  Shoot(page, "s3-keys-revoked.png");
  for (const auto& key : service.S3KeysOf(testbed::kAlice.email)) {
    EXPECT_EQ(key.value("status", ""), "revoked");
  }

  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// Looks the path up in the kernel's list of mounts for this process. The spaces on both sides make
// it match a whole field, so "/home/a/Zumro" is not found in "/home/a/Zumro2". The path must not
// contain a space itself, because mountinfo writes one as \040. A list that can't be read counts
// as not mounted.
bool MountedAt(const std::string& path) {
  return ReadFileOrEmpty("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// The check box is found by this full text, in the test that leaves it unticked and in the one
// that ticks it.
constexpr char kRemoveData[] =
    "Also remove my Zumro Drive settings, saved password, cache and logs from this computer";
constexpr char kSettingsTitle[] = "Zumro Drive — Settings";

// Settings' "Uninstall Zumro Drive…" with the box left unticked and nothing
// waiting: the engine's report with the hint, the drive down, the app gone a
// few seconds later with the report still open, start at login and the file
// manager's script removed, the settings, saved password and logs kept.
TEST_F(AppBedTest, UninstallFromSettingsKeepingTheData) {
  SignIn();
  const std::string entry = home_.Join("xdg/autostart/roverevodo.desktop");
  // The entry is put there by hand before the start, so that the uninstall has something to remove
  // and its report includes the line about start at login.
  fs::create_directories(fs::path(entry).parent_path());
  base::testing::WriteFileOrDie(entry, "[Desktop Entry]\nType=Application\nName=Zumro Drive\n");
  const std::string script =
      home_.Join(".local/share/nautilus-python/extensions/roverevodo_copy_link.py");
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  // The app installs this script itself once it runs. The test waits to see it, and checks the
  // mount next, because "gone afterwards" only means something for things that were there before.
  ASSERT_TRUE(Eventually([&] { return fs::exists(script); }, 30s));
  ASSERT_TRUE(MountedAt(mount_point_));

  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  const A11yTarget uninstall{
      .window = kSettingsTitle, .role = "push button", .name = "Uninstall Zumro Drive…"};
  ASSERT_TRUE(a11y.WaitFor(uninstall));
  ASSERT_TRUE(a11y.Press(uninstall));
  const std::string question = "Uninstall Zumro Drive?";
  ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "check box", .name = kRemoveData},
                           {.without = {"checked"}}))
      << ResultText(a11y.Dump(question));
  Shoot(question, "uninstall.png");
  ASSERT_TRUE(a11y.Press({.window = question, .role = "push button", .name = "Uninstall"}));

  const std::string done = "Zumro Drive is uninstalled";
  // The report is a single label and is compared whole: one line for each thing that was undone,
  // then the hint about the program file. A change to what this setup leaves behind to remove
  // would change the text.
  const std::string report =
      "Disconnected the drive.\nRemoved start at login.\nRemoved \"Copy Zumro link\" from the file "
      "manager.\n\nTo remove the program itself, delete the roverevodo executable.";
  ASSERT_TRUE(a11y.WaitFor({.window = done, .role = "label", .name = report}))
      << ResultText(a11y.Dump(done));
  Shoot(done, "uninstalled.png");
  // The report comes up after the work is done, so these three checks look once and don't poll.
  EXPECT_FALSE(MountedAt(mount_point_));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(script));

  // Nothing tells the app to quit here; it has to end by itself after the uninstall, and with
  // success.
  auto exit = app->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  EXPECT_FALSE(MountedAt(mount_point_));
  // Read from disk after the process has ended, so nothing can rewrite the files behind the check.
  // The address in the settings and the password stored under it show that the unticked box was
  // respected.
  EXPECT_EQ(config::Load(dirs_.SettingsFile()).settings.email, testbed::kAlice.email);
  EXPECT_TRUE(creds::Open(creds::kKindFile, dirs_.CredentialsFile())->Get(testbed::kAlice.email))
      << "the saved password stays";
  EXPECT_TRUE(fs::exists(dirs_.AppLog()));
}

// With an upload waiting the uninstall asks first, in the variant of the
// box; Cancel there changes nothing, and the file still reaches Swift.
TEST_F(AppBedTest, UninstallFromSettingsWithAnUploadWaitingAsks) {
  SignIn();
  auto app = StartApp("app");
  const std::string open = "Open Zumro Drive (" + mount_point_ + ")";
  WaitMenuWith(open);
  // One upload through first, so that the drive's lookups do not wait on the
  // stopped storage below.
  ASSERT_TRUE(WriteThrough(mount_point_ + "/first.txt", "first\n"));
  ASSERT_TRUE(Eventually([&] { return ObjectStatus("first.txt") == 200; }, 120s));

  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string question = "Uninstall Zumro Drive?";
  const std::string pending = "Files are still uploading";
  const A11yTarget remove{.window = question, .role = "check box", .name = kRemoveData};
  // Lists the buttons of the question about waiting files, not those of the uninstall dialog
  // before it. A failed query gives an empty list, which matches neither case.
  auto buttons = [&] {
    std::vector<std::string> out;
    auto all = a11y.All({.window = pending, .role = "push button"});
    if (all) {
      for (const auto& b : *all) out.push_back(b.name);
    }
    return out;
  };
  // Both variants begin with this text. One file of 10,000 bytes is written below, hence "1
  // file(s) (10.0 KB)"; changing that size means changing this line.
  const std::string waiting = "1 file(s) (10.0 KB) haven't finished uploading to Zumro yet.\n\n";
  // One row for each state of the check box. The box decides what happens to the waiting file:
  // kept in the cache it can still go up later, but removing the data deletes that cache, so the
  // second button changes from keeping the file to discarding it.
  const struct {
    bool remove_data;
    std::string text;
    std::vector<std::string> buttons;
    std::string shot;
  } cases[] = {
      {false,
       waiting +
           "If you uninstall now they stay in Zumro Drive's cache on this computer and upload if "
           "you install Zumro Drive again.",
       {"Upload now, then uninstall", "Uninstall now, keep them on this computer", "Cancel"},
       "uninstall-pending.png"},
      {true,
       waiting +
           "Removing your Zumro Drive data deletes the cache those files are waiting in, so they "
           "would be lost.",
       {"Upload now, then uninstall", "Discard them and uninstall…", "Cancel"},
       "uninstall-pending-remove.png"},
  };
  {
    // One hold covers both rows, so the same single file waits throughout and the count in the
    // text stays at one. It also shows that cancelling the first round left the upload in place
    // for the second.
    auto resume = WriteWaiting("waiting.bin", Bytes(10'000, 7));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.shot);
      ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
      const A11yTarget uninstall{
          .window = kSettingsTitle, .role = "push button", .name = "Uninstall Zumro Drive…"};
      ASSERT_TRUE(a11y.WaitFor(uninstall));
      ASSERT_TRUE(a11y.Press(uninstall));
      // Toggle flips the box whatever its state, so it has to be seen unticked first; only then
      // does one toggle mean "remove the data".
      ASSERT_TRUE(a11y.WaitFor(remove, {.without = {"checked"}}));
      if (c.remove_data) {
        ASSERT_TRUE(a11y.Action(remove, "Toggle"));
        ASSERT_TRUE(a11y.WaitFor(remove, {.states = {"checked"}}));
      }
      ASSERT_TRUE(a11y.Press({.window = question, .role = "push button", .name = "Uninstall"}));
      ASSERT_TRUE(a11y.WaitFor({.window = pending, .role = "label", .name = c.text}))
          << ResultText(a11y.Dump(pending));
      EXPECT_EQ(buttons(), c.buttons);
      Shoot(pending, c.shot);
      ASSERT_TRUE(a11y.Press({.window = pending, .role = "push button", .name = "Cancel"}));
      // The next round opens Settings again, so this round's question has to be gone first. The
      // mount and the process are then checked at once, to show that Cancel stopped nothing.
      ASSERT_TRUE(Hidden(pending));
      EXPECT_TRUE(MountedAt(mount_point_));
      EXPECT_TRUE(app->Running());
    }
  }
  // Nothing was removed: the file goes up once the storage answers again.
  ASSERT_TRUE(Eventually([&] { return ObjectStatus("waiting.bin") == 200; }, 120s));
  WaitMenuWith(open);
  EXPECT_EQ(config::Load(dirs_.SettingsFile()).settings.email, testbed::kAlice.email);

  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  auto exit = app->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
}

// A 1920 × 1440 screen at the scale 1.25, the whole screen as the work
// area: the room for a centred window is 1055 units.
class AppScaledBedTest : public AppBedTest {
 protected:
  // At a scale of 1.25 this screen measures 1920 / 1.25 = 1536 by 1440 / 1.25 = 1152 units. The
  // expected room in the log is counted in those units and not in pixels, so changing the size or
  // the scale means working out that number again.
  testbed::DesktopOptions Desktop() override { return {.screen = {.width = 1920, .height = 1440}}; }
};

TEST_F(AppScaledBedTest, RoomOnTheScreen) {
  SaveSignedOut();
  // Qt reads the scale factor from the environment when it starts, so it has to be set for the
  // process and can't be changed later. The log level is raised for the sake of the line that the
  // test waits for.
  auto app = StartApp("app", {"QT_SCALE_FACTOR=1.25", "ROVEREVODO_LOG_LEVEL=debug"});
  ASSERT_TRUE(desktop_.A11y().WaitFor({.window = kSignInTitle, .role = "text", .name = "Email"}));
  EXPECT_TRUE(
      DaemonProcess::WaitLog(dirs_.AppLog(), "msg=\"window fitted\" room=1055 width=460", 1))
      << ReadFileOrEmpty(dirs_.AppLog());
  ASSERT_TRUE(Program({"quit"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// A session whose panel shows no status-notifier items: the probe says so,
// and a signed-in start that is not at login shows a page instead of living
// in an unseen tray.
class AppTraylessBedTest : public AppBedTest {
 protected:
  // The bus has a tray watcher but no panel that would show the items. Something therefore answers
  // the app's probe, which makes this a different case from a session where nobody answers at all.
  testbed::DesktopOptions Desktop() override {
    return {.tray = testbed::DesktopOptions::Tray::kWatcherOnly};
  }
};

TEST_F(AppTraylessBedTest, ProbeAnswersTrayless) {
  SignIn();
  // The log is the only place this test looks: it must show both that the probe was answered and
  // that the answer was "no tray". A probe that merely ran out of time would not match.
  auto app = StartApp("app", {"ROVEREVODO_LOG_LEVEL=debug"});
  EXPECT_TRUE(
      DaemonProcess::WaitLog(dirs_.AppLog(), "msg=\"tray probe\" answered=true trayless=true", 1))
      << ReadFileOrEmpty(dirs_.AppLog());
  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// The program and its app and engine modules copied under /usr/, as the
// package manager installs them.
class AppPackagedBedTest : public AppBedTest {
 protected:
  void SetUp() override {
    AppBedTest::SetUp();
    InstallUnderUsr();
  }
};

TEST_F(AppPackagedBedTest, AReplacedProgramOffersOneRestartAndTheNewProcessTakesOver) {
  // Automatic updates are off, so the offer to restart can only come from the app noticing that
  // its own file was replaced.
  SignIn([&](config::Settings& s) { s.auto_update = false; });
  // The process is started directly from `binary_`, with both check periods cut to 50 ms, and so
  // the test itself waits for the socket on the next line.
  auto app = std::make_unique<DaemonProcess>(
      binary_, std::vector<std::string>{},
      Env({"ROVEREVODO_DEV_UPDATE_FIRST_CHECK=50ms", "ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD=50ms"}),
      home_.path(), "packaged");
  ASSERT_TRUE(app->WaitListening(Socket(), 30s)) << app->Stderr();
  const std::string open = "Open Zumro Drive (" + mount_point_ + ")";
  WaitMenuWith(open);

  // Done only after the menu shows the drive mounted: the running process must have started from
  // the old file for the replacement to be noticed.
  Replace();
  const std::string restart = "Restart to Finish Update…";
  WaitMenuWith(restart);
  const std::string told =
      "Zumro Drive was updated by your system's software updater. Choose \"Restart to Finish "
      "Update\" from the Zumro Drive menu.";
  ASSERT_TRUE(Notified(told));
  // Choosing it: the old process goes, the new one takes the socket and
  // mounts the drive again.
  ASSERT_TRUE(desktop_.Tray().Click(restart));
  // `app` stands for the old process alone. The new one is not started by the test, so from here
  // on it is followed through its socket, its mount and its menu.
  auto exit = app->WaitExit(90s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  // The old process looked at the file every 50 ms until it went: one
  // restart-only update and one notification all the same.
  int sent = 0;
  if (auto calls = desktop_.Bus().NotificationCalls()) {
    for (const auto& call : *calls) {
      // The arguments of a desktop notification's Notify call are, in order, the app's name, the
      // id it replaces, the icon, the summary and the body, so index 4 is the body. The size is
      // checked first because the list is indexed directly.
      if (call.value("method", "") == "Notify" && call["args"].size() > 4 &&
          call["args"][4] == told) {
        ++sent;
      }
    }
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(base::testing::Count(ReadFileOrEmpty(dirs_.AppLog()), "restart pending"), 1);
  // The old process has been seen to exit, so an answer on the socket now comes from the new one.
  // There is a gap between the two in which nobody listens, which is why this polls.
  ASSERT_TRUE(Eventually([&] { return ipc::Answers(Socket(), 200ms); }, 90s));
  ASSERT_TRUE(
      Eventually([&] { return ReadFileOrEmpty(mount_point_ + "/Welcome.txt") == kWelcome; }, 90s));
  WaitMenuWith(open);

  // One app remains: the relaunched one, which a quit ends.
  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  // The test has no handle on the relaunched process, so its end is seen from the socket: once
  // nothing answers there, the app has gone.
  ASSERT_TRUE(Eventually([&] { return !ipc::Answers(Socket(), 200ms); }, 60s));
}

// A release feed of the test's own with a key the development build is told
// to trust, and a newer version published with a "linux-amd64" package.
class AppUpdateBedTest : public AppBedTest {
 protected:
  void SetUp() override {
    AppBedTest::SetUp();
    ASSERT_TRUE(feed_.Listen());
    // The manifest below describes exactly these bytes: "the package" is 3 + 1 + 7 = 11 characters
    // long, which is its "size", and the checksum is worked out from the same string. A different
    // text needs a new size there.
    const std::string package = "the package";
    feed_.Publish("stable",
                  R"({"product":"roverevodo","channel":"stable","version":"3.3.0",)"
                  R"("issued":"2026-12-01T00:00:00Z","notes":"- Faster uploads\n- Pinned files",)"
                  R"("artifacts":{"linux-amd64":{"url":"pkg.deb","sha256":")" +
                      base::HexLower(base::Sha256(package)) + R"(","size":11,"kind":"deb"}}})",
                  key_);
    // The manifest gives the package's address as just "pkg.deb", relative to itself, so the file
    // is served in the channel's own folder.
    feed_.SetFile(testbed::ReleaseFeed::ChannelPath("stable") + "/pkg.deb", package);
  }

  // Three settings that belong together: where the feed is, which key its manifests are checked
  // against, and a first check after 50 ms so that the test doesn't wait for the normal schedule.
  // The feed must already be listening when this is called.
  std::vector<std::string> FeedEnv() {
    return {"ROVEREVODO_DEV_RELEASE_FEED_URL=" + feed_.FeedURL(),
            "ROVEREVODO_DEV_RELEASE_KEYS=" + key_.PublicBase64(),
            "ROVEREVODO_DEV_UPDATE_FIRST_CHECK=50ms"};
  }

  // Generated anew for each test. Publish signs with it, and the app is told only its public half
  // through the environment.
  testbed::SigningKey key_ = testbed::SigningKey::Generate();
  testbed::ReleaseFeed feed_;
};

// The update is found, downloaded and offered, and then the install is refused on this system.
// What matters is the order of that refusal: it has to come before anything is stopped or written,
// so the drive and the files on disk are compared before and after the click.
TEST_F(AppUpdateBedTest, AnAutomaticCheckOffersTheUpdateWhichCannotInstallHereAndTheDriveStaysUp) {
  SignIn([&](config::Settings& s) { s.auto_update = true; });
  auto app = StartApp("app", FeedEnv());
  // Automatic updates are on, but the install cannot go ahead here: the
  // "ready" notice, no automatic install and no notice of one.
  ASSERT_TRUE(Notified(
      "Zumro Drive 3.3.0 is ready. Choose \"Install Update\" from the Zumro Drive menu. New: "
      "Faster uploads"));
  // The title names the offered version. The notice before it quoted only the first line of the
  // notes, "Faster uploads"; the full two lines are checked at the end, in the "What's New"
  // window.
  const std::string install = "Install Update 3.3.0…";
  const testbed::TrayMenuEntry menu = WaitMenuWith(install);
  EXPECT_NE(menu.Find("What's New in 3.3.0…"), nullptr) << testbed::Describe(menu);
  // The folder must hold exactly one file with the package's content. A partial download or a
  // second copy left beside it would make the list longer and fail.
  std::vector<std::string> downloaded;
  for (const auto& e : fs::directory_iterator(dirs_.UpdateDir())) {
    downloaded.push_back(ReadFileOrEmpty(e.path().string()));
  }
  EXPECT_THAT(downloaded, ElementsAre("the package"));
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  ASSERT_EQ(ReadFileOrEmpty(mount_point_ + "/Welcome.txt"), kWelcome);
  // This file sits beside the update state. Its content is kept here and compared after the failed
  // install; if it doesn't exist both reads give "", and one created by the attempt would show as
  // a difference.
  const std::string health_file =
      (fs::path(dirs_.UpdateState()).parent_path() / "update-health.json").string();
  const std::string health = ReadFileOrEmpty(health_file);

  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(desktop_.Tray().Click(install));
  const std::string failure =
      "automatic install is not supported for this platform\n\nInstall it with your system's "
      "software updater, or: sudo apt install --only-upgrade roverevodo (Debian/Ubuntu), sudo dnf "
      "upgrade roverevodo (Fedora/RHEL).";
  ASSERT_TRUE(a11y.WaitFor({.window = "Zumro Drive", .role = "label", .name = failure}))
      << ResultText(a11y.Dump("Zumro Drive"));
  // Nothing was stopped or recorded, and the update is still offered.
  EXPECT_EQ(ReadFileOrEmpty(mount_point_ + "/Welcome.txt"), kWelcome);
  EXPECT_EQ(ReadFileOrEmpty(health_file), health);
  // Proves that the click really started an install attempt, so that the unchanged drive and files
  // above are the result of its refusal and not of a click that did nothing.
  EXPECT_THAT(ReadFileOrEmpty(dirs_.AppLog()), HasSubstr("msg=\"apply update\""));
  WaitMenuWith(install);

  ASSERT_TRUE(desktop_.Tray().Click("What's New in 3.3.0…"));
  const std::string news = "What's New in Zumro Drive 3.3.0";
  ASSERT_TRUE(
      a11y.WaitFor({.window = news, .role = "label", .name = "- Faster uploads\n- Pinned files"}))
      << ResultText(a11y.Dump(news));
  Shoot(news, "whats-new.png");

  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  auto exit = app->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
}

// Settings' "Check for Updates" asks the feed there and then and says what
// it found: nothing newer than this build, then a feed that answers 500.
TEST_F(AppUpdateBedTest, CheckForUpdatesFromSettingsSaysWhatItFound) {
  SignIn();
  // The build's own version goes into the manifest and into the expected texts, so the test needs
  // no change when the version moves on.
  const std::string current(version::Version());
  // Takes the place of the 3.3.0 release that SetUp published on this channel, and has to do so
  // before the app starts. It is signed with the same key, so the app accepts it and finds nothing
  // newer.
  feed_.Publish("stable",
                R"({"product":"roverevodo","channel":"stable","version":")" + current +
                    R"(","issued":"2026-12-01T00:00:00Z","notes":"- Nothing new",)"
                    R"("artifacts":{"linux-amd64":{"url":"pkg.deb","sha256":")" +
                    base::HexLower(base::Sha256("the package")) + R"(","size":11,"kind":"deb"}}})",
                key_);
  // The feed without the first automatic check: every request is the button's.
  auto app = StartApp("app", {"ROVEREVODO_DEV_RELEASE_FEED_URL=" + feed_.FeedURL(),
                              "ROVEREVODO_DEV_RELEASE_KEYS=" + key_.PublicBase64()});
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  const A11yTarget check{
      .window = kSettingsTitle, .role = "push button", .name = "Check for Updates"};
  ASSERT_TRUE(a11y.WaitFor(check));

  // The failing case has to stay last: nothing in the loop gives the feed its normal answer back.
  // Its text carries the full address of the manifest, which is put together from the running feed
  // because that differs from run to run.
  const struct {
    bool failing;
    std::string title;
    std::string text;
    std::string shot;
  } cases[] = {
      {false, "Zumro Drive is up to date",
       "You have the latest version available to you (" + current + ").", "update-none.png"},
      {true, "Update check failed",
       "fetch " + feed_.BaseURL() + testbed::ReleaseFeed::ManifestPath("stable") + ": HTTP 500",
       "update-check-failed.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.failing) {
      feed_.Script(testbed::ReleaseFeed::ManifestPath("stable"), {.status = 500}, 0);
    }
    // Settings stays open through both rounds, so the same button is pressed again without going
    // back to the tray.
    ASSERT_TRUE(a11y.Press(check));
    ASSERT_TRUE(a11y.WaitFor({.window = c.title, .role = "push button", .name = "OK"}))
        << ResultText(a11y.Dump(c.title));
    // All of the dialog's labels are collected and the text may be any one of them, so other
    // labels in it and their order don't matter.
    auto labels = a11y.All({.window = c.title, .role = "label"});
    ASSERT_TRUE(labels);
    std::vector<std::string> names;
    for (const auto& l : *labels) names.push_back(l.name);
    EXPECT_THAT(names, ::testing::Contains(c.text));
    Shoot(c.title, c.shot);
    ASSERT_TRUE(a11y.Press({.window = c.title, .role = "push button", .name = "OK"}));
    ASSERT_TRUE(Hidden(c.title));
  }
  // Nothing was downloaded and nothing is offered.
  EXPECT_TRUE(!fs::exists(dirs_.UpdateDir()) || fs::is_empty(dirs_.UpdateDir()));
  const testbed::TrayMenuEntry menu = WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  // An offered update would bring a "What's New in" entry with its version. The feed's version is
  // the build's own, so that is the name that must be missing.
  EXPECT_EQ(menu.Find("What's New in " + current + "…"), nullptr) << testbed::Describe(menu);

  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  auto exit = app->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
}

}  // namespace
}  // namespace zumro::e2e
