/*
 * Exercises the sign-up, check-email and forgot-password pages against a test account service,
 * from widget input to the recorded request and back. Tests fill in fields, click or emit
 * returnPressed, then wait with f.WaitFor until a widget or a recorded hook call shows that the
 * answer was handled. Scripted replies and legal documents must be set before the page sends the
 * request they are meant for. Where a test claims that nothing more was sent, it calls f.Drain
 * before looking at the service's records.
 */
#include "app/signup_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "app/testing.h"
#include "app/qt_util.h"
#include "base/json.h"
#include "testbed/account_service.h"

namespace zumro::app {
namespace {

using testbed::AccountService;

// The hooks only record their calls, so a test can check both the address passed and how often a
// hook ran.
class SignupPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service must be listening before its address is used. A fatal failure here ends SetUp,
    // and gtest then skips the test body.
    ASSERT_TRUE(service.Listen());
    f.Use(service.BaseURL(), "ann@example.com", "pw-ann");
  }

  // A Create Account page whose documents have arrived.
  std::unique_ptr<SignupPage> Loaded(const std::string& email = "") {
    // The box is enabled only after a successful load, which makes it the signal to wait for.
    // EXPECT is used since ASSERT needs a function returning void.
    auto page = std::make_unique<SignupPage>(f.Env(), email, hooks);
    EXPECT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));
    return page;
  }

  static std::string BodyEmail(const testbed::Request& r) {
    // A body without an email field gives "", which then fails the comparison in the test.
    return base::Json::parse(r.body).value("email", "");
  }

  AccountService service;
  testing::PageEnvFixture f;
  std::vector<std::string> check_email;
  int login = 0;
  SignupPage::Hooks hooks{
      .login = [this] { ++login; },
      .check_email = [this](const std::string& e) { check_email.push_back(e); },
  };
};

TEST_F(SignupPagesTest, DocumentsLoadFirstAndTheBoxGatesCreate) {
  auto page = std::make_unique<SignupPage>(f.Env(), "ann@example.com", hooks);
  EXPECT_EQ(page->email->text(), "ann@example.com");
  // These checks see the starting state: the answer is handled on the main thread, which is still
  // busy in this test body.
  EXPECT_FALSE(page->agree->isEnabled());
  EXPECT_FALSE(page->create->isEnabled());
  // isHidden reads the widget's own flag. isVisible would be false throughout, because the page
  // itself is never shown.
  EXPECT_TRUE(page->legal_row->isHidden());
  EXPECT_EQ(page->area.label->text(), "Loading the Terms of Service and Privacy Policy…");
  ASSERT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));

  EXPECT_FALSE(page->legal_row->isHidden());
  EXPECT_EQ(page->terms_link->text(), "Terms of Service (2026-01)");
  EXPECT_EQ(page->privacy_link->text(), "Privacy Policy (2026-02)");
  EXPECT_EQ(page->area.label->text(), "");
  // Loading the documents is not enough; the box is still unticked.
  EXPECT_FALSE(page->create->isEnabled());
  page->agree->setChecked(true);
  EXPECT_TRUE(page->create->isEnabled());
  page->agree->setChecked(false);
  EXPECT_FALSE(page->create->isEnabled());

  // Enter in "Repeat password" while the button is disabled does nothing.
  page->name->setText("Ann");
  page->password->setText("long enough 1!");
  page->repeat->setText("long enough 1!");
  Q_EMIT page->repeat->returnPressed();
  EXPECT_EQ(page->area.label->text(), "");
  // Draining first gives a wrongly started request the chance to appear in the count.
  f.Drain();
  EXPECT_EQ(service.Count("POST", "/account/signup"), 0u);

  page->terms_link->click();
  page->privacy_link->click();
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://zumro.invalid/legal/terms",
                                                "https://zumro.invalid/legal/privacy"}));
}

