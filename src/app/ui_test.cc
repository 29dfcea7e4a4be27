// The app's quit and log-out flows on a runtime of the test's own: its
// engine on a scripted drive, the saved login in the credentials file, the
// toolkit on the offscreen platform, notifications recorded.
#include "app/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <chrono>

#include "agent/fake_backend.h"
#include "app/activity_page.h"
#include "app/login_page.h"
#include "app/testing.h"
#include "app/signup_page.h"
#include "app/terms_page.h"
#include "base/sync.h"
#include "base/testing.h"
#include "cli/agent_engine.h"
#include "cli/runtime.h"
#include "cli/testing.h"
#include "paths/dirs.h"
#include "testbed/account_service.h"

namespace zumro::app {
namespace {

using testing::Until;
using testing::VisibleDialog;

using ::testing::ElementsAre;

// The account that SetUp saves as the login. Tests tell signed in from signed out by comparing the
// engine's saved email with it, and an empty email means signed out.
constexpr char kAnn[] = "ann@example.com";
constexpr char kPassword[] = "pw-1";

// Lists labels in the order findChildren walks the object tree, not by position on the screen. The
// tests match with ElementsAre, so a button added, dropped or created in another order fails them.
std::vector<std::string> ButtonTexts(QDialog* d) {
  std::vector<std::string> out;
  for (QPushButton* b : d->findChildren<QPushButton*>()) out.push_back(b->text().toStdString());
  return out;
}

// The text must match in full, down to the single ellipsis character in "Discard them and log
// out…". It returns null when nothing matches, and callers click the result directly, so pass a
// label the dialog is known to have.
QPushButton* Button(QDialog* d, const QString& text) {
  for (QPushButton* b : d->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Each test starts signed in as kAnn with the fake drive mounted and a fresh Ui on top. The Ui
// answers later, through background tasks and the main-thread queue, so tests poll with Until
// instead of checking right after a call.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The toolkit needs its application object before the first widget exists, so this comes ahead
    // of everything that leads to MakeUi.
    testing::TestApp();
    // The home directory is redirected before the login is written and the runtime is built, so
    // both work inside the temporary directory.
    cli::testing::SetHomeEnv(env_, home_.path());
    ASSERT_TRUE(cli::testing::SaveFileLogin(paths::Under(home_.Join("zumro")), kAnn, kPassword));

    cli::RuntimeOptions o;
    // The engine and the test share one backend_, so a test can change the upload queue under a
    // running engine and count the calls it made.
    o.deps = [this](agent::Deps& d) { cli::testing::UseFakeDrive(d, backend_); };
    auto rt = cli::NewRuntimeWith(true, false, o);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
    ASSERT_TRUE(rt_->agent->Mount(base::Context::Background()));
    MakeUi(false);
  }

  // Can be called again within a test to start over with other options. It runs neither Subscribe
  // nor Started, so tests hand statuses to OnStatus themselves and call FirstPage when they want
  // it.
  void MakeUi(bool autostart) {
    // The old Ui goes first. The assignment alone would build the new one while the old one still
    // lived, with two of them on the same runtime and application.
    ui_.reset();
    ui_ = std::make_unique<Ui>(
        rt_, &testing::TestApp(),
        Ui::Options{.autostart = autostart,
                    .tray_host_present =
                        [this] {
                          // Counted before the possible wait, so a probe that hangs is counted
                          // too.
                          ++probes_;
                          if (probe_hangs_) release_probe_.Wait(base::Context::Background());
                          return host_present_.load();
                        },
                    .notifier =
                        [this](const std::string& title, const std::string& body) {
                          // Recorded as "title: body", for example "Zumro Drive: You have logged
                          // out of Zumro Drive.". The vector has no lock, which relies on
                          // notifications being sent on the main thread, where the tests read it.
                          notes_.push_back(title + ": " + body);
                        }});
    ui_->SetUpTray();
    // Replaces the real Settings page with a counter, so tests can see that Settings was asked for
    // without building it. It must follow the construction of the Ui, or there would be no object
    // to set it on.
    ui_->show_settings = [this] { ++settings_shown_; };
  }

  // Separators are kept as "---", so an index into the result is also the index of the same entry
  // in the menu's actions().
  std::vector<std::string> MenuLabels() {
    std::vector<std::string> out;
    for (QAction* a : ui_->TrayMenuWidget()->actions()) {
      out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
    }
    return out;
  }

  void TearDown() override {
    // A hanging probe waits without a deadline and then reads members of this fixture, so it is
    // let go before the Ui and those members are destroyed.
    release_probe_.Set();
    // The Ui joins its background tasks as it goes, so it is destroyed while the runtime those
    // tasks may use is still held here.
    ui_.reset();
    rt_.reset();
  }

  // Replaces the whole queue, and an empty list means everything is uploaded. The lock is needed
  // because background tasks of the Ui may be reading the list at the same moment.
  void SetPending(std::vector<rclone::QueueItem> items) {
    auto lock = backend_->Lock();
    backend_->pending_result = std::move(items);
  }

  base::testing::ScopedEnv env_;
  base::testing::TempDir home_{"app-ui-"};
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<cli::Runtime> rt_;
  std::unique_ptr<Ui> ui_;
  std::vector<std::string> notes_;
  // Atomic because the probe runs off the test's thread: Trayless returns while a probe is still
  // waiting.
  std::atomic<int> probes_{0};
  std::atomic<bool> host_present_{true};
  std::atomic<bool> probe_hangs_{false};
  base::Event release_probe_;
  int settings_shown_ = 0;
};

// Adds up to 1,000,000 + 1,000,000 + 500,000 = 2,500,000 bytes, which the dialog shows as "2.5 MB"
// because its units are powers of 1000.
const std::vector<rclone::QueueItem> kThreeFiles = {{.name = "a", .size = 1'000'000},
                                                    {.name = "b", .size = 1'000'000},
                                                    {.name = "c", .size = 500'000}};

TEST_F(UiTest, QuitWithNothingPendingShutsDownOnce) {
  ui_->Quit();
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
  EXPECT_EQ(VisibleDialog("Files are still uploading"), nullptr);
  // Quitting turns true before the drive is down, so the test waits for the stopped state before
  // it counts Stop calls.
  ASSERT_TRUE(Until([&] { return rt_->agent->Status().state == agent::kStopped; }));
  EXPECT_EQ(backend_->Calls("Stop"), 1);

  // Later requests while quitting start no second shutdown.
  ui_->ShutdownAndQuit();
  // A shutdown that does not happen cannot be waited for. The test notes the reads so far, waits
  // until the second Quit has read the queue again, lets things settle, and then checks that Stop
  // is still at 1.
  const int reads = backend_->Calls("Pending");
  ui_->Quit();
  ASSERT_TRUE(Until([&] { return backend_->Calls("Pending") > reads; }));
  testing::Settle();
  EXPECT_EQ(backend_->Calls("Stop"), 1);
}

TEST_F(UiTest, QuitWithPendingAsksWithThreeButtonsAndQuitNowLeavesThemCached) {
  SetPending(kThreeFiles);
  ui_->Quit();
  QDialog* d = nullptr;
  // The predicate stores the dialog as it finds it, so d is valid once the wait succeeds.
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  EXPECT_THAT(ButtonTexts(d),
              ElementsAre("Upload now, then quit", "Quit now, upload later", "Cancel"));
  const QLabel* label = d->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().startsWith("3 file(s) (2.5 MB) haven't finished uploading"));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(ui_->Win().Window()->windowTitle(), "Zumro Drive") << "the blank host page";
  EXPECT_FALSE(ui_->Quitting());

  // The three files are still queued here, so reaching the stopped state shows that this choice
  // does not wait for the uploads.
  Button(d, "Quit now, upload later")->click();
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
  ASSERT_TRUE(Until([&] { return rt_->agent->Status().state == agent::kStopped; }));
}

TEST_F(UiTest, CancelHidesTheWindowAndQuitsNothing) {
  SetPending(kThreeFiles);
  ui_->Quit();
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  Button(d, "Cancel")->click();
  // Checked without a wait: Cancel has to hide the window within the click itself.
  EXPECT_FALSE(ui_->Win().Window()->isVisible());
  EXPECT_FALSE(ui_->Quitting());
}

TEST_F(UiTest, UploadFirstThenCancelInTheProgressDialog) {
  SetPending(kThreeFiles);
  ui_->Quit();
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  Button(d, "Upload now, then quit")->click();
  QDialog* progress = nullptr;
  ASSERT_TRUE(Until([&] { return (progress = VisibleDialog("Uploading to Zumro")) != nullptr; }));
  // Cancelling only after the first Expedite call makes sure the uploads were really started, so
  // this tests the end of a running wait.
  ASSERT_TRUE(Until([&] { return backend_->Calls("Expedite") >= 1; }));
  Button(progress, "Cancel")->click();
  EXPECT_FALSE(ui_->Win().Window()->isVisible());
  ASSERT_TRUE(Until([&] { return VisibleDialog("Uploading to Zumro") == nullptr; }));
  EXPECT_FALSE(ui_->Quitting());
  // Cancel ends the wait and nothing else: the drive stays mounted and the app keeps running.
  EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
}

TEST_F(UiTest, UploadFirstQuitsOnceTheQueueIsEmpty) {
  SetPending(kThreeFiles);
  ui_->Quit();
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  Button(d, "Upload now, then quit")->click();
  ASSERT_TRUE(Until([&] { return VisibleDialog("Uploading to Zumro") != nullptr; }));
  // The queue is emptied only once the progress dialog is up, so the quit must come from the
  // countdown reaching zero and not from an empty queue found at the start.
  SetPending({});
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
}

// Goes through the flow twice, first answering No and then Yes, to show that a refusal leaves the
// account signed in and the flow ready to run again.
TEST_F(UiTest, LogOutWithPendingNeedsTheSecondConfirmation) {
  SetPending(kThreeFiles);
  ui_->Logout();
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  EXPECT_THAT(ButtonTexts(d),
              ElementsAre("Upload now, then log out", "Discard them and log out…", "Cancel"));
  Button(d, "Discard them and log out…")->click();
  QMessageBox* sure = nullptr;
  ASSERT_TRUE(Until([&] {
    // The cast gives null both for no dialog and for one that is not a message box, so the wait
    // goes on until the right kind shows.
    return (sure = qobject_cast<QMessageBox*>(VisibleDialog("Discard unsaved files?"))) != nullptr;
  }));
  EXPECT_EQ(sure->text(), "3 file(s) will be permanently lost. This cannot be undone.");
  sure->button(QMessageBox::No)->click();
  EXPECT_FALSE(ui_->Win().Window()->isVisible());
  EXPECT_EQ(rt_->agent->Settings().email, kAnn);

  ui_->Logout();
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  Button(d, "Discard them and log out…")->click();
  ASSERT_TRUE(Until([&] {
    return (sure = qobject_cast<QMessageBox*>(VisibleDialog("Discard unsaved files?"))) != nullptr;
  }));
  sure->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(Until([&] { return rt_->agent->Settings().email.empty(); }));
  // The notification may come after the email is cleared, so it gets a wait of its own. That also
  // keeps back() from being called on an empty vector.
  ASSERT_TRUE(Until([&] { return !notes_.empty(); }));
  EXPECT_TRUE(notes_.back().starts_with("Zumro Drive: You have logged out of Zumro Drive."));
  EXPECT_EQ(ui_->Win().Window()->windowTitle(), "Zumro Drive — Sign In");
}

TEST_F(UiTest, LogOutWithNothingPendingAsksThenSignsOut) {
  ui_->Logout();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(Until([&] {
    return (box = qobject_cast<QMessageBox*>(VisibleDialog("Log out of Zumro?"))) != nullptr;
  }));
  EXPECT_EQ(box->text().toStdString(),
            "Zumro Drive will disconnect the drive and remove this account's cached files from "
            "this computer. Your files stay safe in Zumro.");
  Button(box, "Log Out")->click();
  ASSERT_TRUE(Until([&] { return rt_->agent->Settings().email.empty(); }));
  ASSERT_TRUE(Until([&] { return ui_->Win().Window()->windowTitle() == "Zumro Drive — Sign In"; }));
  // Read without a wait, so the notification has to be sent before the Sign In title appears.
  EXPECT_EQ(notes_.back(), "Zumro Drive: You have logged out of Zumro Drive.");
}

// The control socket has no one to ask, so an unforced quit returns the pending uploads as a typed
// error and the caller decides. Forcing it goes ahead with the same three files still queued.
TEST_F(UiTest, ControlQuitRefusesWhilePendingUnlessForced) {
  cli::AgentEngine engine(*rt_->agent);
  const ipc::Host host = ui_->MakeHost(&engine);
  SetPending(kThreeFiles);
  auto refused = host.quit(false);
  ASSERT_FALSE(refused);
  const auto* p = base::As<agent::PendingUploads>(refused.error());
  // The pointer is null when the refusal carries another kind of error, so it is checked before
  // the counts are read.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->files, 3);
  EXPECT_EQ(p->bytes, 2'500'000);
  EXPECT_FALSE(ui_->Quitting());

  ASSERT_TRUE(host.quit(true));
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
}

TEST_F(UiTest, ControlQuitGoesAheadWhenThePendingListIsUnreadable) {
  cli::AgentEngine engine(*rt_->agent);
  const ipc::Host host = ui_->MakeHost(&engine);
  {
    // The block releases the fake's lock before host.quit, which needs the pending list from that
    // same fake.
    auto lock = backend_->Lock();
    backend_->pending_result = base::Fail("rclone is not answering");
  }
  ASSERT_TRUE(host.quit(false));
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
}

TEST_F(UiTest, NeedsLoginNotifiesAndOpensSignInWithTheSentence) {
  agent::Status s = rt_->agent->Status();
  // Gives the Ui a mounted status first, so the next one is a change of state. The notification
  // hangs on that change, and a new message within the same state adds none.
  ui_->OnStatus(s);
  s.state = agent::kNeedsLogin;
  ui_->OnStatus(s);
  EXPECT_EQ(notes_.back(), std::string("Zumro Drive: ") + std::string(kNeedsLoginText));
  EXPECT_EQ(ui_->Win().Window()->windowTitle(), "Zumro Drive — Sign In");
  auto labels = ui_->Win().Page()->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == QString::fromUtf8(kNeedsLoginText.data(), kNeedsLoginText.size());
  }));
  // The same state again, with another message: nothing more.
  const size_t told = notes_.size();
  s.message = "still";
  ui_->OnStatus(s);
  EXPECT_EQ(notes_.size(), told);
}

