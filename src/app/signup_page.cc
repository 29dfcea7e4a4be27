/*
 * Builds the account forms and carries their requests to the account service and back. A request
 * starts on the main thread, makes its API call under a time limit inside env.go, and returns
 * through env.post to update the widgets. The tasks hold copies of what they need plus a QPointer
 * to the page, so they can tell when the page has gone. The sign-up form depends on an earlier
 * step: the legal documents must have loaded, because their versions are part of the sign-up
 * request.
 */
#include "app/signup_page.h"

#include <fmt/format.h>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <chrono>

#include "apiv2/errors.h"
#include "app/qt_util.h"
#include "base/secret.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// Sign-up, resending the confirmation and the reset link; reading the
// documents.
constexpr base::Duration kSendLimit = 60s;
constexpr base::Duration kReadLimit = 30s;

constexpr char kSampleEmail[] = "you@example.com";

// Strips only the ends: "  Ann Lee " becomes "Ann Lee". Used for names and addresses but not for
// passwords, where outer spaces count.
std::string Trimmed(const QString& s) { return S(s.trimmed()); }

}  // namespace

// The address comes from the service's answer, so it is checked before it is passed on. open_url
// may be unset, in which case a click does nothing.
void OpenDocument(const PageEnv& env, const std::string& address) {
  if (OpenableDocumentURL(address) && env.open_url) env.open_url(address);
}

SignupPage::SignupPage(PageEnv env, const std::string& email_address, Hooks hooks)
    : env_(std::move(env)), hooks_(std::move(hooks)) {
  auto* box = new QVBoxLayout(this);
  box->addWidget(Heading("Create your Zumro account", true));

  auto* form = new QFormLayout();
  name = new QLineEdit();
  name->setPlaceholderText("Your name");
  name->setAccessibleName("Name");
  email = new QLineEdit(Q(email_address));
  email->setPlaceholderText(kSampleEmail);
  email->setAccessibleName("Email");
  password = new QLineEdit();
  password->setEchoMode(QLineEdit::Password);
  password->setPlaceholderText("12+ characters, a number and a symbol");
  password->setAccessibleName("Password");
  repeat = new QLineEdit();
  repeat->setEchoMode(QLineEdit::Password);
  repeat->setAccessibleName("Repeat password");
  form->addRow("Name", name);
  form->addRow("Email", email);
  form->addRow("Password", password);
  form->addRow("Repeat password", repeat);
  box->addLayout(form);

  legal_row = new QWidget();
  auto* row = new QHBoxLayout(legal_row);
  row->setContentsMargins(0, 0, 0, 0);
  terms_link = NewLink("Terms of Service");
  privacy_link = NewLink("Privacy Policy");
  row->addWidget(PlainLabel("Read:", false));
  row->addWidget(terms_link);
  row->addWidget(PlainLabel("and", false));
  row->addWidget(privacy_link);
  row->addStretch(1);
  // Hidden until Loaded has filled in the versions and addresses; before that the links have
  // nothing to open.
  legal_row->hide();
  box->addWidget(legal_row);

  agree = new QCheckBox("I have read and agree to the Terms of Service and Privacy Policy");
  // Nobody can agree to documents that have not arrived; Loaded enables the box.
  agree->setEnabled(false);
  box->addWidget(agree);
  marketing = new QCheckBox("Email me news and offers from Zumro (optional)");
  box->addWidget(marketing);

  area = NewErrorArea(env_.open_url);
  area.Info("Loading the Terms of Service and Privacy Policy…");
  box->addWidget(area.box);

  create = new QPushButton("Create Account");
  create->setDefault(true);
  create->setEnabled(false);
  box->addWidget(create);
  back = new QPushButton("Back to Sign In");
  box->addWidget(back);

  // toggled also fires when code changes the box, even while it is disabled, so loaded_ is tested
  // here as well.
  QObject::connect(agree, &QCheckBox::toggled, this,
                   [this](bool on) { create->setEnabled(on && loaded_); });
  QObject::connect(create, &QPushButton::clicked, this, [this] { Create(); });
  // Enter in the field is not blocked by a disabled button, so the button's state is tested by
  // hand. This also stops a second Enter while a sign-up is running.
  QObject::connect(repeat, &QLineEdit::returnPressed, this, [this] {
    if (create->isEnabled()) Create();
  });
  QObject::connect(back, &QPushButton::clicked, this, [this] {
    if (hooks_.login) hooks_.login();
  });
  // legal_ is read at the click, not when connecting, so the link uses the address that Loaded
  // stores later.
  QObject::connect(terms_link, &QPushButton::clicked, this,
                   [this] { OpenDocument(env_, legal_.terms.url); });
  QObject::connect(privacy_link, &QPushButton::clicked, this,
                   [this] { OpenDocument(env_, legal_.privacy.url); });

  name->setFocus(Qt::OtherFocusReason);
  // Comes last because the answer writes to widgets created above.
  Load();
}

