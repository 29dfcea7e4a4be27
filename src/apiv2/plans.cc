/*
 * Fetches plans, subscription, usage and checkout pages from the service, and puts the
 * subscription into words for people. Each call decodes the reply into a local record and returns
 * it only if the request succeeded, so a partly read record does not reach the caller. WebCheckout
 * also tests the page's address before it hands it out. The splitter behind that test also gives
 * WebSiteName its host, which SourceText shows for purchases made on the web.
 */
#include "apiv2/plans.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "apiv2/errors.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "version/endpoints.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};

// The reply of GET /plans.
struct PlanList {
  std::vector<Plan> plans;
};
// The list comes inside an object, so it needs a record of its own to decode into. Plans unwraps
// it again.
base::Status DecodeJson(const base::Json& v, PlanList& out) {
  return base::JsonReader(v, kLenient).Read("plans", out.plans).status();
}

// Plain comparisons do not depend on the locale and are defined for negative char values, which
// std::isalpha does not accept.
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The scheme and host of an absolute address, split as RFC 3986 reads it: a
// host only behind "scheme://", the user part and the port taken off, IPv6
// brackets too. Nothing when it does not read as an address (no scheme,
// control characters, a bad port, white space in the host). curl's parser is
// not used here: it mends "https:///x" and "https:/x" into addresses with a
// host, which is exactly what must be refused.
struct Address {
  std::string scheme;
  std::string host;
};
std::optional<Address> SplitAddress(std::string_view url) {
  // Read as unsigned, since bytes of 0x80 and above could otherwise be negative and count as
  // control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = url.find(':');
  // The colon is looked for first, so url[0] is read only when the text is not empty.
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiAlpha(url[0])) return std::nullopt;
  // A "/" ahead of the first colon fails here, so "a/b:c" is not read as having a scheme.
  for (char c : url.substr(0, colon)) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  Address address{.scheme = std::string(url.substr(0, colon)), .host = ""};
  std::string_view rest = url.substr(colon + 1);
  // Without "//" the result is a scheme with an empty host, not nothing: "https:/x" splits this
  // way. Callers must therefore test the host as well.
  if (!rest.starts_with("//")) return address;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" counts: "u@v@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 host holds colons itself. "[::1]:443" gives the
  // host "::1" and the port ":443"; a search for the last colon alone would leave the brackets on
  // the host.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  // The port still has its colon here, which is how "[::1]x" is told from "[::1]:80" and refused.
  // A colon with no digits after it passes.
  if (!port.empty()) {
    if (port[0] != ':') return std::nullopt;
    for (char c : port.substr(1)) {
      if (!IsAsciiDigit(c)) return std::nullopt;
    }
  }
  // Only the plain space is left to look for, as tabs and line breaks were refused at the top.
  if (host.find(' ') != std::string_view::npos) return std::nullopt;
  address.host = std::string(host);
  return address;
}

// A date for people, in local time: "5 March 2026".
std::string DateText(const base::Time& t) {
  const base::LocalTime lt = base::ToLocal(t);
  return fmt::format("{} {} {:04}", lt.day, base::MonthName(lt.month), lt.year);
}

}  // namespace

base::Status DecodeJson(const base::Json& v, Plan& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("name", out.name)
      .Read("quota_bytes", out.quota_bytes)
      .Read("price", out.price)
      .Read("currency", out.currency)
      .Read("period", out.period)
      .Read("web_available", out.web_available)
      .Read("features", out.features);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Subscription& out) {
  base::JsonReader r(v, kLenient);
  // Dates are read into optionals so that an absent one stays distinct from a real time;
  // StatusText picks its wording by which of them are present.
  r.Read("plan", out.plan)
      .Read("status", out.status)
      .Read("source", out.source)
      .Read("quota_bytes", out.quota_bytes)
      .Read("auto_renew", out.auto_renew)
      .ReadWith("renews_at", IntoOptional(out.renews_at))
      .ReadWith("expires_at", IntoOptional(out.expires_at))
      .ReadWith("grace_ends_at", IntoOptional(out.grace_ends_at))
      .ReadWith("downgrade_at", IntoOptional(out.downgrade_at))
      .ReadWith("manage_url", IntoOptional(out.manage_url));
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Usage& out) {
  base::JsonReader r(v, kLenient);
  r.Read("quota_bytes", out.quota_bytes).Read("used_bytes", out.used_bytes);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Checkout& out) {
  base::JsonReader r(v, kLenient);
  r.Read("url", out.url).Read("expires_at", out.expires_at);
  return r.status();
}

namespace {
base::Json TimeOrNull(const std::optional<base::Time>& t) {
  // Both branches are built as Json because the conditional operator needs a common type.
  return t ? base::Json(base::FormatRFC3339(*t)) : base::Json(nullptr);
}
}  // namespace

base::Json ToJson(const Plan& p) {
  base::Json v = base::Json::object();
  v["id"] = p.id;
  v["name"] = p.name;
  v["quota_bytes"] = p.quota_bytes;
  v["price"] = p.price;
  v["currency"] = p.currency;
  v["period"] = p.period;
  v["web_available"] = p.web_available;
  v["features"] = p.features;
  return v;
}

