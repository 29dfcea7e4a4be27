/*
 * Turns S3 key actions into calls to the service, and its replies and errors into records and
 * sentences for the page. A new key goes through CreateKeyAt, which signs in, sends the body,
 * decodes the reply and checks that it is complete; renaming and changing the expiry share
 * PatchKey. Nothing is kept between calls apart from what the Session holds. The calls don't check
 * their input, so ValidateS3KeyName and S3ExpiryFor belong before them. Errors are passed up as
 * values until S3KeyErrorText words them.
 */
#include "apiv2/s3keys.h"

#include <fmt/format.h>

#include <utility>

#include "apiv2/errors.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};
// Counted in characters, not bytes: 64 letters of two bytes each still fit.
constexpr size_t kMaxKeyName = 64;
constexpr int kMaxKeyYears = 5;

// The local calendar date as YYYY-MM-DD.
std::string IsoDate(const base::Time& t) {
  // The zero padding gives the ten-character form that ParseDate takes, so a date written here can
  // be read back: 5 March 2026 is "2026-03-05".
  const base::LocalTime lt = base::ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
}

// t moved by whole local calendar months and days, at the same local clock
// time; a day past a month's end carries into the next month.
base::Time AddCalendar(const base::Time& t, int years, int months, int days) {
  const base::LocalTime lt = base::ToLocal(t);
  // Month and day may run out of range and are carried over by LocalMidnight. Six months after 31
  // August 2025 asks for month 14, day 31; that is 31 February 2026, which becomes 3 March.
  const base::Time midnight =
      base::LocalMidnight(lt.year + years, lt.month + months, lt.day + days);
  // LocalTime gives whole seconds here, so the fraction is taken from t itself and survives the
  // move.
  const base::Duration clock_time = std::chrono::hours(lt.hour) + std::chrono::minutes(lt.minute) +
                                    std::chrono::seconds(lt.second) +
                                    std::chrono::nanoseconds(t.Nanos());
  return midnight.Add(clock_time);
}

// Accepts ASCII digits only and refuses an empty string. std::stoi would let a sign or leading
// spaces through, so this runs before it.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// A date written YYYY-MM-DD that exists, or nothing.
std::optional<std::tuple<int, int, int>> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // std::stoi throws on text that isn't a number, so the digits are checked first. With four
  // digits at most, no part can overflow an int.
  if (!Digits(s.substr(0, 4)) || !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) {
    return std::nullopt;
  }
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it is used as an index: month 0 would read in front of
  // kDays.
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its extra day only in a leap year: 2028-02-29 exists, while 2100-02-29 doesn't,
  // as 2100 divides by 100 but not by 400.
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return std::tuple{y, m, d};
}

// Covers tabs and line breaks, and also DEL and the range up to 159, which a check for values
// below 32 alone would miss.
bool IsControl(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

}  // namespace

std::string S3Date(const base::Time& t) {
  const base::LocalTime lt = base::ToLocal(t);
  return fmt::format("{} {} {:04}", lt.day, base::MonthAbbrev(lt.month), lt.year);
}

std::string S3Key::StatusText() const {
  // The wording follows the status sent by the service, not the clock: an "active" key whose
  // expiry has just passed still reads "Expires".
  if (status == "active") return expires_at ? "Expires " + S3Date(*expires_at) : "Never expires";
  if (status == "expired") {
    if (expires_at) return "Expired " + S3Date(*expires_at);
    if (revoked_at) return "Expired " + S3Date(*revoked_at);
    return "Expired";
  }
  if (status == "revoked") {
    std::string text = "Revoked";
    if (revoked_at) text += " " + S3Date(*revoked_at);
    // A missing reason becomes "", which matches none of the three, so both a missing and an
    // unknown reason leave the text at "Revoked" and its date.
    const std::string reason = revoke_reason.value_or("");
    if (reason == "account_closed") text += " (account closed)";
    if (reason == "account_deleted") text += " (account deleted)";
    if (reason == "create_failed") text += " (not created)";
    return text;
  }
  return status;
}

