#include "testbed/account_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/timefmt.h"

namespace zumro::testbed {
namespace {

constexpr std::string_view kBase = "/v2";

std::string Encode(const base::Json& v) {
  auto text = base::EncodeJson(v);
  return text ? *text : std::string("{}");
}

Reply JsonReply(int status, const base::Json& v) { return Reply::Json(status, Encode(v)); }

// The request's JSON object; anything else reads as an empty object.
base::Json BodyOf(const Request& req) {
  auto v = base::ParseJson(req.body);
  return v && v->is_object() ? *v : base::Json::object();
}

std::string TextMember(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded query text decoded: "+" is a space, %XX a byte.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a query parameter, or "" when it is not there.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = field.find('=');
    if (FormDecode(field.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : FormDecode(field.substr(eq + 1));
    }
  }
  return "";
}

}  // namespace

struct AccountService::RouteDef {
  const char* method;
  const char* path;
  bool signed_in;
  Reply (AccountService::*serve)(const Request&, const std::string&);
};

// Every route the service serves by itself, relative to the base.
const AccountService::RouteDef AccountService::kRoutes[] = {
    {"POST", "/auth/login", false, &AccountService::Login},
    {"POST", "/auth/mfa", false, &AccountService::CompleteMFA},
    {"POST", "/auth/refresh", false, &AccountService::Refresh},
    {"POST", "/auth/logout", true, &AccountService::Logout},
    {"GET", "/plans", false, &AccountService::ListPlans},
    {"POST", "/billing/web/checkout", true, &AccountService::WebCheckout},
    {"GET", "/billing/subscription", true, &AccountService::Subscription},
    {"GET", "/account/usage", true, &AccountService::Usage},
    {"GET", "/changes/cursor", true, &AccountService::ChangesCursor},
    {"GET", "/changes", true, &AccountService::Changes},
};

AccountService::AccountService(base::Clock& clock) : clock_(clock) {
  for (const RouteDef& def : kRoutes) {
    routes_[{def.method, def.path}] = Route{
        .signed_in = def.signed_in,
        .serve = [serve = def.serve](
                     AccountService& self, const Request& req,
                     const std::string& email) { return (self.*serve)(req, email); },
    };
  }
  http_.HandlePrefix("", std::string(kBase) + "/",
                     [this](const Request& req) { return Serve(req); });
}

AccountService::~AccountService() { http_.Stop(); }

base::Status AccountService::Listen() { return http_.ListenTcp(); }

std::string AccountService::BaseURL() const { return http_.Url() + std::string(kBase); }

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
  accounts_[std::move(email)] = Account{std::move(password), std::move(mfa_code)};
}

void AccountService::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}

void AccountService::SetRotateRefresh(bool rotate) {
  std::lock_guard lock(mu_);
  rotate_ = rotate;
}

AccountService::Issued AccountService::IssueTokens(const std::string& email) {
  std::lock_guard lock(mu_);
  return StartSessionLocked(email, base::Json::object());
}

bool AccountService::AccessTokenValid(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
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
    if (s.email == email && !s.ended) ++n;
  }
  return n;
}

base::Json AccountService::LastDevice(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = last_device_.find(email);
  return it != last_device_.end() ? it->second : base::Json();
}

void AccountService::AddSignedInRoute(std::string method, std::string path,
                                      SignedInHandler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{
      .signed_in = true,
      .serve = [handler = std::move(handler)](
                   AccountService&, const Request& req,
                   const std::string& email) { return handler(req, email); },
  };
}

AccountService::Issued AccountService::StartSessionLocked(const std::string& email,
                                                          base::Json device) {
  const uint64_t id = ++next_id_;
  DeviceSession& s = sessions_[id];
  s.email = email;
  s.device = device;
  s.refresh_token = fmt::format("refresh-{}", ++next_id_);
  refresh_[s.refresh_token] = id;
  last_device_[email] = std::move(device);
  return Issued{GrantLocked(email, id), s.refresh_token};
}

std::string AccountService::GrantLocked(const std::string& email, uint64_t session) {
  std::string token = fmt::format("access-{}", ++next_id_);
  const base::Duration lifetime = std::chrono::seconds(expires_in_ > 0 ? expires_in_ : 900);
  access_[token] = Grant{email, session, clock_.Now().Add(lifetime)};
  return token;
}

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
  free["quota_bytes"] = int64_t{5'000'000'000};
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
  plans_ = std::move(plans);
}

