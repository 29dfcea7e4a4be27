/*
 * Checks the older API's quota lookup from two sides. A table feeds single JSON values to
 * QuotaSuffix and compares the size text or the error text. The fixture below it runs LegacyQuota
 * against a scripted HTTP server that answers the token POST and then the usage GET, so the tests
 * can read back what was sent and force a failure at either step. Error texts are compared
 * closely, since the password travels in the sign-in query and must not show up in them.
 */
#include "zumro/legacy_quota.h"

#include <gtest/gtest.h>

namespace zumro::zumro {
namespace {

// The expected texts also trace the order of the cleaning. "20 GiB" is reported as "20GI", so the
// capital B goes. "20 gb" is reported as "20GB", so its small b outlived that step and was
// upper-cased afterwards. A change of order shows up here first.
TEST(QuotaSuffixTest, Table) {
  struct Case {
    const char* json;  // nullptr: "quota" missing
    const char* want;  // result, or the error text
    bool ok;
  };
  // Whole numbers pass up to 9223372036854775807, the largest int64_t; one more is refused, as are
  // -5 and 20.5. Null counts as an empty quota, while a missing value gives the "unexpected" text
  // with nothing after it.
  const Case cases[] = {
      {R"("20 GB")", "20G", true},
      {R"("1.5 TB")", "1.5T", true},
      {R"("500MB")", "500M", true},
      {R"("100")", "100", true},
      {"1000000", "1000000", true},
      {"0", "0", true},
      {"9223372036854775807", "9223372036854775807", true},
      {R"("2 k")", "2K", true},
      {R"(".5 T")", ".5T", true},
      {R"("5.")", "5.", true},
      // rclone refuses these as sizes, and the mount with them.
      {"-5", "unexpected quota value -5", false},
      {R"("1.2.3")", R"(unexpected quota value "1.2.3")", false},
      {R"(".")", R"(unexpected quota value ".")", false},
      {R"(".G")", R"(unexpected quota value ".G")", false},
      {R"("1..2G")", R"(unexpected quota value "1..2G")", false},
      {R"("2G5")", R"(unexpected quota value "2G5")", false},
      {R"("20 gb")", R"(unexpected quota value "20GB")", false},
      {R"("20 GiB")", R"(unexpected quota value "20GI")", false},
      {R"("G")", R"(unexpected quota value "G")", false},
      {R"("20\tG")", R"(unexpected quota value "20\tG")", false},
      {R"("5KM")", R"(unexpected quota value "5KM")", false},
      {"20.5", "unexpected quota value 20.5", false},
      {"9223372036854775808", "unexpected quota value 9223372036854775808", false},
      {"true", "unexpected quota value true", false},
      {"[1]", "unexpected quota value [1]", false},
      {R"(" ")", "empty quota", false},
      {R"("BB")", "empty quota", false},
      {"null", "empty quota", false},
      {nullptr, "unexpected quota value ", false},
  };
  for (const Case& c : cases) {
    std::optional<base::Json> v;
    // The dereference relies on the table holding valid JSON. A nullptr row leaves v empty, which
    // is how a reply without "quota" reaches QuotaSuffix.
    if (c.json != nullptr) v = *base::ParseJson(c.json);
    auto got = QuotaSuffix(v);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << (c.json ? c.json : "(missing)");
      EXPECT_EQ(got.error().Text(), c.want) << (c.json ? c.json : "(missing)");
    }
  }
}

}  // namespace
}  // namespace zumro::zumro

#include "testbed/http_server.h"
#include "version/version.h"

namespace zumro::zumro {
namespace {

using namespace std::chrono_literals;
using testbed::Reply;

class LegacyQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ListenTcp()); }
  base::Result<std::string> Lookup(base::Duration limit = 20s) {
    // The "/api" path shows that the base address keeps its own path. The plus sign in the address
    // and the space, & and ? in the password would each change the query's meaning if sent
    // unescaped.
    return LegacyQuota(base::Context::Background(), server_.Url() + "/api", "ann+box@mail.example",
                       base::Secret("p w&d?"), limit);
  }
  testbed::HttpServer server_;
};

