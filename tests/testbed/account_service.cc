/*
 * Answers a small account and file-storage API over HTTP from state held in memory. Each request
 * goes through Serve, which looks for a scripted reply, then matches a route, checks the bearer
 * token and the accepted terms where the route asks for them, and calls its handler. Handlers and
 * the setters that tests call share maps guarded by mu_; methods ending in Locked leave taking it
 * to their caller. Ids and tokens draw on one counter, next_id_, so a number is not reused between
 * kinds. Expiry and timestamps follow the clock given to the constructor.
 */
#include "testbed/account_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::testbed {
namespace {

// Serve strips this prefix before matching and Requests puts it back, so routes, scripts and
// delays are all written without it.
constexpr std::string_view kBase = "/v2";

// A value that can't be encoded becomes an empty object, so the reply still carries valid JSON.
std::string Encode(const base::Json& v) {
  auto text = base::EncodeJson(v);
  return text ? *text : std::string("{}");
}

Reply JsonReply(int status, const base::Json& v) { return Reply::Json(status, Encode(v)); }

// The request's JSON object; anything else reads as an empty object.
base::Json BodyOf(const Request& req) {
  auto v = base::ParseJson(req.body);
  // Handlers can therefore look members up without checking the type first; a malformed body shows
  // up as missing members.
  return v && v->is_object() ? *v : base::Json::object();
}

// A member of another type reads like a missing one: {"name": 5} has the name "".
std::string TextMember(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 to 15, or -1 for any other character, by which PathDecode knows to leave a stray "%"
// alone.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first value of a query parameter, or "" when it is not there.
std::string QueryValue(std::string_view query, std::string_view name) {
  // Takes one field off the front each round: "a=1&b=2" gives the field "a=1" and leaves "b=2".
  // Unescaping comes after the splitting, so an encoded "&" or "=" stays inside its value. A field
  // without "=" is all name, with an empty value.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = field.find('=');
    if (base::UnescapeQuery(field.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : base::UnescapeQuery(field.substr(eq + 1));
    }
  }
  return "";
}

// The segments of a path between its "/", empty ones kept.
std::vector<std::string> SplitSegments(std::string_view path) {
  // "/files/root" gives "", "files" and "root". The leading empty segment is there in route
  // patterns and request paths alike, so the two line up index by index.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // For the last segment slash is npos, and npos - start is still at least what is left, so
    // substr takes the whole tail.
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A percent-encoded path segment decoded ("+" stays a "+").
std::string PathDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. In "%41" i + 2 is 2 and the size 3, so it decodes to 4
    // * 16 + 1 = 65, "A"; "%4" and "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// {"terms_version", "privacy_version"} of the documents' versions.
base::Json CurrentVersions(const base::Json& legal) {
  // A document that is missing or not an object has the version "", which a request that leaves
  // the version out matches.
  auto version = [&](const char* doc) {
    auto it = legal.find(doc);
    return it != legal.end() && it->is_object() ? TextMember(*it, "version") : std::string();
  };
  base::Json v = base::Json::object();
  v["terms_version"] = version("terms");
  v["privacy_version"] = version("privacy");
  return v;
}

// A number in a query ("" and anything else that is not a count: fallback).
size_t QueryCount(std::string_view query, std::string_view name, size_t fallback) {
  const std::string text = QueryValue(query, name);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be digits: "12x" stops before the end, "" parses nothing and a number
  // too large for size_t is out of range, so all three give the fallback.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? n : fallback;
}

// A page's position from its cursor "<prefix><offset>"; nothing for one the
// service did not give.
std::optional<size_t> CursorOffset(std::string_view cursor, std::string_view prefix) {
  // No cursor means the first page. With the prefix "p", "p100" gives 100, while "s100", "p" and
  // "p1x" are refused. The offset is not compared with the list's length here.
  if (cursor.empty()) return 0;
  if (!cursor.starts_with(prefix)) return std::nullopt;
  cursor.remove_prefix(prefix.size());
  size_t n = 0;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), n);
  if (ec != std::errc() || end != cursor.data() + cursor.size()) return std::nullopt;
  return n;
}

// One page of a list from offset: the entries, and the next cursor (null on
// the last page).
std::pair<base::Json, base::Json> PageOf(const std::vector<base::Json>& all, size_t offset,
                                         size_t size, std::string_view prefix) {
  base::Json page = base::Json::array();
  // With 5 entries, offset 2 and size 2, end is 4: entries 2 and 3 go out and the next cursor is
  // the prefix and 4. Offset 5 gives an empty page and a null cursor.
  const size_t end = std::min(all.size(), offset + size);
  for (size_t i = offset; i < end; ++i) page.push_back(all[i]);
  base::Json next = end < all.size() ? base::Json(fmt::format("{}{}", prefix, end)) : base::Json();
  return {std::move(page), std::move(next)};
}

// For the lists paged with CursorOffset. The change feed has its own cursor form and answers 410
// instead.
Reply BadCursor() { return AccountService::ProblemReply(400, "invalid_cursor", "Start again"); }

}  // namespace

// One row of the built-in route table. It holds a plain member function pointer; the constructor
// wraps it in the callable that Route uses, so built-in handlers and those added by tests are
// called the same way.
struct AccountService::RouteDef {
  const char* method;
  const char* path;
  // Serve runs Authorize first and passes the caller's email; without this flag the handler gets
  // an empty email.
  bool signed_in;
  // The route stays open while required terms are not accepted. Serve reads this only for
  // signed-in routes, so on the others it has no effect.
  bool before_terms;
  Reply (AccountService::*serve)(const Request&, const std::string&, const Ids&);
};

// Every route the service serves by itself, relative to the base.
const AccountService::RouteDef AccountService::kRoutes[] = {
    {"POST", "/auth/login", false, true, &AccountService::Login},
    {"POST", "/auth/mfa", false, true, &AccountService::CompleteMFA},
    {"POST", "/auth/refresh", false, true, &AccountService::Refresh},
    {"POST", "/auth/logout", true, true, &AccountService::Logout},
    {"GET", "/auth/sessions", true, false, &AccountService::ListSessions},
    {"DELETE", "/auth/sessions", true, false, &AccountService::RevokeOtherSessions},
    {"DELETE", "/auth/sessions/{id}", true, false, &AccountService::RevokeSession},
    {"GET", "/plans", false, true, &AccountService::ListPlans},
    {"POST", "/billing/web/checkout", true, false, &AccountService::WebCheckout},
    {"GET", "/billing/subscription", true, false, &AccountService::Subscription},
    {"GET", "/account/usage", true, false, &AccountService::Usage},
    {"GET", "/changes/cursor", true, false, &AccountService::ChangesCursor},
    {"GET", "/changes", true, false, &AccountService::Changes},
    {"GET", "/legal/documents", false, true, &AccountService::LegalDocuments},
    {"POST", "/account/signup", false, true, &AccountService::Signup},
    {"POST", "/account/password/forgot", false, true, &AccountService::Logged},
    {"POST", "/account/confirmation/resend", false, true, &AccountService::Logged},
    {"POST", "/account/terms", true, true, &AccountService::AcceptTerms},
    {"GET", "/files/root", true, false, &AccountService::FilesRoot},
    {"GET", "/files/{id}/children", true, false, &AccountService::Children},
    {"GET", "/search", true, false, &AccountService::Search},
    {"POST", "/shares", true, false, &AccountService::CreateShare},
    {"GET", "/shares", true, false, &AccountService::ListShares},
    {"DELETE", "/shares/{id}", true, false, &AccountService::RevokeShare},
    {"GET", "/activity", true, false, &AccountService::ListActivity},
    {"GET", "/badges/catalog", false, true, &AccountService::BadgeCatalog},
    {"GET", "/account/badges", true, false, &AccountService::AccountBadges},
    {"POST", "/account/badges/seen", true, false, &AccountService::BadgesSeen},
    {"GET", "/badges/icons/{file}", false, true, &AccountService::BadgeIcon},
    {"GET", "/account/s3-keys", true, false, &AccountService::ListS3Keys},
    {"POST", "/account/s3-keys", true, false, &AccountService::CreateS3Key},
    {"DELETE", "/account/s3-keys", true, false, &AccountService::RevokeAllS3Keys},
    {"POST", "/account/s3-keys/restricted", true, false, &AccountService::CreateRestrictedS3Key},
    {"PATCH", "/account/s3-keys/{id}", true, false, &AccountService::UpdateS3Key},
    {"DELETE", "/account/s3-keys/{id}", true, false, &AccountService::RevokeS3Key},
    {"PUT", "/account/s3-keys/{id}/access", true, false, &AccountService::SetS3KeyAccess},
};