void AccountService::SetSubscription(const std::string& email, base::Json subscription) {
  std::lock_guard lock(mu_);
  subscriptions_[email] = std::move(subscription);
}

void AccountService::SetUsage(const std::string& email, int64_t quota_bytes, int64_t used_bytes) {
  std::lock_guard lock(mu_);
  usage_[email] = {quota_bytes, used_bytes};
}

void AccountService::CompletePurchase(const std::string& email, const std::string& plan_id) {
  std::lock_guard lock(mu_);
  base::Json plan = PlanLocked(plan_id);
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
  usage_[email].first = quota;
  feeds_[email].kinds.emplace_back("entitlement_changed");
}

void AccountService::AppendChange(const std::string& email, std::string kind) {
  std::lock_guard lock(mu_);
  feeds_[email].kinds.push_back(std::move(kind));
}

void AccountService::SetChangesPageSize(size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n > 0 ? n : 1;
}

void AccountService::ExpireCursors(const std::string& email) {
  std::lock_guard lock(mu_);
  ++feeds_[email].generation;
}

base::Json AccountService::PlanLocked(std::string_view id) const {
  if (plans_.is_array()) {
    for (const base::Json& plan : plans_) {
      if (plan.is_object() && TextMember(plan, "id") == id) return plan;
    }
  }
  return base::Json();
}

std::string AccountService::CursorText(const Feed& feed, size_t pos) {
  return fmt::format("c{}-{}", feed.generation, pos);
}

Reply AccountService::ListPlans(const Request&, const std::string&) {
  std::lock_guard lock(mu_);
  base::Json answer = base::Json::object();
  answer["plans"] = plans_;
  return JsonReply(200, answer);
}

