// The app's update flows on a runtime of the test's own (its engine on a
// scripted drive), the release-feed stand-in with a key made here, the
// toolkit on the offscreen platform and notifications recorded; and the
// release-notes words as tables.
#include "app/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <filesystem>

#include "agent/fake_backend.h"
#include "app/testing.h"
#include "app/ui.h"
#include "autostart/manager.h"
#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "cli/runtime.h"
#include "config/settings.h"
#include "paths/dirs.h"
#include "testbed/release_feed.h"
#include "update/package.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::FlowTest;
using ::testing::HasSubstr;
using testing::Until;
using testing::VisibleBox;

// Walks a table through NotesHeadline. The streamed input names the row that failed, since one
// loop covers them all.
TEST(NotesTest, Headline) {
  const std::string w120(120, 'w');
  // One code point over the limit: 119 w's and the ellipsis make 120 again, while the 120 w's
  // above come back uncut.
  const std::string w121(121, 'w');
  // The 119th code point is the space, so the cut falls right behind it and trimming leaves 118
  // x's before the ellipsis. In UTF-8 the string is 123 bytes long, so a limit counted in bytes
  // would cut elsewhere.
  const std::string e121 = std::string(118, 'x') + " \u00e9\u00e9";  // 121 code points
  const struct {
    std::string notes, want;
  } cases[] = {
      {"", ""},
      {"   \n\t\n", ""},
      {"Faster uploads.\nSecond line", "Faster uploads."},
      {"\n\n  - Faster uploads.  \n", "Faster uploads."},
      {"## -* \u2022 Pinned files open offline", "Pinned files open offline"},
      {"# \n- \n\u2022\n* Fixes", "Fixes"},
      {"---\n***\n###\n", ""},
      {"  word-with-dash - kept", "word-with-dash - kept"},
      {w120, w120},
      {w121, std::string(119, 'w') + "…"},
      // Cut at code points, trimmed before the ellipsis.
      {e121, std::string(118, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotesHeadline(c.notes), c.want) << c.notes;
}

// The two forms treat the same notes differently: the headline drops the list mark and stops at
// the first line, the block keeps marks and later lines and trims blanks at the outer ends. Notes
// without words add nothing, not even the " New: " label.
TEST(NotesTest, WithHeadlineAndBlock) {
  EXPECT_EQ(WithHeadline("Ready.", "- Fixes\nmore"), "Ready. New: Fixes");
  EXPECT_EQ(WithHeadline("Ready.", " - \n"), "Ready.");
  EXPECT_EQ(NotesBlock("  - Fixes\nmore \n"), "\n\nWhat's new:\n- Fixes\nmore");
  EXPECT_EQ(NotesBlock(" \n\t"), "");
}

// The outcomes of a check from Settings and of an automatic one.
TEST_F(FlowTest, CheckOutcomes) {
  // One row: arrange sets the feed and the fixture's flags, interactive picks a check from
  // Settings or an automatic one, and the strings say what the user then sees. Empty strings are
  // expectations too: no dialog, or no notification at all.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool interactive;
    std::string dialog;       // title of the dialog shown, "" for none
    std::string dialog_text;  // part of its text
    std::string note;         // part of the one notification, "" for none
  };
  const Case cases[] = {
      {"feed 500",
       [&] {
         feed_.Script(testbed::ReleaseFeed::ManifestPath("stable"), testbed::Reply::Text(500, ""),
                      0);
       },
       true, "Update check failed", "HTTP 500", ""},
      {"feed 500, automatic",
       [&] {
         feed_.Script(testbed::ReleaseFeed::ManifestPath("stable"), testbed::Reply::Text(500, ""),
                      0);
       },
       false, "", "", ""},
      {"nothing newer", [&] { Publish("3.2.3", "Same."); }, true, "Zumro Drive is up to date",
       "You have the latest version available to you (", ""},
      {"package-managed",
       [&] {
         managed_ = true;
         Publish("3.3.0", "- Faster.");
       },
       true, "Update available", "sudo apt install --only-upgrade roverevodo (Debian/Ubuntu)",
       "Zumro Drive 3.3.0 is available. It installs with your system's software updates. New: "
       "Faster."},
      {"package-managed, automatic",
       [&] {
         managed_ = true;
         Publish("3.3.0", "- Faster.");
       },
       false, "", "", "is available. It installs"},
      {"download fails",
       [&] {
         // The package goes after publishing, so the check still finds 3.3.0 and the failure comes
         // from the download, whose 404 the dialog must show.
         Publish("3.3.0", "");
         feed_.RemoveFile(testbed::ReleaseFeed::ChannelPath("stable") + "/pkg.deb");
       },
       true, "Update failed", "404", ""},
      {"downloaded, automatic, off", [&] { Publish("3.3.0", "Faster."); }, false, "", "",
       "Zumro Drive 3.3.0 is ready. Choose \"Install Update\" from the Zumro Drive menu. New: "
       "Faster."},
  };
  // The rows share one fixture, so scripts, the package-managed flag and recorded notes are reset
  // before each. Without that a scripted 500 or an old note would leak into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.ClearScripts(testbed::ReleaseFeed::ManifestPath("stable"));
    managed_ = false;
    {
      // notes_ is guarded by mu_. It is emptied here because the count below must cover this row
      // alone.
      std::lock_guard lock(mu_);
      notes_.clear();
    }
    MakeUi();
    c.arrange();
    Check(c.interactive);
    QMessageBox* box = c.dialog.empty() ? nullptr : VisibleBox(QString::fromStdString(c.dialog));
    if (!c.dialog.empty()) {
      ASSERT_NE(box, nullptr);
      EXPECT_THAT(box->text().toStdString(), HasSubstr(c.dialog_text));
      // The text can carry release notes from the feed. A message box left at its default guesses
      // whether text is rich and could render markup found in them.
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      box->close();
    }
    const auto notes = Notes();
    if (c.note.empty()) {
      // The streamed front() is evaluated only when the expectation fails, which is when notes has
      // an element.
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_THAT(notes[0], HasSubstr(c.note));
    }
  }
}

