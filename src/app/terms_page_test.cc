/*
 * Runs the page against a local account service, with real background tasks and the test's own
 * event loop. Results reach the page only while that loop is pumped, so a test can check the
 * in-between state right after a click and then wait for the outcome. An enabled checkbox serves
 * as the signal both for a finished load and for a failed acceptance.
 */
#include "app/terms_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <memory>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/errors.h"
#include "app/testing.h"
#include "app/qt_util.h"
#include "app/texts.h"
#include "base/json.h"
#include "testbed/account_service.h"

namespace zumro::app {
namespace {

using testbed::AccountService;

constexpr char kEmail[] = "ann@example.com";

class TermsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening comes first because the fixture is then given the service's address.
    ASSERT_TRUE(service.Listen());
    service.AddAccount(kEmail, "pw-ann");
    service.RequireTerms(true);
    f.Use(service.BaseURL(), kEmail, "pw-ann");
  }

  std::unique_ptr<TermsPage> Loaded() {
    auto page =
        std::make_unique<TermsPage>(f.Env(), TermsPage::Hooks{.settings = [this] { ++settings; }});
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; on a timeout the
    // page is still returned after the failure is recorded.
    EXPECT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));
    return page;
  }

  // The texts of the documents box, top to bottom.
  static std::vector<std::string> Documents(TermsPage& page) {
    std::vector<std::string> out;
    for (int i = 0; i < page.documents->count(); ++i) {
      QWidget* w = page.documents->itemAt(i)->widget();
      // qobject_cast gives null for a widget of another class, so each widget adds one entry at
      // most and the layout order is kept.
      if (auto* b = qobject_cast<QPushButton*>(w)) out.push_back("link " + S(b->accessibleName()));
      if (auto* l = qobject_cast<QLabel*>(w)) out.push_back("text " + S(l->text()));
    }
    return out;
  }

  // Declared before the fixture and so destroyed after it: the fixture's destructor joins the
  // background tasks while the service still exists.
  AccountService service;
  testing::PageEnvFixture f;
  int settings = 0;
};

TEST_F(TermsPageTest, LinksWithVersionsAndSummaries) {
  base::Json legal = AccountService::DefaultLegal();
  legal["terms"]["summary_of_changes"] = "<b>New</b> storage limits.";
  legal["privacy"]["title"] = "Privacy & Cookies";
  service.SetLegal(legal);
  auto page = std::make_unique<TermsPage>(f.Env(), TermsPage::Hooks{});
  // The load's result waits in the event queue until WaitFor runs it, so these two checks see the
  // loading state however quickly the service answers.
  EXPECT_FALSE(page->agree->isEnabled());
  EXPECT_EQ(page->area.label->text(), "Loading the Terms of Service and Privacy Policy…");
  ASSERT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));

  // Three entries for two documents: the terms have a summary and the privacy policy has none, so
  // it adds only its link.
  EXPECT_EQ(Documents(*page), (std::vector<std::string>{"link Terms of Service (2026-01)",
                                                        "text <b>New</b> storage limits.",
                                                        "link Privacy & Cookies (2026-02)"}));
  auto* summary = qobject_cast<QLabel*>(page->documents->itemAt(1)->widget());
  // Plain text format makes the label show the b tags literally instead of rendering bold.
  EXPECT_EQ(summary->textFormat(), Qt::PlainText);
  EXPECT_EQ(page->area.label->text(), "");
  EXPECT_FALSE(page->accept->isEnabled());
  page->agree->setChecked(true);
  EXPECT_TRUE(page->accept->isEnabled());
  page->agree->setChecked(false);
  EXPECT_FALSE(page->accept->isEnabled());
}

