// The desktop app's account activity page and Settings' badge notifications
// end to end: signed in on the Swift bed with the drive mounted and the
// account service's stand-in as the account API, on a desktop of the test's
// own, driven over the accessibility bus (the category selector's popup by
// the keyboard, as a user would). Answers that the stand-in holds back until
// the test lets them go arrive after the list has started over, and change
// nothing; the badge watcher checks at once when Save turns its
// notifications on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "testbed/account_service.h"
#include "testbed/desktop.h"
#include "testbed/swift_bed.h"

namespace zumro::e2e {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ResultText;
using testbed::A11yTarget;
using ::testing::ElementsAreArray;

constexpr char kSettings[] = "Zumro Drive — Settings";
constexpr char kActivity[] = "Zumro Drive — Account activity";
// Every stand-in event happens at this time, shown in UTC.
constexpr char kAt[] = "2025-03-07T14:05:00Z";
constexpr char kDetails[] = "7 Mar 2025 14:05";
constexpr char kKept[] = "Activity is kept for one year.";

// The selector's options, in order.
constexpr const char* kCategories[] = {"Everything", "Sign-ins and security", "Sharing",
                                       "Plan and billing", "Files"};

base::Json Event(const std::string& id, const std::string& action, const std::string& category,
                 const std::string& item) {
  return base::Json{
      {"id", id}, {"at", kAt}, {"action", action}, {"category", category}, {"item_name", item}};
}

// A page of activity that stalls in the stand-in until Release.
testbed::Reply Stalled(base::Json events, base::Json next_cursor) {
  base::Json page = {{"events", std::move(events)}, {"next_cursor", std::move(next_cursor)}};
  testbed::Reply reply = testbed::Reply::Json(200, page.dump());
  reply.stall = true;
  return reply;
}

// The value of one parameter of a query ("" when absent), undecoded.
std::string QueryParam(std::string_view query, std::string_view name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// Signed in to the Swift bed with the drive mounted, the account service's
// stand-in as the account API.
class AppActivityBedTest : public AppOnBedTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    AppOnBedTest::SetUp();
    if (HasFatalFailure()) return;
    service_.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  }

  // Signs in with badge notifications as given, starts the app and waits
  // for the drive to be up.
  std::unique_ptr<DaemonProcess> StartSignedIn(bool badge_notifications) {
    SignIn([&](config::Settings& s) {
      s.api_url = service_.BaseURL();
      s.auto_start = false;
      s.badge_notifications = badge_notifications;
    });
    auto app = AppOnBedTest::StartApp("app", {"TZ=UTC"});
    WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
    return app;
  }

  // Settings from the tray, then its "Account activity…".
  void OpenActivity() {
    testbed::Accessibility& a11y = desktop_.A11y();
    ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
    const A11yTarget open{.window = kSettings, .role = "push button", .name = "Account activity…"};
    ASSERT_TRUE(a11y.WaitFor(open, {.states = {"enabled"}})) << a11y.Dump(kSettings).value_or("");
    ASSERT_TRUE(a11y.Press(open));
    ASSERT_TRUE(a11y.WaitFor(kSelector)) << a11y.Dump(kActivity).value_or("");
  }

  // The rows' titles, top to bottom: each label followed by its details.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    auto labels = desktop_.A11y().All({.window = kActivity, .role = "label"});
    if (!labels) return out;
    for (size_t i = 0; i + 1 < labels->size(); ++i) {
      if ((*labels)[i + 1].name == kDetails && (*labels)[i].name != kDetails) {
        out.push_back((*labels)[i].name);
      }
    }
    return out;
  }

  // Whether the list settles at these titles, with the status of a loaded
  // page and "Load more" usable (shown) or hidden.
  bool Settles(const std::vector<std::string>& titles, bool more) {
    testbed::Accessibility& a11y = desktop_.A11y();
    return Eventually(
        [&] {
          if (Titles() != titles) return false;
          if (!a11y.Get({.window = kActivity, .role = "label", .name = kKept})) return false;
          auto button = a11y.Get(kLoadMore);
          const bool shown = button && button->Has("showing");
          return more ? shown && button->Has("enabled") : !shown;
        },
        30s);
  }

  // Chooses an option of the category selector as a user does: opens its
  // popup and moves there with the keyboard (the popup holds the keyboard),
  // so that only the option chosen is activated.
  void Choose(int index) {
    testbed::Accessibility& a11y = desktop_.A11y();
    const A11yTarget& box = kSelector;
    ASSERT_TRUE(a11y.Action(box, "Press")) << ResultText(a11y.Get(box));
    ASSERT_TRUE(a11y.WaitFor(box, {.states = {"expanded"}})) << a11y.Dump(kActivity).value_or("");
    std::vector<std::string> keys = {"/usr/bin/xdotool", "key", "--delay", "0", "Home"};
    for (int i = 0; i < index; ++i) keys.push_back("Down");
    keys.push_back("Return");
    auto ran = base::Run(base::Context::Background(), keys,
                         {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(ran) << ran.error().Text();
    ASSERT_TRUE(ran->status.Success()) << ran->stderr_data;
    ASSERT_TRUE(a11y.WaitFor(box, {.text = kCategories[index]})) << ResultText(a11y.Get(box));
  }

  // The GET /activity requests so far, as "category|cursor".
  std::vector<std::string> Reads() {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests("GET", "/activity")) {
      out.push_back(QueryParam(r.query, "category") + "|" + QueryParam(r.query, "cursor"));
    }
    return out;
  }
  bool ReadsReach(size_t n) {
    return Eventually([&] { return service_.Count("GET", "/activity") >= n; }, 30s);
  }

  // Titles "<label>: <prefix><i>" for i in [from, to).
  static std::vector<std::string> Named(std::string_view label, std::string_view prefix, int from,
                                        int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
      out.push_back(std::string(label) + ": " + std::string(prefix) + std::to_string(i));
    }
    return out;
  }

  // The page's one selector, named by the option shown.
  static inline const A11yTarget kSelector{.window = kActivity, .role = "combo box"};
  static inline const A11yTarget kLoadMore{
      .window = kActivity, .role = "push button", .name = "Load more"};
  testbed::AccountService service_;
};