std::string S3Connection::AddressingText() const {
  return addressing.empty() || addressing == "path" ? "Path-style" : addressing;
}

// The stream operator and the fmt formatter both print through this, so whatever is added here
// shows up wherever a new key is printed.
std::string NewS3Key::String() const {
  return fmt::format("S3 key {} ({}, secret hidden)", base::Quote(name), access_key_id);
}

std::vector<std::pair<std::string_view, std::string>> NewS3Key::LogValue() const {
  return {{"id", id}, {"access_key_id", access_key_id}};
}

std::string S3KeyList::CountText() const {
  if (limit) {
    // The plural follows the limit, not the count: one active key of five is "1 of 5 active keys",
    // and none of one is "0 of 1 active key".
    return fmt::format("{} of {} active {}", active_count, *limit, *limit == 1 ? "key" : "keys");
  }
  return fmt::format("{} active {}", active_count, active_count == 1 ? "key" : "keys");
}

std::vector<std::string> S3KeyList::HelpLines() const {
  std::vector<std::string> lines = {
      "Each key reaches all of your Zumro storage, read and write.",
      "Make one key per app, so you can revoke one without touching the others.",
      "If a key leaks, revoke it at once.",
      "S3 apps must use path-style addressing.",
  };
  if (restricted_available) {
    // Replaces the first line instead of adding one, so the page gets four lines either way.
    lines[0] =
        "A normal key reaches all of your Zumro storage, read and write. Advanced has keys that "
        "reach less.";
  }
  return lines;
}

base::Status DecodeJson(const base::Json& v, S3KeyAccess& out) {
  base::JsonReader r(v, kLenient);
  r.Read("allow", out.allow)
      .Read("prefixes", out.prefixes)
      .Read("source_ips", out.source_ips)
      .Read("status", out.status);
  return r.status();
}

// The key's own members, shared by S3Key and NewS3Key.
static base::Status ReadKey(base::JsonReader& r, S3Key& out) {
  // Takes the reader rather than the JSON, so that the decoder of NewS3Key can go on reading its
  // extra members from the same object. Members that may have no value go through IntoOptional,
  // which keeps "no expiry" apart from a real time.
  r.Read("id", out.id)
      .Read("name", out.name)
      .Read("access_key_id", out.access_key_id)
      .Read("status", out.status)
      .Read("created_at", out.created_at)
      .ReadWith("expires_at", IntoOptional(out.expires_at))
      .ReadWith("revoked_at", IntoOptional(out.revoked_at))
      .ReadWith("revoke_reason", IntoOptional(out.revoke_reason))
      .ReadWith("access", IntoOptional(out.access));
  return r.status();
}

base::Status DecodeJson(const base::Json& v, S3Key& out) {
  base::JsonReader r(v, kLenient);
  return ReadKey(r, out);
}

base::Status DecodeJson(const base::Json& v, S3Connection& out) {
  base::JsonReader r(v, kLenient);
  r.Read("endpoint", out.endpoint)
      .Read("region", out.region)
      .Read("bucket", out.bucket)
      .Read("addressing", out.addressing);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, NewS3Key& out) {
  base::JsonReader r(v, kLenient);
  // Fills the S3Key part of the record first and stops there on an error, before the secret is
  // touched.
  if (auto st = ReadKey(r, out); !st) return st;
  r.ReadWith("secret_access_key", [&out](const base::Json& s) -> base::Status {
     std::string secret;
     if (auto st = base::DecodeJson(s, secret); !st) return st;
     // The string is moved into a base::Secret at once, so the record holds it only in the
     // redacted type. An empty secret is not refused here; CreateKeyAt does that.
     out.secret_access_key = base::Secret(std::move(secret));
     return {};
   }).Read("connection", out.connection);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, S3KeyList& out) {
  base::JsonReader r(v, kLenient);
  r.Read("keys", out.keys)
      .ReadWith("limit", IntoOptional(out.limit))
      .Read("active_count", out.active_count)
      .Read("connection", out.connection)
      .Read("restricted_available", out.restricted_available);
  return r.status();
}

