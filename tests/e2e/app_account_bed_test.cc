// The desktop app's account pages end to end against the account service's
// stand-in on loopback, on a desktop of the test's own, driven over the
// accessibility bus. Signed out: from the Sign In page to Create Account,
// Check Your Email and its resend, and Forgot Password. Signed in on the
// Swift bed: the Terms and Account activity pages, reached from Settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "base/testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "e2e/testing.h"
#include "testbed/account_service.h"
#include "testbed/desktop.h"
#include "testbed/screenshot.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using testbed::A11yTarget;

// The window title tells the pages apart: every lookup names its window, so finding a widget under
// another title also shows that the app has moved to that page.
constexpr char kSignIn[] = "Zumro Drive — Sign In";
constexpr char kCreate[] = "Zumro Drive — Create Account";
constexpr char kCheck[] = "Zumro Drive — Check Your Email";
constexpr char kForgot[] = "Zumro Drive — Forgot Password";
// Ends in a colon because the address that follows is a button of its own, looked up separately by
// the URL it shows.
constexpr char kUnreachable[] =
    "Zumro's account service can't be reached right now. Check your internet connection and "
    "try again, or use the Zumro dashboard:";

// Signed out, with the account service's stand-in.
class AppAccountBedTest : public AppDesktopTest {
 protected:
  // Listen comes first because Env() puts the service's BaseURL() into the app's environment.
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    StartDesktop();
    SaveSignedOut();
  }

  // Used for the app and again for the "quit" command, so both run with the same home, desktop and
  // service address.
  std::vector<std::string> Env() {
    return HomeEnv(home_.path(), DesktopEnv({"RIDIZAZ_API_URL=" + service_.BaseURL()}));
  }

  // A member of the fixture, so it outlives the app process, which is a local of the test body.
  testbed::AccountService service_;
};

