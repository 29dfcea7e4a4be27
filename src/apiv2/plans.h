// What the account pays for and how much of it it uses: the plans on offer,
// the account's subscription with its status sentence, its quota and used
// bytes, and a web checkout for an upgrade.
//
//   GET  /plans                 -> {"plans": [Plan]}   no sign-in needed
//   POST /billing/web/checkout  {"plan_id"} or {}    -> Checkout
//   GET  /billing/subscription                        -> Subscription
//   GET  /account/usage                               -> Usage
//
// Every call but Plans goes through Session::Do; every failure names the
// dashboard's home page. Sizes for people are FormatBytes (format_bytes.h);
// learning that a purchase went through is changes.h.
//
//   auto checkout = apiv2::WebCheckout(session, ctx, plan.id);
//   if (!checkout) return Fail(checkout.error());
//   OpenInBrowser(checkout->url);
//   auto sub = apiv2::GetSubscription(session, ctx);
//   if (sub) print(sub->plan.name, sub->StatusText());
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::apiv2 {

// A plan on offer.
struct Plan {
  std::string id{};                     // "id": passed to WebCheckout
  std::string name{};                   // "name": for people
  int64_t quota_bytes = 0;              // "quota_bytes": the storage it gives
  std::string price{};                  // "price": as text
  std::string currency{};               // "currency": of the price
  std::string period{};                 // "period": "month", "year" or "free"
  bool web_available = false;           // "web_available": sold by the web checkout
  std::vector<std::string> features{};  // "features": lines for people

  friend bool operator==(const Plan&, const Plan&) = default;
};

// The account's subscription.
struct Subscription {
  Plan plan{};                                // "plan": the current plan
  std::string status{};                       // "status": see StatusText
  std::string source{};                       // "source": "apple", "google", "web" or ""
  int64_t quota_bytes = 0;                    // "quota_bytes": the account's quota; may be 0
  bool auto_renew = false;                    // "auto_renew"
  std::optional<base::Time> renews_at{};      // "renews_at": the next renewal
  std::optional<base::Time> expires_at{};     // "expires_at": end of the paid period
  std::optional<base::Time> grace_ends_at{};  // "grace_ends_at": end of the grace period
  std::optional<base::Time> downgrade_at{};   // "downgrade_at": back to the free plan then
  std::optional<std::string> manage_url{};    // "manage_url": where it is managed

  // The status as a sentence; dates are local, as "5 March 2026":
  //   free           "Free plan"
  //   grace          "Payment problem: update your payment method by <grace_ends_at>"
  //   active         "Renews on <renews_at>", else "Paid until <expires_at>",
  //                  else "Active"
  //   cancelled      "Cancelled; paid until <expires_at>"
  //   billing_retry  "Payment failed"     on_hold   "Payment failed"
  //   paused         "Paused"             pending   "Payment pending"
  //   expired        "Expired"            refunded  "Refunded"
  //   revoked        "Access removed"     any other the status itself
  // From billing_retry on (and for any other status) a downgrade_at adds
  // "; becomes the free plan on <downgrade_at>". A grace period or a
  // cancellation without its date leaves out the " by ..." / "; paid until
  // ..." part.
  std::string StatusText() const;

  // Where it was bought, for people: "App Store", "Google Play", the web
  // site's name (WebSiteName) for "web", else "".
  std::string SourceText() const;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// The account's quota and what it uses of it, in bytes.
struct Usage {
  int64_t quota_bytes = 0;  // "quota_bytes"
  int64_t used_bytes = 0;   // "used_bytes"

  friend bool operator==(const Usage&, const Usage&) = default;
};

// A web checkout page for an upgrade.
struct Checkout {
  std::string url{};        // "url": the page, https with a host
  base::Time expires_at{};  // "expires_at": when the page stops working

  friend bool operator==(const Checkout&, const Checkout&) = default;
};

// The records from JSON, leniently: unknown members are ignored, missing
// ones and nulls leave a field as it is (an optional stays none); a member of
// the wrong type is an error.
base::Status DecodeJson(const base::Json& v, Plan& out);
base::Status DecodeJson(const base::Json& v, Subscription& out);
base::Status DecodeJson(const base::Json& v, Usage& out);
base::Status DecodeJson(const base::Json& v, Checkout& out);

// The JSON forms, members in the order above; absent dates and an absent
// manage URL are null.
base::Json ToJson(const Plan& plan);
base::Json ToJson(const Subscription& subscription);
base::Json ToJson(const Checkout& checkout);

// GET /plans, without sign-in.
base::Result<std::vector<Plan>> Plans(const Client& client, const base::Context& ctx);

// POST /billing/web/checkout with {"plan_id": plan_id}, or {} for an empty
// plan_id. A page that is not an https address with a host is an Unreachable
// "checkout answered an unusable URL \"<url>\"".
base::Result<Checkout> WebCheckout(Session& session, const base::Context& ctx,
                                   std::string_view plan_id);

// GET /billing/subscription.
base::Result<Subscription> GetSubscription(Session& session, const base::Context& ctx);

// GET /account/usage.
base::Result<Usage> GetUsage(Session& session, const base::Context& ctx);

// The name of the service's web site: the host of the dashboard's address
// (version::DashboardURL()), or that address as it is when it has none.
std::string WebSiteName();

// Whether url is an address with the scheme https (in any case) and a host.
bool IsHttpsURL(std::string_view url);

}  // namespace zumro::apiv2