// Writes the stored record, status included. The "status" member comes from the service and is not
// among the limits a caller chooses.
base::Json ToJson(const S3KeyAccess& access) {
  base::Json v = base::Json::object();
  v["allow"] = access.allow;
  v["prefixes"] = access.prefixes;
  v["source_ips"] = access.source_ips;
  v["status"] = access.status;
  return v;
}

// Missing times and reasons are written as null, but missing limits are left out, so the presence
// of "access" marks a restricted key. A NewS3Key passed here is seen as its S3Key part: neither
// its secret nor its connection is written.
base::Json ToJson(const S3Key& key) {
  auto time_or_null = [](const std::optional<base::Time>& t) {
    return t ? base::Json(base::FormatRFC3339(*t)) : base::Json();
  };
  base::Json v = base::Json::object();
  v["id"] = key.id;
  v["name"] = key.name;
  v["access_key_id"] = key.access_key_id;
  v["status"] = key.status;
  v["created_at"] = base::FormatRFC3339(key.created_at);
  v["expires_at"] = time_or_null(key.expires_at);
  v["revoked_at"] = time_or_null(key.revoked_at);
  v["revoke_reason"] = key.revoke_reason ? base::Json(*key.revoke_reason) : base::Json();
  if (key.access) v["access"] = ToJson(*key.access);
  return v;
}

base::Json UtcOrNull(const std::optional<base::Time>& t) {
  if (!t) return base::Json();
  // Rebuilding the time from its Unix seconds drops the fraction and the zone: 12:00:00.5 at
  // +02:00 is sent as 10:00:00Z.
  return base::FormatRFC3339(base::Time::FromUnix(t->UnixSeconds(), 0, 0));
}

base::Error WrongPasswordOr(const base::Error& err) {
  if (!IsCode(err, "invalid_credentials")) return err;
  // Used without a null check, which relies on IsCode matching only errors that have a Problem in
  // them.
  const Problem* p = base::As<Problem>(err);
  std::string text = kErrWrongPassword.Text() + ": " + p->Text();
  // Joining keeps both findable: base::Is sees kErrWrongPassword and base::As still reaches the
  // Problem with its code.
  return base::Error(std::move(text), base::Join({kErrWrongPassword, err}));
}

base::Result<NewS3Key> CreateKeyAt(Session& session, const base::Context& ctx,
                                   std::string_view path, const base::Json& body) {
  // Signing in is a step of its own so that its errors return as they are. Further down they would
  // pass through WrongPasswordOr, and refused sign-in credentials would look like a mistyped
  // password.
  if (auto token = session.Token(ctx); !token) return base::Fail(token.error());
  NewS3Key key;
  if (auto st = session.Do(ctx, "POST", path, body, Into(key)); !st) {
    return base::Fail(WrongPasswordOr(st.error()));
  }
  if (key.access_key_id.empty() || key.secret_access_key.Empty()) {
    // The secret may have arrived even though the access key ID didn't, so it is wiped before the
    // record is dropped.
    key.Clear();
    // Wrapped as Unreachable without a Problem inside, so S3KeyErrorText tells the user that the
    // service can't be reached.
    return base::Fail(
        UnreachableError(base::Error("the new key came back incomplete"), HomePage()));
  }
  return key;
}

base::Result<S3KeyList> S3Keys(Session& session, const base::Context& ctx) {
  S3KeyList list;
  if (auto st = session.Do(ctx, "GET", "/account/s3-keys", std::nullopt, Into(list)); !st) {
    return base::Fail(st.error());
  }
  return list;
}

base::Result<NewS3Key> CreateS3Key(Session& session, const base::Context& ctx,
                                   std::string_view name, std::optional<base::Time> expiry,
                                   const base::Secret& password) {
  base::Json body = base::Json::object();
  body["name"] = std::string(base::TrimSpace(name));
  body["expires_at"] = UtcOrNull(expiry);
  // From here on the body holds the password in plain text, so it must not be logged or put into
  // an error.
  body["password"] = password.Reveal();
  return CreateKeyAt(session, ctx, "/account/s3-keys", body);
}

