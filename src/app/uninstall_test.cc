// Uninstalling from the app: the words as tables, and the flows on the
// fixture's runtime with its scripted drive and fake clock.
#include "app/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "app/testing.h"

namespace zumro::app {
namespace {

using testing::VisibleDialog;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FlowTest;
using ::testing::HasSubstr;
using testing::Until;
using testing::VisibleBox;

// Covers both endings and the joining of lines: two lines show the separator, a single line shows
// that the last full stop and blank line do not depend on it.
TEST(UninstallTextsTest, Report) {
  EXPECT_EQ(UninstallReport({"Disconnected the drive", "Removed start at login"}, false),
            "Disconnected the drive.\nRemoved start at login.\n\nTo remove the program itself, "
            "delete the roverevodo executable.");
  EXPECT_EQ(UninstallReport({"Disconnected the drive"}, true),
            "Disconnected the drive.\n\nTo remove the program itself, run: sudo apt remove "
            "roverevodo  (or: sudo dnf remove roverevodo)");
}

// Sizes are decimal, so 2'500'000 bytes must read as 2.5 MB. The first text is compared whole, the
// second only where the two wordings part.
TEST(UninstallTextsTest, PendingQuestion) {
  const agent::PendingUploads p{.files = 3, .bytes = 2'500'000};
  EXPECT_EQ(PendingUninstallText(p, false),
            "3 file(s) (2.5 MB) haven't finished uploading to Zumro yet.\n\nIf you uninstall now "
            "they stay in Zumro Drive's cache on this computer and upload if you install Zumro "
            "Drive again.");
  EXPECT_THAT(PendingUninstallText(p, true),
              HasSubstr("\n\nRemoving your Zumro Drive data deletes the cache"));
}

// Compares the whole label, ellipsis included, and gives null when no button has it.
QPushButton* Button(QWidget* d, const QString& text) {
  for (QPushButton* b : d->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

std::vector<std::string> ButtonTexts(QDialog* d) {
  std::vector<std::string> out;
  for (QPushButton* b : d->findChildren<QPushButton*>()) out.push_back(b->text().toStdString());
  return out;
}

// Together 1'000 + 500 = 1'500 bytes, which the dialogs show as "2 file(s) (1.5 KB)".
const std::vector<rclone::QueueItem> kTwoFiles = {{.name = "a", .size = 1'000},
                                                  {.name = "b", .size = 500}};

class UninstallTest : public FlowTest {
 protected:
  // Opens the first dialog, ticks the box when asked and presses a button.
  void Start(bool remove_data, const QString& press) {
    ui_->Uninstall();
    QDialog* d = VisibleDialog("Uninstall Zumro Drive?");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width(), 460);
    auto* box = d->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    // Removing the data has to be the user's own choice, so the box must start unticked.
    EXPECT_FALSE(box->isChecked());
    box->setChecked(remove_data);
    Button(d, press)->click();
  }

  // The report dialog's text once shown.
  std::string Report() {
    // The report arrives through background work and a posted call, so it is waited for. On a
    // timeout the empty string makes the caller's match fail without touching a null box.
    QMessageBox* box = nullptr;
    if (!Until([&] { return (box = VisibleBox("Zumro Drive is uninstalled")) != nullptr; })) {
      return "";
    }
    return box->text().toStdString();
  }

  // The config directory stands in for the rest of the data here.
  bool DataGone() { return !std::filesystem::exists(dirs_.config); }
};

// The box is ticked on purpose, to show that the tick alone does nothing. Zero "Pending" calls
// prove that the queue is looked at only after "Uninstall" is pressed.
TEST_F(UninstallTest, CancelChangesNothing) {
  Start(true, "Cancel");
  testing::Settle();
  EXPECT_EQ(VisibleDialog("Uninstall Zumro Drive?"), nullptr);
  EXPECT_EQ(backend_->Calls("Pending"), 0);
  EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
  EXPECT_FALSE(DataGone());
}

TEST_F(UninstallTest, NothingWaitingReportsAndQuitsFourSecondsLaterKeepingTheData) {
  Start(false, "Uninstall");
  const std::string report = Report();
  EXPECT_THAT(report, HasSubstr("Disconnected the drive.\n"));
  EXPECT_THAT(report, HasSubstr(".\n\nTo remove the program itself, delete the roverevodo "
                                "executable."));
  EXPECT_FALSE(ui_->Quitting());
  // The quit's sleep must have begun before the clock moves; otherwise it would start after the
  // advance and still have its full four seconds to go.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // Checks the delay from both sides: at 3.999 s the app must still be running, and one more
  // millisecond brings it to exactly 4 s.
  clock_.Advance(4s - 1ms);
  testing::Settle();
  EXPECT_FALSE(ui_->Quitting());
  clock_.Advance(1ms);
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
  EXPECT_FALSE(DataGone());
  EXPECT_TRUE(std::filesystem::exists(dirs_.SettingsFile()));
}

// The engine's part, such as the saved password, is done by the time of the report, while the
// directories must last until the quit.
TEST_F(UninstallTest, TickedRemovesTheDataAtTheQuit) {
  Start(true, "Uninstall");
  EXPECT_THAT(Report(), HasSubstr("Removed the saved password for ann@example.com"));
  EXPECT_FALSE(DataGone()) << "not before the quit";
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(4s);
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
  EXPECT_TRUE(DataGone());
  EXPECT_TRUE(std::filesystem::exists(home_.path())) << "nothing outside the roots";
}

TEST_F(UninstallTest, WaitingFilesAskByTheBox) {
  const struct {
    bool remove_data;
    std::vector<std::string> buttons;
  } cases[] = {
      {false,
       {"Upload now, then uninstall", "Uninstall now, keep them on this computer", "Cancel"}},
      {true, {"Upload now, then uninstall", "Discard them and uninstall…", "Cancel"}},
  };
  // Set once for both rounds, as cancelling must leave the queue and the mounted drive untouched.
  SetPending(kTwoFiles);
  for (const auto& c : cases) {
    Start(c.remove_data, "Uninstall");
    QDialog* d = nullptr;
    ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
    // The labels are compared as an ordered list, so the order of the buttons counts as well as
    // their wording.
    EXPECT_EQ(ButtonTexts(d), c.buttons);
    const QLabel* label = d->findChild<QLabel*>();
    EXPECT_TRUE(label->text().startsWith("2 file(s) (1.5 KB) haven't finished uploading"))
        << label->text().toStdString();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    Button(d, "Cancel")->click();
    testing::Settle();
  }
  EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
}

// The keep button passes discard_pending as true, so this shows that agreeing to leave uploads
// unfinished does not take the data away.
TEST_F(UninstallTest, KeepThemUninstallsWithoutRemovingData) {
  SetPending(kTwoFiles);
  Start(false, "Uninstall");
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
  Button(d, "Uninstall now, keep them on this computer")->click();
  EXPECT_THAT(Report(), HasSubstr("Disconnected the drive"));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(4s);
  ASSERT_TRUE(Until([&] { return ui_->Quitting(); }));
  EXPECT_FALSE(DataGone());
}

TEST_F(UninstallTest, DiscardNeedsTheSecondYes) {
  SetPending(kTwoFiles);
  // "No" goes first: it must leave everything in place for the second round, which starts again
  // from the first dialog. The report is awaited after the "Yes" round.
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    Start(true, "Uninstall");
    QDialog* d = nullptr;
    ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
    Button(d, "Discard them and uninstall…")->click();
    QMessageBox* sure = nullptr;
    ASSERT_TRUE(Until([&] { return (sure = VisibleBox("Discard unsaved files?")) != nullptr; }));
    EXPECT_EQ(sure->text(), "2 file(s) will be permanently lost. This cannot be undone.");
    sure->button(answer)->click();
    testing::Settle();
  }
  EXPECT_THAT(Report(), HasSubstr("Removed the saved password"));
}

TEST_F(UninstallTest, UploadFirstThenUninstallsAndCancelUninstallsNothing) {
  SetPending(kTwoFiles);
  // The cancelled round comes first because it must leave the drive mounted, ready for the round
  // that really uninstalls.
  for (const bool cancel : {true, false}) {
    Start(false, "Uninstall");
    QDialog* d = nullptr;
    ASSERT_TRUE(Until([&] { return (d = VisibleDialog("Files are still uploading")) != nullptr; }));
    Button(d, "Upload now, then uninstall")->click();
    QDialog* progress = nullptr;
    ASSERT_TRUE(Until([&] { return (progress = VisibleDialog("Uploading to Zumro")) != nullptr; }));
    if (cancel) {
      Button(progress, "Cancel")->click();
      ASSERT_TRUE(Until([&] { return VisibleDialog("Uploading to Zumro") == nullptr; }));
      // Gives a wrongly started uninstall time to show itself before the checks that nothing
      // happened.
      testing::Settle();
      EXPECT_EQ(VisibleBox("Zumro Drive is uninstalled"), nullptr);
      EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
    } else {
      // Emptying the scripted queue is what lets the upload wait finish, and the uninstall follows
      // from it without another click.
      SetPending({});
      EXPECT_THAT(Report(), HasSubstr("Disconnected the drive"));
    }
  }
}

TEST_F(UninstallTest, AFailedFirstLookShowsTheError) {
  {
    // The app's background work uses the backend too, so the result is set under its lock, which
    // the block releases before the flow starts.
    auto lock = backend_->Lock();
    backend_->pending_result = base::Fail("queue unreadable");
  }
  Start(false, "Uninstall");
  QMessageBox* err = nullptr;
  ASSERT_TRUE(Until([&] { return (err = VisibleBox("Zumro Drive")) != nullptr; }));
  EXPECT_THAT(err->text().toStdString(), HasSubstr("queue unreadable"));
  // Still mounted, so the error stopped the flow before the engine's uninstall.
  EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
}

}  // namespace
}  // namespace zumro::app