AccountService::AccountService(base::Clock& clock) : clock_(clock) {
  // Copied into routes_, the list that MatchLocked searches and AddSignedInRoute changes.
  for (const RouteDef& def : kRoutes) {
    routes_.push_back(Route{
        .method = def.method,
        .pattern = SplitSegments(def.path),
        .signed_in = def.signed_in,
        .before_terms = def.before_terms,
        .serve = [serve = def.serve](AccountService& self, const Request& req,
                                     const std::string& email,
                                     const Ids& ids) { return (self.*serve)(req, email, ids); },
    });
  }
  // The prefix ends in "/", so a path that reaches Serve is longer than kBase and what remains
  // after stripping it starts with "/".
  http_.HandlePrefix("", std::string(kBase) + "/",
                     [this](const Request& req) { return Serve(req); });
}

// Stopped by hand in the destructor's body, while the maps and the mutex that Serve uses still
// exist.
AccountService::~AccountService() { http_.Stop(); }

base::Status AccountService::Listen() { return http_.ListenTcp(); }

std::string AccountService::BaseURL() const { return http_.Url() + std::string(kBase); }

// The status goes into the body as well as the reply's own status. Empty texts are left out, so a
// client finds "detail" or "action" only when there is something to show.
Reply AccountService::ProblemReply(int status, std::string_view code, std::string_view title,
                                   std::string_view detail, std::string_view action) {
  base::Json p = base::Json::object();
  p["status"] = status;
  base::SetIfNotEmpty(p, "code", code);
  base::SetIfNotEmpty(p, "title", title);
  base::SetIfNotEmpty(p, "detail", detail);
  base::SetIfNotEmpty(p, "action", action);
  return JsonReply(status, p);
}

// ---------------------------------------------------------------------------
// State

void AccountService::AddAccount(std::string email, std::string password, std::string mfa_code) {
  std::lock_guard lock(mu_);
  // Adding an email again replaces its password and code but keeps its sessions and tokens. With
  // an empty mfa_code, Login asks for the password alone.
  accounts_[std::move(email)] = Account{std::move(password), std::move(mfa_code)};
}

void AccountService::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  // Read when a token is granted, so tokens already issued keep their expiry. A value of 0 or less
  // is told to the client as it is, while GrantLocked then uses 900 seconds.
  expires_in_ = seconds;
}

void AccountService::SetRotateRefresh(bool rotate) {
  std::lock_guard lock(mu_);
  // When on, each Refresh replaces the refresh token and the old one stops working. When off, the
  // token stays good and the answer carries no new one.
  rotate_ = rotate;
}

// Signs in without a password, a code or a request. The email is not looked up, so it needs no
// AddAccount first.
AccountService::Issued AccountService::IssueTokens(const std::string& email) {
  std::lock_guard lock(mu_);
  return StartSessionLocked(email, base::Json::object());
}

AccountService::Issued AccountService::IssueTokens(const std::string& email, base::Json device) {
  std::lock_guard lock(mu_);
  return StartSessionLocked(email, std::move(device));
}

bool AccountService::AccessTokenValid(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
  // A token is invalid from the exact moment of its expiry, the rule Authorize follows too.
  // Expired tokens stay in access_ until their session ends.
  return it != access_.end() && clock_.Now() < it->second.expiry;
}

bool AccountService::RefreshTokenValid(std::string_view token) const {
  std::lock_guard lock(mu_);
  return refresh_.contains(token);
}

size_t AccountService::ActiveSessions(std::string_view email) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, s] : sessions_) {
    // Ended sessions stay in the map with their flag set, so they have to be skipped. Expired
    // access tokens do not lower the count; only EndSessionLocked does.
    if (s.email == email && !s.ended) ++n;
  }
  return n;
}

base::Json AccountService::LastDevice(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = last_device_.find(email);
  // The device of the newest sign-in, still there after that session has ended; null when the
  // email never had one.
  return it != last_device_.end() ? it->second : base::Json();
}

void AccountService::AddSignedInRoute(std::string method, std::string path,
                                      SignedInHandler handler) {
  // Such a route needs a bearer token and, when terms are required, their acceptance. The wrapper
  // drops the path's identifiers, so a handler on a pattern has to read them from the request.
  Route route{
      .method = std::move(method),
      .pattern = SplitSegments(path),
      .signed_in = true,
      .before_terms = false,
      .serve = [handler = std::move(handler)](AccountService&, const Request& req,
                                              const std::string& email,
                                              const Ids&) { return handler(req, email); },
  };
  std::lock_guard lock(mu_);
  // The same method and pattern replaces the route in place, which is how a test overrides a
  // built-in one. Patterns are compared as text, so "{id}" and "{file}" count as different.
  for (Route& r : routes_) {
    if (r.method == route.method && r.pattern == route.pattern) {
      r = std::move(route);
      return;
    }
  }
  // Ahead of the built-in routes, so that it also wins over a pattern.
  routes_.insert(routes_.begin(), std::move(route));
}

AccountService::Issued AccountService::StartSessionLocked(const std::string& email,
                                                          base::Json device) {
  // Session, refresh token and access token take three numbers in a row: with the counter at 0 a
  // sign-in gives session-1, refresh-2 and access-3.
  const uint64_t id = ++next_id_;
  DeviceSession& s = sessions_[id];
  s.email = email;
  // Copied rather than moved, because last_device_ takes the value below.
  s.device = device;
  s.created_at = clock_.Now();
  s.last_seen_at = s.created_at;
  s.refresh_token = fmt::format("refresh-{}", ++next_id_);
  // The link is kept both ways: Refresh finds the session by its token, and EndSessionLocked finds
  // the token to erase in the session.
  refresh_[s.refresh_token] = id;
  last_device_[email] = std::move(device);
  return Issued{GrantLocked(email, id), s.refresh_token, SessionIDText(id)};
}

std::string AccountService::GrantLocked(const std::string& email, uint64_t session) {
  std::string token = fmt::format("access-{}", ++next_id_);
  // Lifetimes of 0 or less would make a token that has expired at birth, hence the 900 seconds, a
  // quarter of an hour. A session can hold several grants at once, since Refresh adds one and
  // leaves the earlier ones.
  const base::Duration lifetime = std::chrono::seconds(expires_in_ > 0 ? expires_in_ : 900);
  access_[token] = Grant{email, session, clock_.Now().Add(lifetime)};
  return token;
}

// An empty refresh leaves the member out, which Refresh relies on when rotation is off.
base::Json AccountService::TokensJsonLocked(const std::string& access,
                                            const std::string& refresh) const {
  base::Json t = base::Json::object();
  t["access_token"] = access;
  base::SetIfNotEmpty(t, "refresh_token", refresh);
  t["token_type"] = "Bearer";
  t["expires_in"] = expires_in_;
  return t;
}

// ---------------------------------------------------------------------------
// Plans, billing and the change feed

