/*
 * Runs the plan, subscription, usage and checkout calls against a local test service, and checks
 * both the values they return and the requests they sent. The fixture tests follow one path:
 * script or set the service's state, make the call, compare the parsed record or error, then read
 * the recorded requests back. Plan listing goes without a session, while the other calls share a
 * Session that signs in for them. The last three tests need no service: they check the texts built
 * from a Subscription, which depend on the process's time zone and on an environment variable, so
 * those tests set both themselves.
 */
#include "apiv2/plans.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "version/endpoints.h"

namespace zumro::apiv2 {
namespace {

using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;
using testing::ScopedTZ;

// A malformed literal is recorded as a test failure without stopping the test, and the default
// Time comes back so that the optional is not dereferenced while empty.
base::Time T(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own. The tests
// rely on its service_, ctx_, clock_, Config() and Sent().
class PlansTest : public testing::StandInTest {};

TEST_F(PlansTest, PlansAreListedWithoutSignIn) {
  auto plans = Plans(New(service_.BaseURL()), ctx_);
  ASSERT_TRUE(plans) << plans.error().Text();
  // Whole records are compared in order, so a changed value, an additional plan or a different
  // order fails the test. Fields left out of an initializer are expected to have their defaults.
  const std::vector<Plan> want = {
      {.id = "free",
       .name = "Free",
       .quota_bytes = 5'000'000'000,
       .price = "0",
       .currency = "EUR",
       .period = "free",
       .web_available = false,
       .features = {"5 GB of storage"}},
      {.id = "plus",
       .name = "Plus",
       .quota_bytes = 1'000'000'000'000,
       .price = "9.99",
       .currency = "EUR",
       .period = "month",
       .web_available = true,
       .features = {"1 TB of storage", "Priority support"}},
  };
  EXPECT_EQ(*plans, want);
  // The result alone would look the same after a needless sign-in. The recorded request shows
  // there was none: no Authorization header here, and no login counted below.
  const auto sent = Sent("GET", "/plans");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
  EXPECT_EQ(service_.Count("POST", "/auth/login"), 0u);
}

TEST_F(PlansTest, RepliesAreReadLeniently) {
  // Unknown members are ignored, keys match in any case, nulls and missing
  // members leave fields empty.
  service_.Script("GET", "/plans",
                  Reply::Json(200, R"({"plans":[{"ID":"p","Name":"P","quota_bytes":7,
                  "features":null,"extra":{"a":1}},{}],"next":"x"})"),
                  1);
  auto plans = Plans(New(service_.BaseURL()), ctx_);
  ASSERT_TRUE(plans) << plans.error().Text();
  // The second plan comes from the empty object in the reply: it stays in the list as a default
  // Plan instead of being dropped.
  EXPECT_EQ(*plans, (std::vector<Plan>{{.id = "p", .name = "P", .quota_bytes = 7}, {}}));

  // A member of the wrong type makes the answer unusable.
  service_.Script("GET", "/plans", Reply::Json(200, R"({"plans":[{"quota_bytes":"7"}]})"), 1);
  plans = Plans(New(service_.BaseURL()), ctx_);
  ASSERT_FALSE(plans);
  // As gives a null pointer when the error is of another kind, so the ASSERT_NE must come before
  // the fields are read.
  const auto* u = base::As<Unreachable>(plans.error());
  ASSERT_NE(u, nullptr) << plans.error().Text();
  EXPECT_EQ(u->err.Text(), "unexpected answer from " + service_.BaseURL());
  EXPECT_EQ(u->fallback, HomePage());
}