// Each row breaks one rule and keeps the other fields valid, so the sentence points to a single
// check. The lengths sit on the boundary: "1234567" has 7 characters and is refused, while
// "12345678" has 8 and gets as far as the later checks. "12345679" differs from it only in the
// last character.
TEST_F(SignupPagesTest, LocalChecksStopBeforeAnythingIsSent) {
  struct Case {
    std::string name, email, password, repeat;
    bool tick;
    std::string sentence;
  };
  const Case cases[] = {
      {"A", "ann@example.com", "12345678", "12345678", true, "Enter your name."},
      {"Ann", "ann.example.com", "12345678", "12345678", true, "Enter a valid email address."},
      {"Ann", "@example.com", "12345678", "12345678", true, "Enter a valid email address."},
      {"Ann", "ann@", "12345678", "12345678", true, "Enter a valid email address."},
      {"Ann", "ann @example.com", "12345678", "12345678", true, "Enter a valid email address."},
      {"Ann", "ann\t@example.com", "12345678", "12345678", true, "Enter a valid email address."},
      {"Ann", "ann@example.com", "1234567", "1234567", true,
       "Choose a password of at least 8 characters."},
      {"Ann", "ann@example.com", "12345678", "12345679", true, "The two passwords don't match."},
      {"Ann", "ann@example.com", "12345678", "12345678", false,
       "To create an account, agree to the Terms of Service and Privacy Policy."},
  };
  auto page = Loaded();
  // One page serves all rows, so this also shows that a refused attempt leaves the form ready for
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence + " / " + c.email);
    page->name->setText(Q(c.name));
    page->email->setText(Q(c.email));
    page->password->setText(Q(c.password));
    page->repeat->setText(Q(c.repeat));
    page->agree->setChecked(c.tick);
    // Called directly because the last row leaves the box unticked; the button is then disabled
    // and a click would do nothing.
    page->Create();
    EXPECT_EQ(S(page->area.label->text()), c.sentence);
    EXPECT_EQ(page->area.label->styleSheet(), kErrorColour);
    EXPECT_TRUE(page->area.fallback->isHidden());
    // A local refusal leaves the button as the box set it: enabled for the ticked rows, disabled
    // for the last.
    EXPECT_EQ(page->create->isEnabled(), c.tick);
  }
  f.Drain();
  EXPECT_EQ(service.Count("POST", "/account/signup"), 0u);
}

// The name and address carry outer spaces and a tab that must be gone from the request, while the
// password's outer spaces must survive.
TEST_F(SignupPagesTest, SignupSendsTheFormAndOpensCheckEmail) {
  auto page = Loaded();
  page->name->setText("  Ann Lee ");
  page->email->setText(" new@example.com\t");
  page->password->setText("  spaced pass 1! ");
  page->repeat->setText("  spaced pass 1! ");
  page->marketing->setChecked(true);
  page->agree->setChecked(true);
  Q_EMIT page->repeat->returnPressed();
  // Create changes the button and the text before it hands over to the task, so both can be
  // checked without waiting.
  EXPECT_FALSE(page->create->isEnabled());
  EXPECT_EQ(page->area.label->text(), "Creating your account…");
  ASSERT_TRUE(f.WaitFor([&] { return !check_email.empty(); }));

  EXPECT_EQ(check_email, std::vector<std::string>{"new@example.com"});
  const base::Json sent = service.SignupOf("new@example.com");
  // The value lookups below need an object, so a sign-up that was not recorded ends the test here.
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent.value("name", ""), "Ann Lee");
  EXPECT_EQ(sent.value("password", ""), "  spaced pass 1! ") << "the password as typed";
  EXPECT_EQ(sent.value("terms_version", ""), "2026-01");
  EXPECT_EQ(sent.value("privacy_version", ""), "2026-02");
  EXPECT_EQ(sent.value("marketing_opt_in", false), true);
}

