// The devices signed in to the account, and signing one, or every other
// one, out.
//
//   GET    /auth/sessions       -> {"sessions": [SignedInDevice]}
//   DELETE /auth/sessions/<id>
//   DELETE /auth/sessions       -> {"revoked": n}: every session but the caller's
//
// A device that is signed out loses its tokens at the service: its next call
// is refused and it has to sign in again.
//
//   auto devices = apiv2::Sessions(session, ctx);
//   for (const auto& d : *devices) if (!d.current) apiv2::RevokeSession(session, ctx, d.id);
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/auth.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::apiv2 {

// One signed-in session of the account.
struct SignedInDevice {
  std::string id{};           // "id": names it to sign it out
  DeviceInfo device{};        // "device": as it announced itself at sign-in
  base::Time created_at{};    // "created_at": the sign-in
  base::Time last_seen_at{};  // "last_seen_at": the last activity
  std::string last_ip{};      // "last_ip": the last network address
  bool current = false;       // "current": the session making the call

  friend bool operator==(const SignedInDevice&, const SignedInDevice&) = default;
};

// The record from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, SignedInDevice& out);

// The JSON form: members in the order above, the device as auth.h writes it.
base::Json ToJson(const SignedInDevice& device);

// GET /auth/sessions.
base::Result<std::vector<SignedInDevice>> Sessions(Session& session, const base::Context& ctx);

// DELETE /auth/sessions/<id>, the id sent as it is (escaped as one path
// segment); an unknown one is the service's Problem "not_found".
base::Status RevokeSession(Session& session, const base::Context& ctx, std::string_view id);

// DELETE /auth/sessions: signs out every other session of the account; how
// many there were.
base::Result<int64_t> RevokeOtherSessions(Session& session, const base::Context& ctx);

}  // namespace zumro::apiv2