base::Json AccountService::DefaultPlans() {
  base::Json free = base::Json::object();
  free["id"] = "free";
  free["name"] = "Free";
  // Stored as int64_t, the type in which CompletePurchase and Subscription read it back.
  free["quota_bytes"] = int64_t{5'000'000'000};
  // Prices are text, so a value such as "9.99" reaches the client without rounding.
  free["price"] = "0";
  free["currency"] = "EUR";
  free["period"] = "free";
  free["web_available"] = false;
  free["features"] = base::Json::array({"5 GB of storage"});
  base::Json plus = base::Json::object();
  plus["id"] = "plus";
  plus["name"] = "Plus";
  plus["quota_bytes"] = int64_t{1'000'000'000'000};
  plus["price"] = "9.99";
  plus["currency"] = "EUR";
  plus["period"] = "month";
  plus["web_available"] = true;
  plus["features"] = base::Json::array({"1 TB of storage", "Priority support"});
  return base::Json::array({free, plus});
}

void AccountService::SetPlans(base::Json plans) {
  std::lock_guard lock(mu_);
  // Any JSON is taken. ListPlans sends it on as it is, while PlanLocked finds no plan in a value
  // that is not an array.
  plans_ = std::move(plans);
}

void AccountService::SetSubscription(const std::string& email, base::Json subscription) {
  std::lock_guard lock(mu_);
  // This is the whole answer of GET /billing/subscription. Unlike CompletePurchase it changes
  // neither the usage quota nor the change feed.
  subscriptions_[email] = std::move(subscription);
}

void AccountService::SetUsage(const std::string& email, int64_t quota_bytes, int64_t used_bytes) {
  std::lock_guard lock(mu_);
  usage_[email] = {quota_bytes, used_bytes};
}

// Has the effect of a finished web payment in one step: an active subscription renewing in 30
// days, the plan's quota, and an entry in the change feed, from which a polling client learns of
// it.
void AccountService::CompletePurchase(const std::string& email, const std::string& plan_id) {
  std::lock_guard lock(mu_);
  base::Json plan = PlanLocked(plan_id);
  // An id that is not in plans_ still becomes a subscription; its plan then holds the id alone and
  // the quota is 0.
  if (plan.is_null()) plan = base::Json{{"id", plan_id}};
  const int64_t quota = plan.value("quota_bytes", int64_t{0});
  base::Json sub = base::Json::object();
  sub["plan"] = plan;
  sub["status"] = "active";
  sub["source"] = "web";
  sub["quota_bytes"] = quota;
  sub["auto_renew"] = true;
  sub["renews_at"] = base::FormatRFC3339(clock_.Now().Add(std::chrono::hours(24 * 30)));
  sub["expires_at"] = nullptr;
  sub["grace_ends_at"] = nullptr;
  sub["downgrade_at"] = nullptr;
  sub["manage_url"] = "https://dashboard.zumro.invalid/billing";
  subscriptions_[email] = std::move(sub);
  // Only the quota changes; the used bytes stay, or start at 0 for an account without an entry.
  usage_[email].first = quota;
  feeds_[email].kinds.emplace_back("entitlement_changed");
}

void AccountService::AppendChange(const std::string& email, std::string kind) {
  std::lock_guard lock(mu_);
  feeds_[email].kinds.push_back(std::move(kind));
}

void AccountService::SetChangesPageSize(size_t n) {
  std::lock_guard lock(mu_);
  // A page of 0 would answer has_more with a cursor that never moves on, and a client would loop
  // forever.
  page_size_ = n > 0 ? n : 1;
}

void AccountService::ExpireCursors(const std::string& email) {
  std::lock_guard lock(mu_);
  // Cursors carry the generation they were made in, so the ones given out before now answer 410.
  // The changes stay in the feed and can be read again from the start.
  ++feeds_[email].generation;
}

base::Json AccountService::PlanLocked(std::string_view id) const {
  if (plans_.is_array()) {
    for (const base::Json& plan : plans_) {
      if (plan.is_object() && TextMember(plan, "id") == id) return plan;
    }
  }
  // By this null the callers tell an unknown plan.
  return base::Json();
}

// Generation 0 and position 3 make "c0-3", the form that Changes takes apart. The position counts
// the changes already read.
std::string AccountService::CursorText(const Feed& feed, size_t pos) {
  return fmt::format("c{}-{}", feed.generation, pos);
}

Reply AccountService::ListPlans(const Request&, const std::string&, const Ids&) {
  std::lock_guard lock(mu_);
  base::Json answer = base::Json::object();
  answer["plans"] = plans_;
  return JsonReply(200, answer);
}

Reply AccountService::WebCheckout(const Request& req, const std::string&, const Ids&) {
  const std::string plan_id = TextMember(BodyOf(req), "plan_id");
  std::lock_guard lock(mu_);
  // The number is drawn before the plan is checked, so a refused checkout uses one up as well.
  std::string url = fmt::format("https://checkout.zumro.invalid/session/{}", ++next_id_);
  // Without a plan_id the checkout has no plan chosen and is still answered with 200.
  if (!plan_id.empty()) {
    const base::Json plan = PlanLocked(plan_id);
    // An unknown plan and one not sold on the web, such as the default "free", get the same 404.
    if (!plan.is_object() || !plan.value("web_available", false)) {
      return ProblemReply(404, "not_found", "That plan can't be bought on the web");
    }
    url += "?plan=" + plan_id;
  }
  base::Json answer = base::Json::object();
  answer["url"] = url;
  answer["expires_at"] = base::FormatRFC3339(clock_.Now().Add(std::chrono::hours(1)));
  return JsonReply(200, answer);
}

Reply AccountService::Subscription(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  if (auto it = subscriptions_.find(email); it != subscriptions_.end()) {
    return JsonReply(200, it->second);
  }
  // Nothing stored means the free plan. Its quota comes from the entry with the id "free" in
  // plans_, or is 0 when SetPlans left none.
  base::Json plan = PlanLocked("free");
  base::Json sub = base::Json::object();
  sub["plan"] = plan.is_null() ? base::Json::object() : plan;
  sub["status"] = "free";
  sub["source"] = "";
  sub["quota_bytes"] = plan.is_object() ? plan.value("quota_bytes", int64_t{0}) : int64_t{0};
  sub["auto_renew"] = false;
  sub["renews_at"] = nullptr;
  sub["expires_at"] = nullptr;
  sub["grace_ends_at"] = nullptr;
  sub["downgrade_at"] = nullptr;
  sub["manage_url"] = nullptr;
  return JsonReply(200, sub);
}

Reply AccountService::Usage(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  const auto it = usage_.find(email);
  // An account for which neither SetUsage nor CompletePurchase was called reports 0 of 0 bytes.
  const auto [quota, used] = it != usage_.end() ? it->second : std::pair<int64_t, int64_t>{0, 0};
  base::Json answer = base::Json::object();
  answer["quota_bytes"] = quota;
  answer["used_bytes"] = used;
  return JsonReply(200, answer);
}

Reply AccountService::ChangesCursor(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  const Feed& feed = feeds_[email];
  base::Json answer = base::Json::object();
  // Points past the last change, so a client that starts from here sees only what is appended
  // later.
  answer["cursor"] = CursorText(feed, feed.kinds.size());
  return JsonReply(200, answer);
}

Reply AccountService::Changes(const Request& req, const std::string& email, const Ids&) {
  const std::string cursor = QueryValue(req.query, "cursor");
  std::lock_guard lock(mu_);
  const Feed& feed = feeds_[email];
  // Without a cursor the feed is read from its first change.
  size_t pos = 0;
  if (!cursor.empty()) {
    // "c<generation>-<position>", of this generation and inside the feed.
    uint64_t generation = 0;
    const char* last = cursor.data() + cursor.size();
    // Starts after the first character, which good checks below. For "c0-3" it reads 0 and p stops
    // at the "-"; p != last has to be tested before *p, or "c0" would read past the end.
    auto [p, ec] = std::from_chars(cursor.data() + 1, last, generation);
    bool good = cursor[0] == 'c' && ec == std::errc() && p != last && *p == '-';
    if (good) {
      // The position has to run to the end of the text, so "c0-3x" is refused.
      auto [q, ec2] = std::from_chars(p + 1, last, pos);
      good = ec2 == std::errc() && q == last;
    }
    // A position equal to the size is valid: it is the cursor of a client that has read
    // everything, and gives an empty page.
    if (!good || generation != feed.generation || pos > feed.kinds.size()) {
      return ProblemReply(410, "cursor_expired", "Start again from a new cursor");
    }
  }
  // With 5 changes, a page size of 2 and position 2, end is 4: changes 2 and 3 go out, the new
  // cursor ends in 4 and has_more is true. The next page ends at 5 and has_more turns false.
  const size_t end = std::min(feed.kinds.size(), pos + page_size_);
  base::Json changes = base::Json::array();
  for (size_t i = pos; i < end; ++i) changes.push_back(base::Json{{"kind", feed.kinds[i]}});
  base::Json answer = base::Json::object();
  answer["changes"] = std::move(changes);
  answer["cursor"] = CursorText(feed, end);
  answer["has_more"] = end < feed.kinds.size();
  return JsonReply(200, answer);
}

// ---------------------------------------------------------------------------
// Devices

std::string AccountService::SessionIDText(uint64_t id) { return fmt::format("session-{}", id); }

std::vector<std::string> AccountService::SessionIDs(std::string_view email) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) {
    if (s.email == email && !s.ended) out.push_back(SessionIDText(id));
  }
  return out;
}

void AccountService::SetLastIP(const std::string& session_id, std::string ip) {
  std::lock_guard lock(mu_);
  // Compared in text form, so a test can pass an id just as SessionIDs or the session list gave
  // it. An unknown id changes nothing.
  for (auto& [id, s] : sessions_) {
    if (SessionIDText(id) == session_id) s.last_ip = ip;
  }
}

std::string AccountService::SessionOf(const Request& req) const {
  std::lock_guard lock(mu_);
  const uint64_t id = CallerSessionLocked(req);
  return id != 0 ? SessionIDText(id) : "";
}

