// The account pages in the app's window: Create Account, Check Your Email,
// Forgot Password, Terms and Account activity.
#include <QMessageBox>

#include "app/activity_page.h"
#include "app/qt_util.h"
#include "app/signup_page.h"
#include "app/terms_page.h"
#include "app/ui.h"
#include "cli/session.h"

namespace zumro::app {

// The address is read from the agent's settings on every call, so a client made after a change
// uses the new one.
apiv2::Client Ui::Api() { return apiv2::New(apiv2::BaseURL(rt_->agent->Settings().api_url)); }

// What a page needs from the window, as callbacks. All but session capture this, so the Ui must
// outlive any page that may still call them.
PageEnv Ui::Env() {
  return PageEnv{
      .go = [this](std::function<void()> body) { Go(std::move(body)); },
      .post = [this](std::function<void()> fn) { Post(std::move(fn)); },
      .ctx = ctx_,
      .api = [this] { return Api(); },
      .session = [] { return cli::APISession(); },
      .open_url = [this](const std::string& address) { OpenURL(address); },
  };
}

// The show_ members lead to these pages only once this has run, so it must come before anything
// calls them.
void Ui::WireAccountPages() {
  show_signup = [this](const std::string& email) { ShowSignup(email); };
  show_forgot = [this](const std::string& email) { ShowForgot(email); };
  show_terms = [this] { ShowTerms(); };
  show_activity = [this] { ShowActivity(); };
}

// Going to sign-in from here passes an empty string, while a finished sign-up hands its address on
// to ShowCheckEmail and from there to ShowLoginAs.
void Ui::ShowSignup(const std::string& email) {
  auto* page =
      new SignupPage(Env(), email,
                     {
                         .login = [this] { ShowLogin(""); },
                         .check_email = [this](const std::string& e) { ShowCheckEmail(e); },
                     });
  win_->Present("Zumro Drive — Create Account", page, kSignupWidth);
  // The page is used after Present, here and in the methods below, so Present must leave it alive.
  page->name->setFocus(Qt::OtherFocusReason);
}

void Ui::ShowCheckEmail(const std::string& email) {
  auto* page = new CheckEmailPage(Env(), email,
                                  {.login = [this](const std::string& e) { ShowLoginAs(e, ""); }});
  win_->Present("Zumro Drive — Check Your Email", page, kCheckEmailWidth);
}

void Ui::ShowForgot(const std::string& email) {
  auto* page =
      new ForgotPage(Env(), email, {.login = [this](const std::string& e) { ShowLoginAs(e, ""); }});
  win_->Present("Zumro Drive — Forgot Password", page, kForgotWidth);
  page->email->setFocus(Qt::OtherFocusReason);
}

void Ui::ShowTerms() {
  auto* page = new TermsPage(Env(), {.settings = [this] { ShowSettings(); }});
  win_->Present("Zumro Drive — Terms", page, kTermsWidth);
}

void Ui::ShowActivity() {
  ActivityPage::Hooks hooks{
      .settings = [this] { ShowSettings(); },
      .confirm =
          [this](const std::string& title, const std::string& text, std::function<void()> yes) {
            // confirm returns at once, before the user has answered. The box therefore lives on
            // the heap and deletes itself on closing, and the handler keeps its own copy of yes.
            auto* box = new QMessageBox(QMessageBox::Question, Q(title), Q(text),
                                        QMessageBox::Yes | QMessageBox::No, win_->Window());
            // Keeps markup in the text from being rendered; it shows as typed.
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            // Closing the box without choosing Yes counts as a no: nothing is called.
            QObject::connect(box, &QMessageBox::finished, box, [box, yes](int) {
              if (box->clickedButton() == box->button(QMessageBox::Yes)) yes();
            });
            box->show();
          },
      .error = [this](const std::string& text) { ShowError(text); },
  };
  auto* page = new ActivityPage(Env(), std::move(hooks));
  win_->Present("Zumro Drive — Account activity", page, kActivityWidth);
  // Started after Present, once the window has been given the page.
  page->Start();
}

}  // namespace zumro::app