// One long walk whose order matters: the address is typed once, on the Sign In page, and each
// later page is expected to know it. Stopping the service comes last because all the steps before
// it need its answers.
TEST_F(AppAccountBedTest, CreateAccountCheckEmailAndForgotPassword) {
  DaemonProcess app(kBinary, {}, Env(), home_.path(), "app");
  // A failed start is reported here with the app's stderr, not further down as a missing widget.
  ASSERT_TRUE(app.WaitListening(Socket(), 30s)) << app.Stderr();
  testbed::Accessibility& a11y = desktop_.A11y();

  // Kept for the return from Check Your Email, where the same field must still hold the address.
  const A11yTarget login_email{.window = kSignIn, .role = "text", .name = "Email"};
  ASSERT_TRUE(a11y.WaitFor(login_email));
  ASSERT_TRUE(a11y.SetText(login_email, "new@example.com"));
  ASSERT_TRUE(a11y.Press({.window = kSignIn, .role = "push button", .name = "Create account"}));

  // The documents come first; the box then lets "Create Account" go.
  const A11yTarget agree{
      .window = kCreate,
      .role = "check box",
      .name = "I have read and agree to the Terms of Service and Privacy Policy"};
  // Spelled with a capital A, unlike the Sign In page's "Create account" button that led here.
  const A11yTarget create{.window = kCreate, .role = "push button", .name = "Create Account"};
  ASSERT_TRUE(a11y.WaitFor(agree, {.states = {"enabled"}})) << ResultText(a11y.Dump(kCreate));
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kCreate, .role = "push button", .name = "Terms of Service (2026-01)"}));
  // Checked before the box is ticked, so that the enabled state waited for later can be put down
  // to the tick.
  ASSERT_TRUE(a11y.WaitFor(create, {.without = {"enabled"}}));
  auto email = a11y.WaitFor({.window = kCreate, .role = "text", .name = "Email"});
  ASSERT_TRUE(email);
  EXPECT_EQ(email->text, "new@example.com") << "the address typed on the Sign In page";
  Shoot(kCreate, "create-account.png");

  ASSERT_TRUE(a11y.Action(agree, "Toggle")) << ResultText(a11y.Get(agree));
  ASSERT_TRUE(a11y.WaitFor(create, {.states = {"enabled"}}));
  // A single letter is refused as a name. Both password fields are still empty at this point, yet
  // the line waited for is the one about the name.
  ASSERT_TRUE(a11y.SetText({.window = kCreate, .role = "text", .name = "Name"}, "A"));
  ASSERT_TRUE(a11y.Press(create));
  ASSERT_TRUE(a11y.WaitFor({.window = kCreate, .role = "label", .name = "Enter your name."}));
  Shoot(kCreate, "create-account-error.png");

  // Spaces around both values show the different treatment: the name must arrive trimmed as "Ann
  // Lee", while the password must arrive as " pw 12345 " with its spaces, since they are part of
  // it.
  ASSERT_TRUE(a11y.SetText({.window = kCreate, .role = "text", .name = "Name"}, "  Ann Lee "));
  ASSERT_TRUE(
      a11y.SetText({.window = kCreate, .role = "password text", .name = "Password"}, " pw 12345 "));
  ASSERT_TRUE(a11y.SetText({.window = kCreate, .role = "password text", .name = "Repeat password"},
                           " pw 12345 "));
  ASSERT_TRUE(a11y.Press(create));
  const A11yTarget resend{.window = kCheck, .role = "push button", .name = "Send the email again"};
  // This button is on the next page, so its appearance means the sign-up went through. On failure
  // the dump is of Create Account, where the app would have stayed.
  ASSERT_TRUE(a11y.WaitFor(resend)) << ResultText(a11y.Dump(kCreate));
  const base::Json sent = service_.SignupOf("new@example.com");
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent.value("name", ""), "Ann Lee");
  EXPECT_EQ(sent.value("password", ""), " pw 12345 ");
  // The versions sent must be those of the documents the page offered. The two differ, so a mix-up
  // of terms and privacy would show.
  EXPECT_EQ(sent.value("terms_version", ""), "2026-01");
  EXPECT_EQ(sent.value("privacy_version", ""), "2026-02");
  // The fallback is true, the opposite of what is expected, so the check passes only if the app
  // sends the field and sends it as false.
  EXPECT_EQ(sent.value("marketing_opt_in", true), false);
  Shoot(kCheck, "check-email.png");

  ASSERT_TRUE(a11y.Press(resend));
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kCheck, .role = "label", .name = "Sent. It can take a few minutes to arrive."}));
  // Once the email is sent the button goes out of use, which keeps a second press from sending
  // another straight away.
  EXPECT_TRUE(a11y.WaitFor(resend, {.without = {"enabled"}}));
  EXPECT_EQ(service_.Count("POST", "/account/confirmation/resend"), 1u);
  Shoot(kCheck, "check-email-sent.png");

  ASSERT_TRUE(a11y.Press({.window = kCheck, .role = "push button", .name = "Sign In"}));
  ASSERT_TRUE(a11y.WaitFor(login_email, {.text = "new@example.com"}));
  ASSERT_TRUE(a11y.Press({.window = kSignIn, .role = "push button", .name = "Forgot password?"}));
  const A11yTarget reset{.window = kForgot, .role = "push button", .name = "Email Me a Reset Link"};
  ASSERT_TRUE(a11y.WaitFor(reset));
  // Nothing is typed on this page; the address named in the sentence below was carried over from
  // the Sign In page.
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
  // The request just made may still hold the button disabled, so wait until it can be pressed
  // again.
  ASSERT_TRUE(a11y.WaitFor(reset, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.Press(reset));
  ASSERT_TRUE(a11y.WaitFor({.window = kForgot, .role = "label", .name = kUnreachable}));
  // Taken from the client code and not written out here; the same string must be both the button's
  // name and the address opened.
  const std::string recovery = apiv2::RecoveryPage();
  const A11yTarget link{.window = kForgot, .role = "push button", .name = recovery};
  ASSERT_TRUE(a11y.WaitFor(link)) << ResultText(a11y.Dump(kForgot));
  Shoot(kForgot, "forgot-password-unreachable.png");
  ASSERT_TRUE(a11y.Press(link));
  // Polled, since the press can return before the desktop has recorded the address being opened.
  EXPECT_TRUE(Eventually(
      [&] {
        auto opened = desktop_.XdgOpened();
        return std::find(opened.begin(), opened.end(), recovery) != opened.end();
      },
      30s));

  // A second run of the same binary asks the running app to quit. Its own exit code doesn't show
  // that the app has ended, so that is waited for separately below.
  auto quit = base::Run(base::Context::Background(), {kBinary, "quit", "--force"}, Env());
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status.code, 0);
  auto exit = app.WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app.Stderr();
}