TEST_F(UiTest, FirstPageByTheStartRule) {
  struct Case {
    std::string name;
    bool signed_in;
    bool autostart;
    bool host;
    std::string page;  // the window's title, "" for none, "settings"
    int probes;
  };
  // The signed-in rows must stay first: signing out is not undone between rows. The probe counts
  // show the order of the decision, since signed-out rows never get as far as asking for a tray.
  const std::vector<Case> cases = {
      {"manual, signed in, tray seen", true, false, true, "", 1},
      {"manual, signed in, no tray host", true, false, false, "settings", 1},
      {"autostart, signed in, no tray host: never probed", true, true, false, "", 0},
      {"manual, signed out", false, false, true, "Zumro Drive — Sign In", 0},
      {"autostart, signed out", false, true, false, "Zumro Drive — Sign In", 0},
  };
  for (const Case& c : cases) {
    if (!c.signed_in && !rt_->agent->Settings().email.empty()) {
      ASSERT_TRUE(rt_->agent->Logout(base::Context::Background(), true));
    }
    host_present_ = c.host;
    MakeUi(c.autostart);
    // Reset after MakeUi, so the counts cover FirstPage alone.
    probes_ = 0;
    settings_shown_ = 0;
    ui_->FirstPage();
    const bool shown = ui_->Win().Window()->isVisible();
    if (c.page.empty()) {
      EXPECT_FALSE(shown) << c.name;
      EXPECT_EQ(settings_shown_, 0) << c.name;
    } else if (c.page == "settings") {
      EXPECT_EQ(settings_shown_, 1) << c.name;
    } else {
      EXPECT_TRUE(shown) << c.name;
      EXPECT_EQ(ui_->Win().Window()->windowTitle().toStdString(), c.page) << c.name;
    }
    EXPECT_EQ(probes_, c.probes) << c.name;
  }
}