base::Json ToJson(const Subscription& s) {
  base::Json v = base::Json::object();
  v["plan"] = ToJson(s.plan);
  v["status"] = s.status;
  v["source"] = s.source;
  v["quota_bytes"] = s.quota_bytes;
  v["auto_renew"] = s.auto_renew;
  v["renews_at"] = TimeOrNull(s.renews_at);
  v["expires_at"] = TimeOrNull(s.expires_at);
  v["grace_ends_at"] = TimeOrNull(s.grace_ends_at);
  v["downgrade_at"] = TimeOrNull(s.downgrade_at);
  v["manage_url"] = s.manage_url ? base::Json(*s.manage_url) : base::Json(nullptr);
  return v;
}

base::Json ToJson(const Checkout& c) {
  base::Json v = base::Json::object();
  v["url"] = c.url;
  v["expires_at"] = base::FormatRFC3339(c.expires_at);
  return v;
}

std::string Subscription::StatusText() const {
  // The statuses down to "cancelled" return at once and never reach the downgrade clause: an
  // active subscription with both dates says only when it renews. The others fill text and go on,
  // so "on_hold" can become "Payment failed; becomes the free plan on 5 March 2026".
  const std::string& s = status;
  if (s == "free") return "Free plan";
  if (s == "grace") {
    std::string text = "Payment problem: update your payment method";
    if (grace_ends_at) text += " by " + DateText(*grace_ends_at);
    return text;
  }
  if (s == "active") {
    if (renews_at) return "Renews on " + DateText(*renews_at);
    if (expires_at) return "Paid until " + DateText(*expires_at);
    return "Active";
  }
  if (s == "cancelled") {
    std::string text = "Cancelled";
    if (expires_at) text += "; paid until " + DateText(*expires_at);
    return text;
  }
  std::string text;
  if (s == "billing_retry" || s == "on_hold") {
    text = "Payment failed";
  } else if (s == "paused") {
    text = "Paused";
  } else if (s == "pending") {
    text = "Payment pending";
  } else if (s == "expired") {
    text = "Expired";
  } else if (s == "refunded") {
    text = "Refunded";
  } else if (s == "revoked") {
    text = "Access removed";
  } else {
    // An unknown status is shown as it came; an empty one leaves text empty, which the clause
    // below allows for.
    text = s;
  }
  if (downgrade_at) {
    // With no status word there is nothing for the clause to follow.
    text += (text.empty() ? "Becomes the free plan on " : "; becomes the free plan on ") +
            DateText(*downgrade_at);
  }
  return text;
}

std::string Subscription::SourceText() const {
  if (source == "apple") return "App Store";
  if (source == "google") return "Google Play";
  if (source == "web") return WebSiteName();
  return "";
}

std::string WebSiteName() {
  std::string dashboard = version::DashboardURL();
  auto address = SplitAddress(dashboard);
  // Only the host is shown, so a port or path in the dashboard's address does not appear in the
  // name.
  if (address && !address->host.empty()) return address->host;
  return dashboard;
}

bool IsHttpsURL(std::string_view url) {
  auto address = SplitAddress(url);
  // SplitAddress keeps the scheme's letters as they came, so the comparison has to ignore case.
  // The host test turns down addresses such as "https:x", which do split.
  return address && base::EqualFoldAscii(address->scheme, "https") && !address->host.empty();
}

base::Result<std::vector<Plan>> Plans(const Client& client, const base::Context& ctx) {
  PlanList list;
  // The home page is passed explicitly here, unlike in the Session calls below.
  if (auto st = client.Do(ctx, "GET", "/plans", std::nullopt, Into(list), HomePage()); !st) {
    return base::Fail(st.error());
  }
  // The move is written out because a member of a local variable is not moved on return by itself;
  // the whole list would be copied.
  return std::move(list.plans);
}

base::Result<Checkout> WebCheckout(Session& session, const base::Context& ctx,
                                   std::string_view plan_id) {
  base::Json body = base::Json::object();
  if (!plan_id.empty()) body["plan_id"] = std::string(plan_id);
  Checkout checkout;
  if (auto st = session.Do(ctx, "POST", "/billing/web/checkout", body, Into(checkout)); !st) {
    return base::Fail(st.error());
  }
  // A successful reply is not enough. If it left out the url, the field is still empty, does not
  // split as an address and is refused here too.
  if (!IsHttpsURL(checkout.url)) {
    return base::Fail(UnreachableError(
        base::Error("checkout answered an unusable URL " + base::Quote(checkout.url)), HomePage()));
  }
  return checkout;
}

base::Result<Subscription> GetSubscription(Session& session, const base::Context& ctx) {
  Subscription sub;
  if (auto st = session.Do(ctx, "GET", "/billing/subscription", std::nullopt, Into(sub)); !st) {
    return base::Fail(st.error());
  }
  return sub;
}

base::Result<Usage> GetUsage(Session& session, const base::Context& ctx) {
  // Both numbers start at 0 and stay there if the reply omits them, so a quota of 0 may mean that
  // none was given. Check for it before dividing by it.
  Usage usage;
  if (auto st = session.Do(ctx, "GET", "/account/usage", std::nullopt, Into(usage)); !st) {
    return base::Fail(st.error());
  }
  return usage;
}

}  // namespace zumro::apiv2