// Follows one interactive check from download to an install that is refused. applicable_ keeps the
// fixture's default here, so the refusal must come before the engine is touched and must leave the
// update on offer.
TEST_F(FlowTest, ADownloadOffersTheInstallAndTheNotesAndTheInstallKeepsTheDriveUp) {
  Publish("3.3.0", "- Pinned files open offline\\nMore.");
  Check(true);
  // Downloaded into the cache's "updates" and offered in the tray.
  ASSERT_TRUE(ui_->UpdateReady());
  EXPECT_EQ(ui_->UpdateReady()->version, "3.3.0");
  EXPECT_EQ(base::testing::ReadFileOrEmpty(ui_->UpdateReady()->path), testing::kPackage);
  EXPECT_TRUE(ui_->UpdateReady()->path.starts_with(dirs_.UpdateDir()));
  EXPECT_TRUE(HasEntry("Install Update 3.3.0…"));
  EXPECT_TRUE(HasEntry("What's New in 3.3.0…"));

  // The interactive check goes on to install, which cannot go ahead here:
  // nothing stops, nothing is recorded, the failure page and its text.
  QMessageBox* err = nullptr;
  // The box is polled for because the install runs on after the check, and the lambda keeps the
  // pointer it finds for the checks below.
  ASSERT_TRUE(Until([&] { return (err = VisibleBox("Zumro Drive")) != nullptr; }));
  EXPECT_THAT(err->text().toStdString(),
              HasSubstr("automatic install is not supported for this platform"));
  EXPECT_THAT(err->text().toStdString(), HasSubstr("sudo dnf upgrade roverevodo"));
  EXPECT_EQ(ui_->Win().Window()->windowTitle(), "Zumro Drive");
  // Refusing after the stop would have cost the user the mounted drive for nothing, so the stop
  // count, the apply record and the engine's state are all checked.
  EXPECT_EQ(backend_->Calls("Stop"), 0);
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
  // The health file would lie beside the update state; its absence shows that no install was
  // recorded as begun.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dirs_.UpdateState()).parent_path() /
                                       "update-health.json"));
  // The refused update stays in the tray, so the user can choose it again.
  EXPECT_TRUE(HasEntry("Install Update 3.3.0…"));
  err->close();

  ui_->ShowWhatsNew();
  QDialog* news = nullptr;
  // The notes open in a plain dialog, not a message box, so it is looked up by title among the
  // top-level widgets.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d != nullptr && d->isVisible() && d->windowTitle() == "What's New in Zumro Drive 3.3.0") {
      news = d;
    }
  }
  ASSERT_NE(news, nullptr);
  const QLabel* label = news->findChild<QLabel*>();
  EXPECT_EQ(label->text().toStdString(), "- Pinned files open offline\nMore.");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(news->size(), QSize(480, 320));
  news->close();
}