// Gives the session of the request's bearer token, or 0 when the header is missing, has another
// scheme or holds an unknown token. Expiry is not checked here; for signed-in routes Authorize has
// done that.
uint64_t AccountService::CallerSessionLocked(const Request& req) const {
  const std::string header = req.Header("Authorization");
  const std::string_view prefix = "Bearer ";
  if (!header.starts_with(prefix)) return 0;
  auto it = access_.find(header.substr(prefix.size()));
  return it != access_.end() ? it->second.session : 0;
}

Reply AccountService::ListSessions(const Request& req, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  const uint64_t caller = CallerSessionLocked(req);
  base::Json list = base::Json::array();
  for (const auto& [id, s] : sessions_) {
    if (s.email != email || s.ended) continue;
    base::Json entry = base::Json::object();
    entry["id"] = SessionIDText(id);
    entry["device"] = s.device;
    entry["created_at"] = base::FormatRFC3339(s.created_at);
    entry["last_seen_at"] = base::FormatRFC3339(s.last_seen_at);
    entry["last_ip"] = s.last_ip;
    // True for the session whose token made this request. Authorize has just updated that
    // session's last_seen_at, so the list shows it as seen now.
    entry["current"] = id == caller;
    list.push_back(std::move(entry));
  }
  base::Json answer = base::Json::object();
  answer["sessions"] = std::move(list);
  return JsonReply(200, answer);
}

Reply AccountService::RevokeSession(const Request&, const std::string& email, const Ids& ids) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) {
    // A session of another account or one already ended answers 404 like an unknown id. The
    // caller's own may be revoked too, after which its token no longer works.
    if (SessionIDText(id) == ids.at(0) && s.email == email && !s.ended) {
      EndSessionLocked(id);
      return Reply{.status = 204};
    }
  }
  return ProblemReply(404, "not_found", "That device is not signed in");
}

Reply AccountService::RevokeOtherSessions(const Request& req, const std::string& email,
                                          const Ids&) {
  std::lock_guard lock(mu_);
  const uint64_t caller = CallerSessionLocked(req);
  int64_t revoked = 0;
  for (auto& [id, s] : sessions_) {
    if (s.email != email || s.ended || id == caller) continue;
    // This only flags the entry and leaves it in sessions_, so the loop over the map can go on.
    EndSessionLocked(id);
    ++revoked;
  }
  base::Json answer = base::Json::object();
  answer["revoked"] = revoked;
  return JsonReply(200, answer);
}

// ---------------------------------------------------------------------------
// Sign-up and legal documents

base::Json AccountService::DefaultLegal() {
  auto doc = [](const char* version, const char* title, const char* url, const char* effective) {
    base::Json d = base::Json::object();
    d["version"] = version;
    d["title"] = title;
    d["url"] = url;
    d["effective_at"] = effective;
    d["summary_of_changes"] = "";
    return d;
  };
  base::Json legal = base::Json::object();
  // The two documents have different versions, so a request that mixes them up does not match
  // CurrentVersions.
  legal["terms"] = doc("2026-01", "Terms of Service", "https://zumro.invalid/legal/terms",
                       "2026-01-01T00:00:00Z");
  legal["privacy"] = doc("2026-02", "Privacy Policy", "https://zumro.invalid/legal/privacy",
                         "2026-02-01T00:00:00Z");
  return legal;
}

void AccountService::SetLegal(base::Json legal) {
  std::lock_guard lock(mu_);
  // New versions make earlier acceptances out of date: with terms required, Serve compares them at
  // each request and answers 403 until the account accepts again.
  legal_ = std::move(legal);
}

void AccountService::RequireTerms(bool on) {
  std::lock_guard lock(mu_);
  // Takes effect at the next request, also for sessions already signed in. While off, acceptances
  // are still recorded.
  require_terms_ = on;
}

base::Json AccountService::AcceptedTerms(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = accepted_.find(email);
  return it != accepted_.end() ? it->second : base::Json();
}

base::Json AccountService::SignupOf(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = signups_.find(email);
  return it != signups_.end() ? it->second : base::Json();
}

Reply AccountService::LegalDocuments(const Request&, const std::string&, const Ids&) {
  std::lock_guard lock(mu_);
  return JsonReply(200, legal_);
}

Reply AccountService::Signup(const Request& req, const std::string&, const Ids&) {
  const base::Json body = BodyOf(req);
  const std::string email = TextMember(body, "email");
  const std::string password = TextMember(body, "password");
  // Only the account's own fields are checked here. Versions left out read as "" and are refused
  // further down as changed documents, unless the documents have no versions either.
  if (email.empty() || password.empty() || TextMember(body, "name").empty()) {
    return ProblemReply(400, "invalid_request", "Fill in every field");
  }
  // Built in the shape that CurrentVersions returns, so one comparison covers both documents.
  base::Json versions = base::Json::object();
  versions["terms_version"] = TextMember(body, "terms_version");
  versions["privacy_version"] = TextMember(body, "privacy_version");
  std::lock_guard lock(mu_);
  // Tested before the versions, so an address in use is reported first when both are wrong. The
  // insert happens under the same lock, so two sign-ups with one email can't both succeed.
  if (accounts_.contains(email)) {
    return ProblemReply(409, "email_in_use", "That email address already has an account", "",
                        "Sign in, or reset your password.");
  }
  if (versions != CurrentVersions(legal_)) {
    return ProblemReply(409, "terms_changed", "The documents changed",
                        "Newer versions of the documents are in effect.");
  }
  // No session is started: the client has to log in next. The versions just accepted are recorded
  // with the account, so required terms do not stop it until the documents change.
  accounts_[email] = Account{password, ""};
  accepted_[email] = std::move(versions);
  // The request's whole body is kept, so that SignupOf can show a test what the client sent.
  signups_[email] = body;
  base::Json answer = base::Json::object();
  answer["email"] = email;
  return JsonReply(201, answer);
}

// Does nothing with the request; a test sees that it came, and with what body, through Requests.
Reply AccountService::Logged(const Request&, const std::string&, const Ids&) {
  // Whether the address has an account is not told.
  return Reply{.status = 204};
}

// Its route has before_terms set, as an account stopped by the terms check could otherwise never
// accept them.
Reply AccountService::AcceptTerms(const Request& req, const std::string& email, const Ids&) {
  const base::Json body = BodyOf(req);
  base::Json versions = base::Json::object();
  versions["terms_version"] = TextMember(body, "terms_version");
  versions["privacy_version"] = TextMember(body, "privacy_version");
  std::lock_guard lock(mu_);
  // Versions other than the current ones are not recorded, so a client holding old documents has
  // to fetch them again first.
  if (versions != CurrentVersions(legal_)) {
    return ProblemReply(409, "terms_changed", "The documents changed",
                        "Newer versions of the documents are in effect.");
  }
  accepted_[email] = std::move(versions);
  return Reply{.status = 204};
}

// ---------------------------------------------------------------------------
// Files and search

AccountService::StoredItem& AccountService::RootLocked(const std::string& email) {
  // The root is made at first use, so an account needs no setup for it. It is left out of
  // item_order_ and so never shows up as a child or a search result.
  auto it = roots_.find(email);
  if (it == roots_.end()) {
    const std::string id = fmt::format("root-{}", ++next_id_);
    items_[id] = StoredItem{.email = email,
                            .id = id,
                            .parent_id = "",
                            .name = "",
                            .kind = "folder",
                            .size = 0,
                            .modified_at = clock_.Now()};
    it = roots_.emplace(email, id).first;
  }
  return items_.at(it->second);
}

std::string AccountService::RootID(const std::string& email) {
  std::lock_guard lock(mu_);
  return RootLocked(email).id;
}

std::string AccountService::AddItemLocked(const std::string& email, const std::string& parent_id,
                                          std::string name, std::string kind, int64_t size,
                                          std::string id) {
  // Any account that has items has a root as well, even when the test never asked for its id.
  RootLocked(email);
  // An id given by the caller has to be new, or item_order_ would list it twice. parent_id is not
  // checked: under an unknown parent, the item appears in no folder and no search.
  if (id.empty()) id = fmt::format("item-{}", ++next_id_);
  items_[id] = StoredItem{.email = email,
                          .id = id,
                          .parent_id = parent_id,
                          .name = std::move(name),
                          .kind = std::move(kind),
                          .size = size,
                          .modified_at = clock_.Now()};
  item_order_.push_back(id);
  return id;
}

std::string AccountService::AddFolder(const std::string& email, const std::string& parent_id,
                                      std::string name, std::string id) {
  std::lock_guard lock(mu_);
  return AddItemLocked(email, parent_id, std::move(name), "folder", 0, std::move(id));
}