// Signed in to the Swift bed with the drive mounted, the account service's
// stand-in as the account API: Settings is the way in to the other pages.
class AppAccountSignedInBedTest : public AppOnBedTest {
 protected:
  // An ASSERT that fails inside the base SetUp() returns only from that function, hence the
  // HasFatalFailure() check before going on. The account is added before SignIn() points the
  // settings at this service.
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    AppOnBedTest::SetUp();
    if (HasFatalFailure()) return;
    service_.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
    SignIn([&](config::Settings& s) {
      s.api_url = service_.BaseURL();
      s.auto_start = false;
    });
  }

  // The app, up with the drive mounted and its tray menu showing so.
  std::unique_ptr<DaemonProcess> StartApp() {
    // The time zone is fixed because the activity test compares times as shown: 14:05Z must appear
    // as 14:05 on any machine.
    auto app = AppOnBedTest::StartApp("app", {"TZ=UTC"});
    WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
    return app;
  }

  // Whether the Settings page shows a plan (its lines start "Plan: ").
  bool ShowsPlan() {
    // A failed query counts as "not yet" and is tried again for up to 30 seconds. Only the start
    // of the label is compared, so any plan will do.
    return Eventually(
        [&] {
          auto labels = desktop_.A11y().All({.window = kSettings, .role = "label"});
          if (!labels) return false;
          return std::any_of(labels->begin(), labels->end(), [](const testbed::A11yWidget& l) {
            return l.name.starts_with("Plan: ");
          });
        },
        30s);
  }

  static constexpr char kSettings[] = "Zumro Drive — Settings";
  testbed::AccountService service_;
};

