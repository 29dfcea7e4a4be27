#include "cli/activity_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/testing.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

using testing::kEmail;

// Covers both ends of the limit's range, with 5000 accepted and 0 and 5001 refused, and both ways
// of giving a value, "--limit 0" and "--limit=5001". The last row's error comes from the flag
// parser, the ones before it from the checks that follow parsing.
TEST(ActivityArgs, ParseErrorsAndChoices) {
  const std::string usage = ActivityUsage();
  struct Case {
    Args args;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--category", "files", "--limit", "5000"}, ""},
      {{"--json", "--sign-out-others"}, ""},
      {{"--category", "Security"}, "--category must be one of security, sharing, billing, files"},
      {{"--limit", "0"}, "--limit must be between 1 and 5000"},
      {{"--limit=5001"}, "--limit must be between 1 and 5000"},
      {{"--devices", "--sign-out-others"},
       "--devices, --sign-out and --sign-out-others don't go together"},
      {{"--sign-out", "d1", "--devices"},
       "--devices, --sign-out and --sign-out-others don't go together"},
      {{"--devices", "extra"}, "unexpected \"extra\"\n\n" + usage},
      {{"--limit", "many"}, "invalid value \"many\" for flag -limit: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto r = ParseActivityArgs(c.args, err);
    if (c.error.empty()) {
      // Both levels are checked: r is false for an error, *r is empty for help. The message shows
      // which of the two happened.
      ASSERT_TRUE(r && *r) << (r ? "help" : r.error().Text());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  std::ostringstream help;
  // Help is a success without options, and the usage text comes before the generated flag list in
  // what is written.
  auto h = ParseActivityArgs(Args{"--help"}, help);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->has_value());
  EXPECT_THAT(help.str(), ::testing::StartsWith(usage));
  EXPECT_THAT(help.str(),
              HasSubstr("only this kind of activity: security, sharing, billing, files"));
  // The run of spaces has to equal the indent the usage text is built with, so a change there
  // needs one here.
  EXPECT_THAT(usage, HasSubstr("\n                                  list the devices signed in"));
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("zumrodrive")));
}

class RunActivityTest : public testing::SignedInTest {
 protected:
  // Bad arguments are recorded as a test failure and also returned as an error. A test that
  // expects Run to fail therefore cannot pass just because its arguments were mistyped.
  base::Status Run(Args args) {
    // Clears the last run's text, so each comparison sees one run only.
    out_.str("");
    std::ostringstream err;
    auto o = ParseActivityArgs(args, err);
    EXPECT_TRUE(o && *o) << err.str();
    if (!o || !*o) return base::Fail("bad arguments");
    return RunActivity(ctx_, *session_, out_, **o);
  }

  // The events differ only in their ids, e0, e1 and so on; tests that use them look at counts, not
  // contents.
  void AddEvents(int n, const std::string& category = "files") {
    for (int i = 0; i < n; ++i) {
      service_.AddActivity(kEmail, {{"id", "e" + std::to_string(i)},
                                    {"at", "2025-03-07T09:05:00Z"},
                                    {"action", "file_deleted"},
                                    {"category", category},
                                    {"item_name", "f"},
                                    {"detail", ""}});
    }
  }

  // The limit of each recorded activity request, in the order the service lists them, or "" for a
  // request without one. Four characters are enough for the largest page, 1000; for a three-digit
  // value the fourth may be the next '&', which is dropped.
  std::vector<std::string> AskedLimits() const {
    std::vector<std::string> limits;
    for (const auto& r : service_.Requests("GET", "/activity")) {
      const size_t at = r.query.find("limit=");
      limits.push_back(at == std::string::npos ? "" : r.query.substr(at + 6, 4));
      if (!limits.back().empty() && limits.back().back() == '&') limits.back().pop_back();
    }
    return limits;
  }

  std::ostringstream out_;
};