// One Session serves every call of this test, and the login count at the end shows that a single
// sign-in was enough for all three reads.
TEST_F(PlansTest, SubscriptionAndUsage) {
  Session session(Config());
  // A new account is on the free plan.
  auto sub = GetSubscription(session, ctx_);
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(sub->status, "free");
  EXPECT_EQ(sub->plan.id, "free");
  EXPECT_EQ(sub->quota_bytes, 5'000'000'000);
  EXPECT_FALSE(sub->renews_at);
  EXPECT_FALSE(sub->manage_url);

  // Each member tests one rule of reading: quota_bytes 0 must replace the earlier 5 GB, expires_at
  // carries an offset (10:00 at +02:00 is 08:00 UTC), grace_ends_at has a fraction of a second,
  // downgrade_at is null and "unknown" has no field to go to.
  service_.SetSubscription(kEmail, *base::ParseJson(R"({
      "plan": {"id": "plus", "name": "Plus", "period": "year"},
      "status": "grace", "source": "google", "quota_bytes": 0, "auto_renew": true,
      "renews_at": "2026-03-05T10:00:00Z", "expires_at": "2026-03-06T10:00:00+02:00",
      "grace_ends_at": "2026-03-20T00:00:00.5Z", "downgrade_at": null,
      "manage_url": "https://play.example/manage", "unknown": [1]})"));
  sub = GetSubscription(session, ctx_);
  ASSERT_TRUE(sub) << sub.error().Text();
  const Subscription want{
      .plan = {.id = "plus", .name = "Plus", .period = "year"},
      .status = "grace",
      .source = "google",
      .quota_bytes = 0,
      .auto_renew = true,
      .renews_at = T("2026-03-05T10:00:00Z"),
      .expires_at = T("2026-03-06T08:00:00Z"),
      .grace_ends_at = T("2026-03-20T00:00:00.5Z"),
      .downgrade_at = std::nullopt,
      .manage_url = "https://play.example/manage",
  };
  EXPECT_EQ(*sub, want);

  service_.SetUsage(kEmail, 1'000'000'000'000, 123'456'789);
  auto usage = GetUsage(session, ctx_);
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(*usage, (Usage{.quota_bytes = 1'000'000'000'000, .used_bytes = 123'456'789}));

  // Both are signed-in reads without a body.
  for (const char* path : {"/billing/subscription", "/account/usage"}) {
    const auto sent = Sent("GET", path);
    // Without this check a path that was never requested would pass, since the loop below would
    // have nothing to look at. The subscription path has two requests by now, the usage path one.
    ASSERT_FALSE(sent.empty()) << path;
    for (const auto& r : sent) {
      EXPECT_TRUE(r.Header("Authorization").starts_with("Bearer access-")) << path;
      EXPECT_EQ(r.body, "") << path;
      EXPECT_EQ(r.query, "") << path;
    }
  }
  EXPECT_EQ(service_.Count("POST", "/auth/login"), 1u);
}

TEST_F(PlansTest, WebCheckout) {
  Session session(Config());
  auto checkout = WebCheckout(session, ctx_, "plus");
  ASSERT_TRUE(checkout) << checkout.error().Text();
  EXPECT_TRUE(checkout->url.starts_with("https://checkout.zumro.invalid/session/"))
      << checkout->url;
  EXPECT_TRUE(checkout->url.ends_with("?plan=plus")) << checkout->url;
  // Compared exactly with the fixture's clock, so the expiry has to be the service's instant and
  // not one worked out from the system's time.
  EXPECT_EQ(checkout->expires_at, clock_.Now().Add(1h));

  // Without a plan the body is an empty object.
  checkout = WebCheckout(session, ctx_, "");
  ASSERT_TRUE(checkout) << checkout.error().Text();
  EXPECT_FALSE(checkout->url.contains("?plan=")) << checkout->url;

  // Taken before the refused checkout further down, which sends a third request to the same path;
  // moved below it, the count of 2 would no longer hold.
  const auto sent = Sent("POST", "/billing/web/checkout");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"plan_id":"plus"})");
  EXPECT_EQ(sent[1].body, "{}");
  for (const auto& r : sent) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(r.Header("Authorization").starts_with("Bearer access-"));
  }

  // The service's refusal comes back as it is.
  checkout = WebCheckout(session, ctx_, "free");
  ASSERT_FALSE(checkout);
  // The code must still be readable from the error: a refusal that the service answered is not
  // turned into Unreachable, unlike the unusable addresses in the next test.
  EXPECT_TRUE(IsCode(checkout.error(), "not_found")) << checkout.error().Text();
}

