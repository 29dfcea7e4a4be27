/*
 * Lists the account's signed-in sessions and ends one or all of the others, each through a single
 * Session::Do call. Replies are decoded by the DecodeJson overloads here: the private wrapper
 * records take the outer object, and the list wrapper relies on the SignedInDevice overload for
 * its elements.
 */
#include "apiv2/devices.h"

#include <utility>

#include "base/timefmt.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

// Shared by all three decoders, so member names match regardless of case at every level of a
// reply.
constexpr base::JsonReadOptions kLenient{.fold_case = true};

struct SessionList {
  std::vector<SignedInDevice> sessions;
};
base::Status DecodeJson(const base::Json& v, SessionList& out) {
  return base::JsonReader(v, kLenient).Read("sessions", out.sessions).status();
}

struct Revoked {
  int64_t revoked = 0;
};
base::Status DecodeJson(const base::Json& v, Revoked& out) {
  return base::JsonReader(v, kLenient).Read("revoked", out.revoked).status();
}

}  // namespace

base::Status DecodeJson(const base::Json& v, SignedInDevice& out) {
  base::JsonReader r(v, kLenient);
  r.Read("id", out.id)
      .Read("device", out.device)
      .Read("created_at", out.created_at)
      .Read("last_seen_at", out.last_seen_at)
      .Read("last_ip", out.last_ip)
      .Read("current", out.current);
  return r.status();
}

// Members are written in the order they are added, and a time never set comes out as
// "0001-01-01T00:00:00Z".
base::Json ToJson(const SignedInDevice& device) {
  base::Json v = base::Json::object();
  v["id"] = device.id;
  v["device"] = ToJson(device.device);
  v["created_at"] = base::FormatRFC3339(device.created_at);
  v["last_seen_at"] = base::FormatRFC3339(device.last_seen_at);
  v["last_ip"] = device.last_ip;
  v["current"] = device.current;
  return v;
}

base::Result<std::vector<SignedInDevice>> Sessions(Session& session, const base::Context& ctx) {
  SessionList list;
  if (auto st = session.Do(ctx, "GET", "/auth/sessions", std::nullopt, Into(list)); !st) {
    return base::Fail(st.error());
  }
  // A member of a local isn't moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(list.sessions);
}

base::Status RevokeSession(Session& session, const base::Context& ctx, std::string_view id) {
  // Escaping keeps the id within one path segment: "a/b c" is sent as "a%2Fb%20c", where a bare
  // slash would address a different path.
  return session.Do(ctx, "DELETE", "/auth/sessions/" + base::EscapePathSegment(id), std::nullopt,
                    nullptr);
}

base::Result<int64_t> RevokeOtherSessions(Session& session, const base::Context& ctx) {
  Revoked answer;
  if (auto st = session.Do(ctx, "DELETE", "/auth/sessions", std::nullopt, Into(answer)); !st) {
    return base::Fail(st.error());
  }
  return answer.revoked;
}

}  // namespace zumro::apiv2
