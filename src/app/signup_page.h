// The pages for a person without a working sign-in: Create Account (the
// current Terms of Service and Privacy Policy loaded first), Check Your
// Email after a sign-up (with a resend), and Forgot Password. Each page
// sends its request in a background task and handles the answer on the
// main thread; an answer that comes after the page was replaced changes no
// widget, but a successful sign-up still opens Check Your Email.
//
//   auto* page = new SignupPage(env, email, {.login = ..., .check_email = ...});
//   win.Present("Zumro Drive — Create Account", page, kSignupWidth);
//
// Thread-safe: no; main thread only.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "apiv2/signup.h"
#include "app/error_area.h"
#include "app/page_env.h"

namespace zumro::app {

inline constexpr int kSignupWidth = 520;
inline constexpr int kCheckEmailWidth = 460;
inline constexpr int kForgotWidth = 460;

// Which documents are shown, and what a link to one does: opens the
// document's address when OpenableDocumentURL allows it, else nothing.
void OpenDocument(const PageEnv& env, const std::string& address);

class SignupPage final : public QWidget {
 public:
  struct Hooks {
    // "Back to Sign In": the Sign In page without an address.
    std::function<void()> login;
    // After a successful sign-up, with the trimmed address; called even when
    // the page was replaced meanwhile.
    std::function<void(const std::string& email)> check_email;
  };

  SignupPage(PageEnv env, const std::string& email, Hooks hooks);

  // What "Create Account" and Enter in "Repeat password" do.
  void Create();

  QLineEdit* name = nullptr;
  QLineEdit* email = nullptr;
  QLineEdit* password = nullptr;
  QLineEdit* repeat = nullptr;
  QWidget* legal_row = nullptr;
  QPushButton* terms_link = nullptr;
  QPushButton* privacy_link = nullptr;
  QCheckBox* agree = nullptr;
  QCheckBox* marketing = nullptr;
  ErrorArea area;
  QPushButton* create = nullptr;
  QPushButton* back = nullptr;

 private:
  void Load();
  void Loaded(const base::Result<apiv2::Legal>& legal);

  PageEnv env_;
  Hooks hooks_;
  apiv2::Legal legal_;
  bool loaded_ = false;
};

class CheckEmailPage final : public QWidget {
 public:
  struct Hooks {
    // "Sign In": the Sign In page with this address.
    std::function<void(const std::string& email)> login;
  };

  CheckEmailPage(PageEnv env, const std::string& email, Hooks hooks);

  // What "Send the email again" does.
  void Resend();

  QLabel* text = nullptr;
  ErrorArea area;
  QPushButton* sign_in = nullptr;
  QPushButton* resend = nullptr;

 private:
  PageEnv env_;
  std::string email_;
  Hooks hooks_;
};

class ForgotPage final : public QWidget {
 public:
  struct Hooks {
    // "Back to Sign In": the Sign In page with the entry's trimmed text.
    std::function<void(const std::string& email)> login;
  };

  ForgotPage(PageEnv env, const std::string& email, Hooks hooks);

  // What "Email Me a Reset Link" and Enter in the entry do.
  void Send();

  QLineEdit* email = nullptr;
  ErrorArea area;
  QPushButton* send = nullptr;
  QPushButton* back = nullptr;

 private:
  PageEnv env_;
  Hooks hooks_;
};

}  // namespace zumro::app
