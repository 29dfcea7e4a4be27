// A stand-in for the account service's REST API (version 2) on loopback, for
// the tests of the account client and, end to end, of everything that signs
// in to the service.
//
// It keeps real state: accounts with passwords and optional two-step codes,
// signed-in device sessions, access tokens that expire on a clock the test
// controls, and refresh tokens that rotate (each refresh issues a new one and
// ends the old one, unless rotation is turned off: then the answer carries
// none and the old one stays good). Its routes, under BaseURL():
//
//   POST /auth/login    {"email", "password", "device"}: tokens, or
//                       {"mfa_required": true, "mfa_token"} for a two-step
//                       account; 401 "invalid_credentials" for a wrong
//                       email or password, 400 "password_required"
//   POST /auth/mfa      {"mfa_token", "code"}: tokens; 401 "mfa_invalid" for
//                       an unknown sign-in or a wrong code (which may be
//                       tried again)
//   POST /auth/refresh  {"refresh_token"}: tokens; 401
//                       "invalid_refresh_token" for one that is unknown,
//                       used up or ended
//   POST /auth/logout   bearer: ends the device session (its access and
//                       refresh tokens), 204
//   GET /plans          {"plans": [...]}: the plans of SetPlans (at first
//                       DefaultPlans())
//   POST /billing/web/checkout
//                       bearer, {"plan_id"} or {}: {"url", "expires_at"}, a
//                       page good for an hour on the clock; 404 "not_found"
//                       for a plan that is not on offer on the web
//   GET /billing/subscription
//                       bearer: the account's subscription (at first the
//                       free plan, status "free")
//   GET /account/usage  bearer: {"quota_bytes", "used_bytes"}
//   GET /changes/cursor bearer: {"cursor"} at the end of the account's
//                       change feed
//   GET /changes?cursor=<c>
//                       bearer: {"changes": [{"kind"}], "cursor", "has_more"},
//                       at most SetChangesPageSize changes after c (an empty
//                       c reads from the start); 410 "cursor_expired" for a
//                       cursor ended by ExpireCursors or one it never gave
//
// CompletePurchase stands for a purchase made in the browser: the account
// moves to the plan and an "entitlement_changed" joins its feed.
//
// Signed-in routes check "Authorization: Bearer <token>": 401 "token_invalid"
// for a token the service does not know, 401 "token_expired" once the clock
// reaches its expiry. Tests add signed-in routes of their own with
// AddSignedInRoute. Any other path answers 404 "not_found". Error answers
// are problems {"status", "code", "title"[, "action"]}.
//
// Each route can be scripted: Script answers a route's next requests (or all
// of them) with a testbed::Reply (any status and body, a delay, a stall
// until Release, a dropped connection) ahead of its own behaviour; scripts of
// one route queue up in order. Delay holds back a route's own answers. Every
// request is logged, scripted or not.
//
//   base::FakeClock clock;
//   testbed::AccountService service(clock);
//   ASSERT_TRUE(service.Listen());
//   service.AddAccount("ann@example.com", "pw-1");
//   service.Script("POST", "/auth/refresh", AccountService::ProblemReply(503, "unavailable"), 1);
//   ... apiv2::New(service.BaseURL()) ...
//   EXPECT_EQ(service.Count("POST", "/auth/login"), 1u);
//
// Thread-safe: the state, the scripts and the log may be used from any thread
// while the server runs; handlers run on the server's connection threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "testbed/http_server.h"

namespace zumro::testbed {

class AccountService {
 public:
  // Script: answer every request of the route from now on.
  static constexpr int kForever = -1;

  // Answers a signed-in request; email is the account the token belongs to.
  using SignedInHandler = std::function<Reply(const Request& req, const std::string& email)>;

  // Tokens as issued.
  struct Issued {
    std::string access_token;
    std::string refresh_token;
  };

  // Access tokens expire on clock (which must outlive the service).
  explicit AccountService(base::Clock& clock = base::SystemClock());
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Starts listening on 127.0.0.1.
  base::Status Listen();
  // "http://127.0.0.1:<port>/v2": the API's base URL.
  std::string BaseURL() const;

  // --- State ---------------------------------------------------------------

  // Adds or replaces an account; with an mfa_code its sign-in takes two steps.
  void AddAccount(std::string email, std::string password, std::string mfa_code = "");
  // The "expires_in" of every token issued from now on (3600 at first); the
  // token lasts that long, or 900 s when it is 0 or less.
  void SetExpiresIn(int64_t seconds);
  // Whether a refresh issues a new refresh token (at first it does).
  void SetRotateRefresh(bool rotate);
  // Starts a device session for an account as a sign-in would, without a
  // request.
  Issued IssueTokens(const std::string& email);
  // Whether the service takes these tokens now.
  bool AccessTokenValid(std::string_view token) const;
  bool RefreshTokenValid(std::string_view token) const;
  // The account's device sessions that have not ended.
  size_t ActiveSessions(std::string_view email) const;
  // The "device" object of the account's latest sign-in, or null.
  base::Json LastDevice(std::string_view email) const;

  // A signed-in route of the test's own, path relative to BaseURL().
  void AddSignedInRoute(std::string method, std::string path, SignedInHandler handler);

  // --- Plans, billing and the change feed ------------------------------------

