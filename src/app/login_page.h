// The Sign In page: e-mail, password, the drive's folder and the
// start-at-login choice, and the folder row (MountPicker) that the Settings
// page reuses. The page only handles its widgets; what signing in does is
// the sign_in hook's (Ui::ShowLoginAs runs it in a background task).
//
//   auto* page = new LoginPage(args, hooks);
//   win.Present("Zumro Drive — Sign In", page, kLoginWidth);
//   page->FocusFirst();
//
// Thread-safe: no; main thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "base/error.h"

namespace zumro::app {

inline constexpr int kLoginWidth = 460;

// The folder row: an entry holding the folder (the default mount folder
// when current is empty) with "Browse…" at its right edge.
struct MountPicker {
  QWidget* row = nullptr;
  QLineEdit* entry = nullptr;
  QPushButton* browse = nullptr;
  // The entry's text without surrounding white space.
  std::function<std::string()> read;
};
// default_folder: what an empty current shows. parent_window: the folder
// dialog's parent.
MountPicker NewMountPicker(const std::string& current, const std::string& default_folder,
                           QWidget* dialog_parent);

struct LoginRequest {
  std::string email;
  std::string password;
  std::string folder;
  bool auto_start = false;
};

class LoginPage final : public QWidget {
 public:
  struct Args {
    // Pre-fills the e-mail entry.
    std::string email;
    // The message line; may be empty.
    std::string message;
    bool auto_start = false;
    std::string mount_point;
    std::string default_mount_point;
    QWidget* dialog_parent = nullptr;
  };
  struct Hooks {
    // Runs the attempt; done is called back on the main thread with its
    // result (the page may be gone by then).
    std::function<void(const LoginRequest&, std::function<void(const base::Status&)> done)> sign_in;
    std::function<void(const std::string& email)> forgot;
    std::function<void(const std::string& email)> create;
    // After a successful attempt, once the page has done its part.
    std::function<void()> signed_in;
  };

  LoginPage(const Args& args, Hooks hooks);

  // The keyboard focus: the password entry when the e-mail entry holds an
  // address, else the e-mail entry.
  void FocusFirst();
  // What "Sign In" and Enter in the password entry do.
  void SignIn();
  // The attempt's result, back on the main thread.
  void Done(const base::Status& result);

  QLineEdit* email = nullptr;
  QLineEdit* password = nullptr;
  MountPicker folder;
  QCheckBox* auto_start = nullptr;
  QLabel* message = nullptr;
  QPushButton* sign_in = nullptr;
  QPushButton* forgot = nullptr;
  QPushButton* create = nullptr;

 private:
  void SetMessage(const std::string& text, bool error);

  Hooks hooks_;
};

}  // namespace zumro::app