// Choosing a category reads that category's first page, and the rows of the
// others go. The first answer of a category held back by the stand-in while
// another is chosen arrives late and changes nothing: "Load more" goes on
// from the newer list's own cursor.
TEST_F(AppActivityBedTest, CategoryChoiceReadsItsFirstPageAndDropsTheOlderAnswer) {
  // 90 events: 20 shared items among 70 uploads.
  std::vector<std::string> everything, files;
  int shared = 0, uploaded = 0;
  for (int i = 0; i < 90; ++i) {
    if (i % 9 < 2) {
      const std::string item = "s" + std::to_string(shared++);
      service_.AddActivity(testbed::kAlice.email, Event(item, "share_created", "sharing", item));
      everything.push_back("Shared: " + item);
    } else {
      const std::string item = "f" + std::to_string(uploaded++);
      service_.AddActivity(testbed::kAlice.email, Event(item, "file_uploaded", "files", item));
      everything.push_back("Uploaded: " + item);
      files.push_back("Uploaded: " + item);
    }
  }
  auto app = StartSignedIn(false);
  OpenActivity();
  ASSERT_TRUE(Settles({everything.begin(), everything.begin() + 50}, true))
      << desktop_.A11y().Dump(kActivity).value_or("");

  // Sharing alone: its one page, the uploads gone.
  Choose(2);
  ASSERT_TRUE(Settles(Named("Shared", "s", 0, 20), false))
      << desktop_.A11y().Dump(kActivity).value_or("");
  Shoot(kActivity, "activity-sharing.png");

  // The first answer for the sign-ins stalls while Files is chosen.
  service_.Script("GET", "/activity",
                  Stalled({Event("late-0", "sign_in", "security", ""),
                           Event("late-1", "sign_in", "security", "")},
                          "a50"),
                  1);
  Choose(1);
  ASSERT_TRUE(ReadsReach(3));
  Choose(4);
  ASSERT_TRUE(Settles({files.begin(), files.begin() + 50}, true))
      << desktop_.A11y().Dump(kActivity).value_or("");
  service_.Release();

  // The next page of the files follows the fifty shown, and nothing of the
  // late answer ever joins them.
  ASSERT_TRUE(desktop_.A11y().Press(kLoadMore));
  ASSERT_TRUE(Settles(files, false)) << desktop_.A11y().Dump(kActivity).value_or("");
  EXPECT_THAT(Reads(),
              ElementsAreArray({std::string("|"), std::string("sharing|"), std::string("security|"),
                                std::string("files|"), std::string("files|a50")}));
  auto late = desktop_.A11y().All({.window = kActivity, .role = "label", .name = "Signed in"});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty()) << "the older answer's rows";
  Shoot(kActivity, "activity-files.png");

  Quit(*app);
}