std::string AccountService::AddFile(const std::string& email, const std::string& parent_id,
                                    std::string name, int64_t size, std::string id) {
  std::lock_guard lock(mu_);
  return AddItemLocked(email, parent_id, std::move(name), "file", size, std::move(id));
}

void AccountService::SetPageLimit(size_t n) {
  std::lock_guard lock(mu_);
  // Caps a page whatever limit the client asks for. It must not be 0, since PageSizeLocked clamps
  // between 1 and this value.
  page_limit_ = n > 0 ? n : 1;
}

const AccountService::StoredItem* AccountService::ItemLocked(const std::string& email,
                                                             std::string_view id) const {
  auto it = items_.find(id);
  // An item of another account looks like a missing one, so callers answer 404 for both.
  return it != items_.end() && it->second.email == email ? &it->second : nullptr;
}

base::Json AccountService::ItemJsonLocked(const StoredItem& item) const {
  std::vector<std::string_view> names;
  // Climbs from the item until the root, whose empty parent_id ends the loop before its own name
  // is added. For a.txt in Docs the names are "a.txt" and "Docs", joined in reverse to
  // "Docs/a.txt"; the root's path is "".
  for (const StoredItem* at = &item; at != nullptr && !at->parent_id.empty();) {
    names.push_back(at->name);
    auto parent = items_.find(at->parent_id);
    at = parent != items_.end() ? &parent->second : nullptr;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  std::string share_id;
  // Worked out from shares_ at each call, so once a share is revoked the next listing no longer
  // shows it. With several active shares, the one created first gives share_id.
  for (const StoredShare& share : shares_) {
    if (TextMember(share.share, "item_id") == item.id &&
        TextMember(share.share, "status") == "active") {
      share_id = TextMember(share.share, "id");
      break;
    }
  }
  base::Json v = base::Json::object();
  v["id"] = item.id;
  v["parent_id"] = item.parent_id;
  v["name"] = item.name;
  v["path"] = path;
  v["kind"] = item.kind;
  v["size"] = item.size;
  v["modified_at"] = base::FormatRFC3339(item.modified_at);
  v["shared"] = !share_id.empty();
  base::SetIfNotEmpty(v, "share_id", share_id);
  return v;
}

size_t AccountService::PageSizeLocked(const Request& req, size_t fallback) const {
  const size_t asked = QueryCount(req.query, "limit", fallback);
  // With a page limit of 200, limit=500 gives 200 and limit=0 gives 1. A limit that is not a
  // number gives the fallback, which is held to the page limit too.
  return std::clamp<size_t>(asked, 1, page_limit_);
}

Reply AccountService::FilesRoot(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  return JsonReply(200, ItemJsonLocked(RootLocked(email)));
}

Reply AccountService::Children(const Request& req, const std::string& email, const Ids& ids) {
  std::lock_guard lock(mu_);
  RootLocked(email);
  // The id has to be the folder's real one: "root" is not translated as it is in Search. The id of
  // a file answers 404.
  const StoredItem* folder = ItemLocked(email, ids.at(0));
  if (folder == nullptr || folder->kind != "folder") {
    return ProblemReply(404, "not_found", "That folder does not exist");
  }
  const auto offset = CursorOffset(QueryValue(req.query, "cursor"), "p");
  if (!offset) return BadCursor();
  // This filter wants the whole name, without regard to case; Search is the one that matches parts
  // of names.
  const std::string name = base::ToLower(QueryValue(req.query, "name"));
  std::vector<base::Json> all;
  // Items come in the order they were added, so new ones land behind the offsets already given
  // out. Filtering comes before paging: a client must repeat the same name with each cursor.
  for (const std::string& id : item_order_) {
    const StoredItem& item = items_.at(id);
    if (item.parent_id != folder->id) continue;
    if (!name.empty() && base::ToLower(item.name) != name) continue;
    all.push_back(ItemJsonLocked(item));
  }
  auto [page, next] = PageOf(all, *offset, PageSizeLocked(req, 100), "p");
  base::Json answer = base::Json::object();
  answer["items"] = std::move(page);
  answer["next_cursor"] = std::move(next);
  return JsonReply(200, answer);
}

Reply AccountService::Search(const Request& req, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  const StoredItem& root = RootLocked(email);
  std::string folder = QueryValue(req.query, "folder");
  // Leaving the folder out, or naming it "root", searches the whole account.
  if (folder.empty() || folder == "root") folder = root.id;
  if (ItemLocked(email, folder) == nullptr) {
    return ProblemReply(404, "not_found", "That folder does not exist");
  }
  const auto offset = CursorOffset(QueryValue(req.query, "cursor"), "s");
  if (!offset) return BadCursor();
  const std::string q = base::ToLower(QueryValue(req.query, "q"));
  // Whether the item lies below the folder.
  auto below = [&](const StoredItem& item) {
    // Starts from the item's parent, so a folder is not below itself, while items at any depth
    // under it count. An unknown parent ends the climb.
    for (std::string at = item.parent_id; !at.empty();) {
      if (at == folder) return true;
      auto parent = items_.find(at);
      at = parent != items_.end() ? parent->second.parent_id : std::string();
    }
    return false;
  };
  std::vector<base::Json> all;
  // Starts at 1 for the root, which item_order_ does not hold. It counts all the account's
  // folders, not only those below the searched one.
  int64_t folders = 1;
  for (const std::string& id : item_order_) {
    const StoredItem& item = items_.at(id);
    if (item.email != email) continue;
    if (item.kind == "folder") ++folders;
    // An empty q is contained in any name, so it lists everything below the folder.
    if (!below(item) || !base::ToLower(item.name).contains(q)) continue;
    all.push_back(ItemJsonLocked(item));
  }
  auto [page, next] = PageOf(all, *offset, PageSizeLocked(req, 50), "s");
  base::Json index = base::Json::object();
  // The results are read straight from items_, so the index can report itself ready with nothing
  // pending.
  index["state"] = "ready";
  index["complete"] = true;
  index["folders_indexed"] = folders;
  index["folders_pending"] = 0;
  index["updated_at"] = base::FormatRFC3339(clock_.Now());
  base::Json answer = base::Json::object();
  answer["items"] = std::move(page);
  answer["next_cursor"] = std::move(next);
  answer["index"] = std::move(index);
  return JsonReply(200, answer);
}

// ---------------------------------------------------------------------------
// Shares

base::Json AccountService::SharesOf(std::string_view email) const {
  std::lock_guard lock(mu_);
  base::Json out = base::Json::array();
  for (const StoredShare& share : shares_) {
    // Revoked shares are included, with their status saying so.
    if (share.email == email) out.push_back(share.share);
  }
  return out;
}

std::string AccountService::SharePassword(std::string_view share_id) const {
  std::lock_guard lock(mu_);
  for (const StoredShare& share : shares_) {
    // The password is stored beside the share's JSON and not in it, so clients only learn
    // has_password.
    if (TextMember(share.share, "id") == share_id) return share.password;
  }
  return "";
}

Reply AccountService::CreateShare(const Request& req, const std::string& email, const Ids&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  const StoredItem* item = ItemLocked(email, TextMember(body, "item_id"));
  if (item == nullptr) return ProblemReply(404, "not_found", "That item does not exist");
  std::string kind = TextMember(body, "kind");
  if (kind.empty()) kind = "link";
  const uint64_t n = ++next_id_;
  const bool allow_download = body.value("allow_download", true);
  const std::string password = TextMember(body, "password");
  base::Json share = base::Json::object();
  share["id"] = fmt::format("share-{}", n);
  share["kind"] = kind;
  share["status"] = "active";
  share["item_id"] = item->id;
  share["item"] = nullptr;
  share["url"] = kind == "link" ? fmt::format("https://share.zumro.invalid/s/{}", n) : "";
  share["permission"] = allow_download ? "download" : "view";
  share["allow_download"] = allow_download;
  share["has_password"] = !password.empty();
  // Both limits are stored as sent, or null when left out; the service does not act on them.
  share["expires_at"] = body.contains("expires_at") ? body["expires_at"] : base::Json();
  share["max_downloads"] = body.contains("max_downloads") ? body["max_downloads"] : base::Json();
  share["downloads"] = 0;
  share["views"] = 0;
  share["recipient_email"] = "";
  share["created_at"] = base::FormatRFC3339(clock_.Now());
  // Stored before the item is described, because ItemJsonLocked looks through shares_: only then
  // does the item say "shared" and carry this share's id. The description then goes into both the
  // answer and the stored copy.
  shares_.push_back(StoredShare{email, share, password});
  share["item"] = ItemJsonLocked(*item);
  shares_.back().share["item"] = share["item"];
  return JsonReply(201, share);
}

Reply AccountService::ListShares(const Request& req, const std::string& email, const Ids&) {
  const std::string item_id = QueryValue(req.query, "item_id");
  std::lock_guard lock(mu_);
  const auto offset = CursorOffset(QueryValue(req.query, "cursor"), "h");
  if (!offset) return BadCursor();
  std::vector<base::Json> all;
  for (const StoredShare& share : shares_) {
    // Revoked shares stay in this list, unlike ended sessions in theirs, so a client has to look
    // at the status.
    if (share.email != email) continue;
    if (!item_id.empty() && TextMember(share.share, "item_id") != item_id) continue;
    all.push_back(share.share);
  }
  auto [page, next] = PageOf(all, *offset, PageSizeLocked(req, 100), "h");
  base::Json answer = base::Json::object();
  answer["shares"] = std::move(page);
  answer["next_cursor"] = std::move(next);
  return JsonReply(200, answer);
}

Reply AccountService::RevokeShare(const Request&, const std::string& email, const Ids& ids) {
  std::lock_guard lock(mu_);
  for (StoredShare& share : shares_) {
    if (share.email == email && TextMember(share.share, "id") == ids.at(0)) {
      // Only the status changes, so a second revocation answers 204 as well. The item inside the
      // share keeps the description it had at creation.
      share.share["status"] = "revoked";
      return Reply{.status = 204};
    }
  }
  return ProblemReply(404, "not_found", "That share does not exist");
}

// ---------------------------------------------------------------------------
// Activity

void AccountService::AddActivity(const std::string& email, base::Json event) {
  std::lock_guard lock(mu_);
  // Events are listed in the order they were added, with no sorting by time, so a test that wants
  // the newest first has to add them that way.
  activity_[email].push_back(std::move(event));
}

Reply AccountService::ListActivity(const Request& req, const std::string& email, const Ids&) {
  const std::string category = QueryValue(req.query, "category");
  std::lock_guard lock(mu_);
  const auto offset = CursorOffset(QueryValue(req.query, "cursor"), "a");
  if (!offset) return BadCursor();
  std::vector<base::Json> all;
  for (const base::Json& event : activity_[email]) {
    // The category must match exactly, and an event without one shows only in the unfiltered list.
    // Filtering precedes paging, so the cursor counts matching events.
    if (category.empty() || TextMember(event, "category") == category) all.push_back(event);
  }
  auto [page, next] = PageOf(all, *offset, PageSizeLocked(req, 50), "a");
  base::Json answer = base::Json::object();
  answer["events"] = std::move(page);
  answer["next_cursor"] = std::move(next);
  return JsonReply(200, answer);
}

// ---------------------------------------------------------------------------
// Badges

void AccountService::SetBadgeCatalog(base::Json catalog) {
  std::lock_guard lock(mu_);
  badge_catalog_ = std::move(catalog);
}

void AccountService::SetBadges(const std::string& email, base::Json badges) {
  std::lock_guard lock(mu_);
  badges_[email] = std::move(badges);
}

void AccountService::SetBadgeIcon(const std::string& id, const std::string& format,
                                  std::string bytes) {
  std::lock_guard lock(mu_);
  // The key reads like "uploader.svg", which is just what the {file} segment of the icon route
  // holds, so BadgeIcon needs no parsing.
  badge_icons_[id + "." + format] = std::move(bytes);
}

Reply AccountService::BadgeCatalog(const Request&, const std::string&, const Ids&) {
  std::lock_guard lock(mu_);
  // A null catalog counts as none, so setting null makes the route answer 404 again.
  if (badge_catalog_.is_null()) return ProblemReply(404, "not_found", "No catalog");
  return JsonReply(200, badge_catalog_);
}

Reply AccountService::AccountBadges(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  auto it = badges_.find(email);
  if (it != badges_.end()) return JsonReply(200, it->second);
  base::Json none = base::Json::object();
  // The empty answer names the same version as the catalog, so a client can match the two; without
  // a catalog it is "".
  none["catalog_version"] = badge_catalog_.is_object()
                                ? badge_catalog_.value("catalog_version", std::string())
                                : std::string();
  none["earned"] = base::Json::array();
  none["progress"] = base::Json::array();
  none["evaluated_at"] = base::FormatRFC3339(clock_.Now());
  return JsonReply(200, none);
}

Reply AccountService::BadgesSeen(const Request& req, const std::string& email, const Ids&) {
  const base::Json body = BodyOf(req);
  const bool all = body.value("all", false);
  std::vector<std::string> ids;
  // Entries that are not strings are skipped, and a missing or malformed list marks nothing unless
  // "all" is true.
  if (auto it = body.find("ids"); it != body.end() && it->is_array()) {
    for (const base::Json& id : *it) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  }
  std::lock_guard lock(mu_);
  auto it = badges_.find(email);
  if (it == badges_.end() || !it->second.contains("earned")) return Reply{.status = 204};
  // Awards are changed in place in badges_, so the next GET /account/badges shows them as seen.
  // Ids that match no award are ignored.
  for (base::Json& award : it->second["earned"]) {
    if (all || std::ranges::find(ids, TextMember(award, "id")) != ids.end()) award["seen"] = true;
  }
  return Reply{.status = 204};
}

Reply AccountService::BadgeIcon(const Request&, const std::string&, const Ids& ids) {
  std::lock_guard lock(mu_);
  auto it = badge_icons_.find(ids.at(0));
  if (it == badge_icons_.end()) return ProblemReply(404, "not_found", "No such icon");
  // Only the name's ending decides the type; any icon not called ".svg" is served as a PNG.
  const bool svg = ids.at(0).ends_with(".svg");
  Reply reply{.status = 200, .body = it->second};
  reply.headers.Add("Content-Type", svg ? "image/svg+xml" : "image/png");
  return reply;
}

// ---------------------------------------------------------------------------
// S3 keys

namespace {

// One source for the listing and the creation answers, so both give the client the same
// connection.
base::Json S3ConnectionJson() {
  base::Json c = base::Json::object();
  c["endpoint"] = "https://s3.zumro.invalid";
  c["region"] = "eu-central-1";
  c["bucket"] = "drive";
  c["addressing"] = "path";
  return c;
}

// The limits of a request: its three lists (missing ones empty).
base::Json AccessOf(const base::Json& body, std::string status) {
  base::Json access = base::Json::object();
  for (const char* list : {"allow", "prefixes", "source_ips"}) {
    auto it = body.find(list);
    // A member that is not an array counts as missing. The entries of the lists are passed on
    // unchecked.
    access[list] = it != body.end() && it->is_array() ? *it : base::Json::array();
  }
  access["status"] = std::move(status);
  return access;
}

}  // namespace

void AccountService::SetS3KeyLimit(const std::string& email, std::optional<int64_t> limit,
                                   std::string detail) {
  std::lock_guard lock(mu_);
  // No value means no limit. The detail is what a client reads once the limit is reached. Lowering
  // the limit leaves existing keys active and only stops new ones.
  s3_plans_[email].limit = limit;
  s3_plans_[email].detail = std::move(detail);
}

void AccountService::SetS3Restricted(const std::string& email, bool available) {
  std::lock_guard lock(mu_);
  // Opens the route that creates restricted keys; the key list reports it as restricted_available.
  s3_plans_[email].restricted = available;
}

void AccountService::HoldS3Access(bool hold) {
  std::lock_guard lock(mu_);
  // Decides the status that access limits get when they are set. Turning it off does not move keys
  // already "pending"; they turn "active" when their access is set again.
  hold_s3_access_ = hold;
}

base::Json AccountService::S3KeysOf(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = s3_keys_.find(email);
  // Shows the keys as stored. Expiry is applied in S3KeyLocked, so a key past its date can still
  // read "active" here.
  return it != s3_keys_.end() ? base::Json(it->second) : base::Json::array();
}

// Finds a key and brings its status up to date, so callers see expiry without a timer. The pointer
// leads into the stored list: use it only under mu_ and before a key is added.
base::Json* AccountService::S3KeyLocked(const std::string& email, std::string_view id) {
  for (base::Json& key : s3_keys_[email]) {
    if (TextMember(key, "id") != id) continue;
    // An active key whose expiry has passed is expired now.
    if (TextMember(key, "status") == "active" && key["expires_at"].is_string()) {
      // A date that can't be parsed leaves the key active.
      auto at = base::ParseRFC3339(key["expires_at"].get<std::string>());
      // A key is expired from the exact moment of its date on.
      if (at && !(clock_.Now() < *at)) key["status"] = "expired";
    }
    return &key;
  }
  return nullptr;
}

Reply AccountService::ListS3Keys(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  const S3Plan& plan = s3_plans_[email];
  base::Json keys = base::Json::array();
  int64_t active = 0;
  // Goes through a copy and looks each key up again by id, so that S3KeyLocked can mark expired
  // ones in the stored list. The answer and the count use the updated key.
  for (const base::Json& key : std::vector<base::Json>(s3_keys_[email])) {
    base::Json* now = S3KeyLocked(email, TextMember(key, "id"));
    if (TextMember(*now, "status") == "active") ++active;
    keys.push_back(*now);
  }
  base::Json answer = base::Json::object();
  answer["keys"] = std::move(keys);
  answer["limit"] = plan.limit ? base::Json(*plan.limit) : base::Json();
  answer["active_count"] = active;
  answer["connection"] = S3ConnectionJson();
  answer["restricted_available"] = plan.restricted;
  return JsonReply(200, answer);
}

// Serves both creation routes. The checks run in the order password, plan, limit, so a wrong
// password hides the other two refusals, and a refused request stores nothing.
Reply AccountService::MakeS3KeyLocked(const std::string& email, const base::Json& body,
                                      bool restricted) {
  auto account = accounts_.find(email);
  if (account == accounts_.end() || account->second.password != TextMember(body, "password")) {
    return ProblemReply(401, "invalid_credentials", "That password isn't right", "",
                        "Enter your password again.");
  }
  const S3Plan& plan = s3_plans_[email];
  if (restricted && !plan.restricted) {
    return ProblemReply(403, "forbidden", "Restricted keys are not part of your plan");
  }
  int64_t active = 0;
  // The lookup marks expired keys first, so a key past its date no longer takes up a place under
  // the limit.
  for (const base::Json& key : std::vector<base::Json>(s3_keys_[email])) {
    if (TextMember(*S3KeyLocked(email, TextMember(key, "id")), "status") == "active") ++active;
  }
  // With a limit of 2, the request that finds 2 active keys is refused; a limit of 0 refuses each
  // one.
  if (plan.limit && active >= *plan.limit) {
    return ProblemReply(403, "s3_key_limit", "All keys in use", plan.detail);
  }
  const uint64_t n = ++next_id_;
  base::Json key = base::Json::object();
  key["id"] = fmt::format("key-{}", n);
  key["name"] = TextMember(body, "name");
  // Padded to eight digits: 12 gives "ZAK00000012". The key's id and its secret use the same
  // number.
  key["access_key_id"] = fmt::format("ZAK{:08}", n);
  key["status"] = "active";
  key["created_at"] = base::FormatRFC3339(clock_.Now());
  auto expires = body.find("expires_at");
  key["expires_at"] = expires != body.end() ? *expires : base::Json();
  key["revoked_at"] = nullptr;
  key["revoke_reason"] = nullptr;
  // Only restricted keys get an "access" member at creation, which tells them apart in listings.
  if (restricted) {
    auto access = body.find("access");
    key["access"] =
        AccessOf(access != body.end() && access->is_object() ? *access : base::Json::object(),
                 hold_s3_access_ ? "pending" : "active");
  }
  // Stored before the secret is added, so this answer is the only place where the client gets it;
  // neither the list nor S3KeysOf has it.
  s3_keys_[email].push_back(key);
  key["secret_access_key"] = fmt::format("zsk-secret-{:08}", n);
  key["connection"] = S3ConnectionJson();
  return JsonReply(201, key);
}

Reply AccountService::CreateS3Key(const Request& req, const std::string& email, const Ids&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  return MakeS3KeyLocked(email, body, false);
}

Reply AccountService::CreateRestrictedS3Key(const Request& req, const std::string& email,
                                            const Ids&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  return MakeS3KeyLocked(email, body, true);
}

Reply AccountService::UpdateS3Key(const Request& req, const std::string& email, const Ids& ids) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  base::Json* key = S3KeyLocked(email, ids.at(0));
  if (key == nullptr) return ProblemReply(404, "not_found", "No such key");
  // A member missing from the body leaves the key's value alone, while a null expires_at removes
  // the expiry.
  if (body.contains("name")) (*key)["name"] = TextMember(body, "name");
  if (body.contains("expires_at")) (*key)["expires_at"] = body["expires_at"];
  // Looked up a second time so that a new date already in the past shows as "expired" at once. The
  // status never goes back, so a later date does not revive an expired key.
  return JsonReply(200, *S3KeyLocked(email, ids.at(0)));
}