TEST_F(LegacyQuotaTest, TokenThenUsage) {
  server_.Answer("POST", "/api/users/tokens", Reply::Json(200, R"({"token":"t-9"})"));
  server_.Answer("GET", "/api/users/usage/ann+box@mail.example",
                 Reply::Json(200, R"({"quota":"20 GB","used":5})"));
  auto quota = Lookup();
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(*quota, "20G");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In a query a plus stands for a space, so the address's own plus must go out as %2B while the
  // password's space becomes +. In the usage path the same address stands unescaped.
  EXPECT_EQ(reqs[0].target, "/api/users/tokens?email=ann%2Bbox%40mail.example&password=p+w%26d%3F");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("User-Agent"), version::UserAgent());
  EXPECT_EQ(reqs[1].method, "GET");
  // The token from the first reply must come back in the second request's header, which ties the
  // two exchanges together.
  EXPECT_EQ(reqs[1].Header("Token"), "t-9");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("User-Agent"), version::UserAgent());
}

TEST_F(LegacyQuotaTest, Failures) {
  struct Case {
    const char* name;
    Reply token;
    Reply usage;
    const char* error;
  };
  // The first case carries a usable token under status 201 and still fails, since just 200 counts
  // as success. In the first three cases the lookup ends at the token step, so their usage reply
  // plays no part.
  const Case cases[] = {
      {"token created, not ok", Reply::Json(201, R"({"token":"t"})"), Reply::Json(200, "{}"),
       "Zumro API token: HTTP 201"},
      {"empty token", Reply::Json(200, R"({"token":""})"), Reply::Json(200, "{}"),
       "Zumro API token: empty token"},
      {"no token", Reply::Json(200, "{}"), Reply::Json(200, "{}"), "Zumro API token: empty token"},
      {"usage refused", Reply::Json(200, R"({"token":"t"})"), Reply::Json(403, "{}"),
       "Zumro API usage: HTTP 403"},
      {"quota missing", Reply::Json(200, R"({"token":"t"})"), Reply::Json(200, R"({"used":1})"),
       "unexpected quota value "},
      {"quota null", Reply::Json(200, R"({"token":"t"})"), Reply::Json(200, R"({"quota":null})"),
       "empty quota"},
  };
  for (const Case& c : cases) {
    server_.Answer("POST", "/api/users/tokens", c.token);
    server_.Answer("GET", "/api/users/usage/ann+box@mail.example", c.usage);
    auto quota = Lookup();
    ASSERT_FALSE(quota) << c.name;
    EXPECT_EQ(quota.error().Text(), c.error) << c.name;
  }
}

TEST_F(LegacyQuotaTest, TransportFailureHidesTheQuery) {
  server_.Answer("POST", "/api/users/tokens", Reply{.drop = true});
  auto quota = Lookup();
  ASSERT_FALSE(quota);
  const std::string& text = quota.error().Text();
  EXPECT_TRUE(
      text.starts_with("Zumro API token: Post \"" + server_.Url() + "/api/users/tokens\": "))
      << text;
  // The password is part of the query, so an error that quotes the address must stop before the
  // question mark.
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
  EXPECT_EQ(text.find("p+w"), std::string::npos) << text;

  // The reply comes after 5 seconds and the lookup may take 100 ms, so the limit ends it. This
  // error takes another path than the dropped connection and must hide the query as well.
  server_.Answer("POST", "/api/users/tokens", Reply{.status = 200, .delay = 5s});
  quota = Lookup(100ms);
  ASSERT_FALSE(quota);
  EXPECT_TRUE(base::Is(quota.error(), base::kErrDeadlineExceeded)) << quota.error().Text();
  EXPECT_EQ(quota.error().Text().find('?'), std::string::npos) << quota.error().Text();
}

}  // namespace
}  // namespace zumro::zumro