TEST_F(RunActivityTest, EntriesAsTableAndJSON) {
  // Run before any event is added: the table form gives a sentence, the JSON form null.
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(out_.str(), "No activity yet.\n");
  ASSERT_TRUE(Run({"--json"}));
  EXPECT_EQ(out_.str(), "null\n");

  // The device name and the detail hold escape sequences; in the table each control byte becomes
  // one '?' and the printable rest stays.
  service_.AddActivity(kEmail, {{"id", "a1"},
                                {"at", "2025-03-07T09:05:00Z"},
                                {"action", "sign_in"},
                                {"category", "security"},
                                {"device_name", "Laptop\x1b]0;x\x07"},
                                {"platform", "linux"},
                                {"ip", "192.0.2.4"},
                                {"mfa_method", "totp"},
                                {"detail", "via the app \x1b[2J"}});
  service_.AddActivity(kEmail, {{"id", "a2"},
                                {"at", "2025-03-08T10:00:00Z"},
                                {"action", "share_created"},
                                {"category", "sharing"},
                                {"item_name", "beach\x1b.jpg"},
                                {"current_session", true},
                                {"detail", "link"}});
  // Without a device, a place or a detail, this row shows the label alone, with no dash after it.
  service_.AddActivity(kEmail, {{"id", "a3"},
                                {"at", "2025-03-09T11:00:00Z"},
                                {"action", "password_changed"},
                                {"category", "security"},
                                {"detail", ""}});
  ASSERT_TRUE(Run({}));
  // The second column as wide as its widest cell plus 2; the detail after it.
  const std::string first =
      "Signed in \u2014 Laptop?]0;x? \u00b7 linux \u00b7 192.0.2.4 \u00b7 with authenticator code";
  // Widths are counted in runes, not bytes, because the dash and the middle dot take several bytes
  // in UTF-8 but fill one column each.
  auto cell = [&](const std::string& s) {
    return s + std::string(base::RuneCount(first) + 2 - base::RuneCount(s), ' ');
  };
  // The last row has an empty detail but still ends in the padding of its second column, since a
  // tab follows that cell.
  EXPECT_EQ(out_.str(), "2025-03-07 09:05  " + cell(first) + "via the app ?[2J\n" +
                            "2025-03-08 10:00  " + cell("Shared: beach?.jpg \u2014 This device") +
                            "link\n" + "2025-03-09 11:00  " + cell("Password changed") + "\n");

  ASSERT_TRUE(Run({"--json", "--category", "sharing"}));
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j && j->is_array() && j->size() == 1);
  std::vector<std::string> keys;
  for (auto it = (*j)[0].begin(); it != (*j)[0].end(); ++it) keys.push_back(it.key());
  // Fields the service did not send, such as the device name, are absent, and the others keep the
  // order in which they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "action", "category", "item_name",
                                            "current_session", "detail"}));
  EXPECT_EQ((*j)[0]["item_name"], "beach\x1b.jpg") << "JSON as the service sent it";
}