TEST_F(UiTest, TrayProbeThatDoesNotAnswerCountsAsNoTray) {
  probe_hangs_ = true;
  // Returns while the probe still hangs, so Trayless must limit its wait, and no answer in time
  // counts as no tray.
  EXPECT_TRUE(ui_->Trayless());
  release_probe_.Set();
  probe_hangs_ = false;
  host_present_ = true;
  // The answer turns to false here and back to true below, so each call must probe afresh and not
  // keep an earlier result.
  EXPECT_FALSE(ui_->Trayless());
  host_present_ = false;
  EXPECT_TRUE(ui_->Trayless());
}

TEST_F(UiTest, TrayMenuFollowsTheStatusAndIsRebuiltOnlyOnChange) {
  EXPECT_EQ(MenuLabels(), std::vector<std::string>{"Starting…"});
  agent::Status s = rt_->agent->Status();
  ASSERT_EQ(s.state, agent::kMounted);
  ui_->OnStatus(s);
  std::vector<std::string> labels = MenuLabels();
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels[0], "Zumro is up to date");
  EXPECT_EQ(labels[1], "Open Zumro Drive (/tmp/zumro-fake-mount)");
  EXPECT_EQ(labels.back(), "Quit Zumro Drive");
  EXPECT_EQ(ui_->TrayMenuWidget()->actions().back()->menuRole(), QAction::QuitRole);
  EXPECT_FALSE(ui_->TrayMenuWidget()->actions()[0]->isEnabled());

  // A counter the menu does not show: the same actions stay.
  QAction* first = ui_->TrayMenuWidget()->actions()[0];
  // The status differs but the entries built from it do not, so the menu must be left alone.
  // Comparing action pointers catches a rebuild that would yield the same labels.
  s.transfers = 5;
  ui_->OnStatus(s);
  EXPECT_EQ(ui_->TrayMenuWidget()->actions()[0], first);
  // Two files and 2000 bytes give "2 file(s) — 2.0 KB", and the upload entry pushes in at index 2
  // while the entries before it keep their actions.
  s.uploads_queued = 2;
  s.pending_bytes = 2000;
  ui_->OnStatus(s);
  EXPECT_EQ(MenuLabels()[0], "Uploading 2 file(s) — 2.0 KB left");
  EXPECT_EQ(MenuLabels()[2], "Upload Pending Files Now");
  // A changed menu keeps the actions of the entries that stay in place, so
  // the ids a tray host holds stay valid while it changes.
  EXPECT_EQ(ui_->TrayMenuWidget()->actions()[0], first);
  QAction* open = ui_->TrayMenuWidget()->actions()[1];
  s.uploads_queued = 0;
  s.pending_bytes = 0;
  ui_->OnStatus(s);
  EXPECT_EQ(MenuLabels(), labels);
  EXPECT_EQ(ui_->TrayMenuWidget()->actions()[1], open);
  // The quit role has to end up on the last action again after the menu shrinks, since actions are
  // reused by place.
  EXPECT_EQ(ui_->TrayMenuWidget()->actions().back()->menuRole(), QAction::QuitRole);

  // Quitting shows one disabled entry.
  ui_->ShutdownAndQuit();
  EXPECT_EQ(MenuLabels(), std::vector<std::string>{"Disconnecting…"});
}

