/*
 * Shows the real page in a real window, with hooks that record what they are given. The sign_in
 * hook answers nothing by itself: it stores each request and its callback at the same index, and
 * the test calls pending[i] when the result should arrive. That lets a test look at the page
 * during an attempt, or answer after the page was replaced.
 */
#include "app/login_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "app/testing.h"
#include "app/window.h"
#include "zumro/storage.h"

namespace zumro::app {
namespace {

class LoginPageTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::TestApp(); }

  // A page on a window of its own, as the app presents it; attempts are
  // kept for the test to answer.
  LoginPage* Open(LoginPage::Args args) {
    // Set for each page, so a test that gives no mount_point sees this folder in the entry.
    args.default_mount_point = "/home/ann/Zumro";
    LoginPage::Hooks hooks;
    hooks.sign_in = [this](const LoginRequest& r, std::function<void(const base::Status&)> done) {
      requests.push_back(r);
      pending.push_back(std::move(done));
    };
    hooks.signed_in = [this] { ++signed_in; };
    hooks.forgot = [this](const std::string& e) { forgot.push_back(e); };
    auto* page = new LoginPage(args, std::move(hooks));
    win.Present("Zumro Drive — Sign In", page, kLoginWidth);
    page->FocusFirst();
    return page;
  }

  // Members are built in order and before SetUp runs. This one creates the toolkit's app, which
  // must exist before win makes a widget.
  QApplication& app = testing::TestApp();
  PageWindow win{{}};
  std::vector<LoginRequest> requests;
  std::vector<std::function<void(const base::Status&)>> pending;
  std::vector<std::string> forgot;
  int signed_in = 0;
};

TEST_F(LoginPageTest, FocusAndPrefill) {
  LoginPage* empty = Open({});
  EXPECT_EQ(empty->email->text(), "");
  EXPECT_EQ(win.Window()->focusWidget(), empty->email);
  EXPECT_EQ(empty->folder.entry->text(), "/home/ann/Zumro") << "no saved folder: the default";
  EXPECT_EQ(empty->message->textFormat(), Qt::PlainText);

  // This page takes the place of the first in the same window, so empty is not used from here on.
  LoginPage* saved = Open({.email = "first_last@example.com", .mount_point = "/data/Z"});
  EXPECT_EQ(saved->email->text(), "first_last@example.com");
  EXPECT_EQ(win.Window()->focusWidget(), saved->password);
  EXPECT_EQ(saved->folder.entry->text(), "/data/Z");
  EXPECT_EQ(saved->password->echoMode(), QLineEdit::Password);
}

TEST_F(LoginPageTest, MessageIsPlainText) {
  // Markup in a message must appear as typed characters; read as rich text, it could load the
  // named image.
  LoginPage* page = Open({.message = "<b>bold</b> <img src=/etc/passwd>"});
  EXPECT_EQ(page->message->text(), "<b>bold</b> <img src=/etc/passwd>");
  EXPECT_EQ(page->message->textFormat(), Qt::PlainText);
}

TEST_F(LoginPageTest, AttemptReadsTheFormAndFailureKeepsThePassword) {
  // The box starts ticked and is cleared below, so the request must carry the widget's present
  // state, not the value in Args.
  LoginPage* page = Open({.auto_start = true});
  // Spaces around the three texts show which are trimmed: only the folder is.
  page->email->setText(" ann@example.com ");
  page->password->setText("s3cret ");
  page->folder.entry->setText("  /home/ann/My Zumro \t");
  page->auto_start->setChecked(false);
  page->sign_in->click();

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].email, " ann@example.com ") << "the address as typed";
  EXPECT_EQ(requests[0].password, "s3cret ");
  EXPECT_EQ(requests[0].folder, "/home/ann/My Zumro");
  EXPECT_FALSE(requests[0].auto_start);
  EXPECT_FALSE(page->sign_in->isEnabled());
  EXPECT_EQ(page->message->text(), "Signing in…");

  // Enter in the password entry while the attempt runs does nothing.
  Q_EMIT page->password->returnPressed();
  EXPECT_EQ(requests.size(), 1u);

  // The known error is wrapped in context, and the page must still show its own sentence for it.
  pending[0](base::Fail(base::Wrap(zumro::kErrBadCredentials, "sign in")));
  EXPECT_EQ(page->message->text().toStdString(),
            "That email and password don't match a Zumro account. Check them and try again. If "
            "you just created your account, open the confirmation email first.");
  EXPECT_TRUE(page->sign_in->isEnabled());
  EXPECT_EQ(page->password->text(), "s3cret ");
  EXPECT_EQ(page->email->text(), " ann@example.com ");
  EXPECT_EQ(signed_in, 0);

  // Enter does the same as the button.
  Q_EMIT page->password->returnPressed();
  ASSERT_EQ(requests.size(), 2u);
  // The second attempt has its own callback at index 1. Its success empties the password and
  // raises signed_in from 0 to 1.
  pending[1](base::Status{});
  EXPECT_EQ(page->password->text(), "");
  EXPECT_EQ(signed_in, 1);
}

TEST_F(LoginPageTest, LateSuccessForAReplacedPageStillSignsIn) {
  LoginPage* page = Open({.email = "ann@example.com"});
  page->password->setText("pw");
  page->sign_in->click();
  ASSERT_EQ(pending.size(), 1u);
  Open({});  // another page replaces it
  testing::Settle();
  // The first page's callback is answered after the second page took over. Only the counter is
  // checked, because page may no longer be used.
  pending[0](base::Status{});
  EXPECT_EQ(signed_in, 1);
}

TEST_F(LoginPageTest, ForgotGetsTheTrimmedAddress) {
  LoginPage* page = Open({});
  // Unlike the address in a sign-in request, this one loses its surrounding spaces before the hook
  // gets it.
  page->email->setText("  bob@example.com ");
  page->forgot->click();
  EXPECT_EQ(forgot, std::vector<std::string>{"bob@example.com"});
}

}  // namespace
}  // namespace zumro::app
