// The desktop app's account pages end to end, signed out: from the Sign In
// page to Create Account, Check Your Email and its resend, and Forgot
// Password, against the account service's stand-in on loopback, on a
// desktop of the test's own, driven over the accessibility bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "base/testing.h"
#include "e2e/testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "testbed/account_service.h"
#include "testbed/desktop.h"
#include "testbed/screenshot.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using testbed::A11yTarget;

constexpr char kSignIn[] = "Zumro Drive — Sign In";
constexpr char kCreate[] = "Zumro Drive — Create Account";
constexpr char kCheck[] = "Zumro Drive — Check Your Email";
constexpr char kForgot[] = "Zumro Drive — Forgot Password";
constexpr char kUnreachable[] =
    "Zumro's account service can't be reached right now. Check your internet connection and "
    "try again, or use the Zumro dashboard:";

class AppAccountBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    ASSERT_TRUE(desktop_.Start());
    ASSERT_TRUE(dirs_.Ensure());
    config::Settings s = config::Defaults();
    s.credential_store = std::string(creds::kKindFile);
    ASSERT_TRUE(config::Save(dirs_.SettingsFile(), s));
    shots_ = home_.Join("screenshots");
    fs::create_directories(shots_);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "--- program log\n%s", ReadFileOrEmpty(dirs_.AppLog()).c_str());
    }
  }

  std::vector<std::string> Env() {
    std::vector<std::string> extra = desktop_.Env();
    extra.push_back("PATH=" + desktop_.Path());
    extra.push_back("XDG_RUNTIME_DIR=" + desktop_.RuntimeDir());
    extra.push_back("RIDIZAZ_API_URL=" + service_.BaseURL());
    return HomeEnv(home_.path(), extra);
  }
  std::string Socket() {
    return dirs_.ControlSocket([&](std::string_view name) -> std::string {
      return name == "XDG_RUNTIME_DIR" ? desktop_.RuntimeDir() : "";
    });
  }

  void Shoot(const std::string& title, const std::string& file) {
    auto win = testbed::FindXWindow(desktop_.Display(), title);
    ASSERT_TRUE(win) << title << ": " << win.error().Text();
    auto shot = testbed::Screenshot(desktop_.Display(), win->id, shots_ + "/" + file);
    ASSERT_TRUE(shot) << shot.error().Text();
    EXPECT_EQ(shot->width, win->width) << file;
    EXPECT_EQ(shot->height, win->height) << file;
    EXPECT_FALSE(shot->Blank()) << file;
  }

  testbed::AccountService service_;
  base::testing::TempDir home_{"e2e-app-account-"};
  paths::Dirs dirs_ = HomeDirs(home_.path());
  std::string shots_;
  testbed::Desktop desktop_;
};

