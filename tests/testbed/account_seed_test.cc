/*
 * Seeds a listening account service and reads the result back over HTTP, as a client would. One
 * test checks that each part of a good seed reaches its route; the other feeds bad seeds to one
 * service and checks that each is refused with its exact error and leaves nothing behind.
 */
#include "testbed/account_seed.h"

#include <gtest/gtest.h>

#include "base/http.h"

namespace zumro::testbed {
namespace {

constexpr char kEmail[] = "ann@example.com";

class AccountSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, "pw");
  }

  // Status and JSON body of a GET, signed in as a fresh device when asked.
  std::pair<int, base::Json> Get(const std::string& path, bool signed_in = true) {
    // Each signed-in call starts a new session for the account, so it raises ActiveSessions by
    // one.
    base::HttpRequest req{.method = "GET", .url = service_.BaseURL() + path};
    if (signed_in) {
      req.headers.Add("Authorization", "Bearer " + service_.IssueTokens(kEmail).access_token);
    }
    auto resp = http_.Do(base::Context::Background(), req);
    // Status 0 marks a request that got no response; the JSON then holds the error's text.
    if (!resp) return {0, resp.error().Text()};
    auto body = base::ParseJson(resp->body);
    // A body that is not JSON, such as an icon's SVG, comes back as a JSON string.
    return {resp->status, body ? *body : base::Json(resp->body)};
  }

  AccountService service_;
  base::HttpClient http_;
};

TEST_F(AccountSeedTest, SeedsTheAccountsPages) {
  auto seed = base::ParseJson(R"({
    "badge_catalog": {"catalog_version": "v1", "categories": [], "badges": [{"id": "uploader"}]},
    "badge_icons": {"uploader": {"svg": "<svg/>"}},
    "accounts": {"ann@example.com": {
      "activity": [{"id": "e1", "category": "files"}, {"id": "e2", "category": "security"}],
      "devices": [{"name": "old-laptop", "platform": "linux"}],
      "badges": {"catalog_version": "v1", "earned": [], "progress": [], "evaluated_at": null}}}})");
  ASSERT_TRUE(seed);
  ASSERT_TRUE(SeedAccountService(service_, *seed, {kEmail}));
  // Has to come before the first signed-in Get, which would add a session of its own. The one
  // counted here is the seed's old-laptop.
  EXPECT_EQ(service_.ActiveSessions(kEmail), 1u) << "the other device";
  EXPECT_EQ(Get("/activity").second["events"].size(), 2u);
  EXPECT_EQ(Get("/badges/catalog", false).second["badges"][0]["id"], "uploader");
  EXPECT_EQ(Get("/account/badges").second["catalog_version"], "v1");
  EXPECT_EQ(Get("/badges/icons/uploader.svg", false).first, 200);
  // Without require_terms the signed-in routes answer at once.
  EXPECT_EQ(Get("/account/usage").first, 200);

  // A second seed with one member keeps the earlier state and only turns the terms on. The account
  // never accepted them, so the route answers 403.
  ASSERT_TRUE(SeedAccountService(service_, base::Json{{"require_terms", true}}, {kEmail}));
  auto [status, body] = Get("/account/usage");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body["code"], "terms_required");
}

TEST_F(AccountSeedTest, RefusesABadSeedAndSetsNothing) {
  const struct {
    const char* seed;
    const char* error;
  } cases[] = {
      {"[]", "the seed is not an object"},
      {R"({"require_terms": "yes"})", "require_terms is not true or false"},
      {R"({"badge_icons": {"uploader": {"png": "x"}}})",
       "badge_icons.uploader.png is not an SVG text"},
      {R"({"accounts": {"bob@example.com": {}}})",
       "accounts.bob@example.com is not an account of the service"},
      {R"({"accounts": {"ann@example.com": {"devices": {}}}})",
       "accounts.ann@example.com.devices is not an array"},
      // The bad part comes after a good one: the good one is not set either.
      {R"({"require_terms": true,
           "accounts": {"ann@example.com": {"activity": [{"id": "e1"}, 3]}}})",
       "accounts.ann@example.com.activity holds a value that is not an object"},
  };
  // The cases share one service, so anything a refused seed had set would show in the checks after
  // the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto seed = base::ParseJson(c.seed);
    ASSERT_TRUE(seed);
    auto st = SeedAccountService(service_, *seed, {kEmail});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // 200 shows that require_terms of the last case was not applied, and no events that its good
  // entry "e1" was not added.
  EXPECT_EQ(Get("/account/usage").first, 200);
  EXPECT_EQ(Get("/activity").second["events"].size(), 0u);
}

}  // namespace
}  // namespace zumro::testbed
