/*
 * Turns manifest JSON into a Manifest. ParseManifest parses the text, then one reader takes the
 * top-level fields, handing nested maps and the rollout to callbacks that report back through a
 * Status. The caller gets a Manifest or an error, not a half-filled result.
 */
#include "update/manifest.h"

#include "base/json.h"

namespace zumro::update {
namespace {

// Keys match the way the release tooling's own decoder matches them: exactly
// first, else without regard to ASCII case.
constexpr base::JsonReadOptions kReadOptions{.fold_case = true};

// Runs once per map entry; a failed read comes back through the reader's status, and DecodeMap
// adds the entry's key to it.
base::Status DecodeArtifact(const base::Json& v, Artifact& out) {
  base::JsonReader r(v, kReadOptions);
  r.Read("url", out.url).Read("sha256", out.sha256).Read("size", out.size).Read("kind", out.kind);
  return r.status();
}

// An object of values into a map (null leaves it as it is).
template <class T, class F>
base::Status DecodeMap(const base::Json& v, std::map<std::string, T>& out, F&& each) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(v)) + " into map");
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Map keys are stored exactly as written, unlike field names: "Linux" and "linux" make two
    // entries. The entry exists before its value is decoded, so a failure leaves it in the map.
    T& item = out[it.key()];
    if (base::Status st = each(it.value(), item); !st) {
      return base::Fail(base::Wrap(st.error(), "key \"" + it.key() + "\""));
    }
  }
  return {};
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view json) {
  base::Result<base::Json> v = base::ParseJson(json);
  if (!v) return base::Fail(v.error());
  Manifest m;
  base::JsonReader r(*v, kReadOptions);
  r.Read("product", m.product)
      .Read("channel", m.channel)
      .Read("version", m.version)
      .Read("issued", m.issued)
      .Read("notes", m.notes)
      .ReadWith("artifacts",
                [&](const base::Json& a) { return DecodeMap(a, m.artifacts, DecodeArtifact); })
      .ReadWith("components",
                [&](const base::Json& c) {
                  return DecodeMap(c, m.components, [](const base::Json& e, std::string& s) {
                    return base::DecodeJson(e, s);
                  });
                })
      .ReadWith("rollout",
                [&](const base::Json& p) {
                  // Decoded into a local first, so a bad value leaves m.rollout untouched.
                  int64_t percent = 0;
                  if (base::Status st = base::DecodeJson(p, percent); !st) return st;
                  m.rollout = percent;
                  return base::Status{};
                })
      .Read("rollout_salt", m.rollout_salt)
      .Read("rollback", m.rollback);
  // The chained reads are checked only here, so this must precede returning m.
  if (!r.status()) return base::Fail(r.status().error());
  return m;
}

}  // namespace zumro::update
