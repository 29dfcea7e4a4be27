/*
 * Tests the activity page at two levels: the text and row helpers on hand-made events, and the
 * whole page against an AccountService listening locally. The page tests add events or sessions to
 * the service, open the page through the fixture, click its real buttons and wait for the widgets
 * to reach the expected state. Because answers arrive asynchronously, a check on the lists has to
 * follow a wait, and a check that nothing happened follows f.Drain().
 */
#include "app/activity_page.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fmt/format.h>
#include <QLabel>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apiv2/errors.h"
#include "app/error_area.h"
#include "app/testing.h"
#include "app/qt_util.h"
#include "app/texts.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "testbed/account_service.h"

namespace zumro::app {
namespace {

using testbed::AccountService;

constexpr char kEmail[] = "ann@example.com";

// Dereferences the parse result unchecked, so it takes only well-formed literals.
base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

class ActivityTextTest : public ::testing::Test {
 protected:
  // The expected texts are in UTC while PageTime() prints local time, so the zone is pinned here;
  // tzset() makes the C library read the changed variable.
  void SetUp() override {
    testing::TestApp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Grows one event step by step, so each expectation adds just one part to the line before it. The
// seconds in the first time, 09, must not show up.
TEST_F(ActivityTextTest, DetailsAndDeviceLines) {
  apiv2::ActivityEvent e{.at = At("2025-03-07T14:05:09Z")};
  EXPECT_EQ(ActivityDetails(e), "7 Mar 2025 14:05");
  e.device_name = "ann-laptop";
  e.platform = "linux";
  EXPECT_EQ(ActivityDetails(e), "7 Mar 2025 14:05 · ann-laptop · linux");
  e.detail = "from a new place";
  EXPECT_EQ(ActivityDetails(e), "7 Mar 2025 14:05 · ann-laptop · linux\nfrom a new place");
  // With no device there is no dot, yet the detail still starts on its own line.
  apiv2::ActivityEvent bare{.at = At("2025-12-31T09:00:00Z"), .detail = "only detail"};
  EXPECT_EQ(ActivityDetails(bare), "31 Dec 2025 09:00\nonly detail");

  struct Case {
    bool current;
    std::string line;
  };
  const Case cases[] = {
      {false, "desk · linux · last active 1 Jan 2026 00:07"},
      {true, "desk (this computer) · linux · last active 1 Jan 2026 00:07"},
  };
  for (const Case& c : cases) {
    apiv2::SignedInDevice d{.device = {.name = "desk", .platform = "linux"},
                            .last_seen_at = At("2026-01-01T00:07:00Z"),
                            .current = c.current};
    EXPECT_EQ(DeviceLine(d), c.line);
  }
}

// The item name holds markup on purpose: a label that guessed its format would render the tags, so
// both the literal text and the PlainText format are checked.
TEST_F(ActivityTextTest, RowTitleIsBoldForSecurityAndTextIsPlain) {
  struct Case {
    std::string category;
    bool bold;
  };
  for (const Case& c : {Case{"security", true}, Case{"sharing", false}, Case{"", false}}) {
    SCOPED_TRACE(c.category);
    apiv2::ActivityEvent e{.at = At("2025-03-07T14:05:00Z"),
                           .action = "share_created",
                           .category = c.category,
                           .item_name = "<b>plan</b>.txt"};
    // ActivityRow() gives the row no parent, so the test has to own it.
    std::unique_ptr<QWidget> row(ActivityRow(e));
    auto labels = row->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), "Shared: <b>plan</b>.txt");
    EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(labels[0]->font().bold(), c.bold);
    EXPECT_EQ(labels[1]->text(), "7 Mar 2025 14:05");
    EXPECT_EQ(labels[1]->styleSheet(), kSubduedColour);
  }
}

// The page tests choose categories by index, 1 for security and 2 for sharing, so a changed order
// here would also change what they ask for.
TEST(ActivityCategoriesTest, SelectorOrderAndValues) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : kActivityCategories) got.emplace_back(c.text, c.value);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"Everything", ""},
                                                              {"Sign-ins and security", "security"},
                                                              {"Sharing", "sharing"},
                                                              {"Plan and billing", "billing"},
                                                              {"Files", "files"}}));
}