// The page, and env_ with it, may be deleted before the task ends, so the task works on a copy of
// env. The QPointer turns null when the widget is destroyed and is tested in the posted step, just
// before the widgets are used.
void SignupPage::Load() {
  QPointer<SignupPage> page(this);
  PageEnv env = env_;
  env.go([env, page] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kReadLimit);
    base::Result<apiv2::Legal> legal = apiv2::LegalDocuments(env.api(), ctx);
    cancel();
    env.post([page, legal = std::move(legal)] {
      if (page) page->Loaded(legal);
    });
  });
}

// On failure only the error area changes: loaded_ stays false, and the box and the button stay
// disabled.
void SignupPage::Loaded(const base::Result<apiv2::Legal>& legal) {
  if (!legal) {
    area.Set(legal.error());
    return;
  }
  legal_ = *legal;
  loaded_ = true;
  // Version "2026-01" gives the link text "Terms of Service (2026-01)".
  SetLinkText(terms_link, fmt::format("Terms of Service ({})", legal_.terms.version));
  SetLinkText(privacy_link, fmt::format("Privacy Policy ({})", legal_.privacy.version));
  legal_row->show();
  agree->setEnabled(true);
  area.Info("");
  // A box ticked from code before the answer came has already sent its toggled signal, with
  // loaded_ still false, so the button is brought into line here.
  create->setEnabled(agree->isChecked());
}

void SignupPage::Create() {
  // Create is public and can be called past the disabled button, so it works out the agreement
  // itself rather than relying on the button.
  const bool agreed = agree->isChecked() && loaded_;
  const base::Secret pw(S(password->text()));
  // The check sees the fields as typed; trimming happens only in the request below. A refusal
  // returns before the button is disabled, so the user can correct the form and try again.
  if (auto st = apiv2::ValidateSignup(S(name->text()), S(email->text()), pw,
                                      base::Secret(S(repeat->text())), agreed);
      !st) {
    area.Set(st.error());
    return;
  }
  create->setEnabled(false);
  area.Info("Creating your account…");
  // The versions are the ones shown in the links, so the request names the texts the user agreed
  // to. The password goes out exactly as typed.
  apiv2::SignupRequest request{
      .email = Trimmed(email->text()),
      .password = pw,
      .name = Trimmed(name->text()),
      .terms_version = legal_.terms.version,
      .privacy_version = legal_.privacy.version,
      .marketing_opt_in = marketing->isChecked(),
  };
  QPointer<SignupPage> page(this);
  PageEnv env = env_;
  // Copied out of hooks_ because it must still be callable after the page and its members are
  // gone.
  auto check_email = hooks_.check_email;
  env.go([env, page, request, check_email] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kSendLimit);
    base::Status result = apiv2::Signup(env.api(), ctx, request);
    cancel();
    env.post([page, result, check_email, email = request.email] {
      // Only a failure enables the button again. After a success it stays disabled, so the same
      // form is not sent twice while the next page opens.
      if (!result) {
        if (page) {
          page->area.Set(result.error());
          page->create->setEnabled(true);
        }
        return;
      }
      if (check_email) check_email(email);
    });
  });
}

