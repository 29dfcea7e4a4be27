// The release description that the release feed serves for one channel, and
// what it says about the staged roll-out.
//
// A manifest is JSON; keys not named here are ignored. Its bytes are signed
// as served, so nothing is normalised before the signature is checked (see
// checker.h); ParseManifest only decodes bytes whose signature held.
//
//   {"product":"roverevodo","channel":"stable","version":"3.2.4",
//    "issued":"2025-06-01T10:00:00Z","notes":"…",
//    "artifacts":{"linux-amd64":{"url":"roverevodo-3.2.4.deb",
//                                "sha256":"…","size":123,"kind":"deb"}},
//    "rollout":25,"rollout_salt":"june","rollback":false}
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zumro::update {

// The product every manifest must name.
inline constexpr std::string_view kProduct = "roverevodo";
// The key of this program's package in Manifest::artifacts.
inline constexpr std::string_view kPlatform = "linux-amd64";

// One downloadable package.
struct Artifact {
  // Absolute, or relative to the manifest's own address.
  std::string url{};
  // SHA-256 of the file, 64 hexadecimal digits in either letter case.
  std::string sha256{};
  // Length in bytes; 0 or less: not given.
  int64_t size = 0;
  // Carried into the record of a kept installer; not interpreted here.
  std::string kind{};

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
  std::string product{};
  std::string channel{};
  // A semantic version without a leading "v" ("3.2.4", "3.3.0-beta.1").
  std::string version{};
  // When the manifest was issued, with the offset it was written in; the zero
  // time when the manifest has none.
  base::Time issued{};
  std::string notes{};
  // Packages by platform key ("linux-amd64").
  std::map<std::string, Artifact> artifacts{};
  // Read and not used.
  std::map<std::string, std::string> components{};
  // Percentage of installations that get the release; none: every one.
  std::optional<int64_t> rollout{};
  // Seed of the roll-out buckets; the version stands in when empty.
  std::string rollout_salt{};
  // The release may replace a newer running version.
  bool rollback = false;

  // The roll-out percentage clamped to 0..100; 100 without "rollout".
  int RolloutPercent() const;

  // Whether the installation with this identifier gets the release: always
  // at 100 %, never at 0 % or with an empty identifier, else when its Bucket
  // for the seed lies below the percentage.
  bool InRollout(std::string_view install_id) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Decodes manifest JSON. Errors name the key that did not fit ("issued: …").
base::Result<Manifest> ParseManifest(std::string_view json);

}  // namespace zumro::update