TEST_F(SignupPagesTest, ServiceRefusalEnablesCreateAgain) {
  // The address already has an account, which makes the service refuse a form that passes the
  // local checks.
  service.AddAccount("ann@example.com", "pw-ann");
  auto page = Loaded();
  page->name->setText("Ann");
  page->email->setText("ann@example.com");
  page->password->setText("12345678");
  page->repeat->setText("12345678");
  page->agree->setChecked(true);
  page->Create();
  // Create disabled the button when it sent the request, so seeing it enabled means the refusal
  // was handled.
  ASSERT_TRUE(f.WaitFor([&] { return page->create->isEnabled(); }));
  EXPECT_EQ(page->area.label->styleSheet(), kErrorColour);
  // The service's exact wording is left open; what matters is that the progress text was replaced
  // by an error.
  EXPECT_NE(page->area.label->text(), "Creating your account…");
  EXPECT_TRUE(page->area.fallback->isHidden());
  EXPECT_TRUE(check_email.empty());
}

TEST_F(SignupPagesTest, LateSuccessStillOpensCheckEmail) {
  // The reply is held back until Release, which leaves time to delete the page while the request
  // is open.
  service.Script("POST", "/account/signup", testbed::Reply{.status = 204, .stall = true}, 1);
  auto page = Loaded();
  page->name->setText("Ann");
  page->email->setText("late@example.com");
  page->password->setText("12345678");
  page->repeat->setText("12345678");
  page->agree->setChecked(true);
  page->Create();
  // The first request is the page's own document load and the second is the sign-up. Deleting the
  // page only after both arrived ensures that the sign-up was really under way.
  ASSERT_TRUE(service.WaitForRequests(2, std::chrono::seconds(20)));
  page.reset();  // replaced by another page
  service.Release();
  ASSERT_TRUE(f.WaitFor([&] { return !check_email.empty(); }));
  EXPECT_EQ(check_email, std::vector<std::string>{"late@example.com"});
}

// A 503 on the document load must give the general unreachable sentence and a link to the web
// sign-up, and leave the form locked.
TEST_F(SignupPagesTest, UnreachableServiceShowsTheDashboardLink) {
  service.Script("GET", "/legal/documents", AccountService::ProblemReply(503, "unavailable"));
  auto page = std::make_unique<SignupPage>(f.Env(), "", hooks);
  // The Loaded helper cannot be used here, as it waits for a box that stays disabled when loading
  // fails.
  ASSERT_TRUE(f.WaitFor([&] { return !page->area.fallback->isHidden(); }));
  EXPECT_EQ(page->area.label->text(), kUnreachableSentence);
  EXPECT_EQ(page->area.label->styleSheet(), kErrorColour);
  EXPECT_EQ(S(page->area.fallback->accessibleName()), apiv2::SignupPage());
  EXPECT_FALSE(page->agree->isEnabled());
  EXPECT_FALSE(page->create->isEnabled());
  page->area.fallback->click();
  EXPECT_EQ(f.opened, std::vector<std::string>{apiv2::SignupPage()});
  // Going back must work even though the documents never arrived.
  page->back->click();
  EXPECT_EQ(login, 1);
}

// The rows cover a plain http address, two other schemes, an https address without a host and text
// that is no address. Only the terms address is replaced; the privacy link keeps its default and
// proves that opening still works on the same page.
TEST_F(SignupPagesTest, OnlyHttpsDocumentAddressesOpen) {
  const std::string addresses[] = {"http://zumro.invalid/terms", "file:///etc/passwd",
                                   "javascript:alert(1)", "https:///nohost", "not a url at all"};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    base::Json legal = AccountService::DefaultLegal();
    legal["terms"]["url"] = address;
    // Set before the page is made, because the page requests the documents once, from its
    // constructor.
    service.SetLegal(legal);
    // The previous row's privacy click is still recorded, so the list is emptied for each address.
    f.opened.clear();
    auto page = Loaded();
    EXPECT_EQ(page->terms_link->text(), "Terms of Service (2026-01)") << "the link is shown";
    page->terms_link->click();
    EXPECT_TRUE(f.opened.empty());
    page->privacy_link->click();
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://zumro.invalid/legal/privacy"});
  }
}