Reply AccountService::RevokeS3Key(const Request&, const std::string& email, const Ids& ids) {
  std::lock_guard lock(mu_);
  // The status is not looked at: an expired key can be revoked, and revoking again sets a new
  // revoked_at. The key stays in the list.
  base::Json* key = S3KeyLocked(email, ids.at(0));
  if (key == nullptr) return ProblemReply(404, "not_found", "No such key");
  (*key)["status"] = "revoked";
  (*key)["revoked_at"] = base::FormatRFC3339(clock_.Now());
  return Reply{.status = 204};
}

Reply AccountService::RevokeAllS3Keys(const Request&, const std::string& email, const Ids&) {
  std::lock_guard lock(mu_);
  int64_t revoked = 0;
  for (const base::Json& listed : std::vector<base::Json>(s3_keys_[email])) {
    base::Json* key = S3KeyLocked(email, TextMember(listed, "id"));
    // Expired and already revoked keys keep their status and are not counted.
    if (TextMember(*key, "status") != "active") continue;
    (*key)["status"] = "revoked";
    (*key)["revoked_at"] = base::FormatRFC3339(clock_.Now());
    ++revoked;
  }
  base::Json answer = base::Json::object();
  answer["revoked"] = revoked;
  return JsonReply(200, answer);
}