// Runs a page against a live local service. The hooks answer at once instead of opening dialogs:
// confirm notes the question and calls yes unless decline is set, and error collects its texts, so
// tests can inspect both afterwards.
class ActivityPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Listen() has to come before BaseURL() is handed to the page's environment, and the account
    // must exist before a page signs in to it.
    ASSERT_TRUE(service.Listen());
    service.AddAccount(kEmail, "pw-ann");
    f.Use(service.BaseURL(), kEmail, "pw-ann");
  }

  // Items are numbered from 0 and all carry the same time and the action file_uploaded, so
  // AddEvents(2, "files", "f") gives the titles "Uploaded: f0" and "Uploaded: f1" whatever the
  // category.
  void AddEvents(int n, const std::string& category, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      service.AddActivity(kEmail, base::Json{{"id", fmt::format("{}-{}", prefix, i)},
                                             {"at", "2025-03-07T14:05:00Z"},
                                             {"action", "file_uploaded"},
                                             {"category", category},
                                             {"item_name", fmt::format("{}{}", prefix, i)}});
    }
  }

  // Returns with both loads still running, so callers wait for the part they look at. The page
  // gets a copy of hooks, but its lambdas read decline through the fixture, so a test may change
  // it after opening.
  std::unique_ptr<ActivityPage> Open() {
    auto page = std::make_unique<ActivityPage>(f.Env(), hooks);
    page->Start();
    return page;
  }

  // Waits for the list to settle at its status with n rows.
  bool Rows(ActivityPage& page, int n) {
    return f.WaitFor([&] {
      // All three are needed: the button is disabled while a load is out, the count tells one page
      // from the next, and the text rules out the failure message, which also enables the button.
      return page.load_more->isEnabled() && page.RowCount() == n &&
             page.status->text() == "Activity is kept for one year.";
    });
  }

  // The first label text of each row.
  static std::vector<std::string> Titles(ActivityPage& page) {
    std::vector<std::string> out;
    for (int i = 0; i < page.rows->count(); ++i) {
      QWidget* w = page.rows->itemAt(i)->widget();
      // The "No activity yet." row is itself a label, while an entry is a widget with its title as
      // the first label inside.
      auto* l = qobject_cast<QLabel*>(w);
      if (l == nullptr) l = w->findChild<QLabel*>();
      out.push_back(S(l->text()));
    }
    return out;
  }

  // The devices box's texts and buttons, top to bottom.
  static std::vector<std::string> DeviceBox(ActivityPage& page) {
    std::vector<std::string> out;
    for (int i = 0; i < page.devices->count(); ++i) {
      QLayoutItem* item = page.devices->itemAt(i);
      // A box entry is either a widget or a row layout holding a line and its button, so one
      // helper serves both levels. Buttons are put in brackets to tell them from labels.
      auto add = [&](QWidget* w) {
        if (auto* l = qobject_cast<QLabel*>(w)) out.push_back(S(l->text()));
        if (auto* b = qobject_cast<QPushButton*>(w)) out.push_back("[" + S(b->text()) + "]");
      };
      if (item->widget()) add(item->widget());
      if (QLayout* l = item->layout()) {
        for (int j = 0; j < l->count(); ++j) add(l->itemAt(j)->widget());
      }
    }
    return out;
  }

  // Visibility is taken relative to the page, which is never shown itself. nth drops only on a
  // matching button, because the earlier conditions cut the test short: nth = 1 skips the first
  // match and returns the second.
  QPushButton* DeviceButton(ActivityPage& page, const std::string& text, int nth = 0) {
    for (auto* b : page.findChildren<QPushButton*>()) {
      if (S(b->text()) == text && b->isVisibleTo(&page) && nth-- == 0) return b;
    }
    return nullptr;
  }

  AccountService service;
  testing::PageEnvFixture f;
  std::vector<std::string> confirmed;
  std::vector<std::string> errors;
  bool decline = false;
  ActivityPage::Hooks hooks{
      .settings = [] {},
      .confirm =
          [this](const std::string& title, const std::string& text, std::function<void()> yes) {
            confirmed.push_back(title + " | " + text);
            if (!decline) yes();
          },
      .error = [this](const std::string& text) { errors.push_back(text); },
  };
};

// 120 events make pages of 50, 50 and 20, so the button must survive the first two answers and
// vanish with the third.
TEST_F(ActivityPageTest, PagesOfFiftyThenLoadMoreGoes) {
  AddEvents(120, "files", "f");
  auto page = Open();
  // Still the constructor's text, as Open() does not wait for an answer.
  EXPECT_EQ(page->status->text(), "Loading…");
  ASSERT_TRUE(Rows(*page, 50));
  EXPECT_FALSE(page->load_more->isHidden());
  page->load_more->click();
  ASSERT_TRUE(Rows(*page, 100));
  EXPECT_FALSE(page->load_more->isHidden());
  page->load_more->click();
  ASSERT_TRUE(Rows(*page, 120));
  EXPECT_TRUE(page->load_more->isHidden());
  const auto titles = Titles(*page);
  EXPECT_EQ(titles.front(), "Uploaded: f0");
  EXPECT_EQ(titles[50], "Uploaded: f50") << "the next page below the first";
  EXPECT_EQ(titles.back(), "Uploaded: f119");
  EXPECT_EQ(f.sessions_built, 1) << "the devices and the first page share one session";
}