TEST_F(SignupPagesTest, ResendStaysDisabledAfterSuccess) {
  std::vector<std::string> login_as;
  CheckEmailPage page(f.Env(), "new@example.com",
                      {.login = [&](const std::string& e) { login_as.push_back(e); }});
  EXPECT_EQ(page.text->text(),
            "We sent a confirmation email to new@example.com.\n\nOpen the link in it to finish "
            "creating your account (check your spam folder too), then sign in here.");
  EXPECT_EQ(page.text->textFormat(), Qt::PlainText);

  // The failure is scripted for one request only, so the second click gets the service's normal
  // answer.
  service.Script("POST", "/account/confirmation/resend",
                 AccountService::ProblemReply(503, "unavailable"), 1);
  page.resend->click();
  EXPECT_FALSE(page.resend->isEnabled());
  ASSERT_TRUE(f.WaitFor([&] { return page.resend->isEnabled(); }));
  EXPECT_EQ(page.area.label->text(), kUnreachableSentence);
  EXPECT_EQ(S(page.area.fallback->accessibleName()), apiv2::SignupPage());

  page.resend->click();
  // The button cannot be the signal this time, since it stays disabled after a success; the
  // changed text is used instead.
  ASSERT_TRUE(f.WaitFor([&] { return page.area.label->text() != kUnreachableSentence; }));
  f.Drain();
  EXPECT_EQ(page.area.label->text(), "Sent. It can take a few minutes to arrive.");
  EXPECT_TRUE(page.area.fallback->isHidden());
  EXPECT_FALSE(page.resend->isEnabled());
  auto sent = service.Requests("POST", "/account/confirmation/resend");
  // The failed attempt and the successful one are both recorded, so the second entry is the one
  // that got through.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(BodyEmail(sent[1]), "new@example.com");

  page.sign_in->click();
  EXPECT_EQ(login_as, std::vector<std::string>{"new@example.com"});
}

TEST_F(SignupPagesTest, ForgotPassword) {
  std::vector<std::string> login_as;
  ForgotPage page(f.Env(), "", {.login = [&](const std::string& e) { login_as.push_back(e); }});
  // Trimming leaves "no-at-sign", which is refused locally, so this attempt must not appear among
  // the requests counted below.
  page.email->setText("  no-at-sign ");
  Q_EMIT page.email->returnPressed();
  EXPECT_EQ(page.area.label->text(), "Enter the email address of your Zumro account.");
  EXPECT_EQ(page.area.label->styleSheet(), kErrorColour);
  EXPECT_TRUE(page.send->isEnabled());

  page.email->setText(" ann@example.com ");
  page.send->click();
  EXPECT_FALSE(page.send->isEnabled());
  EXPECT_EQ(page.area.label->text(), "Sending…");
  Q_EMIT page.email->returnPressed();  // ignored while the request runs
  ASSERT_TRUE(f.WaitFor([&] { return page.send->isEnabled(); }));
  EXPECT_EQ(page.area.label->text(),
            "If ann@example.com has a Zumro account, we've emailed it a link to choose a new "
            "password. Check your inbox (and spam folder); the link works for 24 hours. Then sign "
            "in with the new password.");
  f.Drain();
  auto sent = service.Requests("POST", "/account/password/forgot");
  // One request in all: the entry without '@' and the Enter pressed during sending added none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(BodyEmail(sent[0]), "ann@example.com");

  // With the service stopped the request itself fails, and the page must show the same sentence as
  // for a 503.
  service.Stop();
  page.send->click();
  ASSERT_TRUE(f.WaitFor([&] { return page.send->isEnabled(); }));
  EXPECT_EQ(page.area.label->text(), kUnreachableSentence);
  // A failed reset offers the recovery page, where the sign-up pages offer the sign-up page.
  EXPECT_EQ(S(page.area.fallback->accessibleName()), apiv2::RecoveryPage());

  page.back->click();
  EXPECT_EQ(login_as, std::vector<std::string>{"ann@example.com"});
}

}  // namespace
}  // namespace zumro::app