// Runs DoApply twice on the same held update, first with an apply that fails and then with one
// that succeeds. The update must survive the failure, or the second call would have nothing to
// work on.
TEST_F(FlowTest, AnApplyThatGoesAheadUnmountsRecordsAndQuitsAndAFailureMountsAgain) {
  applicable_ = [] { return base::Status(); };
  apply_result_ = base::Fail("disk full");
  Publish("3.3.0", "Faster.");
  // Automatic updates are off, so this check downloads and holds the update without installing it;
  // the test starts the apply itself.
  Check(false);
  ASSERT_TRUE(ui_->UpdateReady());

  // A Status is true on success, so this expects the "disk full" failure to come back to the
  // caller.
  ASSERT_FALSE(ui_->DoApply(*ui_->UpdateReady()));
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].version, "3.3.0");
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  // The engine comes back in its own time after DoApply returns, so its state is polled.
  ASSERT_TRUE(Until([&] { return rt_->agent->Status().state == agent::kMounted; }));
  EXPECT_FALSE(ui_->Quitting());

  // Mounting again works: the stop was one the engine can undo. Then an
  // apply that succeeds quits.
  apply_result_ = base::Status();
  ASSERT_TRUE(ui_->DoApply(*ui_->UpdateReady()));
  EXPECT_TRUE(ui_->Quitting());
  // After a success the engine stays stopped, because the process is about to quit.
  EXPECT_EQ(rt_->agent->Status().state, agent::kStopped);
}

// Holds the first apply inside the engine's stop and calls DoApply again meanwhile. The second
// call must neither wait nor apply.
TEST_F(FlowTest, ASecondApplyWhileOneRunsReturnsAtOnce) {
  applicable_ = [] { return base::Status(); };
  base::Event release;
  std::atomic<bool> in_apply{false};
  Publish("3.3.0", "");
  Check(false);
  ASSERT_TRUE(ui_->UpdateReady());
  // Runs while the engine is being stopped: it reports that the first apply has got that far, then
  // blocks it until release is set.
  backend_->on_stop = [&] {
    in_apply = true;
    release.Wait(base::Context::Background());
  };
  std::atomic<bool> first_done{false};
  ui_->Go([&] {
    (void)ui_->DoApply(*ui_->UpdateReady());
    first_done = true;
  });
  ASSERT_TRUE(Until([&] { return in_apply.load(); }));
  // Success, not an error, is the answer while another apply runs. Had the call waited for the
  // first one, the test would hang, since release is set on the next line.
  EXPECT_TRUE(ui_->DoApply(*ui_->UpdateReady()));
  release.Set();
  // The running apply refers to locals of this test, so it must end before they go out of scope;
  // the number of applies is final only then too.
  ASSERT_TRUE(Until([&] { return first_done.load(); }));
  EXPECT_EQ(applied_.size(), 1u);
}

// With the setting on, an install that is not applicable falls back to the manual notification. A
// countdown would promise an install that cannot happen.
TEST_F(FlowTest, AutomaticUpdatesOnWithAnInstallThatCannotGoAheadStartNoTask) {
  SetAutoUpdate(true);
  Publish("3.3.0", "");
  Check(false);
  ASSERT_TRUE(ui_->UpdateReady());
  const auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("is ready. Choose \"Install Update\""));
  // A notice under way would be waiting on the fake clock for its lead, so no waiters means no
  // installer was started.
  EXPECT_EQ(clock_.Waiters(), 0u) << "no notice lead is waiting";
  EXPECT_EQ(backend_->Calls("Stop"), 0);
}

// Takes the automatic installer through its whole path: notice, 60 seconds of lead, stop, apply,
// failure, second notification and a mounted drive again.
TEST_F(FlowTest, AutomaticInstallNoticeThenApplyAndAFailureNotifies) {
  SetAutoUpdate(true);
  applicable_ = [] { return base::Status(); };
  apply_result_ = base::Fail("disk full");
  Publish("3.3.0", "");
  Check(false);
  // The one-minute notice, then the install at the end of the lead.
  ASSERT_TRUE(Until([&] { return !Notes().empty(); }));
  EXPECT_THAT(Notes()[0], HasSubstr("1 minute"));
  // The clock may move only once the installer is waiting on it; an earlier advance would not
  // count towards the lead.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(backend_->Calls("Stop"), 0);
  clock_.Advance(60s);
  ASSERT_TRUE(Until([&] { return Notes().size() == 2; }));
  EXPECT_EQ(Notes()[1],
            "Zumro Drive: Zumro Drive could not update automatically (disk full). Choose the "
            "update from the Zumro Drive menu to try again.");
  EXPECT_EQ(applied_.size(), 1u);
  ASSERT_TRUE(Until([&] { return rt_->agent->Status().state == agent::kMounted; }));
}