Reply AccountService::WebCheckout(const Request& req, const std::string&) {
  const std::string plan_id = TextMember(BodyOf(req), "plan_id");
  std::lock_guard lock(mu_);
  std::string url = fmt::format("https://checkout.zumro.invalid/session/{}", ++next_id_);
  if (!plan_id.empty()) {
    const base::Json plan = PlanLocked(plan_id);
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

Reply AccountService::Subscription(const Request&, const std::string& email) {
  std::lock_guard lock(mu_);
  if (auto it = subscriptions_.find(email); it != subscriptions_.end()) {
    return JsonReply(200, it->second);
  }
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

Reply AccountService::Usage(const Request&, const std::string& email) {
  std::lock_guard lock(mu_);
  const auto it = usage_.find(email);
  const auto [quota, used] = it != usage_.end() ? it->second : std::pair<int64_t, int64_t>{0, 0};
  base::Json answer = base::Json::object();
  answer["quota_bytes"] = quota;
  answer["used_bytes"] = used;
  return JsonReply(200, answer);
}

Reply AccountService::ChangesCursor(const Request&, const std::string& email) {
  std::lock_guard lock(mu_);
  const Feed& feed = feeds_[email];
  base::Json answer = base::Json::object();
  answer["cursor"] = CursorText(feed, feed.kinds.size());
  return JsonReply(200, answer);
}

Reply AccountService::Changes(const Request& req, const std::string& email) {
  const std::string cursor = QueryValue(req.query, "cursor");
  std::lock_guard lock(mu_);
  const Feed& feed = feeds_[email];
  size_t pos = 0;
  if (!cursor.empty()) {
    // "c<generation>-<position>", of this generation and inside the feed.
    uint64_t generation = 0;
    const char* last = cursor.data() + cursor.size();
    auto [p, ec] = std::from_chars(cursor.data() + 1, last, generation);
    bool good = cursor[0] == 'c' && ec == std::errc() && p != last && *p == '-';
    if (good) {
      auto [q, ec2] = std::from_chars(p + 1, last, pos);
      good = ec2 == std::errc() && q == last;
    }
    if (!good || generation != feed.generation || pos > feed.kinds.size()) {
      return ProblemReply(410, "cursor_expired", "Start again from a new cursor");
    }
  }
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
// Serving

std::vector<Request> AccountService::Requests(std::string_view method,
                                              std::string_view path) const {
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
  if (times == 0) return;
  std::lock_guard lock(mu_);
  scripts_[{std::move(method), std::move(path)}].push_back(Scripted{std::move(reply), times});
}

void AccountService::Delay(std::string method, std::string path, base::Duration d) {
  std::lock_guard lock(mu_);
  delays_[{std::move(method), std::move(path)}] = d;
}

void AccountService::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  delays_.clear();
}

Reply AccountService::Serve(const Request& req) {
  const std::pair<std::string, std::string> key{req.method, req.path.substr(kBase.size())};
  Route route;
  base::Duration delay{0};
  {
    std::lock_guard lock(mu_);
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
      Scripted& s = it->second.front();
      Reply reply = s.reply;
      if (s.times != kForever && --s.times == 0) it->second.pop_front();
      return reply;
    }
    auto it = routes_.find(key);
    if (it == routes_.end()) return ProblemReply(404, "not_found", "Not found");
    route = it->second;
    if (auto d = delays_.find(key); d != delays_.end()) delay = d->second;
  }
  std::variant<std::string, Reply> who = std::string();
  if (route.signed_in) who = Authorize(req);
  Reply reply = std::holds_alternative<Reply>(who)
                    ? std::get<Reply>(who)
                    : route.serve(*this, req, std::get<std::string>(who));
  reply.delay += delay;
  return reply;
}

std::variant<std::string, Reply> AccountService::Authorize(const Request& req) {
  const std::string header = req.Header("Authorization");
  const std::string_view prefix = "Bearer ";
  std::lock_guard lock(mu_);
  auto it = header.starts_with(prefix) ? access_.find(header.substr(prefix.size())) : access_.end();
  if (it == access_.end()) {
    return ProblemReply(401, "token_invalid", "Sign in again", "", "");
  }
  if (!(clock_.Now() < it->second.expiry)) {
    return ProblemReply(401, "token_expired", "Your session has expired");
  }
  return it->second.email;
}

Reply AccountService::Login(const Request& req, const std::string&) {
  const base::Json body = BodyOf(req);
  const std::string email = TextMember(body, "email");
  const std::string password = TextMember(body, "password");
  auto device_it = body.find("device");
  base::Json device =
      device_it != body.end() && device_it->is_object() ? *device_it : base::Json::object();
  if (password.empty()) return ProblemReply(400, "password_required", "Enter your password");

  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  if (it == accounts_.end() || it->second.password != password) {
    return ProblemReply(401, "invalid_credentials", "Wrong email or password", "",
                        "Check them and try again.");
  }
  base::Json answer = base::Json::object();
  if (!it->second.mfa_code.empty()) {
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

Reply AccountService::CompleteMFA(const Request& req, const std::string&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  auto it = pending_.find(TextMember(body, "mfa_token"));
  if (it == pending_.end()) return ProblemReply(401, "mfa_invalid", "That sign-in has expired");
  auto account = accounts_.find(it->second.email);
  if (account == accounts_.end() || account->second.mfa_code != TextMember(body, "code")) {
    return ProblemReply(401, "mfa_invalid", "That code isn't right");
  }
  Pending pending = std::move(it->second);
  pending_.erase(it);
  Issued issued = StartSessionLocked(pending.email, std::move(pending.device));
  base::Json answer = base::Json::object();
  answer["mfa_required"] = false;
  answer["tokens"] = TokensJsonLocked(issued.access_token, issued.refresh_token);
  answer["terms_update_required"] = false;
  return JsonReply(200, answer);
}

Reply AccountService::Refresh(const Request& req, const std::string&) {
  const base::Json body = BodyOf(req);
  std::lock_guard lock(mu_);
  auto it = refresh_.find(TextMember(body, "refresh_token"));
  if (it == refresh_.end()) {
    return ProblemReply(401, "invalid_refresh_token", "Sign in again");
  }
  const uint64_t id = it->second;
  DeviceSession& s = sessions_.at(id);
  std::string rotated;
  if (rotate_) {
    refresh_.erase(it);
    rotated = fmt::format("refresh-{}", ++next_id_);
    s.refresh_token = rotated;
    refresh_[rotated] = id;
  }
  return JsonReply(200, TokensJsonLocked(GrantLocked(s.email, id), rotated));
}

Reply AccountService::Logout(const Request& req, const std::string&) {
  const std::string token = req.Header("Authorization").substr(std::string_view("Bearer ").size());
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
  if (it == access_.end()) return ProblemReply(401, "token_invalid", "Sign in again");
  const uint64_t id = it->second.session;
  DeviceSession& s = sessions_.at(id);
  s.ended = true;
  refresh_.erase(s.refresh_token);
  s.refresh_token.clear();
  std::erase_if(access_, [id](const auto& entry) { return entry.second.session == id; });
  return Reply{.status = 204};
}

}  // namespace zumro::testbed