TEST_F(RunActivityTest, PagesAskForWhatIsStillWanted) {
  // More than the largest limit, so each case below ends because its limit is reached, not because
  // the events run out.
  AddEvents(6000);
  struct Case {
    std::string limit;
    std::vector<std::string> asked;
    size_t shown;
  };
  for (const Case& c : std::vector<Case>{
           {"2500", {"1000", "1000", "500"}, 2500},
           {"5000", {"1000", "1000", "1000", "1000", "1000"}, 5000},
           {"30", {"30"}, 30},
       }) {
    // Forgets the requests of the case before, so that AskedLimits sees this one's alone.
    service_.ClearRequests();
    ASSERT_TRUE(Run({"--json", "--limit", c.limit}));
    EXPECT_EQ(AskedLimits(), c.asked) << c.limit;
    auto j = base::ParseJson(out_.str());
    ASSERT_TRUE(j);
    EXPECT_EQ(j->size(), c.shown);
  }

  // Fewer than asked with a cursor: asked again; a page without a cursor ends it.
  service_.ClearRequests();
  service_.Script("GET", "/activity",
                  testbed::Reply{.status = 200,
                                 .body = R"({"events":[{"id":"x","at":"2025-03-07T09:05:00Z",)"
                                         R"("action":"sign_in","category":"security"}],)"
                                         R"("next_cursor":"a1"})"},
                  1);
  ASSERT_TRUE(Run({"--json", "--limit", "3"}));
  // The scripted page brings one event and a cursor, so the next request wants 3 - 1 = 2; the
  // added events fill it.
  EXPECT_EQ(AskedLimits(), (std::vector<std::string>{"3", "2"}));
  auto j = base::ParseJson(out_.str());
  EXPECT_EQ(j->size(), 3u);

  // An error drops everything.
  service_.Script("GET", "/activity", testbed::AccountService::ProblemReply(500, "boom", "Boom."));
  // The listing is loaded in full before anything is written, so a failed request leaves no part
  // of a table behind.
  EXPECT_FALSE(Run({}));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RunActivityTest, DevicesAndSigningOut) {
  // A second signed-in device; its token later shows whether signing it out took effect.
  auto other = service_.IssueTokens(kEmail);
  ASSERT_TRUE(Run({"--devices", "--json"}));  // signs this session in
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j && j->is_array() && j->size() == 2);
  std::vector<std::string> keys;
  for (auto it = (*j)[0].begin(); it != (*j)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "device", "created_at", "last_seen_at", "last_ip",
                                            "current"}));

  // The first id belongs to the device made by IssueTokens above, as the token check after its
  // sign-out confirms.
  const auto ids = service_.SessionIDs(kEmail);
  // The escape byte in the address checks that this column is made printable too.
  service_.SetLastIP(ids[0], "198.51.100.7\x1b[1m");
  ASSERT_TRUE(Run({"--devices"}));
  const std::string table = out_.str();
  EXPECT_THAT(table, ::testing::StartsWith("ID"));
  EXPECT_THAT(table, HasSubstr("DEVICE"));
  EXPECT_THAT(table, HasSubstr("(this device)"));
  EXPECT_THAT(table, HasSubstr("198.51.100.7?[1m"));
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  for (std::string_view line : {table.substr(0, table.find('\n'))}) {
    EXPECT_THAT(std::string(line), ::testing::EndsWith("  ")) << "the last cell padded too";
  }

  // The quote in the ID must come out escaped, which shows that the message quotes what the user
  // typed.
  auto st = Run({"--sign-out", "nope\""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "no signed-in device has ID \"nope\\\"\" (see `roverevodo activity --devices`)");

  ASSERT_TRUE(Run({"--sign-out", ids[0]}));
  EXPECT_EQ(out_.str(), "Signed out.\n");
  EXPECT_FALSE(service_.AccessTokenValid(other.access_token));

  // 0, 1 and 3 others; --json still writes the sentence.
  ASSERT_TRUE(Run({"--sign-out-others", "--json"}));
  EXPECT_EQ(out_.str(), "No other devices were signed in.\n");
  service_.IssueTokens(kEmail);
  ASSERT_TRUE(Run({"--sign-out-others"}));
  EXPECT_EQ(out_.str(), "Signed out 1 other device.\n");
  for (int i = 0; i < 3; ++i) service_.IssueTokens(kEmail);
  ASSERT_TRUE(Run({"--sign-out-others"}));
  EXPECT_EQ(out_.str(), "Signed out 3 other devices.\n");
  // What remains is the session that ran the commands, which signing out the others must spare.
  EXPECT_EQ(service_.ActiveSessions(kEmail), 1u);
}

// With no rows, each column is as wide as its heading plus two spaces, the last included. The JSON
// form is an empty array, unlike the null of an empty activity list.
TEST_F(RunActivityTest, NoDevicesIsTheHeaderAlone) {
  service_.Script("GET", "/auth/sessions",
                  testbed::Reply{.status = 200, .body = R"({"sessions":[]})"});
  ASSERT_TRUE(Run({"--devices"}));
  EXPECT_EQ(out_.str(), "ID  DEVICE  LAST ACTIVE  ADDRESS  \n");
  ASSERT_TRUE(Run({"--devices", "--json"}));
  EXPECT_EQ(out_.str(), "[]\n");
}

// Creating the session with a wrong password does not fail in itself; the refusal surfaces when
// the devices are requested, and has to reach the user as a readable message.
TEST_F(RunActivityTest, ARefusedSignInIsMapped) {
  session_ = Session("wrong");
  auto st = Run({"--devices"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("Zumro Drive could not sign in: "));
}

}  // namespace
}  // namespace zumro::cli