// Replaces a key's limits after asking for the account's password again. The three lists are read
// from the top of the body, not from an "access" member as at creation, and one that is left out
// becomes empty instead of keeping its old value.
Reply AccountService::SetS3KeyAccess(const Request& req, const std::string& email, const Ids& ids) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  auto account = accounts_.find(email);
  if (account == accounts_.end() || account->second.password != TextMember(body, "password")) {
    return ProblemReply(401, "invalid_credentials", "That password isn't right");
  }
  base::Json* key = S3KeyLocked(email, ids.at(0));
  if (key == nullptr) return ProblemReply(404, "not_found", "No such key");
  (*key)["access"] = AccessOf(body, hold_s3_access_ ? "pending" : "active");
  return JsonReply(200, *key);
}

// ---------------------------------------------------------------------------
// Serving

std::vector<Request> AccountService::Requests(std::string_view method,
                                              std::string_view path) const {
  // The server's log has full paths, so tests pass "/changes" and not "/v2/changes". The query is
  // not part of the comparison.
  const std::string full = std::string(kBase) + std::string(path);
  std::vector<Request> out;
  for (Request& r : http_.Requests()) {
    if (r.method == method && r.path == full) out.push_back(std::move(r));
  }
  return out;
}

size_t AccountService::Count(std::string_view method, std::string_view path) const {
  return Requests(method, path).size();
}

void AccountService::Script(std::string method, std::string path, Reply reply, int times) {
  // Serve takes one off before it compares with 0, so an entry that began at 0 would not be
  // removed after its first use.
  if (times == 0) return;
  std::lock_guard lock(mu_);
  // Queued behind earlier scripts for the same method and path. A kForever entry hides those after
  // it until ClearScripts. The path is compared literally, so a script needs the real id and not
  // "{id}".
  scripts_[{std::move(method), std::move(path)}].push_back(Scripted{std::move(reply), times});
}

void AccountService::Delay(std::string method, std::string path, base::Duration d) {
  std::lock_guard lock(mu_);
  // Added to the reply of the route itself; a scripted reply has only its own delay. A second call
  // for the same path replaces the first.
  delays_[{std::move(method), std::move(path)}] = d;
}

void AccountService::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  delays_.clear();
}

