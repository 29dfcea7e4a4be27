/*
 * Checks the activity log's display texts, its JSON form and its paging. The text tests run tables
 * of events through Label and Where; the JSON test encodes a full event and decodes it again. The
 * paging test fills the fixture's service with events, calls Activity through a real Session, and
 * compares both the events returned and the requests the service recorded.
 */
#include "apiv2/activity.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using testbed::Reply;
using testing::kEmail;

TEST(ActivityEventTest, Label) {
  // The rows cover each way through Label: a count above 0 hides the name "old", while 0 and -1
  // both fall back to the table. "Sign_In" shows that the lookup respects case, and "teleported"
  // that an unknown action still gets its item's name.
  const struct {
    ActivityEvent event;
    const char* want;
  } kCases[] = {
      {{.action = "bulk_deleted", .item_name = "old", .count = 12}, "12 items deleted"},
      {{.action = "bulk_deleted", .item_name = "old", .count = 0}, "Items deleted: old"},
      {{.action = "bulk_deleted", .count = -1}, "Items deleted"},
      {{.action = "file_uploaded", .item_name = "a.txt"}, "Uploaded: a.txt"},
      {{.action = "mfa_enabled"}, "Two-step sign-in turned on"},
      {{.action = "favorite_removed"}, "Removed from favorites"},
      {{.action = "sign_in"}, "Signed in"},
      {{.action = "teleported", .item_name = "x"}, "Other activity: x"},
      {{.action = "Sign_In"}, "Other activity"},
      {{}, "Other activity"},
  };
  for (const auto& c : kCases) {
    // The action is printed because the loop itself does not tell which row failed; EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(c.event.Label(), c.want) << c.event.action;
  }
  EXPECT_EQ(ActionLabel("s3_key_access_changed"), "S3 key access changed");
  // The bare lookup gives "" for an unknown action; "Other activity" is added only by Label.
  EXPECT_EQ(ActionLabel("nothing"), "");
}

TEST(ActivityEventTest, Where) {
  // The first two rows differ only in current_session, so they show that it alone replaces
  // "Laptop". "sms" adds no text, and by itself leaves the whole result empty.
  const struct {
    ActivityEvent event;
    const char* want;
  } kCases[] = {
      {{.current_session = true, .device_name = "Laptop", .platform = "linux", .ip = "203.0.113.7"},
       "This device · linux · 203.0.113.7"},
      {{.device_name = "Laptop", .platform = "linux", .ip = "203.0.113.7"},
       "Laptop · linux · 203.0.113.7"},
      {{.ip = "203.0.113.7"}, "203.0.113.7"},
      {{.device_name = "Phone", .mfa_method = "totp"}, "Phone · with authenticator code"},
      {{.ip = "::1", .mfa_method = "recovery_code"}, "::1 · with recovery code"},
      {{.device_name = "Phone", .mfa_method = "sms"}, "Phone"},
      {{.mfa_method = "sms"}, ""},
      {{.current_session = true}, "This device"},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.event.Where(), c.want);
  }
  // The separator is a middle dot between two spaces.
  EXPECT_EQ((ActivityEvent{.platform = "a", .ip = "b"}.Where()), "a \xc2\xb7 b");
}

