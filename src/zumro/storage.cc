/*
 * Signs in to the identity service, reads the usage of an account's container, and writes the
 * environment lines for rclone. Probe drives the first two: it gets a storage address and a token
 * from Keystone, then sends one HEAD for the container and turns its headers into an Info. Each
 * exchange has its own time limit under the caller's context. The error prefix tells the stages
 * apart, "contact Zumro" for the sign-in and "read Zumro storage info" for the store, while a
 * refused password has its own error without a prefix.
 */
#include "zumro/storage.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json.h"
#include "base/url.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::zumro {
namespace {

constexpr size_t kMaxSignInReply = 1 << 20;

base::Error ContactError(const base::Error& cause) { return base::Wrap(cause, "contact Zumro"); }

// Accepts the text only when the number fills it to the end: "12" gives 12, but "10G" stops at the
// G and gives nothing. Empty text and values beyond int64_t give nothing too.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

struct Endpoint {
  std::string public_url;
};
struct CatalogEntry {
  std::string type;
  std::vector<Endpoint> endpoints;
};

base::Status DecodeCatalogEntry(const base::Json& v, CatalogEntry& e) {
  base::JsonReader r(v);
  r.Read("type", e.type);
  r.ReadWith("endpoints", [&](const base::Json& list) {
    return base::DecodeJsonArray(list, e.endpoints, [](const base::Json& ep, Endpoint& out) {
      return base::JsonReader(ep).Read("publicURL", out.public_url).status();
    });
  });
  return r.status();
}

}  // namespace

std::vector<std::string> Account::RcloneEnv(const std::string& auth_url) const {
  const std::string prefix = "RCLONE_CONFIG_ZUMRO_";
  return {
      prefix + "TYPE=swift",       prefix + "USER=" + email,  prefix + "KEY=" + password.Reveal(),
      prefix + "AUTH=" + auth_url, prefix + "TENANT=storage", prefix + "AUTH_VERSION=2",
  };
}

std::string DefaultAuthURL() { return version::IdentityURL(); }

base::Result<KeystoneGrant> Keystone(const base::Context& ctx, const std::string& auth_url,
                                     const std::string& email, const base::Secret& password,
                                     const std::string& user_agent, base::Duration limit) {
  base::Json creds = base::Json::object();
  creds["username"] = email;
  creds["password"] = password.Reveal();
  base::Json auth = base::Json::object();
  auth["passwordCredentials"] = std::move(creds);
  auth["tenantName"] = "storage";
  base::Json body = base::Json::object();
  body["auth"] = std::move(auth);
  auto encoded = base::EncodeJson(body);
  if (!encoded) return base::Fail(ContactError(encoded.error()));

  // Drops all trailing slashes, so an address ending in "/v2.0//" becomes ".../v2.0/tokens" and
  // not a path with an empty segment.
  std::string url = auth_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/tokens";

  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(*encoded);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  req.user_agent = user_agent;
  req.max_body = kMaxSignInReply;

  auto [call_ctx, cancel] = base::WithTimeout(ctx, limit);
  auto resp = base::HttpClient().Do(call_ctx, req);
  cancel();
  if (!resp) return base::Fail(ContactError(resp.error()));
  // Returned unwrapped, so callers can match it with base::Is and the user sees its text alone. It
  // must come before the general status check, which would report an outage instead.
  if (resp->status == 401 || resp->status == 403) return base::Fail(kErrBadCredentials);
  if (resp->status != 200) {
    return base::Fail(fmt::format("contact Zumro: sign-in service returned HTTP {}", resp->status));
  }

  auto unreadable = [](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, "contact Zumro: unreadable sign-in response"));
  };
  // A reply cut short is refused before parsing, so its error names the cut and not a syntax error
  // at the place where the text happens to end.
  if (resp->cut) return unreadable(base::Error("unexpected EOF"));
  auto doc = base::ParseJson(resp->body);
  if (!doc) return unreadable(doc.error());

  std::string token;
  std::vector<CatalogEntry> catalog;
  base::JsonReader top(*doc);
  top.ReadWith("access", [&](const base::Json& access) {
    base::JsonReader a(access);
    a.ReadWith("token",
               [&](const base::Json& t) { return base::JsonReader(t).Read("id", token).status(); });
    a.ReadWith("serviceCatalog", [&](const base::Json& list) {
      return base::DecodeJsonArray(list, catalog, DecodeCatalogEntry);
    });
    return a.status();
  });
  if (!top.status()) return unreadable(top.status().error());

  if (!token.empty()) {
    for (const CatalogEntry& e : catalog) {
      // The type must match exactly, and an entry without endpoints is passed over for the next
      // one. The first endpoint's address is taken even when empty; Probe's request then fails.
      if (e.type == "object-store" && !e.endpoints.empty()) {
        return KeystoneGrant{e.endpoints.front().public_url, base::Secret(std::move(token))};
      }
    }
  }
  return base::Fail("contact Zumro: sign-in response has no storage endpoint");
}

base::Result<Info> Probe(const base::Context& ctx, const std::string& auth_url,
                         const Account& account, const ProbeLimits& limits) {
  const std::string user_agent = version::UserAgent();
  auto grant = Keystone(ctx, auth_url, account.email, account.password, user_agent, limits.sign_in);
  if (!grant) return base::Fail(grant.error());

  base::HttpRequest req;
  req.method = "HEAD";
  req.url = grant->storage_url + "/" + base::EscapePath(account.Container());
  req.headers.Add("X-Auth-Token", grant->token.Reveal());
  req.user_agent = user_agent;
  // This limit covers just the connecting; the whole exchange is bounded by limits.reply below.
  req.connect_timeout = limits.connect;
  req.max_body = 0;

  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, "read Zumro storage info"));
  };
  auto [call_ctx, cancel] = base::WithTimeout(ctx, limits.reply);
  auto resp = base::HttpClient().Do(call_ctx, req);
  cancel();
  if (!resp) return fail(resp.error());
  // A container that doesn't exist yet means nothing is stored, so this is a success. The check
  // must stand before the one for the 2xx range.
  if (resp->status == 404) return Info{};
  if (resp->status < 200 || resp->status > 299) {
    return fail(base::Error(fmt::format("object store answered HTTP {}", resp->status)));
  }

  auto used = ParseDecimal(resp->Header("X-Container-Bytes-Used"));
  if (!used) return fail(base::Error("no readable X-Container-Bytes-Used header"));
  auto objects = ParseDecimal(resp->Header("X-Container-Object-Count"));
  if (!objects) return fail(base::Error("no readable X-Container-Object-Count header"));
  Info info;
  info.used_bytes = *used;
  info.objects = *objects;
  // Unlike the two counts above, a missing or unreadable quota is no error and becomes 0, the
  // value for "no quota".
  info.quota_bytes = ParseDecimal(resp->Header("X-Container-Meta-Quota-Bytes")).value_or(0);
  return info;
}

}  // namespace zumro::zumro