// The start-at-login choice is saved before the sign-in, so also when the
// sign-in then fails.
TEST_F(UiTest, SignInSavesTheStartAtLoginChoiceFirst) {
  // The choice has to start out true, or finding it false at the end would prove nothing.
  ASSERT_TRUE(rt_->agent->Settings().auto_start);
  ui_->ShowLoginAs("", "");
  auto* page = dynamic_cast<LoginPage*>(ui_->Win().Page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->email->text().toStdString(), kAnn) << "the saved address";
  EXPECT_EQ(ui_->Win().Window()->focusWidget(), page->password);
  EXPECT_TRUE(page->auto_start->isChecked());
  page->auto_start->setChecked(false);
  // An empty password makes the sign-in fail, with the saved address still filled in.
  page->password->setText("");
  page->sign_in->click();
  ASSERT_TRUE(Until([&] { return page->sign_in->isEnabled(); }));
  EXPECT_EQ(page->message->text().toStdString(), "enter your Zumro email and password");
  EXPECT_FALSE(rt_->agent->Settings().auto_start);
  EXPECT_TRUE(ui_->Win().Window()->isVisible()) << "a failure keeps the page";
}

TEST_F(UiTest, OpenDriveStartsXdgOpenOnTheMountPoint) {
  base::testing::TempDir bin("app-ui-bin-");
  const std::string log = bin.Join("xdg-open.log");
  // This script takes the place of xdg-open and appends each argument on a line of its own, so a
  // log of exactly one line means one start with one argument.
  base::testing::WriteFileOrDie(bin.Join("xdg-open"),
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + log + "\n");
  ::chmod(bin.Join("xdg-open").c_str(), 0755);
  // The test's directory comes first, so its script is found ahead of an installed xdg-open.
  env_.Set("PATH", bin.path() + ":/usr/bin:/bin");
  ui_->OpenDrive();
  // The program is started without waiting for it, so the log has to be polled.
  ASSERT_TRUE(Until([&] {
    return base::testing::ReadFileOrEmpty(log) == "/tmp/zumro-fake-mount\n";
  })) << base::testing::ReadFileOrEmpty(log);
}