// A "Load more" answer held back by the stand-in while the list starts over
// after a device is signed out (the same category) adds no row: the fresh
// first page stays alone, and its own "Load more" reads the page after it.
TEST_F(AppActivityBedTest, LoadMoreHeldAcrossASignOutAddsNoRow) {
  for (int i = 0; i < 70; ++i) {
    const std::string item = "f" + std::to_string(i);
    service_.AddActivity(testbed::kAlice.email, Event(item, "file_uploaded", "files", item));
  }
  service_.IssueTokens(
      testbed::kAlice.email,
      base::Json{{"install_id", "other"}, {"name", "old-laptop"}, {"platform", "linux"}});
  auto app = StartSignedIn(false);
  OpenActivity();
  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(Settles(Named("Uploaded", "f", 0, 50), true)) << a11y.Dump(kActivity).value_or("");

  service_.Script("GET", "/activity",
                  Stalled({Event("late", "file_uploaded", "files", "late")}, nullptr), 1);
  ASSERT_TRUE(a11y.Press(kLoadMore));
  ASSERT_TRUE(ReadsReach(2));

  const A11yTarget sign_out{
      .window = kActivity, .role = "push button", .name = "Sign out old-laptop"};
  ASSERT_TRUE(a11y.WaitFor(sign_out)) << a11y.Dump(kActivity).value_or("");
  ASSERT_TRUE(a11y.Press(sign_out));
  const A11yTarget yes{.window = "Sign out old-laptop?", .role = "push button", .name = "Yes"};
  ASSERT_TRUE(a11y.WaitFor(yes));
  ASSERT_TRUE(a11y.Press(yes));
  ASSERT_TRUE(a11y.WaitGone(sign_out)) << a11y.Dump(kActivity).value_or("");
  ASSERT_TRUE(ReadsReach(3));
  ASSERT_TRUE(Settles(Named("Uploaded", "f", 0, 50), true)) << a11y.Dump(kActivity).value_or("");
  service_.Release();

  ASSERT_TRUE(a11y.Press(kLoadMore));
  ASSERT_TRUE(Settles(Named("Uploaded", "f", 0, 70), false)) << a11y.Dump(kActivity).value_or("");
  EXPECT_THAT(Reads(), ElementsAreArray({std::string("|"), std::string("|a50"), std::string("|"),
                                         std::string("|a50")}));
  auto late = a11y.All({.window = kActivity, .role = "label", .name = "Uploaded: late"});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty()) << "the held answer's row";

  Quit(*app);
}

// Save with "Badge notifications" just turned on kicks the badge watcher:
// the stand-in is asked for the awards at once, not at the watcher's next
// look a minute on, and the award waiting there is announced and marked
// seen.
TEST_F(AppActivityBedTest, SavingBadgeNotificationsOnChecksAtOnceAndAnnouncesTheAward) {
  service_.SetBadgeCatalog(
      {{"catalog_version", "v1"},
       {"categories", base::Json::array()},
       {"badges", {{{"id", "uploader"}, {"name", "Uploader"}, {"levels", {{{"level", 1}}}}}}}});
  service_.SetBadges(testbed::kAlice.email, {{"catalog_version", "v1"},
                                             {"earned",
                                              {{{"id", "uploader"},
                                                {"level", 1},
                                                {"earned_at", "2025-03-07T10:00:00Z"},
                                                {"seen", false}}}},
                                             {"progress", base::Json::array()},
                                             {"evaluated_at", "2025-03-08T00:00:00Z"}});
  auto app = StartSignedIn(false);
  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(desktop_.Tray().Click("Settings…"));
  const A11yTarget box{.window = kSettings, .role = "check box", .name = "Badge notifications"};
  ASSERT_TRUE(a11y.WaitFor(box, {.states = {"enabled"}, .without = {"checked"}}))
      << a11y.Dump(kSettings).value_or("");
  EXPECT_EQ(service_.Count("GET", "/account/badges"), 0u) << "no check while notices are off";

  ASSERT_TRUE(a11y.Action(box, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(box, {.states = {"checked"}}));
  Shoot(kSettings, "settings-badge-notifications.png");
  ASSERT_TRUE(a11y.Press({.window = kSettings, .role = "push button", .name = "Save"}));
  ASSERT_TRUE(Hidden(kSettings));
  EXPECT_TRUE(config::Load(dirs_.SettingsFile()).settings.badge_notifications);

  // Well inside the minute after which the watcher would look on its own.
  EXPECT_TRUE(Eventually([&] { return service_.Count("GET", "/account/badges") >= 1; }, 20s));
  const std::string body = "You earned the Uploader badge. See it in Zumro Drive \u2192 Badges.";
  EXPECT_TRUE(Eventually(
      [&] {
        auto calls = desktop_.Bus().NotificationCalls();
        return calls && std::any_of(calls->begin(), calls->end(), [&](const base::Json& call) {
                 return call.value("method", "") == "Notify" && call["args"].size() > 4 &&
                        call["args"][3] == "New Zumro badge" && call["args"][4] == body;
               });
      },
      30s));
  ASSERT_TRUE(Eventually([&] { return service_.Count("POST", "/account/badges/seen") == 1; }, 30s));
  EXPECT_EQ(base::Json::parse(service_.Requests("POST", "/account/badges/seen")[0].body),
            (base::Json{{"ids", {"uploader"}}}));

  Quit(*app);
}

}  // namespace
}  // namespace zumro::e2e