TEST_F(ActivityPageTest, EmptyAccountAndCategorySwitch) {
  auto page = Open();
  ASSERT_TRUE(Rows(*page, 1));
  EXPECT_EQ(Titles(*page), std::vector<std::string>{"No activity yet."});
  EXPECT_TRUE(page->load_more->isHidden());

  AddEvents(2, "files", "f");
  AddEvents(1, "security", "s");
  // Index 1 is the security entry, which matches one of the three events just added.
  page->ChooseCategory(1);
  EXPECT_EQ(page->Category(), "security");
  ASSERT_TRUE(Rows(*page, 1));
  ASSERT_TRUE(f.WaitFor([&] { return Titles(*page)[0] != "No activity yet."; }));
  EXPECT_EQ(Titles(*page), std::vector<std::string>{"Uploaded: s0"});

  // Counting requests shows that choosing the category in force sends nothing; the rows alone
  // would look the same after a needless reload.
  const size_t asked = service.Count("GET", "/activity");
  page->ChooseCategory(1);  // already in force
  f.Drain();
  EXPECT_EQ(service.Count("GET", "/activity"), asked);
}

// Holds back an old answer, lets a newer load finish, then releases the old one. The late answer
// carries one row and no next cursor, so if it were accepted it would both add a row and hide the
// button.
TEST_F(ActivityPageTest, LateLoadMoreAfterAStartOverAddsNoRow) {
  AddEvents(60, "files", "f");
  auto page = Open();
  ASSERT_TRUE(Rows(*page, 50));

  // The next page stalls in the service while the list starts over.
  base::Json late = {{"events", base::Json::array({{{"id", "late"},
                                                    {"at", "2025-03-07T14:05:00Z"},
                                                    {"action", "file_uploaded"},
                                                    {"category", "files"},
                                                    {"item_name", "late"}}})},
                     {"next_cursor", nullptr}};
  testbed::Reply stalled = testbed::Reply::Json(200, late.dump());
  stalled.stall = true;
  service.Script("GET", "/activity", stalled, 1);
  const size_t before = service.Count("GET", "/activity");
  page->load_more->click();
  // Waits until the stalled request has reached the service; otherwise the start-over below could
  // take the scripted reply in its place.
  ASSERT_TRUE(f.WaitFor([&] { return service.Count("GET", "/activity") == before + 1; }));
  page->LoadActivity(true);  // as after a sign-out
  ASSERT_TRUE(Rows(*page, 50));
  EXPECT_FALSE(page->load_more->isHidden());

  service.Release();
  f.Drain();
  EXPECT_EQ(page->RowCount(), 50);
  EXPECT_TRUE(page->load_more->isEnabled());
  EXPECT_FALSE(page->load_more->isHidden());
  page->load_more->click();
  ASSERT_TRUE(Rows(*page, 60));
  EXPECT_EQ(Titles(*page)[50], "Uploaded: f50") << "the fresh list's own next page";

  // Likewise across a category switch.
  service.Script("GET", "/activity", stalled, 1);
  page->LoadActivity(true);
  // The fourth request since before was read: the stalled next page, the start-over, the next page
  // of the fresh list, and now this stalled start-over.
  ASSERT_TRUE(f.WaitFor([&] { return service.Count("GET", "/activity") == before + 4; }));
  // No sharing events exist, so the list settles at its single placeholder label and any late row
  // would stand out.
  page->ChooseCategory(2);
  ASSERT_TRUE(Rows(*page, 1));
  service.Release();
  f.Drain();
  EXPECT_EQ(Titles(*page), std::vector<std::string>{"No activity yet."});
}