// Four looks at a replaced program file must give one notification: the first look comes at 2
// minutes and three more follow at 15-minute steps.
TEST_F(FlowTest, APackageUpgradeBringsOneRestartHoweverOftenTheFileIsLookedAt) {
  managed_ = true;
  replaced_ = true;
  ui_->Go([this] { ui_->UpdateLoop(); });
  // 2 minutes, then the file every 15 minutes; automatic updates are off so
  // the feed is never asked.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(2min);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(15min);
  }
  // The loop waiting again means the fourth look is over, so the counts below are settled.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(file_looks_.load(), 4);
  EXPECT_EQ(feed_.RequestCount(), 0u);
  ASSERT_TRUE(Until([&] { return HasEntry("Restart to Finish Update…"); }));
  const auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "Zumro Drive: Zumro Drive was updated by your system's software updater. Choose "
            "\"Restart to Finish Update\" from the Zumro Drive menu.");

  // Choosing it relaunches and quits.
  ui_->InstallUpdate();
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
  // A restart starts the new program through relaunch, once, with no download or package to apply.
  EXPECT_EQ(relaunches_.load(), 1);
}

// PackageUpgraded alone makes a restart ready, without the feed. When the relaunch fails, the app
// must live on as before: error returned, drive mounted, no quit.
TEST_F(FlowTest, ARelaunchThatFailsMountsAgain) {
  relaunch_result_ = base::Fail("exec failed");
  ui_->PackageUpgraded();
  base::Status st = ui_->DoApply(*ui_->UpdateReady());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exec failed");
  ASSERT_TRUE(Until([&] { return rt_->agent->Status().state == agent::kMounted; }));
  EXPECT_FALSE(ui_->Quitting());
}