TEST_F(TermsPageTest, AcceptRecordsTheLoadedVersionsAndShowsSettings) {
  auto page = Loaded();
  page->agree->setChecked(true);
  page->accept->click();
  // The click runs Accept synchronously, and its outcome cannot be handled before the next
  // WaitFor.
  EXPECT_FALSE(page->accept->isEnabled());
  EXPECT_FALSE(page->agree->isEnabled());
  EXPECT_EQ(page->area.label->text(), "Saving…");
  ASSERT_TRUE(f.WaitFor([&] { return settings == 1; }));
  const base::Json accepted = service.AcceptedTerms(kEmail);
  ASSERT_FALSE(accepted.is_null());
  EXPECT_EQ(accepted.value("terms_version", ""), "2026-01");
  EXPECT_EQ(accepted.value("privacy_version", ""), "2026-02");
}

TEST_F(TermsPageTest, ChangedTermsUntickTheBoxAndRetryTheSameVersions) {
  auto page = Loaded();
  base::Json newer = AccountService::DefaultLegal();
  // The page already holds 2026-01, so its acceptance no longer matches what the service
  // publishes.
  newer["terms"]["version"] = "2026-07";
  service.SetLegal(newer);

  page->agree->setChecked(true);
  page->accept->click();
  // Accept disables the box and only its failure branch enables it again, so this waits for the
  // refusal.
  ASSERT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));
  EXPECT_EQ(page->area.label->text(),
            "The Terms of Service or Privacy Policy changed just now. Open them again and accept "
            "the new versions.");
  EXPECT_EQ(page->area.label->styleSheet(), kErrorColour);
  EXPECT_FALSE(page->agree->isChecked());
  EXPECT_FALSE(page->accept->isEnabled());
  EXPECT_EQ(settings, 0);

  page->agree->setChecked(true);
  ASSERT_TRUE(page->accept->isEnabled());
  page->accept->click();
  ASSERT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));
  // Joins the tasks and runs what they posted before the request log is read.
  f.Drain();
  auto sent = service.Requests("POST", "/account/terms");
  ASSERT_EQ(sent.size(), 2u);
  // The page does not reload after a refusal, so the second request still names 2026-01 rather
  // than 2026-07.
  EXPECT_EQ(base::Json::parse(sent[1].body).value("terms_version", ""), "2026-01");
}

TEST_F(TermsPageTest, FailedLoadLeavesTheBoxDisabled) {
  service.Stop();
  auto page = std::make_unique<TermsPage>(f.Env(), TermsPage::Hooks{});
  // The box never becomes enabled here, so the wait watches the fallback button instead.
  ASSERT_TRUE(f.WaitFor([&] { return !page->area.fallback->isHidden(); }));
  EXPECT_EQ(page->area.label->text(), kUnreachableSentence);
  EXPECT_EQ(S(page->area.fallback->accessibleName()), apiv2::SignupPage());
  EXPECT_FALSE(page->agree->isEnabled());
  EXPECT_EQ(page->documents->count(), 0);
}

TEST_F(TermsPageTest, SessionErrorIsShownInWords) {
  auto page = Loaded();
  // Set after the load, which uses api() and not session(); the fixture reads this field at each
  // session() call, so only the acceptance fails.
  f.session_error = apiv2::kErrAPINotSignedIn;
  page->agree->setChecked(true);
  page->accept->click();
  ASSERT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));
  EXPECT_EQ(S(page->area.label->text()), Friendly(apiv2::kErrAPINotSignedIn));
  EXPECT_EQ(service.Count("POST", "/account/terms"), 0u);
}

TEST_F(TermsPageTest, UnsafeDocumentAddressOpensNothing) {
  base::Json legal = AccountService::DefaultLegal();
  legal["terms"]["url"] = "file:///etc/passwd";
  service.SetLegal(legal);
  auto page = Loaded();
  // Index 1 below is the privacy link because the terms have no summary label in between. Its
  // click shows that opened addresses are recorded, so the empty list after the first click means
  // something.
  qobject_cast<QPushButton*>(page->documents->itemAt(0)->widget())->click();
  EXPECT_TRUE(f.opened.empty());
  qobject_cast<QPushButton*>(page->documents->itemAt(1)->widget())->click();
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://zumro.invalid/legal/privacy"});
}

}  // namespace
}  // namespace zumro::app