  // Two plans: "free" (5 GB, not sold on the web) and "plus" (1 TB, 9.99 EUR
  // a month, sold on the web).
  static base::Json DefaultPlans();
  // The plans GET /plans lists: a JSON array of plan objects.
  void SetPlans(base::Json plans);
  // What GET /billing/subscription answers for the account: a JSON object.
  void SetSubscription(const std::string& email, base::Json subscription);
  // What GET /account/usage answers for the account (0 and 0 at first).
  void SetUsage(const std::string& email, int64_t quota_bytes, int64_t used_bytes);
  // The account's subscription becomes the plan, active, bought on the web,
  // renewing in 30 days on the clock; an "entitlement_changed" joins its feed.
  void CompletePurchase(const std::string& email, const std::string& plan_id);
  // Adds a change of this kind to the end of the account's feed.
  void AppendChange(const std::string& email, std::string kind);
  // The most changes one page holds (100 at first; at least 1).
  void SetChangesPageSize(size_t n);
  // Ends every cursor given out for the account so far.
  void ExpireCursors(const std::string& email);

  // --- Scripts ---------------------------------------------------------------

  // Answers the route's next `times` requests (kForever: all) with reply,
  // after the scripts queued before. Path is relative to BaseURL().
  void Script(std::string method, std::string path, Reply reply, int times = kForever);
  // Holds back the route's own answers (not the scripted ones) by d.
  void Delay(std::string method, std::string path, base::Duration d);
  // Drops every script and delay.
  void ClearScripts();
  // Lets every stalled reply be answered.
  void Release() { http_.Release(); }

  // A problem answer {"status", "code", "title", "detail", "action"}, the
  // empty members left out.
  static Reply ProblemReply(int status, std::string_view code, std::string_view title = "",
                            std::string_view detail = "", std::string_view action = "");

  // --- The log ---------------------------------------------------------------

  // Every request, oldest first (paths as sent, with the base's "/v2").
  std::vector<Request> Requests() const { return http_.Requests(); }
  // The requests of one route (path relative to BaseURL()).
  std::vector<Request> Requests(std::string_view method, std::string_view path) const;
  size_t Count(std::string_view method, std::string_view path) const;
  bool WaitForRequests(size_t n, base::Duration timeout) const {
    return http_.WaitForRequests(n, timeout);
  }
  void ClearRequests() { http_.ClearRequests(); }

  HttpServer& Http() { return http_; }
  void Stop() { http_.Stop(); }

 private:
  struct Account {
    std::string password;
    std::string mfa_code;
  };
  struct DeviceSession {
    std::string email;
    base::Json device;
    std::string refresh_token;  // the one that is good now; empty once ended
    bool ended = false;
  };
  struct Grant {
    std::string email;
    uint64_t session = 0;
    base::Time expiry;
  };
  struct Pending {
    std::string email;
    base::Json device;
  };
  struct Scripted {
    Reply reply;
    int times;
  };
  // An account's change feed: every change so far, and the generation that
  // cursors are good for.
  struct Feed {
    std::vector<std::string> kinds;
    uint64_t generation = 1;
  };
  // One route of the service: its own handler, signed in or not.
  struct Route {
    bool signed_in = false;
    std::function<Reply(AccountService&, const Request&, const std::string& email)> serve;
  };
  struct RouteDef;
  static const RouteDef kRoutes[];

  Reply Serve(const Request& req);
  // The account of the request's bearer token, or the 401 to answer.
  std::variant<std::string, Reply> Authorize(const Request& req);

  // Handlers of the built-in routes; each takes mu_ itself.
  Reply Login(const Request& req, const std::string&);
  Reply CompleteMFA(const Request& req, const std::string&);
  Reply Refresh(const Request& req, const std::string&);
  Reply Logout(const Request& req, const std::string& email);
  Reply ListPlans(const Request& req, const std::string&);
  Reply WebCheckout(const Request& req, const std::string& email);
  Reply Subscription(const Request& req, const std::string& email);
  Reply Usage(const Request& req, const std::string& email);
  Reply ChangesCursor(const Request& req, const std::string& email);
  Reply Changes(const Request& req, const std::string& email);

  // A new device session and its tokens. Called with mu_ held.
  Issued StartSessionLocked(const std::string& email, base::Json device);
  // A new access token for a session, and its JSON answer.
  std::string GrantLocked(const std::string& email, uint64_t session);
  base::Json TokensJsonLocked(const std::string& access, const std::string& refresh) const;
  // The plan of plans_ with this id, or null.
  base::Json PlanLocked(std::string_view id) const;
  // The cursor at position pos of the feed.
  static std::string CursorText(const Feed& feed, size_t pos);

  base::Clock& clock_;

  mutable std::mutex mu_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<uint64_t, DeviceSession> sessions_;
  std::map<std::string, Grant, std::less<>> access_;
  std::map<std::string, uint64_t, std::less<>> refresh_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::map<std::string, base::Json, std::less<>> last_device_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts_;
  std::map<std::pair<std::string, std::string>, base::Duration> delays_;
  base::Json plans_ = DefaultPlans();
  std::map<std::string, base::Json, std::less<>> subscriptions_;
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> usage_;
  std::map<std::string, Feed, std::less<>> feeds_;
  size_t page_size_ = 100;
  int64_t expires_in_ = 3600;
  bool rotate_ = true;
  uint64_t next_id_ = 0;

  // Last: stopped (and its threads joined) before the rest goes.
  HttpServer http_;
};

}  // namespace zumro::testbed