TEST_F(ActivityPageTest, DevicesAndSigningOut) {
  auto page = Open();
  ASSERT_TRUE(f.WaitFor([&] { return page->devices->count() > 0; }));
  const auto alone = DeviceBox(*page);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_NE(alone[0].find(" (this computer) · "), std::string::npos) << alone[0];

  service.IssueTokens(kEmail);
  service.IssueTokens(kEmail);
  page->LoadDevices();
  // Six entries: one line for this computer, a line and a button for each of the two other
  // sessions, and the button for all others. With this computer first, the single buttons fall on
  // positions 2 and 4.
  ASSERT_TRUE(f.WaitFor([&] { return DeviceBox(*page).size() == 6; }));
  auto box = DeviceBox(*page);
  EXPECT_EQ(box[2], "[Sign out]");
  EXPECT_EQ(box[4], "[Sign out]");
  EXPECT_EQ(box.back(), "[Sign out all other devices]");
  EXPECT_EQ(DeviceButton(*page, "Sign out all other devices")->styleSheet(), kErrorColour);

  decline = true;
  DeviceButton(*page, "Sign out")->click();
  f.Drain();
  EXPECT_EQ(service.ActiveSessions(kEmail), 3u) << "declined: nothing happens";

  decline = false;
  const size_t activity = service.Count("GET", "/activity");
  DeviceButton(*page, "Sign out")->click();
  // One session fewer takes away a line and its button, 6 - 2 = 4.
  ASSERT_TRUE(f.WaitFor([&] { return DeviceBox(*page).size() == 4; }));
  EXPECT_EQ(service.ActiveSessions(kEmail), 2u);
  ASSERT_TRUE(Rows(*page, 1));
  EXPECT_GT(service.Count("GET", "/activity"), activity) << "activity loads again";
  // The declined question is confirmed[0], so the accepted one is at index 1.
  ASSERT_GE(confirmed.size(), 2u);
  EXPECT_EQ(confirmed[1].substr(0, 9), "Sign out ");
  EXPECT_NE(confirmed[1].find("? | That device will need your password to use Zumro again."),
            std::string::npos);

  DeviceButton(*page, "Sign out all other devices")->click();
  // With no other session left the button for all others goes too, leaving just this computer's
  // line.
  ASSERT_TRUE(f.WaitFor([&] { return DeviceBox(*page).size() == 1; }));
  EXPECT_EQ(service.ActiveSessions(kEmail), 1u);
  EXPECT_EQ(confirmed.back(),
            "Sign out all other devices? | Every other phone, tablet and computer will need your "
            "password to use Zumro again.");
  EXPECT_TRUE(errors.empty());
}

TEST_F(ActivityPageTest, SignOutFailureOpensAnErrorAndReloadsNothing) {
  service.IssueTokens(kEmail);
  auto page = Open();
  ASSERT_TRUE(f.WaitFor([&] { return DeviceButton(*page, "Sign out") != nullptr; }));
  ASSERT_TRUE(Rows(*page, 1));
  // Lets every outstanding load finish first, so that the request count taken next can only grow
  // through a reload after the failure.
  f.Drain();
  const size_t sessions = service.Count("GET", "/auth/sessions");
  // Scripts the failure for every session, because the test does not know which one the first
  // button belongs to.
  for (const auto& id : service.SessionIDs(kEmail)) {
    service.Script("DELETE", "/auth/sessions/" + id,
                   AccountService::ProblemReply(404, "not_found", "Not found"));
  }
  DeviceButton(*page, "Sign out")->click();
  ASSERT_TRUE(f.WaitFor([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0].substr(0, 20), "could not sign out: ");
  f.Drain();
  EXPECT_EQ(service.Count("GET", "/auth/sessions"), sessions);
}

// The error is set before the page opens, so the devices and the log both fail on the session. A
// failed log leaves the list empty, without the "No activity yet." label, and "Load more" enabled;
// once the error is lifted the next load must build a session anew.
TEST_F(ActivityPageTest, FailedSessionIsNotKeptAndFailuresShowInThePage) {
  f.session_error = apiv2::kErrAPINotSignedIn;
  auto page = Open();
  const std::string failed = fmt::format("Your activity can't be shown right now ({}).",
                                         Friendly(apiv2::kErrAPINotSignedIn));
  ASSERT_TRUE(f.WaitFor([&] { return S(page->status->text()) == failed; }));
  ASSERT_TRUE(f.WaitFor([&] { return page->devices->count() == 1; }));
  EXPECT_EQ(DeviceBox(*page),
            std::vector<std::string>{"Signed-in devices can't be shown right now."});
  EXPECT_TRUE(page->load_more->isEnabled());
  EXPECT_EQ(page->RowCount(), 0);

  f.session_error.reset();
  const int built = f.sessions_built;
  page->LoadActivity(true);
  ASSERT_TRUE(Rows(*page, 1));
  EXPECT_EQ(f.sessions_built, built + 1) << "the failed build was not kept";
}

}  // namespace
}  // namespace zumro::app
