// Restricted S3 keys: keys that reach only some verbs, some folders of the
// storage and some addresses, when the plan allows them
// (S3KeyList::restricted_available). The verbs and the ready-made presets,
// the access form the S3 keys page edits and its checks, and the calls that
// make a restricted key and change a key's limits:
//
//   POST /account/s3-keys/restricted  {"name", "expires_at", "password", "access"} -> NewS3Key
//   PUT  /account/s3-keys/<id>/access {"allow", "prefixes", "source_ips", "password"} -> S3Key
//
//   apiv2::S3AccessForm form{.kind = "read", .folder = "/photos/",
//                            .addresses = "203.0.113.7"};
//   auto access = form.Access();
//   if (!access) return show(access.error().Text());
//   auto key = apiv2::CreateRestrictedS3Key(session, ctx, name, expiry, password, *access);
//
// Every check runs before anything is sent and fails with an InvalidInput
// sentence that the page shows as it is.
//
// Thread-safe: plain records, pure functions and calls without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/s3keys.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::apiv2 {

// "list", "read", "write", "delete": every list of verbs built here is in
// this order.
const std::vector<std::string>& S3Verbs();

// A preset's name: "read", "upload", "upload_read", "folder" or "custom".
using S3AccessPreset = std::string;

struct S3PresetInfo {
  S3AccessPreset preset;
  std::string label;
  std::string help;
  std::vector<std::string> allow;
};

// The five presets in the page's order; "folder" allows every verb,
// "custom" none of its own.
const std::vector<S3PresetInfo>& S3Presets();

// Limits as sent: "allow" and "prefixes" always, "source_ips" left out when
// empty. One empty prefix means the whole storage.
struct S3Access {
  std::vector<std::string> allow{};
  std::vector<std::string> prefixes{};
  std::vector<std::string> source_ips{};

  friend bool operator==(const S3Access&, const S3Access&) = default;
};
base::Json ToJson(const S3Access& access);

// What the access form holds.
struct S3AccessForm {
  S3AccessPreset kind{};                // the chosen preset
  std::string folder{};                 // a preset's one folder; "" the whole storage
  std::vector<std::string> allow{};     // the verbs ticked for "custom"
  std::string folders{};                // "custom"'s folders, one a line
  std::string addresses{};              // addresses and networks, one a line; "" anywhere
  std::optional<S3KeyAccess> before{};  // the key's limits before this edit

  // The limits to send:
  //   "custom": the ticked verbs in S3Verbs order ("Choose at least one
  //     thing the key may do." for none); the folder lines (a line equal to
  //     one of before's prefixes as it is, others trimmed; blanks and
  //     repeats dropped; none: the whole storage).
  //   a preset: its verbs; the folder trimmed of blanks and slashes plus "/"
  //     ("" the whole storage, but "Enter the folder this key should be
  //     limited to." for "folder"). Another kind: "Choose what this key
  //     should be able to do."
  // Then at most 20 folders ("A key can name at most 20 folders."), each
  // passing CheckS3Prefix, and at most 20 address lines ("A key can name at
  // most 20 addresses."), each passing ValidS3Source ("Addresses must look
  // like 203.0.113.7 or 203.0.113.0/24, one on each line.").
  base::Result<S3Access> Access() const;
};

// The form that shows a key's limits: "custom" with them, unless the key
// has one prefix and a preset with exactly its verbs gives exactly that
// prefix from its folder (the prefix less one trailing "/").
S3AccessForm S3AccessFormOf(const S3KeyAccess& access);

// The lines of a text split at line feeds and carriage returns: a line
// equal to one of keep stays as it is, the others trimmed; empty lines
// dropped, repeats kept.
std::vector<std::string> FormLines(std::string_view text, const std::vector<std::string>& keep);

// One folder prefix checked, as an InvalidInput: valid UTF-8, at most 512
// bytes, no "/" in front, no control character; not ".file-segments" or
// below it; no "." or ".." part. "" (the whole storage) passes.
base::Status CheckS3Prefix(std::string_view prefix);

// Whether a line is an IPv4 or IPv6 address (no zone) or network
// ("203.0.113.0/24", length 0 to 32 or 128 in plain decimal; an IPv4-mapped
// IPv6 network refused), in the strict standard form.
bool ValidS3Source(std::string_view line);

// POST /account/s3-keys/restricted with the name trimmed, the expiry (null
// for none), the password as typed and the limits, with CreateS3Key's
// steps and errors; a key back without limits is the Unreachable "the new
// key came back without its limits".
base::Result<NewS3Key> CreateRestrictedS3Key(Session& session, const base::Context& ctx,
                                             std::string_view name,
                                             std::optional<base::Time> expiry,
                                             const base::Secret& password, const S3Access& access);

// PUT /account/s3-keys/<id>/access with the limits and the password, signed
// in first; a refused password is kErrWrongPassword. The key with its new
// limits.
base::Result<S3Key> SetS3KeyAccess(Session& session, const base::Context& ctx, std::string_view id,
                                   const base::Secret& password, const S3Access& access);

// This device's public address as the service last saw it: the last_ip of
// the current entry of GET /auth/sessions, "" when none is current.
base::Result<std::string> CurrentAddress(Session& session, const base::Context& ctx);

}  // namespace zumro::apiv2
