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
//   GET /legal/documents
//                       {"terms", "privacy"}: the documents of SetLegal (at
//                       first DefaultLegal())
//   POST /account/signup
//                       {"email", "password", "name", "terms_version",
//                       "privacy_version", "marketing_opt_in"}: adds the
//                       account (it has accepted those versions), 201
//                       {"email"}; 409 "email_in_use" for an address that
//                       has an account, 409 "terms_changed" for versions
//                       that are not the current ones, 400 "invalid_request"
//                       for an empty address, name or password
//   POST /account/password/forgot, POST /account/confirmation/resend
//                       {"email"}: 204 whatever the address (the request log
//                       holds them)
//   POST /account/terms bearer, {"terms_version", "privacy_version"}: 204
//                       and the account has accepted them; 409
//                       "terms_changed" (with a detail) for other versions
//   GET /files/root     bearer: the account's top folder
//   GET /files/{id}/children?limit&name&cursor
//                       bearer: {"items", "next_cursor"}, the folder's
//                       children in the order added whose name equals
//                       "name" ignoring case (all without one), at most
//                       "limit" (100 without, and at most SetPageLimit) a
//                       page; 404 "not_found" for an item that is not a
//                       folder of the account
//   GET /search?q&folder&limit&cursor
//                       bearer: {"items", "next_cursor", "index"}: the items
//                       whose name holds q ignoring case, below folder
//                       ("root" or none: everywhere), in pages as above
//   POST /shares        bearer, {"item_id", "kind", ...}: 201, the new share,
//                       active, with a link for the kind "link"; 404
//                       "not_found" for an unknown item
//   GET /shares?limit&item_id&cursor
//                       bearer: {"shares", "next_cursor"}: the account's
//                       shares (of one item), revoked ones too, in pages
//   DELETE /shares/{id} bearer: 204, the share is "revoked"; 404 "not_found"
//   GET /activity?category&cursor&limit
//                       bearer: {"events", "next_cursor"} of AddActivity's
//                       events (of one category), in pages (50 without a
//                       limit); next_cursor is null on the last page
//   GET /auth/sessions  bearer: {"sessions"}: the account's device sessions
//                       that have not ended, {"id", "device", "created_at",
//                       "last_seen_at", "last_ip", "current"}, "current" for
//                       the caller's own
//   DELETE /auth/sessions/{id}
//                       bearer: ends that session of the account (its tokens
//                       stop working), 204; 404 "not_found"
//   DELETE /auth/sessions
//                       bearer: ends every other session of the account,
//                       {"revoked": how many}
//   GET /badges/catalog {...}: the catalog of SetBadgeCatalog, no sign-in;
//                       404 "not_found" before one is set
//   GET /account/badges bearer: {"catalog_version", "earned", "progress",
//                       "evaluated_at"} of SetBadges, each award's "seen" as
//                       marked
//   POST /account/badges/seen
//                       bearer, {"ids": [...]} or {"all": true}: marks those
//                       awards (every award of those badges) seen, 204
//   GET /badges/icons/{file}
//                       "<id>.svg" or "<id>.png" (the id escaped as one
//                       segment), no sign-in: the bytes of SetBadgeIcon,
//                       whatever the query; 404 "not_found" for others
//   GET /account/s3-keys
//                       bearer: {"keys", "limit", "active_count",
//                       "connection", "restricted_available"}; keys whose
//                       expiry has passed are "expired", revoked ones stay
//                       listed
//   POST /account/s3-keys, POST /account/s3-keys/restricted
//                       bearer, {"name", "expires_at", "password"[,
//                       "access"]}: 201, the new key with its
//                       "secret_access_key" and "connection"; 401
//                       "invalid_credentials" for a password that is not
//                       the account's, 403 "s3_key_limit" (with the detail
//                       of SetS3KeyLimit) at the plan's limit, 403
//                       "forbidden" for a restricted key while they are off
//   PATCH /account/s3-keys/{id}
//                       bearer, {"name"} and/or {"expires_at"}: the key
//   DELETE /account/s3-keys/{id}
//                       bearer: 204, the key "revoked"; 404 "not_found"
//   DELETE /account/s3-keys
//                       bearer: every active key revoked, {"revoked": n}
//   PUT /account/s3-keys/{id}/access
//                       bearer, {"allow", "prefixes", "source_ips",
//                       "password"}: the key with those limits, "pending"
//                       while HoldS3Access is on
//
// Path patterns name identifiers with "{id}": one segment of the path as
// sent, percent-decoded.
//
// CompletePurchase stands for a purchase made in the browser: the account
// moves to the plan and an "entitlement_changed" joins its feed.
//
// Signed-in routes check "Authorization: Bearer <token>": 401 "token_invalid"
// for a token the service does not know, 401 "token_expired" once the clock
// reaches its expiry. With RequireTerms on, they answer 403 "terms_required"
// (all but POST /account/terms and POST /auth/logout) until the account has
// accepted the current documents. Tests add signed-in routes of their own
// with AddSignedInRoute. Any other path answers 404 "not_found". Error
// answers are problems {"status", "code", "title"[, "detail", "action"]}.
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
#include <optional>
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

  // Tokens as issued, and the device session they belong to.
  struct Issued {
    std::string access_token;
    std::string refresh_token;
    std::string session_id;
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
  // The same for a device of this description: {"name", "platform", ...}.
  Issued IssueTokens(const std::string& email, base::Json device);
  // Whether the service takes these tokens now.
  bool AccessTokenValid(std::string_view token) const;
  bool RefreshTokenValid(std::string_view token) const;
  // The account's device sessions that have not ended.
  size_t ActiveSessions(std::string_view email) const;
  // The "device" object of the account's latest sign-in, or null.
  base::Json LastDevice(std::string_view email) const;

  // A signed-in route of the test's own, path relative to BaseURL().
  void AddSignedInRoute(std::string method, std::string path, SignedInHandler handler);

  // --- Devices ----------------------------------------------------------------

  // The account's device sessions that have not ended, oldest first, by the
  // "id" that GET /auth/sessions lists.
  std::vector<std::string> SessionIDs(std::string_view email) const;
  // The "last_ip" the session is listed with ("" at first).
  void SetLastIP(const std::string& session_id, std::string ip);
  // The id of the device session whose access token signed req, as listed
  // ("" for a request without a token the service knows).
  std::string SessionOf(const Request& req) const;

  // --- Sign-up and legal documents -------------------------------------------

  // Terms "2026-01" and privacy "2026-02", each with a title, an address and
  // an "effective_at".
  static base::Json DefaultLegal();
  // What GET /legal/documents answers: {"terms", "privacy"}; the versions
  // in it are the current ones.
  void SetLegal(base::Json legal);
  // Whether signed-in routes wait for the current documents to be accepted.
  void RequireTerms(bool on);
  // The versions the account accepted last, {"terms_version",
  // "privacy_version"}, or null.
  base::Json AcceptedTerms(std::string_view email) const;
  // The sign-up body of the account, or null.
  base::Json SignupOf(std::string_view email) const;

  // --- Files and shares -------------------------------------------------------

  // The id of the account's top folder (made at the first call).
  std::string RootID(const std::string& email);
  // Adds a folder or a file below the folder parent_id of the account, and
  // gives its id (the one given, else a new one). The item is modified at
  // the clock's time.
  std::string AddFolder(const std::string& email, const std::string& parent_id, std::string name,
                        std::string id = "");
  std::string AddFile(const std::string& email, const std::string& parent_id, std::string name,
                      int64_t size = 0, std::string id = "");
  // The most items a page of children or search results holds, whatever
  // the request's limit (1000 at first).
  void SetPageLimit(size_t n);
  // The account's shares as JSON, oldest first.
  base::Json SharesOf(std::string_view email) const;
  // The password a share was made with, for tests that check it arrived.
  std::string SharePassword(std::string_view share_id) const;

  // --- Badges -------------------------------------------------------------------

  // The catalog GET /badges/catalog answers from now on (an object).
  void SetBadgeCatalog(base::Json catalog);
  // The account's awards and progress: an object with "catalog_version",
  // "earned", "progress" and "evaluated_at". Awards keep the "seen" given
  // until marked.
  void SetBadges(const std::string& email, base::Json badges);
  // The bytes of one icon ("svg" or "png").
  void SetBadgeIcon(const std::string& id, const std::string& format, std::string bytes);

  // --- S3 keys ------------------------------------------------------------------

  // The most active keys the account's plan allows (none at first: no
  // limit), and the detail of the problem past it.
  void SetS3KeyLimit(const std::string& email, std::optional<int64_t> limit,
                     std::string detail = "");
  // Whether the account may make restricted keys (at first it may).
  void SetS3Restricted(const std::string& email, bool available);
  // While on, limits set on a key stay "pending".
  void HoldS3Access(bool hold);
  // The account's keys as listed.
  base::Json S3KeysOf(std::string_view email) const;

  // --- Activity -----------------------------------------------------------------

  // Adds an event to the end of the account's activity log: an object with
  // the keys of an activity event.
  void AddActivity(const std::string& email, base::Json event);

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
    base::Time created_at;
    base::Time last_seen_at;
    std::string last_ip;
  };
  // One stored file or folder.
  struct StoredItem {
    std::string email;
    std::string id;
    std::string parent_id;  // empty for the top folder
    std::string name;
    std::string kind;  // "folder" or "file"
    int64_t size = 0;
    base::Time modified_at;
  };
  struct StoredShare {
    std::string email;
    base::Json share;  // as listed
    std::string password;
  };
  using Ids = std::vector<std::string>;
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
  // One route of the service: a method, a path pattern split at "/" (a
  // segment "{...}" takes any one segment), and its handler, signed in or
  // not. ids are the segments the pattern's "{...}" took, decoded.
  struct Route {
    std::string method;
    std::vector<std::string> pattern;
    bool signed_in = false;
    // Answered even while the current documents wait for acceptance.
    bool before_terms = false;
    std::function<Reply(AccountService&, const Request&, const std::string& email, const Ids& ids)>
        serve;
  };
  struct RouteDef;
  static const RouteDef kRoutes[];

  Reply Serve(const Request& req);
  // The route for the request (path relative to the base) and the ids its
  // pattern took; null when none matches. Called with mu_ held.
  const Route* MatchLocked(std::string_view method, std::string_view path, Ids& ids) const;
  // The account of the request's bearer token and its device session, or
  // the 401 to answer.
  struct Caller {
    std::string email;
    uint64_t session = 0;
  };
  std::variant<Caller, Reply> Authorize(const Request& req);

  // Handlers of the built-in routes; each takes mu_ itself.
  Reply Login(const Request& req, const std::string&, const Ids&);
  Reply CompleteMFA(const Request& req, const std::string&, const Ids&);
  Reply Refresh(const Request& req, const std::string&, const Ids&);
  Reply Logout(const Request& req, const std::string& email, const Ids&);
  Reply ListPlans(const Request& req, const std::string&, const Ids&);
  Reply WebCheckout(const Request& req, const std::string& email, const Ids&);
  Reply Subscription(const Request& req, const std::string& email, const Ids&);
  Reply Usage(const Request& req, const std::string& email, const Ids&);
  Reply ChangesCursor(const Request& req, const std::string& email, const Ids&);
  Reply Changes(const Request& req, const std::string& email, const Ids&);
  Reply LegalDocuments(const Request& req, const std::string&, const Ids&);
  Reply Signup(const Request& req, const std::string&, const Ids&);
  Reply Logged(const Request& req, const std::string&, const Ids&);
  Reply AcceptTerms(const Request& req, const std::string& email, const Ids&);
  Reply FilesRoot(const Request& req, const std::string& email, const Ids&);
  Reply Children(const Request& req, const std::string& email, const Ids& ids);
  Reply Search(const Request& req, const std::string& email, const Ids&);
  Reply CreateShare(const Request& req, const std::string& email, const Ids&);
  Reply ListShares(const Request& req, const std::string& email, const Ids&);
  Reply RevokeShare(const Request& req, const std::string& email, const Ids& ids);
  Reply ListActivity(const Request& req, const std::string& email, const Ids&);
  Reply BadgeCatalog(const Request& req, const std::string&, const Ids&);
  Reply AccountBadges(const Request& req, const std::string& email, const Ids&);
  Reply BadgesSeen(const Request& req, const std::string& email, const Ids&);
  Reply BadgeIcon(const Request& req, const std::string&, const Ids& ids);
  Reply ListS3Keys(const Request& req, const std::string& email, const Ids&);
  Reply CreateS3Key(const Request& req, const std::string& email, const Ids&);
  Reply CreateRestrictedS3Key(const Request& req, const std::string& email, const Ids&);
  Reply UpdateS3Key(const Request& req, const std::string& email, const Ids& ids);
  Reply RevokeS3Key(const Request& req, const std::string& email, const Ids& ids);
  Reply RevokeAllS3Keys(const Request& req, const std::string& email, const Ids&);
  Reply SetS3KeyAccess(const Request& req, const std::string& email, const Ids& ids);
  // A new key from a creation body, or the problem to answer.
  Reply MakeS3KeyLocked(const std::string& email, const base::Json& body, bool restricted);
  // The key of the account with this id, with its status as of now; null.
  base::Json* S3KeyLocked(const std::string& email, std::string_view id);
  Reply ListSessions(const Request& req, const std::string& email, const Ids&);
  Reply RevokeSession(const Request& req, const std::string& email, const Ids& ids);
  Reply RevokeOtherSessions(const Request& req, const std::string& email, const Ids&);

  // The device session of the request's bearer token (0 for none). Called
  // with mu_ held.
  uint64_t CallerSessionLocked(const Request& req) const;
  // Ends a device session and every token of it. Called with mu_ held.
  void EndSessionLocked(uint64_t id);
  // The session's id as listed.
  static std::string SessionIDText(uint64_t id);
  // The account's top folder, made when missing. Called with mu_ held.
  StoredItem& RootLocked(const std::string& email);
  std::string AddItemLocked(const std::string& email, const std::string& parent_id,
                            std::string name, std::string kind, int64_t size, std::string id);
  // An item of the account, or null.
  const StoredItem* ItemLocked(const std::string& email, std::string_view id) const;
  // The item's JSON answer, its path from the top folder and whether an
  // active share names it.
  base::Json ItemJsonLocked(const StoredItem& item) const;
  // The page size a request asks for: its "limit" (fallback without one),
  // at most page_limit_.
  size_t PageSizeLocked(const Request& req, size_t fallback) const;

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
  std::vector<Route> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts_;
  std::map<std::pair<std::string, std::string>, base::Duration> delays_;
  base::Json plans_ = DefaultPlans();
  std::map<std::string, base::Json, std::less<>> subscriptions_;
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> usage_;
  std::map<std::string, Feed, std::less<>> feeds_;
  size_t page_size_ = 100;
  base::Json legal_ = DefaultLegal();
  bool require_terms_ = false;
  std::map<std::string, base::Json, std::less<>> accepted_;
  std::map<std::string, base::Json, std::less<>> signups_;
  std::map<std::string, StoredItem, std::less<>> items_;   // by id
  std::vector<std::string> item_order_;                    // ids, in the order added
  std::map<std::string, std::string, std::less<>> roots_;  // email -> id
  std::vector<StoredShare> shares_;
  size_t page_limit_ = 1000;
  std::map<std::string, std::vector<base::Json>, std::less<>> activity_;
  base::Json badge_catalog_;
  std::map<std::string, base::Json, std::less<>> badges_;
  std::map<std::string, std::string, std::less<>> badge_icons_;  // "<id>.<format>" -> bytes
  struct S3Plan {
    std::optional<int64_t> limit;
    std::string detail;
    bool restricted = true;
  };
  std::map<std::string, S3Plan, std::less<>> s3_plans_;
  std::map<std::string, std::vector<base::Json>, std::less<>> s3_keys_;
  bool hold_s3_access_ = false;
  int64_t expires_in_ = 3600;
  bool rotate_ = true;
  uint64_t next_id_ = 0;

  // Last: stopped (and its threads joined) before the rest goes.
  HttpServer http_;
};

}  // namespace zumro::testbed