// Finds the route for a path and puts its decoded identifiers in ids. A route spelled out in full
// wins wherever it stands; among patterns the first in routes_ wins, which is why added routes go
// to the front.
const AccountService::Route* AccountService::MatchLocked(std::string_view method,
                                                         std::string_view path, Ids& ids) const {
  const std::vector<std::string> segments = SplitSegments(path);
  const Route* pattern_match = nullptr;
  Ids pattern_ids;
  for (const Route& route : routes_) {
    if (route.method != method || route.pattern.size() != segments.size()) continue;
    Ids taken;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& want = route.pattern[i];
      if (want.starts_with('{') && want.ends_with('}')) {
        // An identifier can't be empty: "/shares/" has the right number of segments for
        // "/shares/{id}" but does not match it.
        match = !segments[i].empty();
        taken.push_back(PathDecode(segments[i]));
      } else {
        // Fixed segments are compared as sent, without decoding. Only identifiers are decoded, and
        // after the split, so "a%2Fb" stays one identifier, "a/b".
        match = want == segments[i];
      }
    }
    if (!match) continue;
    // A route without identifiers wins over a pattern.
    if (taken.empty()) {
      ids.clear();
      return &route;
    }
    // Only remembered for now, since a route without identifiers may still follow.
    if (pattern_match == nullptr) {
      pattern_match = &route;
      pattern_ids = std::move(taken);
    }
  }
  ids = std::move(pattern_ids);
  return pattern_match;
}

Reply AccountService::Serve(const Request& req) {
  const std::pair<std::string, std::string> key{req.method, req.path.substr(kBase.size())};
  Route route;
  Ids ids;
  base::Duration delay{0};
  {
    std::lock_guard lock(mu_);
    // Scripts come before routing and sign-in, so a test can script a path the service doesn't
    // have, or a failure that needs no valid token.
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
      Scripted& s = it->second.front();
      // Copied first, because pop_front may destroy the entry that s refers to.
      Reply reply = s.reply;
      // With times 2, the first use leaves 1 and the second reaches 0 and removes the entry, so
      // the next script or the route itself answers after that.
      if (s.times != kForever && --s.times == 0) it->second.pop_front();
      return reply;
    }
    const Route* found = MatchLocked(key.first, key.second, ids);
    if (found == nullptr) return ProblemReply(404, "not_found", "Not found");
    // Copied because the lock ends with this block, and a test may change routes_ while the
    // handler runs.
    route = *found;
    if (auto d = delays_.find(key); d != delays_.end()) delay = d->second;
  }
  std::string email;
  if (route.signed_in) {
    // Called without the lock, as Authorize and the handlers take it themselves.
    auto who = Authorize(req);
    if (std::holds_alternative<Reply>(who)) return std::get<Reply>(who);
    email = std::get<Caller>(who).email;
    if (!route.before_terms) {
      std::lock_guard lock(mu_);
      if (require_terms_) {
        auto it = accepted_.find(email);
        const base::Json current = CurrentVersions(legal_);
        // Both versions have to be the current ones, so an account that accepted older documents
        // is asked again.
        if (it == accepted_.end() || it->second != current) {
          return ProblemReply(403, "terms_required", "Accept the new terms to go on", "",
                              "Open the Terms of Service and Privacy Policy and accept them.");
        }
      }
    }
  }
  Reply reply = route.serve(*this, req, email, ids);
  // Added on top, so a delay the handler put in its reply still counts.
  reply.delay += delay;
  return reply;
}

std::variant<AccountService::Caller, Reply> AccountService::Authorize(const Request& req) {
  const std::string header = req.Header("Authorization");
  const std::string_view prefix = "Bearer ";
  std::lock_guard lock(mu_);
  // A missing header or another scheme is handled like an unknown token.
  auto it = header.starts_with(prefix) ? access_.find(header.substr(prefix.size())) : access_.end();
  if (it == access_.end()) {
    return ProblemReply(401, "token_invalid", "Sign in again", "", "");
  }
  // The two codes tell a client what to do: an expired token belongs to a session that can still
  // be refreshed, while those of an ended session were erased and read as invalid.
  if (!(clock_.Now() < it->second.expiry)) {
    return ProblemReply(401, "token_expired", "Your session has expired");
  }
  if (auto s = sessions_.find(it->second.session); s != sessions_.end()) {
    // Each authorized request counts as activity, also one that the terms check refuses
    // afterwards.
    s->second.last_seen_at = clock_.Now();
  }
  return Caller{it->second.email, it->second.session};
}

Reply AccountService::Login(const Request& req, const std::string&, const Ids&) {
  const base::Json body = BodyOf(req);
  const std::string email = TextMember(body, "email");
  const std::string password = TextMember(body, "password");
  auto device_it = body.find("device");
  base::Json device =
      device_it != body.end() && device_it->is_object() ? *device_it : base::Json::object();
  // Checked before the account is looked up, so an empty password gets this answer for any email.
  if (password.empty()) return ProblemReply(400, "password_required", "Enter your password");

  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  // An unknown email and a wrong password get the same answer, so a client can't tell which it
  // was.
  if (it == accounts_.end() || it->second.password != password) {
    return ProblemReply(401, "invalid_credentials", "Wrong email or password", "",
                        "Check them and try again.");
  }
  base::Json answer = base::Json::object();
  if (!it->second.mfa_code.empty()) {
    // With a code to ask for, no session starts yet. The email and device wait under this token
    // until CompleteMFA, so the device need not be sent twice.
    std::string mfa_token = fmt::format("mfa-{}", ++next_id_);
    pending_[mfa_token] = Pending{email, std::move(device)};
    answer["mfa_required"] = true;
    answer["mfa_token"] = mfa_token;
    return JsonReply(200, answer);
  }
  Issued issued = StartSessionLocked(email, std::move(device));
  answer["mfa_required"] = false;
  answer["tokens"] = TokensJsonLocked(issued.access_token, issued.refresh_token);
  answer["terms_update_required"] = false;
  return JsonReply(200, answer);
}

Reply AccountService::CompleteMFA(const Request& req, const std::string&, const Ids&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  auto it = pending_.find(TextMember(body, "mfa_token"));
  if (it == pending_.end()) return ProblemReply(401, "mfa_invalid", "That sign-in has expired");
  auto account = accounts_.find(it->second.email);
  if (account == accounts_.end() || account->second.mfa_code != TextMember(body, "code")) {
    // A wrong code leaves the pending sign-in in place, so the client can try again with the same
    // mfa_token.
    return ProblemReply(401, "mfa_invalid", "That code isn't right");
  }
  // Moved out before the erase, which destroys the entry. Once used, the mfa_token is unknown.
  Pending pending = std::move(it->second);
  pending_.erase(it);
  Issued issued = StartSessionLocked(pending.email, std::move(pending.device));
  base::Json answer = base::Json::object();
  answer["mfa_required"] = false;
  answer["tokens"] = TokensJsonLocked(issued.access_token, issued.refresh_token);
  answer["terms_update_required"] = false;
  return JsonReply(200, answer);
}

Reply AccountService::Refresh(const Request& req, const std::string&, const Ids&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  auto it = refresh_.find(TextMember(body, "refresh_token"));
  if (it == refresh_.end()) {
    return ProblemReply(401, "invalid_refresh_token", "Sign in again");
  }
  const uint64_t id = it->second;
  // Sessions are never removed from the map, so at() finds it; ending one erases its refresh
  // token, so a token that got this far belongs to a live session.
  DeviceSession& s = sessions_.at(id);
  std::string rotated;
  if (rotate_) {
    // The session's id was copied above because this invalidates the iterator.
    refresh_.erase(it);
    rotated = fmt::format("refresh-{}", ++next_id_);
    s.refresh_token = rotated;
    refresh_[rotated] = id;
  }
  // The new access token joins the same session, and earlier ones work until they expire. Without
  // rotation rotated is empty and the answer has no refresh_token.
  return JsonReply(200, TokensJsonLocked(GrantLocked(s.email, id), rotated));
}

Reply AccountService::Logout(const Request& req, const std::string&, const Ids&) {
  // The route is signed-in, so Authorize has already seen the prefix in this header and the cut is
  // within its length.
  const std::string token = req.Header("Authorization").substr(std::string_view("Bearer ").size());
  std::lock_guard lock(mu_);
  // Looked up again because the lock was free after Authorize, and another request may have ended
  // the session meanwhile.
  auto it = access_.find(token);
  if (it == access_.end()) return ProblemReply(401, "token_invalid", "Sign in again");
  EndSessionLocked(it->second.session);
  return Reply{.status = 204};
}

// The one way a session ends, shared by logout and both revocations. The entry stays in sessions_
// with its flag set, while its tokens go, so the device's next request is told to sign in again.
void AccountService::EndSessionLocked(uint64_t id) {
  DeviceSession& s = sessions_.at(id);
  s.ended = true;
  refresh_.erase(s.refresh_token);
  s.refresh_token.clear();
  // Refreshing can leave several access tokens for one session, so all entries are searched.
  std::erase_if(access_, [id](const auto& entry) { return entry.second.session == id; });
}

}  // namespace zumro::testbed
