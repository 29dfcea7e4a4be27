/*
 * Drives the real dialog through its buttons, key presses and close calls, and reads the result
 * from its widgets and the application's clipboard. The fixture opens each dialog under one parent
 * widget, and Question finds the message boxes that dialogs open without blocking. The clipboard
 * and SecretClipboard are shared by all tests, so SetUp empties the former and tests that depend
 * on the latter's period set it themselves. The last test covers the copy buttons' "Copied" flash
 * without a dialog.
 */
#include "app/secret_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <chrono>

#include "app/copy.h"
#include "app/testing.h"
#include "app/qt_util.h"
#include "clipboard/clipboard.h"

namespace zumro::app {
namespace {

using testing::Until;

using namespace std::chrono_literals;

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// Searches all descendants, so passing the outer parent also finds boxes that belong to a dialog.
// The visibility check leaves out boxes that are already closed but not yet deleted.
QMessageBox* Question(QWidget* parent, const QString& title) {
  for (QMessageBox* b : parent->findChildren<QMessageBox*>()) {
    if (b->isVisible() && b->windowTitle() == title) return b;
  }
  return nullptr;
}

// The name carries markup to prove that it is shown literally, and the addressing is "virtual" to
// show that the sentence says path-style regardless. No expiry is set, which gives "Never
// expires".
apiv2::NewS3Key Key() {
  apiv2::NewS3Key k;
  k.name = "Backup <i>NAS</i>";
  k.access_key_id = "AKIDEXAMPLE";
  k.status = "active";
  k.secret_access_key = base::Secret(kSecret);
  k.connection = {
      .endpoint = "https://s3.example", .region = "r1", .bucket = "ann", .addressing = "virtual"};
  return k;
}

class SecretViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestApp();
    QGuiApplication::clipboard()->clear();
  }
  SecretDialog* Open(std::function<base::Status(std::string_view)> write = {}) {
    // Not deleted by the tests: the dialog deletes itself on closing, or goes with parent_. Hence
    // the tests hold it in a QPointer.
    auto* d = new SecretDialog(&parent_, Key(), std::move(write));
    d->open();
    testing::Settle();
    return d;
  }
  // Declared before parent_ because members are built in this order and a QWidget needs an
  // existing QApplication.
  QApplication& app_ = testing::TestApp();
  QWidget parent_;
};

TEST_F(SecretViewTest, ContentsArePlainText) {
  QPointer<SecretDialog> d = Open();
  EXPECT_EQ(d->windowTitle(), kSecretTitle);
  EXPECT_EQ(d->width(), kSecretWidth);
  EXPECT_EQ(S(d->secret->text()), kSecret);
  std::vector<std::string> labels;
  for (QLabel* l : d->findChildren<QLabel*>()) {
    labels.push_back(S(l->text()));
    if (l->text() == "Backup <i>NAS</i>") EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Backup <i>NAS</i>"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Never expires"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "In your S3 app use endpoint https://s3.example, region r1, bucket ann, "
                      "and path-style addressing."),
            labels.end());
  // Calling done() directly skips the question, even though nothing was copied.
  d->done(QDialog::Accepted);
}

// Every way of closing without a copy asks; "No" keeps the secret; "Yes"
// closes and wipes.
TEST_F(SecretViewTest, ClosingWithoutACopyAsks) {
  // The three ways take different paths to AskDone: the button's click handler, the dialog's
  // reject() on Escape, and closeEvent.
  const std::vector<std::function<void(SecretDialog*)>> kWays = {
      [](SecretDialog* d) { d->done_button->click(); },
      [](SecretDialog* d) {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(d, &esc);
      },
      [](SecretDialog* d) { d->close(); },
  };
  for (size_t i = 0; i < kWays.size(); ++i) {
    QPointer<SecretDialog> d = Open();
    kWays[i](d);
    QMessageBox* ask = Question(d, kCloseUncopiedTitle);
    ASSERT_NE(ask, nullptr) << "way " << i;
    EXPECT_EQ(S(ask->text()), kCloseUncopiedText);
    // First round: after No, the dialog must still be open with the secret in its label, and the
    // same way of closing must ask again below.
    ask->button(QMessageBox::No)->click();
    testing::Settle();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible()) << "way " << i;
    EXPECT_EQ(S(d->secret->text()), kSecret);

    kWays[i](d);
    ask = Question(d, kCloseUncopiedTitle);
    ASSERT_NE(ask, nullptr);
    ask->button(QMessageBox::Yes)->click();
    // Deletion waits for the event loop, so right after Yes the dialog object still exists and its
    // wiped state can be read.
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->isVisible()) << "way " << i;
    EXPECT_FALSE(d->Key()) << "the view lets go of the key";
    EXPECT_TRUE(d->secret->text().isEmpty());
    // The copy button does nothing once wiped.
    d->copy_secret->click();
    // SetUp emptied the clipboard, so any text here would have come from the button pressed after
    // the wipe.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    testing::Settle();
  }
}