TEST_F(PlansTest, CheckoutAddressMustBeHttpsWithAHost) {
  Session session(Config());
  const struct {
    std::string url;
    bool usable;
  } kCases[] = {
      {"https://pay.example/s/1?x=1#y", true},
      {"HTTPS://pay.example", true},
      {"hTtPs://user:pw@pay.example:8443/s", true},
      {"https://[2001:db8::1]/s", true},
      {"http://pay.example/s/1", false},
      {"ftp://pay.example/s/1", false},
      {"https://", false},
      {"https:///s/1", false},
      {"https:/pay.example/s/1", false},
      {"https:pay.example", false},
      {"https://user@/s", false},
      {"https://:443/s", false},
      {"https://[]/s", false},
      {"https://pay.example:port/s", false},
      {"https://pay example/s", false},
      {"https://pay.example/s\n", false},
      {" https://pay.example/s", false},
      {"//pay.example/s", false},
      {"/s/1", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsHttpsURL(c.url), c.usable);
    // Built as JSON and dumped rather than pasted into a string: the address ending in a line feed
    // needs escaping, or the reply would fail as malformed JSON before its URL is looked at.
    base::Json reply = {{"url", c.url}, {"expires_at", "2026-01-01T00:00:00Z"}};
    service_.Script("POST", "/billing/web/checkout", Reply::Json(200, reply.dump()), 1);
    auto checkout = WebCheckout(session, ctx_, "plus");
    if (c.usable) {
      ASSERT_TRUE(checkout) << checkout.error().Text();
      EXPECT_EQ(checkout->url, c.url);
      EXPECT_EQ(checkout->expires_at, T("2026-01-01T00:00:00Z"));
      continue;
    }
    // An ASSERT ends the whole test, not just this round of the loop, so later addresses go
    // unchecked after a failure; the trace set above names the one that failed.
    ASSERT_FALSE(checkout);
    const auto* u = base::As<Unreachable>(checkout.error());
    ASSERT_NE(u, nullptr) << checkout.error().Text();
    EXPECT_EQ(u->err.Text(), "checkout answered an unusable URL " + base::Quote(c.url));
    EXPECT_EQ(u->fallback, HomePage());
  }
  // The text as people read it.
  service_.Script("POST", "/billing/web/checkout",
                  Reply::Json(200, R"({"url":"http://pay.example/s"})"), 1);
  // This reply has no expires_at either, yet the error is about the URL. The text wraps the inner
  // reason in a sentence and ends with the fallback address.
  auto checkout = WebCheckout(session, ctx_, "plus");
  ASSERT_FALSE(checkout);
  EXPECT_EQ(checkout.error().Text(),
            "Zumro's account service can't be reached right now (checkout answered an unusable "
            "URL \"http://pay.example/s\"). You can also do this on the Zumro dashboard: " +
                HomePage());
}

TEST(StatusTextTest, DatesAreLocal) {
  // Two instants whose local day differs between the zones.
  const base::Time a = T("2026-03-05T23:30:00Z");
  // Nine hours east, a is 08:30 on 6 March and b is 05:00 on 1 January 2027, so the second also
  // changes month and year.
  const base::Time b = T("2026-12-31T20:00:00Z");
  struct Case {
    Subscription sub;
    std::string utc;    // want in UTC
    std::string tokyo;  // want nine hours east
  };
  // The rows with several dates fix which one wins. Grace shows grace_ends_at and active shows
  // renews_at before expires_at, both leaving downgrade_at out, as free and cancelled do. On hold,
  // expired and the unknown "trial" append the downgrade date. An unknown status is shown as it
  // is, and with no status the downgrade sentence stands alone with a capital.
  const Case kCases[] = {
      {{.status = "free", .downgrade_at = a}, "Free plan", "Free plan"},
      {{.status = "grace", .grace_ends_at = a, .downgrade_at = b},
       "Payment problem: update your payment method by 5 March 2026",
       "Payment problem: update your payment method by 6 March 2026"},
      {{.status = "grace"},
       "Payment problem: update your payment method",
       "Payment problem: update your payment method"},
      {{.status = "active", .renews_at = a, .expires_at = b, .downgrade_at = b},
       "Renews on 5 March 2026",
       "Renews on 6 March 2026"},
      {{.status = "active", .expires_at = b},
       "Paid until 31 December 2026",
       "Paid until 1 January 2027"},
      {{.status = "active", .downgrade_at = a}, "Active", "Active"},
      {{.status = "cancelled", .expires_at = b, .downgrade_at = a},
       "Cancelled; paid until 31 December 2026",
       "Cancelled; paid until 1 January 2027"},
      {{.status = "cancelled"}, "Cancelled", "Cancelled"},
      {{.status = "on_hold", .downgrade_at = a},
       "Payment failed; becomes the free plan on 5 March 2026",
       "Payment failed; becomes the free plan on 6 March 2026"},
      {{.status = "billing_retry"}, "Payment failed", "Payment failed"},
      {{.status = "paused"}, "Paused", "Paused"},
      {{.status = "pending"}, "Payment pending", "Payment pending"},
      {{.status = "expired", .downgrade_at = b},
       "Expired; becomes the free plan on 31 December 2026",
       "Expired; becomes the free plan on 1 January 2027"},
      {{.status = "refunded"}, "Refunded", "Refunded"},
      {{.status = "revoked"}, "Access removed", "Access removed"},
      {{.status = "trial"}, "trial", "trial"},
      {{.status = "trial", .downgrade_at = a},
       "trial; becomes the free plan on 5 March 2026",
       "trial; becomes the free plan on 6 March 2026"},
      {{}, "", ""},
      {{.downgrade_at = b},
       "Becomes the free plan on 31 December 2026",
       "Becomes the free plan on 1 January 2027"},
  };
  // POSIX zone strings count hours west of UTC, so "<+09>-9" is nine hours east and displays as
  // +09. Both strings carry their own rules and need no zone database.
  for (const auto& [zone, tokyo] : {std::pair{"UTC0", false}, std::pair{"<+09>-9", true}}) {
    ScopedTZ tz(zone);
    for (const Case& c : kCases) {
      EXPECT_EQ(c.sub.StatusText(), tokyo ? c.tokyo : c.utc) << zone << " " << c.sub.status;
    }
  }
}

// Sources match in exact case: "Apple" is as unknown as "paypal", and both give an empty text.
TEST(SourceTextTest, Sources) {
  const struct {
    std::string source;
    std::string want;
  } kCases[] = {
      {"apple", "App Store"}, {"google", "Google Play"},
      {"web", WebSiteName()}, {"", ""},
      {"Apple", ""},          {"paypal", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Subscription{.source = c.source}.SourceText(), c.want) << c.source;
  }
  // An unknown source gives "", so with an empty site name the "web" row above would pass even if
  // "web" were not recognised.
  EXPECT_FALSE(WebSiteName().empty());
}

TEST(SourceTextTest, WebSiteIsTheDashboardsHost) {
  if (!version::DevEndpoints()) GTEST_SKIP() << "the dashboard's address is fixed in this build";
  constexpr char kVar[] = "ROVEREVODO_DEV_DASHBOARD_URL";
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved;
  if (const char* v = std::getenv(kVar)) saved = v;
  const struct {
    const char* dashboard;
    const char* want;
  } kCases[] = {
      {"https://my.zumro.example", "my.zumro.example"},
      {"https://my.zumro.example:8443/home", "my.zumro.example"},
      {"dashboard", "dashboard"},  // no host to take: the address as it is
  };
  // The variable changes between rounds in one process, so the name has to be worked out on each
  // call; a value cached on first use would fail the second row. The checks are EXPECTs, so a
  // mismatch still reaches the restore below.
  for (const auto& c : kCases) {
    ::setenv(kVar, c.dashboard, 1);
    EXPECT_EQ(WebSiteName(), c.want) << c.dashboard;
    EXPECT_EQ(Subscription{.source = "web"}.SourceText(), c.want) << c.dashboard;
  }
  // The environment belongs to the whole process, so later tests would see the last row's value. A
  // variable that was unset is removed again, since unset and empty are different states.
  if (saved) {
    ::setenv(kVar, saved->c_str(), 1);
  } else {
    ::unsetenv(kVar);
  }
}

}  // namespace
}  // namespace zumro::apiv2