TEST(ActivityEventTest, JsonLeavesOutWhatIsEmpty) {
  // An empty event still writes id, at, action, category, current_session and detail; an unset
  // time comes out as the first day of year 1.
  EXPECT_EQ(*base::EncodeJson(ToJson(ActivityEvent{})),
            R"({"id":"","at":"0001-01-01T00:00:00Z","action":"","category":"",)"
            R"("current_session":false,"detail":""})");
  // Each field differs from its default, so one forgotten in ToJson or DecodeJson shows up in the
  // text or in the final comparison. Give a new field a non-default value here too.
  const ActivityEvent full{.id = "e1",
                           .at = *base::ParseRFC3339("2026-03-05T10:00:00Z"),
                           .action = "bulk_deleted",
                           .category = "files",
                           .item_id = "i",
                           .item_name = "n",
                           .session_id = "s",
                           .current_session = true,
                           .device_name = "d",
                           .platform = "p",
                           .ip = "ip",
                           .user_agent = "ua",
                           .mfa_method = "totp",
                           .count = 2,
                           .detail = "x"};
  const base::Json v = ToJson(full);
  EXPECT_EQ(*base::EncodeJson(v),
            R"({"id":"e1","at":"2026-03-05T10:00:00Z","action":"bulk_deleted","category":"files",)"
            R"("item_id":"i","item_name":"n","session_id":"s","current_session":true,)"
            R"("device_name":"d","platform":"p","ip":"ip","user_agent":"ua","mfa_method":"totp",)"
            R"("count":2,"detail":"x"})");
  ActivityEvent back;
  ASSERT_TRUE(DecodeJson(v, back));
  EXPECT_EQ(back, full);
}

class ActivityTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    // The base sets up first, and only then is Config() asked for the session's settings.
    StandInTest::SetUp();
    session_ = std::make_unique<Session>(Config());
  }
  // A pointer, because the session can only be built in SetUp. As a member of the derived class it
  // is destroyed before the base part of the fixture.
  std::unique_ptr<Session> session_;
};

TEST_F(ActivityTest, PagesAreFollowedToTheEnd) {
  for (int i = 1; i <= 5; ++i) {
    // Odd numbers are "files" (e1, e3, e5) and even ones "security" (e2, e4), which gives the
    // three events expected of the category filter below. The date's "0" prefix holds only for
    // one-digit i.
    service_.AddActivity(kEmail, {{"id", "e" + std::to_string(i)},
                                  {"at", "2026-03-0" + std::to_string(i) + "T00:00:00Z"},
                                  {"action", "file_uploaded"},
                                  {"category", i % 2 == 1 ? "files" : "security"},
                                  {"item_name", "f" + std::to_string(i)}});
  }
  std::vector<std::string> ids;
  std::vector<std::string> queries;
  std::string cursor;
  // Five events at two a page take three rounds. The bound of 10 makes a cursor that never ends
  // fail the checks below instead of hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = Activity(*session_, ctx_, "", cursor, 2);
    ASSERT_TRUE(page) << page.error().Text();
    for (const auto& e : page->events) ids.push_back(e.id);
    if (!page->next_cursor) break;
    cursor = *page->next_cursor;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
  // The first request has no cursor because an empty one is left out; the later ones repeat what
  // the page before gave.
  for (const auto& r : Sent("GET", "/activity")) queries.push_back(r.query);
  EXPECT_EQ(queries,
            (std::vector<std::string>{"limit=2", "cursor=a2&limit=2", "cursor=a4&limit=2"}));

  // A category, and nothing at all.
  service_.ClearRequests();
  auto page = Activity(*session_, ctx_, "files", "", 0);
  ASSERT_TRUE(page) << page.error().Text();
  // ASSERT, since events[2] below would read past the end of a shorter page.
  ASSERT_EQ(page->events.size(), 3u);
  EXPECT_EQ(page->events[2].Label(), "Uploaded: f5");
  EXPECT_FALSE(page->next_cursor);
  // A limit of -3 is left out just like 0, so nothing follows the "?".
  page = Activity(*session_, ctx_, "", "", -3);
  ASSERT_TRUE(page) << page.error().Text();
  const auto sent = service_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Activity itself asks for "/activity?..."; the "/v2" is put in front further down.
  EXPECT_EQ(sent[0].target, "/v2/activity?category=files");
  EXPECT_EQ(sent[1].target, "/v2/activity?");

  // The service's refusal is the error.
  service_.Script("GET", "/activity", testbed::AccountService::ProblemReply(400, "bad_category"),
                  1);
  page = Activity(*session_, ctx_, "x", "", 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(IsCode(page.error(), "bad_category"));
}

}  // namespace
}  // namespace zumro::apiv2
