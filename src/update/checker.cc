#include "update/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "config/atomic_file.h"
#include "update/download.h"
#include "update/health_file.h"
#include "update/rollout.h"
#include "update/semver.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::update {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHTTPTimeout = 300s;

// The stored issue times: the default channel's, and every other channel's.
struct IssuedTimes {
  base::Time issued;
  std::map<std::string, base::Time> by_channel;
};

base::Result<IssuedTimes> ReadIssued(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  base::Result<base::Json> v = base::ParseJson(*text);
  if (!v) return base::Fail(v.error());
  IssuedTimes t;
  base::JsonReader r(*v);
  r.Read("issued", t.issued).ReadWith("issued_by_channel", [&](const base::Json& m) {
    if (!m.is_object()) {
      return base::Status(
          base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(m)) + " into map"));
    }
    for (auto it = m.begin(); it != m.end(); ++it) {
      base::Time at;
      if (base::Status st = base::DecodeJson(it.value(), at); !st) return st;
      t.by_channel[it.key()] = at;
    }
    return base::Status{};
  });
  if (!r.status()) return base::Fail(r.status().error());
  return t;
}

// One GET of the feed: the body up to limit bytes, or an error for a status
// other than 200. Redirects follow the downloads' rule (CheckFetchAddress).
base::Result<std::string> Get(const base::HttpClient& http, const base::Context& ctx,
                              const std::string& feed_url, const std::string& url, size_t limit) {
  base::HttpRequest req{.method = "GET", .url = url};
  req.headers.Add("Cache-Control", "no-cache");
  req.user_agent = version::UserAgent();
  req.max_body = limit;
  req.follow_redirects = true;
  req.check_redirect = [&feed_url](std::string_view next) {
    return CheckFetchAddress(feed_url, next);
  };
  base::Result<base::HttpResponse> resp = http.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("fetch {}: HTTP {}", url, resp->status));
  return std::move(resp->body);
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) { return CompareSemver(a, b) > 0; }

base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature,
                              const std::vector<PublicKey>& keys) {
  base::Result<std::string> sig = DecodeBase64(base::TrimSpace(signature));
  if (!sig || sig->size() != 64) return base::Fail(kErrBadSignature);
  for (const PublicKey& key : keys) {
    if (!VerifyEd25519(key, manifest, *sig)) continue;
    base::Result<Manifest> m = ParseManifest(manifest);
    if (!m) return base::Fail(base::Wrap(m.error(), "parse manifest"));
    if (!IsSemver(m->version)) {
      return base::Fail(fmt::format("manifest version {} is not semver", base::Quote(m->version)));
    }
    return m;
  }
  return base::Fail(kErrBadSignature);
}

Checker NewChecker(std::string_view channel, std::string_view state_path) {
  Checker c{
      .feed_url = version::ReleaseFeedURL(),
      .channel = channel.empty() ? std::string(kDefaultChannel) : std::string(channel),
      .keys = PublicKeys(),
      .current = std::string(version::Version()),
      .state_path = std::string(state_path),
      .http = base::HttpClient(base::HttpClient::Options{.timeout = kHTTPTimeout}),
  };
  if (!state_path.empty()) {
    const std::string folder = base::SlashDir(state_path);
    if (base::Result<std::string> id = InstallID(folder)) c.install_id = *id;
    if (base::Result<HealthState> health =
            LoadHealth(base::JoinSlashPath(folder, kHealthFileName))) {
      c.blocked = std::move(health->blocked);
    }
  }
  return c;
}

std::string Checker::ManifestURL() const {
  std::string_view base = feed_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}/manifest.json", base, base::EscapePathSegment(channel));
}

base::Result<CheckResult> Checker::CheckOffer(const base::Context& ctx) {
  if (keys.empty()) return base::Fail(kErrNoSigningKey);
  const std::string url = ManifestURL();
  base::Result<std::string> body = Get(http, ctx, feed_url, url, kManifestLimit);
  if (!body) return base::Fail(body.error());
  base::Result<std::string> sig = Get(http, ctx, feed_url, url + ".sig", kSignatureLimit);
  if (!sig) return base::Fail(sig.error());
  base::Result<Manifest> m = Verify(*body, *sig, keys);
  if (!m) return base::Fail(m.error());
  if (m->product != kProduct || m->channel != channel) {
    return base::Fail(
        fmt::format("manifest is for {}/{}, not {}/{}", m->product, m->channel, kProduct, channel));
  }
  const base::Time last = LastIssued();
  if (m->issued < last) return base::Fail(kErrManifestOlder);
  if (m->issued > last) SaveIssued(m->issued);
  Offer offer = Decide(*m);
  return CheckResult{.manifest = std::move(*m), .offer = offer};
}

Offer Checker::Decide(const Manifest& m) const {
  OfferKind kind;
  if (Newer(m.version, current)) {
    if (std::find(blocked.begin(), blocked.end(), m.version) != blocked.end()) {
      return Offer{.version_blocked = true};
    }
    kind = kOfferUpgrade;
  } else if (m.rollback && Newer(current, m.version)) {
    kind = kOfferRollback;
  } else {
    return Offer{};
  }
  if (m.InRollout(install_id)) return Offer{.action = kind};
  return Offer{.held_back = true};
}

base::Time Checker::LastIssued() const {
  if (state_path.empty()) return {};
  base::Result<IssuedTimes> t = ReadIssued(state_path);
  if (!t) return {};
  if (channel == kDefaultChannel) return t->issued;
  auto it = t->by_channel.find(channel);
  return it == t->by_channel.end() ? base::Time{} : it->second;
}

void Checker::SaveIssued(const base::Time& t) const {
  if (state_path.empty()) return;
  // The other channels' times stay as they are; a damaged file starts afresh.
  IssuedTimes times = ReadIssued(state_path).value_or(IssuedTimes{});
  if (channel == kDefaultChannel) {
    times.issued = t;
  } else {
    times.by_channel[channel] = t;
  }
  base::Json obj = base::Json::object();
  obj["issued"] = base::FormatRFC3339(times.issued);
  if (!times.by_channel.empty()) {
    base::Json by = base::Json::object();
    for (const auto& [name, at] : times.by_channel) by[name] = base::FormatRFC3339(at);
    obj["issued_by_channel"] = std::move(by);
  }
  base::Result<std::string> text = base::EncodeJson(obj);
  if (!text) return;
  (void)config::WriteFileAtomic(state_path, *text, 0600);
}

}  // namespace zumro::update