TEST_F(AppAccountBedTest, CreateAccountCheckEmailAndForgotPassword) {
  DaemonProcess app(kBinary, {}, Env(), home_.path(), "app");
  ASSERT_TRUE(app.WaitListening(Socket(), 30s)) << app.Stderr();
  testbed::Accessibility& a11y = desktop_.A11y();

  const A11yTarget login_email{.window = kSignIn, .role = "text", .name = "Email"};
  ASSERT_TRUE(a11y.WaitFor(login_email));
  ASSERT_TRUE(a11y.SetText(login_email, "new@example.com"));
  ASSERT_TRUE(a11y.Press({.window = kSignIn, .role = "push button", .name = "Create account"}));

  // The documents come first; the box then lets "Create Account" go.
  const A11yTarget agree{
      .window = kCreate,
      .role = "check box",
      .name = "I have read and agree to the Terms of Service and Privacy Policy"};
  const A11yTarget create{.window = kCreate, .role = "push button", .name = "Create Account"};
  ASSERT_TRUE(a11y.WaitFor(agree, {.states = {"enabled"}})) << ResultText(a11y.Dump(kCreate));
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kCreate, .role = "push button", .name = "Terms of Service (2026-01)"}));
  ASSERT_TRUE(a11y.WaitFor(create, {.without = {"enabled"}}));
  auto email = a11y.WaitFor({.window = kCreate, .role = "text", .name = "Email"});
  ASSERT_TRUE(email);
  EXPECT_EQ(email->text, "new@example.com") << "the address typed on the Sign In page";
  Shoot(kCreate, "create-account.png");

  ASSERT_TRUE(a11y.Action(agree, "Toggle")) << ResultText(a11y.Get(agree));
  ASSERT_TRUE(a11y.WaitFor(create, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.SetText({.window = kCreate, .role = "text", .name = "Name"}, "A"));
  ASSERT_TRUE(a11y.Press(create));
  ASSERT_TRUE(a11y.WaitFor({.window = kCreate, .role = "label", .name = "Enter your name."}));
  Shoot(kCreate, "create-account-error.png");

  ASSERT_TRUE(a11y.SetText({.window = kCreate, .role = "text", .name = "Name"}, "  Ann Lee "));
  ASSERT_TRUE(
      a11y.SetText({.window = kCreate, .role = "password text", .name = "Password"}, " pw 12345 "));
  ASSERT_TRUE(a11y.SetText({.window = kCreate, .role = "password text", .name = "Repeat password"},
                           " pw 12345 "));
  ASSERT_TRUE(a11y.Press(create));
  const A11yTarget resend{.window = kCheck, .role = "push button", .name = "Send the email again"};
  ASSERT_TRUE(a11y.WaitFor(resend)) << ResultText(a11y.Dump(kCreate));
  const base::Json sent = service_.SignupOf("new@example.com");
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent.value("name", ""), "Ann Lee");
  EXPECT_EQ(sent.value("password", ""), " pw 12345 ");
  EXPECT_EQ(sent.value("terms_version", ""), "2026-01");
  EXPECT_EQ(sent.value("privacy_version", ""), "2026-02");
  EXPECT_EQ(sent.value("marketing_opt_in", true), false);
  Shoot(kCheck, "check-email.png");

  ASSERT_TRUE(a11y.Press(resend));
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kCheck, .role = "label", .name = "Sent. It can take a few minutes to arrive."}));
  EXPECT_TRUE(a11y.WaitFor(resend, {.without = {"enabled"}}));
  EXPECT_EQ(service_.Count("POST", "/account/confirmation/resend"), 1u);
  Shoot(kCheck, "check-email-sent.png");

  ASSERT_TRUE(a11y.Press({.window = kCheck, .role = "push button", .name = "Sign In"}));
  ASSERT_TRUE(a11y.WaitFor(login_email, {.text = "new@example.com"}));
  ASSERT_TRUE(a11y.Press({.window = kSignIn, .role = "push button", .name = "Forgot password?"}));
  const A11yTarget reset{.window = kForgot, .role = "push button", .name = "Email Me a Reset Link"};
  ASSERT_TRUE(a11y.WaitFor(reset));
  ASSERT_TRUE(a11y.Press(reset));
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kForgot,
       .role = "label",
       .name = "If new@example.com has a Zumro account, we've emailed it a link to choose a new "
               "password. Check your inbox (and spam folder); the link works for 24 hours. Then "
               "sign in with the new password."}));
  EXPECT_EQ(service_.Count("POST", "/account/password/forgot"), 1u);
  Shoot(kForgot, "forgot-password.png");

  // The service gone: the sentence and the dashboard's recovery page.
  service_.Stop();
  ASSERT_TRUE(a11y.WaitFor(reset, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.Press(reset));
  ASSERT_TRUE(a11y.WaitFor({.window = kForgot, .role = "label", .name = kUnreachable}));
  const std::string recovery = apiv2::RecoveryPage();
  const A11yTarget link{.window = kForgot, .role = "push button", .name = recovery};
  ASSERT_TRUE(a11y.WaitFor(link)) << ResultText(a11y.Dump(kForgot));
  Shoot(kForgot, "forgot-password-unreachable.png");
  ASSERT_TRUE(a11y.Press(link));
  EXPECT_TRUE(Eventually(
      [&] {
        auto opened = desktop_.XdgOpened();
        return std::find(opened.begin(), opened.end(), recovery) != opened.end();
      },
      30s));

  auto quit = base::Run(base::Context::Background(), {kBinary, "quit", "--force"}, Env());
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status.code, 0);
  auto exit = app.WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app.Stderr();
}

}  // namespace
}  // namespace zumro::e2e
