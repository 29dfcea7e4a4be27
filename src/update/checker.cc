#include "update/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "config/atomic_file.h"
#include "update/damaged_file.h"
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

constexpr std::string_view kIssuedKey = "issued";
constexpr std::string_view kByChannelKey = "issued_by_channel";

// The state file as read: its object (empty when the file is missing) and
// its bytes.
struct StateFile {
  base::Json state{};
  std::string text{};
};

// A file that cannot be read is left alone; one that is not a JSON object is
// kept beside itself (damaged_file.h) and leaves its place, so that the next
// check starts afresh. Either way the check fails: it cannot rule out a
// replay.
base::Result<StateFile> ReadState(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return StateFile{.state = base::Json::object()};
    return base::Fail(base::Wrap(text.error(), "update state unreadable"));
  }
  base::Result<base::Json> v = base::ParseJson(*text);
  if (v && v->is_object()) return StateFile{.state = *std::move(v), .text = *std::move(text)};
  const base::Error err = base::Wrap(
      v ? base::Error("cannot unmarshal " + std::string(base::JsonTypeName(*v)) + " into object")
        : v.error(),
      "update state unreadable: parse " + path);
  if (base::Status st = KeepDamaged(path); !st) return base::Fail(base::Join({err, st.error()}));
  return base::Fail(err);
}

// The channel's stored time in the state object: the zero time when there is
// none. An error names the entry that does not decode.
base::Result<base::Time> ChannelTime(const base::Json& state, std::string_view channel) {
  base::Time t;
  base::JsonReader r(state);
  if (channel == kDefaultChannel) {
    r.Read(kIssuedKey, t);
  } else {
    r.ReadWith(kByChannelKey, [&](const base::Json& m) {
      if (!m.is_object()) {
        return base::Status(
            base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(m)) + " into map"));
      }
      base::JsonReader by(m);
      return base::Status(by.Read(channel, t).status());
    });
  }
  if (!r.status()) return base::Fail(r.status().error());
  return t;
}

// The state object with the channel's time set to t, or removed when t is
// absent; every other entry stays as it was read, damaged ones included.
base::Json WithChannelTime(const base::Json& state, std::string_view channel,
                           const std::optional<base::Time>& t) {
  base::Json out = base::Json::object();
  const base::Json* issued = state.contains(kIssuedKey) ? &state[std::string(kIssuedKey)] : nullptr;
  if (channel == kDefaultChannel) {
    out[std::string(kIssuedKey)] = base::FormatRFC3339(t.value_or(base::Time{}));
  } else {
    out[std::string(kIssuedKey)] =
        issued != nullptr ? *issued : base::Json(base::FormatRFC3339(base::Time{}));
  }
  base::Json by = state.contains(kByChannelKey) ? state[std::string(kByChannelKey)] : base::Json();
  if (channel != kDefaultChannel) {
    // Channels in name order, as they have always been written.
    std::map<std::string, base::Json> sorted;
    if (by.is_object()) {
      for (auto it = by.begin(); it != by.end(); ++it) sorted[it.key()] = it.value();
    }
    if (t) {
      sorted[std::string(channel)] = base::FormatRFC3339(*t);
    } else {
      sorted.erase(std::string(channel));
    }
    by = base::Json::object();
    for (auto& [name, value] : sorted) by[name] = std::move(value);
  }
  if (!by.is_null() && !(by.is_object() && by.empty())) out[std::string(kByChannelKey)] = by;
  return out;
}

base::Status WriteState(const std::string& path, const base::Json& state) {
  base::Result<std::string> text = base::EncodeJson(state);
  if (!text) return base::Fail(base::Wrap(text.error(), "save update state"));
  if (base::Status st = config::WriteFileAtomic(path, *text, 0600); !st) {
    return base::Fail(base::Wrap(st.error(), "save update state"));
  }
  return {};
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
    const std::string health_path = base::JoinSlashPath(folder, kHealthFileName);
    if (base::Result<HealthState> health = LoadHealth(health_path)) {
      c.blocked = std::move(health->blocked);
    } else {
      c.blocked_error = health.error();
    }
    if (std::string damaged = FirstDamaged(health_path); !damaged.empty() && !c.blocked_error) {
      c.blocked_error = base::Error(fmt::format(
          "{} holds versions blocked after a crash loop, and cannot be read; no upgrade is "
          "offered while it is there",
          damaged));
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
  base::Result<base::Time> last = LastIssued();
  if (!last) return base::Fail(last.error());
  if (m->issued < *last) return base::Fail(kErrManifestOlder);
  if (m->issued > *last) {
    if (base::Status st = SaveIssued(m->issued); !st) return base::Fail(st.error());
  }
  // An upgrade could be to a version reverted here after a crash loop.
  if (blocked_error && Newer(m->version, current)) {
    return base::Fail(base::Wrap(*blocked_error, "update health unreadable"));
  }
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

base::Result<base::Time> Checker::LastIssued() const {
  if (state_path.empty()) return base::Time{};
  base::Result<StateFile> file = ReadState(state_path);
  if (!file) return base::Fail(file.error());
  base::Result<base::Time> t = ChannelTime(file->state, channel);
  if (t) return t;
  // Only this channel's entry is damaged: the file is kept beside itself as
  // it was, and the entry leaves it, so that the next check of the channel
  // starts afresh while the other channels keep their times.
  const base::Error err = base::Wrap(t.error(), "update state unreadable");
  if (base::Status st = KeepDamagedCopy(state_path, file->text); !st) {
    return base::Fail(base::Join({err, st.error()}));
  }
  if (base::Status st = WriteState(state_path, WithChannelTime(file->state, channel, std::nullopt));
      !st) {
    return base::Fail(base::Join({err, st.error()}));
  }
  return base::Fail(err);
}

base::Status Checker::SaveIssued(const base::Time& t) const {
  if (state_path.empty()) return {};
  base::Result<StateFile> file = ReadState(state_path);
  if (!file) return base::Fail(file.error());
  return WriteState(state_path, WithChannelTime(file->state, channel, t));
}

}  // namespace zumro::update