CheckEmailPage::CheckEmailPage(PageEnv env, const std::string& email, Hooks hooks)
    : env_(std::move(env)), email_(email), hooks_(std::move(hooks)) {
  auto* box = new QVBoxLayout(this);
  box->addWidget(Heading("Check your email", true));
  // The address is whatever the user typed, so it goes into a plain-text label where markup would
  // not be interpreted.
  text = PlainLabel(fmt::format(
      "We sent a confirmation email to {}.\n\nOpen the link in it to finish creating your "
      "account (check your spam folder too), then sign in here.",
      email));
  box->addWidget(text);
  area = NewErrorArea(env_.open_url);
  box->addWidget(area.box);
  sign_in = new QPushButton("Sign In");
  sign_in->setDefault(true);
  box->addWidget(sign_in);
  resend = new QPushButton("Send the email again");
  box->addWidget(resend);

  QObject::connect(sign_in, &QPushButton::clicked, this, [this] {
    if (hooks_.login) hooks_.login(email_);
  });
  QObject::connect(resend, &QPushButton::clicked, this, [this] { Resend(); });
}

// The button is disabled before the task starts, so clicks cannot overlap; only a failure enables
// it again.
void CheckEmailPage::Resend() {
  resend->setEnabled(false);
  QPointer<CheckEmailPage> page(this);
  PageEnv env = env_;
  env.go([env, page, email = email_] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kSendLimit);
    base::Status result = apiv2::ResendConfirmation(env.api(), ctx, email);
    cancel();
    env.post([page, result] {
      // Unlike a sign-up, a resend has nothing left to do once its page is gone.
      if (!page) return;
      if (!result) {
        page->area.Set(result.error());
        page->resend->setEnabled(true);
        return;
      }
      // Stays disabled: one more e-mail needs the page opened again.
      page->area.Info("Sent. It can take a few minutes to arrive.");
    });
  });
}

ForgotPage::ForgotPage(PageEnv env, const std::string& email_address, Hooks hooks)
    : env_(std::move(env)), hooks_(std::move(hooks)) {
  auto* box = new QVBoxLayout(this);
  box->addWidget(Heading("Forgot your password?", true));
  box->addWidget(PlainLabel(
      "Enter your account's email address and we'll send you a link to choose a new password."));
  auto* form = new QFormLayout();
  email = new QLineEdit(Q(email_address));
  email->setPlaceholderText(kSampleEmail);
  email->setAccessibleName("Email");
  form->addRow("Email", email);
  box->addLayout(form);
  area = NewErrorArea(env_.open_url);
  box->addWidget(area.box);
  send = new QPushButton("Email Me a Reset Link");
  send->setDefault(true);
  box->addWidget(send);
  back = new QPushButton("Back to Sign In");
  box->addWidget(back);

  QObject::connect(send, &QPushButton::clicked, this, [this] { Send(); });
  // Ignored while a request runs, as the button is.
  QObject::connect(email, &QLineEdit::returnPressed, this, [this] {
    if (send->isEnabled()) Send();
  });
  QObject::connect(back, &QPushButton::clicked, this, [this] {
    if (hooks_.login) hooks_.login(Trimmed(email->text()));
  });
  email->setFocus(Qt::OtherFocusReason);
}

void ForgotPage::Send() {
  const std::string address = Trimmed(email->text());
  // A light check that catches an empty entry or a missing '@'. Something like "ann@" passes and
  // is left for the service to judge.
  if (address.find('@') == std::string::npos) {
    area.Set(apiv2::InvalidInputError("Enter the email address of your Zumro account."));
    return;
  }
  send->setEnabled(false);
  area.Info("Sending…");
  QPointer<ForgotPage> page(this);
  PageEnv env = env_;
  env.go([env, page, address] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kSendLimit);
    base::Status result = apiv2::ForgotPassword(env.api(), ctx, address);
    cancel();
    env.post([page, result, address] {
      if (!page) return;
      // Enabled after either outcome, unlike the resend button, so a mistyped address can be
      // corrected and sent again.
      page->send->setEnabled(true);
      if (!result) {
        page->area.Set(result.error());
        return;
      }
      // The sentence stays conditional because the result carries only success or failure, not
      // whether the address has an account.
      page->area.Info(fmt::format(
          "If {} has a Zumro account, we've emailed it a link to choose a new password. Check "
          "your inbox (and spam folder); the link works for 24 hours. Then sign in with the new "
          "password.",
          address));
    });
  });
}

}  // namespace zumro::app
