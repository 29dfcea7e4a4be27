// S3 access keys: an access key ID and a secret with which S3 apps reach the
// account's storage through the service's S3 endpoint. The key records as
// the service sends them, the calls that list and change keys, the check of
// a key's name, the expiry choices, and every text the S3 keys page shows.
// Keys limited to some verbs, folders and addresses are s3access.h.
//
//   GET    /account/s3-keys          -> S3KeyList
//   POST   /account/s3-keys          {"name", "expires_at", "password"} -> NewS3Key
//   PATCH  /account/s3-keys/<id>     {"name"} or {"expires_at"}         -> S3Key
//   DELETE /account/s3-keys/<id>
//   DELETE /account/s3-keys          -> {"revoked": n}
//
// Making a key asks for the account password again; the service checks it,
// and a wrong one is kErrWrongPassword (with the service's Problem behind
// it):
//
//   auto expiry = apiv2::S3ExpiryFor(choice, date_text, base::Now());
//   if (!expiry) return show(apiv2::S3KeyErrorText(expiry.error()));
//   auto key = apiv2::CreateS3Key(session, ctx, name, *expiry, password);
//   if (!key) return show(apiv2::S3KeyErrorText(key.error()));
//   ... show key->secret_access_key.Reveal() once ...
//   key->Clear();
//
// The secret and the re-entered password are base::Secrets: every printed
// and logged form of them is redacted.
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::apiv2 {

// A key's limits as the service stores them. Lists that come as null or not
// at all are empty (and are written as []).
struct S3KeyAccess {
  std::vector<std::string> allow{};       // "allow": of "list", "read", "write", "delete"
  std::vector<std::string> prefixes{};    // "prefixes": one "" means the whole storage
  std::vector<std::string> source_ips{};  // "source_ips": none means anywhere
  std::string status{};                   // "status": "pending" while a change is applied

  friend bool operator==(const S3KeyAccess&, const S3KeyAccess&) = default;
};

// One key as the service lists it.
struct S3Key {
  std::string id{};                            // "id": the service's, not the access key ID
  std::string name{};                          // "name"
  std::string access_key_id{};                 // "access_key_id"
  std::string status{};                        // "status": "active", "expired", "revoked", ...
  base::Time created_at{};                     // "created_at"
  std::optional<base::Time> expires_at{};      // "expires_at": none, never expires
  std::optional<base::Time> revoked_at{};      // "revoked_at"
  std::optional<std::string> revoke_reason{};  // "revoke_reason"
  std::optional<S3KeyAccess> access{};         // "access": a restricted key's limits

  bool Active() const { return status == "active"; }
  bool Restricted() const { return access.has_value(); }

  // The status line, dates local as "5 Mar 2026":
  //   active   "Never expires", or "Expires <date>"
  //   expired  "Expired <expiry>", else "Expired <revocation>", else "Expired"
  //   revoked  "Revoked[ <date>]" and " (account closed)", " (account
  //            deleted)" or " (not created)" for those reasons
  //   other    the status as sent
  std::string StatusText() const;

  // One line on a restricted key's limits and expiry, "" without limits:
  // "Read only, in photos/, from 203.0.113.7. Does not expire." (s3access.h).
  std::string AccessText() const;
  // After the limits were saved: "Saved. Takes effect shortly." while they
  // are "pending", else "Saved. Takes effect within 5 minutes."
  std::string AccessSavedText() const;

  friend bool operator==(const S3Key&, const S3Key&) = default;
};

// How S3 apps reach the storage.
struct S3Connection {
  std::string endpoint{};    // "endpoint"
  std::string region{};      // "region"
  std::string bucket{};      // "bucket"
  std::string addressing{};  // "addressing": "path" or "" for path-style

  // "Path-style" for "path" or "", else the addressing as it is.
  std::string AddressingText() const;

  friend bool operator==(const S3Connection&, const S3Connection&) = default;
};

// A key just made: the only record with the secret, which the service sends
// once. Held only by the screen that shows it; Clear when that closes.
struct NewS3Key : S3Key {
  base::Secret secret_access_key{};  // "secret_access_key"
  S3Connection connection{};         // "connection"

  // "S3 key \"<name>\" (<access key id>, secret hidden)": every printed form.
  std::string String() const;
  // What a log record holds of it: "id" and "access_key_id".
  std::vector<std::pair<std::string_view, std::string>> LogValue() const;
  // Overwrites the secret in memory and empties it.
  void Clear() { secret_access_key.Wipe(); }

  friend std::ostream& operator<<(std::ostream& os, const NewS3Key& k) { return os << k.String(); }
};

// The reply of the list call.
struct S3KeyList {
  std::vector<S3Key> keys{};          // "keys": in the service's order
  std::optional<int64_t> limit{};     // "limit": active keys the plan allows; none: no limit
  int64_t active_count = 0;           // "active_count"
  S3Connection connection{};          // "connection"
  bool restricted_available = false;  // "restricted_available"

  // "<n> of <limit> active key(s)" ("key" for a limit of 1), or without a
  // limit "<n> active key(s)" ("key" for 1).
  std::string CountText() const;
  // A limit is set and reached.
  bool AtLimit() const { return limit.has_value() && active_count >= *limit; }
  // The page's four help lines; the first reads differently when restricted
  // keys can be made.
  std::vector<std::string> HelpLines() const;
};

// The records from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, S3KeyAccess& out);
base::Status DecodeJson(const base::Json& v, S3Key& out);
base::Status DecodeJson(const base::Json& v, S3Connection& out);
base::Status DecodeJson(const base::Json& v, NewS3Key& out);
base::Status DecodeJson(const base::Json& v, S3KeyList& out);

// The JSON forms, members in the order above (access left out when none).
base::Json ToJson(const S3KeyAccess& access);
base::Json ToJson(const S3Key& key);

// An expiry in a request body: null for none, else UTC RFC 3339 with whole
// seconds and "Z".
base::Json UtcOrNull(const std::optional<base::Time>& t);

// A re-entered password the service refused; found with base::Is, the
// service's Problem behind it with base::As.
inline const base::Error kErrWrongPassword{"wrong password"};

// GET /account/s3-keys.
base::Result<S3KeyList> S3Keys(Session& session, const base::Context& ctx);

// POST /account/s3-keys with the name trimmed, the expiry (null for none)
// and the password as typed, signed in first (nothing is sent when that
// fails).
//   kErrWrongPassword: the service refused the password ("wrong password:
//     <the problem's text>").
//   Unreachable "the new key came back incomplete": an answer without an
//     access key ID or a secret; no key.
// Other errors unchanged.
base::Result<NewS3Key> CreateS3Key(Session& session, const base::Context& ctx,
                                   std::string_view name, std::optional<base::Time> expiry,
                                   const base::Secret& password);

// PATCH /account/s3-keys/<id> with {"name": trimmed}.
base::Result<S3Key> RenameS3Key(Session& session, const base::Context& ctx, std::string_view id,
                                std::string_view name);

// PATCH /account/s3-keys/<id> with {"expires_at": the expiry or null}.
base::Result<S3Key> SetS3KeyExpiry(Session& session, const base::Context& ctx, std::string_view id,
                                   std::optional<base::Time> expiry);

// DELETE /account/s3-keys/<id>.
base::Status RevokeS3Key(Session& session, const base::Context& ctx, std::string_view id);

// DELETE /account/s3-keys: how many keys were revoked.
base::Result<int64_t> RevokeAllS3Keys(Session& session, const base::Context& ctx);

// The key's name checked (after trimming), as an InvalidInput:
//   empty                        "Give the key a name, such as the app that will use it."
//   not UTF-8, over 64 characters "Key names can be at most 64 characters."
//   a control character inside   "Key names can't contain control characters."
base::Status ValidateS3KeyName(std::string_view name);

// The choices of the expiry picker.
inline constexpr std::string_view kS3Never = "Never";
inline constexpr std::string_view kS3CustomDate = "Custom date\u2026";

// The expiry a choice gives, from now in the local zone: "" and "Never" none;
// "30 days", "90 days" and "1 year" the same clock time that many calendar
// days (a calendar year) later; "Custom date…" midnight of the date text
// (YYYY-MM-DD, trimmed), which must lie after now and at most five years
// ahead. The InvalidInput sentences:
//   "Enter the date as YYYY-MM-DD, for example <now + 6 months>."
//   "Choose a date after today."
//   "A key can last at most 5 years. Choose an earlier date."
//   "Choose when the key expires." (any other choice)
base::Result<std::optional<base::Time>> S3ExpiryFor(std::string_view choice, std::string_view date,
                                                    base::Time now);

// The picker's state for an expiry: "Never" and "" for none, else "Custom
// date…" and the local date as YYYY-MM-DD.
struct S3ExpiryChoice {
  std::string choice;
  std::string date;
  friend bool operator==(const S3ExpiryChoice&, const S3ExpiryChoice&) = default;
};
S3ExpiryChoice S3ExpiryChoiceOf(const std::optional<base::Time>& expiry);

// The sentence the page shows for a failed key operation ("" for none): a
// wrong password, the sign-in errors' own texts, a passed deadline, the
// service out of reach (with its problem's detail when it has one), and the
// service's refusals by code.
std::string S3KeyErrorText(const base::Error& err);
std::string S3KeyErrorText(const base::Status& st);

// Within the module: a date as the key texts show it, local, "5 Mar 2026".
std::string S3Date(const base::Time& t);
// The creation steps shared with the restricted keys.
base::Result<NewS3Key> CreateKeyAt(Session& session, const base::Context& ctx,
                                   std::string_view path, const base::Json& body);
// "invalid_credentials" as kErrWrongPassword with the Problem behind it;
// any other error unchanged.
base::Error WrongPasswordOr(const base::Error& err);

}  // namespace zumro::apiv2

template <>
struct fmt::formatter<zumro::apiv2::NewS3Key> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zumro::apiv2::NewS3Key& k, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