// Pins both waits to the second by stopping one second short and then adding it. 3.2.3 is not
// newer than the running version, so no download adds to the request count.
TEST_F(FlowTest, TheLoopChecksTwoMinutesAfterStartThenEverySixHours) {
  SetAutoUpdate(true);
  Publish("3.2.3", "");
  ui_->Go([this] { ui_->UpdateLoop(); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(2min - 1s);
  EXPECT_EQ(feed_.RequestCount(), 0u);
  clock_.Advance(1s);
  // One check makes two requests, so the first brings the count to 2 and the second to 4.
  ASSERT_TRUE(feed_.WaitForRequests(2, 10s));
  // The six hours run from the moment the loop waits again, so the clock must not move before
  // that.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(6h - 1s);
  EXPECT_EQ(feed_.RequestCount(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(feed_.WaitForRequests(4, 10s));
}

// Calls GuiAutoEnv directly, without the installer around it, so each answer can be tied to one
// state of the app.
TEST_F(FlowTest, TheAutomaticInstallersEnvironmentByMethod) {
  GuiAutoEnv env(ui_.get());
  // Busy: the waiting uploads' files and bytes, zeros, or the look's error.
  SetPending({{.name = "a", .size = 700}, {.name = "b", .size = 300}});
  auto busy = env.Busy(base::Context::Background());
  ASSERT_TRUE(busy);
  // Files are counted and sizes summed: 700 + 300 gives 1000 bytes in 2 files.
  EXPECT_EQ(busy->pending_files, 2);
  EXPECT_EQ(busy->pending_bytes, 1000);
  SetPending({});
  busy = env.Busy(base::Context::Background());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->Any());
  {
    // The engine reads the scripted result from other threads, so it is changed under the
    // backend's lock.
    auto lock = backend_->Lock();
    backend_->pending_result = base::Fail("queue unreadable");
  }
  busy = env.Busy(base::Context::Background());
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Text(), HasSubstr("queue unreadable"));

  // Enabled follows the setting; no idle time.
  SetAutoUpdate(true);
  EXPECT_TRUE(env.Enabled());
  SetAutoUpdate(false);
  EXPECT_FALSE(env.Enabled());
  EXPECT_FALSE(env.Idle());

  // Without an update: no target, and Install fails.
  EXPECT_FALSE(env.Target());
  base::Status st = env.Install(base::Context::Background());
  ASSERT_FALSE(st);
  // Install has its own check for a missing update and does not rely on the caller having asked
  // Target first.
  EXPECT_EQ(st.error().Text(), "no update to install");

  // A restart is the target until the app is quitting.
  ui_->PackageUpgraded();
  ASSERT_TRUE(env.Target());
  EXPECT_EQ(*env.Target(), (update::AutoTarget{.version = "", .rollback = false, .restart = true}));
  ui_->ShutdownAndQuit();
  EXPECT_FALSE(env.Target());

  // Notifying still works once the app is quitting, and the app's name is put in front of the
  // text.
  env.Notify("in a minute");
  ASSERT_TRUE(Until([&] { return !Notes().empty(); }));
  EXPECT_EQ(Notes().back(), "Zumro Drive: in a minute");
}

// Switches automatic updates off between the notice and the end of its lead. The installer must
// look at the setting again after waiting, or it would install against the user's choice.
TEST_F(FlowTest, AutomaticInstallOutcomes) {
  // Switched off during the notice: "manual", with the notification for a
  // downloaded update and none for a restart.
  const struct {
    bool restart;
    std::vector<std::string> after_notice;
  } cases[] = {
      {false,
       {"Zumro Drive: Automatic updates are off. Choose \"Install Update 3.3.0\" from the Zumro "
        "Drive menu when you are ready."}},
      {true, {}},
  };
  for (const auto& c : cases) {
    MakeUi();
    {
      std::lock_guard lock(mu_);
      notes_.clear();
    }
    SetAutoUpdate(true);
    applicable_ = [] { return base::Status(); };
    // Two ways to an update in hand: a restart needs no feed, a download needs a published version
    // and a check.
    if (c.restart) {
      ui_->PackageUpgraded();
    } else {
      Publish("3.3.0", "");
      Check(false);
    }
    ASSERT_TRUE(Until([&] { return Notes().size() == 1; })) << "the notice";
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    // Must come after the installer is seen waiting and before the clock moves, so that the change
    // falls within the lead.
    SetAutoUpdate(false);
    clock_.Advance(60s);
    // The notice's wording is not under test, so the list starts with whatever was sent: two notes
    // are expected for the download, one for the restart.
    std::vector<std::string> want = {Notes()[0]};
    want.insert(want.end(), c.after_notice.begin(), c.after_notice.end());
    ASSERT_TRUE(Until([&] { return Notes().size() == want.size(); }));
    // For a restart the count is right from the start and the wait above ends at once, so a note
    // too many gets time to turn up here.
    testing::Settle();
    EXPECT_EQ(Notes(), want);
    EXPECT_EQ(relaunches_.load(), 0);
    EXPECT_TRUE(applied_.empty());
  }
}

// Waiting uploads turn a chosen install into a question first; an unreadable queue must not block
// the install.
TEST_F(FlowTest, InstallingWhileUploadsWaitAsksFirst) {
  Publish("3.3.0", "");
  Check(false);
  SetPending({{.name = "a", .size = 10}});
  ui_->InstallUpdate();
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog && dialog->isVisible() && dialog->windowTitle() == "Files are still uploading") {
        d = dialog;
      }
    }
    return d != nullptr;
  }));
  std::vector<std::string> buttons;
  // Button texts are gathered so the check can look for one choice without depending on the order
  // or number of buttons.
  for (QPushButton* b : d->findChildren<QPushButton*>()) buttons.push_back(b->text().toStdString());
  EXPECT_THAT(buttons, Contains("Upload now, then install the update"));
  EXPECT_TRUE(applied_.empty());

  // An engine that cannot list them: the apply starts at once.
  d->close();
  {
    auto lock = backend_->Lock();
    backend_->pending_result = base::Fail("queue unreadable");
  }
  ui_->InstallUpdate();
  // This box is the refusal of an install that cannot go ahead here, so seeing it proves the apply
  // was reached without a question.
  ASSERT_TRUE(Until([&] { return VisibleBox("Zumro Drive") != nullptr; }));
}

}  // namespace
}  // namespace zumro::app