TEST_F(SecretViewTest, CopyOffersTheSecretWithTheHintThenDoneCloses) {
  // Sets the period explicitly because another test shortens it on the same shared object.
  SecretClipboard::Get().SetPeriod(kSecretClipboardFor);
  QPointer<SecretDialog> d = Open();
  d->copy_id->click();
  EXPECT_EQ(S(QGuiApplication::clipboard()->text()), "AKIDEXAMPLE");
  EXPECT_FALSE(d->Copied()) << "the access key ID is not the secret";

  d->copy_secret->click();
  EXPECT_TRUE(d->Copied());
  EXPECT_EQ(d->copy_secret->text(), "Copied");
  // Besides the text, the clipboard data must carry the password hint, and SecretClipboard must
  // regard the content as its own.
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(S(data->text()), kSecret);
  EXPECT_EQ(data->data(kPasswordHintType), QByteArray(kPasswordHintSecret));
  EXPECT_TRUE(SecretClipboard::Get().Holds());

  d->done_button->click();
  // The secret was copied, so Done must close without a question; the search starts at the parent
  // to cover every dialog.
  EXPECT_EQ(Question(&parent_, kCloseUncopiedTitle), nullptr);
  EXPECT_FALSE(d->isVisible());
  EXPECT_FALSE(d->Key());
  // Quitting clears it.
  ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

TEST_F(SecretViewTest, TheSecretLeavesTheClipboardAfterThePeriodOnlyWhileItIsOurs) {
  SecretClipboard& clip = SecretClipboard::Get();
  // Short enough to see the secret expire within the test; the usual period is put back at the end
  // for later tests.
  clip.SetPeriod(50ms);
  ASSERT_TRUE(CopySensitive(kSecret));
  EXPECT_EQ(S(QGuiApplication::clipboard()->text()), kSecret);
  EXPECT_TRUE(Until([] { return QGuiApplication::clipboard()->text().isEmpty(); }));

  // Something else copied meanwhile stays.
  ASSERT_TRUE(CopySensitive(kSecret));
  // Replacing the clipboard's content makes Holds() false, so the pending expiry must leave "mine"
  // alone.
  QGuiApplication::clipboard()->setText("mine");
  EXPECT_FALSE(clip.Holds());
  QTimer later;
  bool fired = false;
  // Waits 150 ms, three times the 50 ms period, so the expiry has had its chance before the text
  // is checked.
  later.singleShot(150, [&] { fired = true; });
  EXPECT_TRUE(Until([&] { return fired; }));
  EXPECT_EQ(S(QGuiApplication::clipboard()->text()), "mine");
  clip.SetPeriod(kSecretClipboardFor);
}

TEST_F(SecretViewTest, ACopyThatFailsLeavesItUncopied) {
  // Stands in for the clipboard's sensitive write and always fails, which takes CopySecret down
  // its error path.
  QPointer<SecretDialog> d = Open([](std::string_view) -> base::Status {
    return base::Fail(base::Error("the clipboard is gone"));
  });
  d->copy_secret->click();
  EXPECT_FALSE(d->Copied());
  // The error box is told apart from the closing question by its title.
  QMessageBox* err = Question(d, "Zumro Drive");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(S(err->text()), "could not copy the secret key: the clipboard is gone");
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  err->close();
  d->done_button->click();
  EXPECT_NE(Question(d, kCloseUncopiedTitle), nullptr) << "Done still asks";
  Question(d, kCloseUncopiedTitle)->button(QMessageBox::Yes)->click();
}

TEST_F(SecretViewTest, CopiedShowsFromTheFirstPress) {
  QPushButton* b = CopyButton("value");
  b->click();
  EXPECT_EQ(b->text(), "Copied");
  EXPECT_EQ(S(QGuiApplication::clipboard()->text()), "value");
  // CopyButton was given no parent here, so the test has to delete it.
  delete b;

  QPushButton button("Copy");
  const auto first = std::chrono::steady_clock::now();
  // The second flash comes while the text is still "Copied". The button must return to "Copy" on
  // the first call's 200 ms, neither keeping "Copied" as its label nor waiting for the second
  // call's 10 s.
  FlashCopied(&button, 200ms);
  FlashCopied(&button, 10s);  // a second press within the period
  ASSERT_TRUE(Until([&] { return button.text() == "Copy"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - first, 10s);
}

}  // namespace
}  // namespace zumro::app