// PATCH /account/s3-keys/<id> with body.
static base::Result<S3Key> PatchKey(Session& session, const base::Context& ctx, std::string_view id,
                                    const base::Json& body) {
  S3Key key;
  // Escaping keeps the id to one path segment; a slash in it would otherwise address another
  // resource.
  if (auto st = session.Do(ctx, "PATCH", "/account/s3-keys/" + base::EscapePathSegment(id), body,
                           Into(key));
      !st) {
    return base::Fail(st.error());
  }
  return key;
}

base::Result<S3Key> RenameS3Key(Session& session, const base::Context& ctx, std::string_view id,
                                std::string_view name) {
  base::Json body = base::Json::object();
  body["name"] = std::string(base::TrimSpace(name));
  return PatchKey(session, ctx, id, body);
}

base::Result<S3Key> SetS3KeyExpiry(Session& session, const base::Context& ctx, std::string_view id,
                                   std::optional<base::Time> expiry) {
  base::Json body = base::Json::object();
  // The member is written even when there is no expiry: the null is what asks the service to
  // remove the old one.
  body["expires_at"] = UtcOrNull(expiry);
  return PatchKey(session, ctx, id, body);
}

base::Status RevokeS3Key(Session& session, const base::Context& ctx, std::string_view id) {
  // Only the id segment separates this path from the one that revokes all keys, so the id must not
  // be empty.
  return session.Do(ctx, "DELETE", "/account/s3-keys/" + base::EscapePathSegment(id), std::nullopt,
                    nullptr);
}

base::Result<int64_t> RevokeAllS3Keys(Session& session, const base::Context& ctx) {
  struct Revoked {
    int64_t revoked = 0;
  } answer;
  // Reads the reply straight into the count, which stays 0 unless the reply sets it.
  auto out = [&answer](const base::Json& v) {
    return base::JsonReader(v, kLenient).Read("revoked", answer.revoked).status();
  };
  if (auto st = session.Do(ctx, "DELETE", "/account/s3-keys", std::nullopt, out); !st) {
    return base::Fail(st.error());
  }
  return answer.revoked;
}

base::Status ValidateS3KeyName(std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) {
    return base::Fail(InvalidInputError("Give the key a name, such as the app that will use it."));
  }
  bool valid = true;
  bool control = false;
  // The loop advances by the length of each decoded character, as stepping by bytes would start in
  // the middle of longer ones. Findings are only noted, so that the order of the checks below
  // decides which sentence is shown: a name that is too long and also has a tab gets the length
  // sentence.
  for (size_t i = 0; i < name.size();) {
    size_t len = 0;
    const char32_t c = base::DecodeRune(name, i, len);
    if (!base::RuneValid(name, i)) valid = false;
    if (IsControl(c)) control = true;
    i += len;
  }
  if (!valid || base::RuneCount(name) > kMaxKeyName) {
    return base::Fail(
        InvalidInputError(fmt::format("Key names can be at most {} characters.", kMaxKeyName)));
  }
  if (control) return base::Fail(InvalidInputError("Key names can't contain control characters."));
  return {};
}

