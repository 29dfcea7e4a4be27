// The Sign In page in the app's window, and what an attempt does.
#include "agent/mount_folder.h"
#include "app/login_page.h"
#include "app/qt_util.h"
#include "app/ui.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// Bounds the Login call alone; the settings write before it runs outside this limit.
constexpr base::Duration kSignInLimit = 120s;

}  // namespace

// An empty email falls back to the address in the settings, so a caller without one still gets a
// prefilled page.
void Ui::ShowLoginAs(const std::string& email, const std::string& message) {
  const config::Settings settings = rt_->agent->Settings();
  LoginPage::Args args{
      .email = email.empty() ? settings.email : email,
      .message = message,
      .auto_start = settings.auto_start,
      .mount_point = settings.mount_point,
      .default_mount_point = agent::DefaultMountPoint(),
      .dialog_parent = win_->Window(),
  };
  LoginPage::Hooks hooks;
  agent::Agent& a = *rt_->agent;
  hooks.sign_in = [this, &a](const LoginRequest& r, std::function<void(const base::Status&)> done) {
    // The task outlives this call, so it holds its own copy of r.
    Go([this, &a, r, done = std::move(done)] {
      // The auto-start choice is stored before the login. If storing fails, the login is skipped
      // and done gets that error; if the login fails, the stored choice remains.
      base::Status result =
          a.UpdateSettings([&r](config::Settings& s) { s.auto_start = r.auto_start; });
      if (result) {
        auto [limited, cancel] = base::WithTimeout(ctx_, kSignInLimit);
        result = a.Login(limited, r.email, base::Secret(r.password), r.folder);
        cancel();
      }
      Post([done, result] { done(result); });
    });
  };
  hooks.signed_in = [this] {
    // Without a tray the window moves on to the settings instead of hiding.
    if (Trayless()) {
      ShowSettings();
    } else {
      win_->Window()->hide();
    }
  };
  hooks.forgot = [this](const std::string& e) {
    if (show_forgot) show_forgot(e);
  };
  hooks.create = [this](const std::string& e) {
    if (show_signup) show_signup(e);
  };
  auto* page = new LoginPage(args, std::move(hooks));
  win_->Present("Zumro Drive — Sign In", page, kLoginWidth);
  page->FocusFirst();
}

}  // namespace zumro::app