// The service asks for the terms: Settings offers "Review terms…"; the Terms
// page loads the documents; documents that change before Accept give the
// conflict (the box unticked and usable again); ticked again, the same
// versions go through once they are current and Settings shows the plan.
TEST_F(AppAccountSignedInBedTest, TermsFromSettingsConflictThenAccepted) {
  // Set before the app starts, so that it meets the demand for terms from its first request on.
  service_.RequireTerms(true);
  auto app = StartApp();
  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  const A11yTarget review{.window = kSettings, .role = "push button", .name = "Review terms…"};
  // Asks for "showing" because a widget can be on the accessibility bus while hidden; the check at
  // the end of the test draws the same line.
  ASSERT_TRUE(a11y.WaitFor(review, {.states = {"showing"}})) << ResultText(a11y.Dump(kSettings));
  ASSERT_TRUE(a11y.Press(review));

  constexpr char kTerms[] = "Zumro Drive — Terms";
  const A11yTarget agree{
      .window = kTerms,
      .role = "check box",
      .name = "I have read and agree to the Terms of Service and Privacy Policy"};
  const A11yTarget accept{.window = kTerms, .role = "push button", .name = "Accept"};
  ASSERT_TRUE(a11y.WaitFor(agree, {.states = {"enabled"}})) << ResultText(a11y.Dump(kTerms));
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kTerms, .role = "push button", .name = "Terms of Service (2026-01)"}));
  ASSERT_TRUE(
      a11y.WaitFor({.window = kTerms, .role = "push button", .name = "Privacy Policy (2026-02)"}));
  ASSERT_TRUE(a11y.WaitFor(accept, {.without = {"enabled"}}));
  Shoot(kTerms, "terms.png");

  // Newer terms in force since the page loaded: the service's conflict.
  base::Json newer = testbed::AccountService::DefaultLegal();
  // Only the terms move on, to 2026-09; the privacy policy stays as it was. One version out of
  // date is enough for the conflict.
  newer["terms"]["version"] = "2026-09";
  service_.SetLegal(newer);
  // The page isn't reloaded after the change, so Accept still sends the versions it loaded,
  // 2026-01 among them.
  ASSERT_TRUE(a11y.Action(agree, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(accept, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.Press(accept));
  ASSERT_TRUE(a11y.WaitFor({.window = kTerms,
                            .role = "label",
                            .name = "The Terms of Service or Privacy Policy changed just now. "
                                    "Open them again and accept the new versions."}))
      << ResultText(a11y.Dump(kTerms));
  // The earlier tick must not stand for the changed documents, so the box is cleared and Accept is
  // disabled with it.
  ASSERT_TRUE(a11y.WaitFor(agree, {.states = {"enabled"}, .without = {"checked"}}));
  EXPECT_TRUE(a11y.WaitFor(accept, {.without = {"enabled"}}));
  // Null means nothing was recorded: the refused attempt must leave no acceptance behind.
  EXPECT_TRUE(service_.AcceptedTerms(testbed::kAlice.email).is_null());
  Shoot(kTerms, "terms-conflict.png");

  // The loaded versions current again: ticked again, they are accepted.
  service_.SetLegal(testbed::AccountService::DefaultLegal());
  // Toggle flips the box whatever its state, so this relies on the unticked state checked above;
  // from a ticked box it would clear it and Accept would stay disabled.
  ASSERT_TRUE(a11y.Action(agree, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(accept, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.Press(accept));
  ASSERT_TRUE(ShowsPlan()) << ResultText(a11y.Dump(kSettings));
  // Compares the whole object, so a field too many fails as well as a wrong version.
  EXPECT_EQ(service_.AcceptedTerms(testbed::kAlice.email),
            (base::Json{{"terms_version", "2026-01"}, {"privacy_version", "2026-02"}}));
  // The button may be hidden or gone altogether; either will do. One look is enough, as the plan
  // is already on the page.
  auto review_now = a11y.Get(review);
  EXPECT_TRUE(!review_now || !review_now->Has("showing")) << "the terms are accepted";
  Shoot(kSettings, "settings-after-terms.png");

  Quit(*app);
}

// Account activity from Settings over 120 events: pages of 50 with "Load
// more" until the last; signing another device out reloads the devices and
// the activity from its first page.
TEST_F(AppAccountSignedInBedTest, ActivityFromSettingsPagesAndSignsADeviceOut) {
  // The "at" time below as the page shows it in UTC. All 120 events share it, so counting the
  // labels with this text counts the rows.
  constexpr char kDetails[] = "7 Mar 2025 14:05";
  // 120 events make two full pages and a short one: 50, 100, then 120 rows.
  for (int i = 0; i < 120; ++i) {
    service_.AddActivity(testbed::kAlice.email,
                         base::Json{{"id", "e" + std::to_string(i)},
                                    {"at", "2025-03-07T14:05:00Z"},
                                    {"action", "file_uploaded"},
                                    {"category", "files"},
                                    {"item_name", "file" + std::to_string(i)}});
  }
  // A second session for the same account, made before the app starts. Its id is kept to recognise
  // the DELETE request and to check that the session is gone.
  const std::string other =
      service_
          .IssueTokens(
              testbed::kAlice.email,
              base::Json{{"install_id", "other"}, {"name", "old-laptop"}, {"platform", "linux"}})
          .session_id;
  auto app = StartApp();
  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  const A11yTarget open{.window = kSettings, .role = "push button", .name = "Account activity…"};
  ASSERT_TRUE(a11y.WaitFor(open, {.states = {"enabled"}})) << ResultText(a11y.Dump(kSettings));
  ASSERT_TRUE(a11y.Press(open));

  constexpr char kActivity[] = "Zumro Drive — Account activity";
  const A11yTarget load_more{.window = kActivity, .role = "push button", .name = "Load more"};
  // The rows shown once the list has settled with "Load more" usable or gone.
  auto rows_settle_at = [&](size_t n) {
    return Eventually(
        [&] {
          auto details = a11y.All({.window = kActivity, .role = "label", .name = kDetails});
          auto status = a11y.Get(
              {.window = kActivity, .role = "label", .name = "Activity is kept for one year."});
          return details && status && details->size() == n;
        },
        30s);
  };
  ASSERT_TRUE(rows_settle_at(50)) << ResultText(a11y.Dump(kActivity));
  ASSERT_TRUE(a11y.WaitFor(load_more, {.states = {"enabled", "showing"}}));
  Shoot(kActivity, "activity.png");
  ASSERT_TRUE(a11y.Press(load_more));
  ASSERT_TRUE(rows_settle_at(100)) << ResultText(a11y.Dump(kActivity));
  ASSERT_TRUE(a11y.WaitFor(load_more, {.states = {"enabled", "showing"}}));
  ASSERT_TRUE(a11y.Press(load_more));
  ASSERT_TRUE(rows_settle_at(120)) << ResultText(a11y.Dump(kActivity));
  EXPECT_TRUE(Eventually(
      [&] {
        auto button = a11y.Get(load_more);
        return !button || !button->Has("showing");
      },
      30s))
      << "the last page hides \"Load more\"";
  // One request for each page, and none after the last.
  EXPECT_EQ(service_.Count("GET", "/activity"), 3u);

  // The other device: its line, its "Sign out" (named after the device for
  // assistive tools), the confirmation.
  auto device_line = [&](std::string_view start) {
    auto labels = a11y.All({.window = kActivity, .role = "label"});
    return labels && std::any_of(labels->begin(), labels->end(),
                                 [&](const auto& l) { return l.name.starts_with(start); });
  };
  ASSERT_TRUE(Eventually([&] { return device_line("old-laptop · linux · last active "); }, 30s))
      << ResultText(a11y.Dump(kActivity));
  const A11yTarget sign_out{
      .window = kActivity, .role = "push button", .name = "Sign out old-laptop"};
  ASSERT_TRUE(a11y.WaitFor(sign_out)) << a11y.Dump(kActivity).value_or("");
  ASSERT_TRUE(a11y.WaitFor(
      {.window = kActivity, .role = "push button", .name = "Sign out all other devices"}));
  // Counts start again from zero, so the ones below cover only what signing the device out sets
  // off, without the three page loads above.
  service_.ClearRequests();
  ASSERT_TRUE(a11y.Press(sign_out));
  // The question is the title of the confirmation window, so it serves as the window to search in.
  const std::string ask = "Sign out old-laptop?";
  const A11yTarget yes{.window = ask, .role = "push button", .name = "Yes"};
  ASSERT_TRUE(a11y.WaitFor(yes)) << ResultText(a11y.Dump(ask));
  ASSERT_TRUE(a11y.WaitFor({.window = ask,
                            .role = "label",
                            .name = "That device will need your password to use Zumro again."}));
  Shoot(ask, "activity-sign-out.png");
  ASSERT_TRUE(a11y.Press(yes));

  // The device is signed out; both lists load again, the rows from the start.
  ASSERT_TRUE(
      Eventually([&] { return service_.Count("DELETE", "/auth/sessions/" + other) == 1; }, 30s));
  ASSERT_TRUE(Eventually([&] { return !device_line("old-laptop"); }, 30s))
      << ResultText(a11y.Dump(kActivity));
  // Asks the service itself, since the line vanishing from the page doesn't prove that the session
  // has ended.
  const auto ids = service_.SessionIDs(testbed::kAlice.email);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), other), ids.end());
  // A single request: the list starts over with its first page and doesn't fetch again all three
  // loaded before, so 120 rows drop back to 50.
  ASSERT_TRUE(Eventually([&] { return service_.Count("GET", "/activity") == 1; }, 30s));
  ASSERT_TRUE(rows_settle_at(50)) << ResultText(a11y.Dump(kActivity));
  // Hidden after the last page, the button must come back now that there are more pages to load.
  EXPECT_TRUE(a11y.WaitFor(load_more, {.states = {"enabled", "showing"}}));
  EXPECT_EQ(service_.Count("GET", "/auth/sessions"), 1u);
  Shoot(kActivity, "activity-signed-out.png");

  Quit(*app);
}

}  // namespace
}  // namespace zumro::e2e