base::Result<std::optional<base::Time>> S3ExpiryFor(std::string_view choice, std::string_view date,
                                                    base::Time now) {
  using Expiry = std::optional<base::Time>;
  // Success with an empty optional means no expiry; a failed Result means the choice or the date
  // was refused.
  if (choice.empty() || choice == kS3Never) return Expiry();
  if (choice == "30 days") return Expiry(AddCalendar(now, 0, 0, 30));
  if (choice == "90 days") return Expiry(AddCalendar(now, 0, 0, 90));
  // Started on 29 February 2028, a year leads to 29 February 2029, which doesn't exist and so
  // becomes 1 March.
  if (choice == "1 year") return Expiry(AddCalendar(now, 1, 0, 0));
  if (choice != kS3CustomDate) return base::Fail(InvalidInputError("Choose when the key expires."));

  const auto ymd = ParseDate(base::TrimSpace(date));
  if (!ymd) {
    return base::Fail(InvalidInputError("Enter the date as YYYY-MM-DD, for example " +
                                        IsoDate(AddCalendar(now, 0, 6, 0)) + "."));
  }
  const auto [y, m, d] = *ymd;
  const base::Time midnight = base::LocalMidnight(y, m, d);
  // Today's midnight is not later than now, so today is refused and tomorrow is the first date
  // accepted. The key then ends as the chosen day begins.
  if (!(midnight > now)) return base::Fail(InvalidInputError("Choose a date after today."));
  // The limit keeps the clock time of now. At 10:00 on 5 March 2026 it is 10:00 on 5 March 2031,
  // so midnight of that day passes and 6 March is refused.
  if (midnight > AddCalendar(now, kMaxKeyYears, 0, 0)) {
    return base::Fail(InvalidInputError(
        fmt::format("A key can last at most {} years. Choose an earlier date.", kMaxKeyYears)));
  }
  return Expiry(midnight);
}

S3ExpiryChoice S3ExpiryChoiceOf(const std::optional<base::Time>& expiry) {
  if (!expiry) return {std::string(kS3Never), ""};
  // An expiry made from "30 days" also comes back as a custom date. Its clock time isn't kept, so
  // S3ExpiryFor would turn the same state into midnight of that day.
  return {std::string(kS3CustomDate), IsoDate(*expiry)};
}

std::string S3KeyErrorText(const base::Status& st) {
  return st ? std::string() : S3KeyErrorText(st.error());
}

std::string S3KeyErrorText(const base::Error& err) {
  // Comes first because this error also has a Problem behind it, which the later branches would
  // word differently.
  if (base::Is(err, kErrWrongPassword)) {
    return "That password isn't right. Enter the password you use to sign in to Zumro.";
  }
  if (base::Is(err, kErrTwoStepNeedsTerminal) || base::Is(err, kErrAPINotSignedIn)) {
    return err.Text();
  }
  if (base::Is(err, base::kErrDeadlineExceeded)) {
    return "Zumro took too long to answer. Check your internet connection and try again.";
  }
  // Must come before the general Problem branch: an Unreachable can wrap a Problem, and then its
  // detail is shown instead of the advice to check the connection.
  if (const Unreachable* u = base::As<Unreachable>(err)) {
    if (const Problem* p = base::As<Problem>(u->err)) {
      if (!p->detail.empty()) return p->detail;
      return "S3 keys can't be changed right now. Try again in a moment.";
    }
    return "Zumro can't be reached right now. Check your internet connection and try again.";
  }
  const Problem* p = base::As<Problem>(err);
  // Errors that don't come from the service, such as the InvalidInput sentences made above, are
  // already written for the user.
  if (p == nullptr) return err.Text();
  if (p->code == "forbidden") {
    return !p->detail.empty() ? p->detail : "This account can't make S3 keys.";
  }
  if (p->code == "not_found") return "That key no longer exists.";
  if (p->code == "rate_limited") return "Too many attempts. Wait a few minutes and try again.";
  if (p->code == "s3_key_limit") {
    // The detail may end in full stops, which are removed below so that the added sentence follows
    // exactly one.
    std::string text = !p->detail.empty() ? p->detail : "Your plan's S3 keys are all in use.";
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text + ". Revoke a key you no longer use, or upgrade your plan for more.";
  }
  // A wrong re-entered password was handled at the top, so "invalid_credentials" gets here only
  // when WrongPasswordOr hasn't marked it, as when signing in fails.
  if (p->code == "session_revoked" || p->code == "invalid_credentials") return p->Text();
  return !p->detail.empty() ? p->detail : p->Text();
}

}  // namespace zumro::apiv2