TEST_F(UiTest, AccountPagesReachTheServiceWithTheSavedAccount) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(kAnn, kPassword);
  service.IssueTokens(kAnn);  // another device
  // Set before the first page opens, so that the pages' clients talk to the test service.
  env_.Set("RIDIZAZ_API_URL", service.BaseURL());
  auto title = [&] { return ui_->Win().Window()->windowTitle().toStdString(); };

  // Calling an empty std::function throws, so each hook is checked first. The fixture sets none of
  // these, which shows that the Ui wired them itself.
  ASSERT_TRUE(ui_->show_signup);
  ui_->show_signup("new@example.com");
  auto* signup = dynamic_cast<SignupPage*>(ui_->Win().Page());
  ASSERT_NE(signup, nullptr);
  EXPECT_EQ(title(), "Zumro Drive — Create Account");
  EXPECT_EQ(signup->email->text().toStdString(), "new@example.com");
  ASSERT_TRUE(Until([&] { return signup->agree->isEnabled(); }));

  ASSERT_TRUE(ui_->show_forgot);
  ui_->show_forgot("ann@example.com");
  auto* forgot = dynamic_cast<ForgotPage*>(ui_->Win().Page());
  ASSERT_NE(forgot, nullptr);
  EXPECT_EQ(title(), "Zumro Drive — Forgot Password");
  EXPECT_EQ(ui_->Win().Window()->focusWidget(), forgot->email);

  ASSERT_TRUE(ui_->show_activity);
  ui_->show_activity();
  auto* activity = dynamic_cast<ActivityPage*>(ui_->Win().Page());
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(title(), "Zumro Drive — Account activity");
  ASSERT_TRUE(Until([&] {
    return activity->devices->count() == 3 &&
           activity->status->text() == "Activity is kept for one year.";
  })) << activity->status->text().toStdString();

  ASSERT_TRUE(ui_->show_terms);
  ui_->show_terms();
  auto* terms = dynamic_cast<TermsPage*>(ui_->Win().Page());
  ASSERT_NE(terms, nullptr);
  EXPECT_EQ(title(), "Zumro Drive — Terms");
  ASSERT_TRUE(Until([&] { return terms->agree->isEnabled(); }));
  terms->agree->setChecked(true);
  terms->accept->click();
  // Accepting the terms leads on to Settings, seen through the fixture's counter. The service is
  // asked for the accepted version only after that, when the request has been handled.
  ASSERT_TRUE(Until([&] { return settings_shown_ == 1; }));
  EXPECT_EQ(service.AcceptedTerms(kAnn).value("terms_version", ""), "2026-01");
}

}  // namespace
}  // namespace zumro::app
