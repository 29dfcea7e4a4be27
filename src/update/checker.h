// The release-feed client: fetches the signed manifest of one channel,
// verifies it, refuses replays, and decides what to offer.
//
// For each channel the feed serves "<feed>/<channel>/manifest.json" and
// beside it "manifest.json.sig", the Base64 text of an Ed25519 signature over
// the manifest's exact bytes. CheckOffer accepts a manifest only when one of
// the release-signing keys verifies it, when it names this product and the
// checker's channel, and when it was not issued before the newest manifest
// this computer accepted for that channel; then Decide turns it into an Offer
// (upgrade, signed rollback, held back by the staged roll-out, blocked after
// a crash loop here, or nothing).
//
//   update::Checker checker = update::NewChecker(settings.update_channel,
//                                                dirs.UpdateState());
//   auto r = checker.CheckOffer(ctx);
//   if (!r) return Fail(r.error());
//   if (r->offer.Install()) {
//     auto pkg = checker.Download(ctx, r->manifest, dirs.UpdateDir());
//     ...
//   }
//
// The newest issue time accepted is kept in "update-state.json", a compact
// JSON object: the "stable" channel's time under "issued", every other
// channel's under "issued_by_channel" (an object from channel name to time,
// written only once such a channel was accepted), so that checks of
// different channels never refuse each other's manifests. A check that cannot
// read its channel's time fails rather than risk taking a replay (see
// LastIssued), and so does one that cannot store a newer time.
//
// Thread-safe: a Checker is used by one thread at a time. Checkers in several
// processes may share a state file; each replaces it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace zumro::update {

inline const base::Error kErrNoSigningKey{
    "updates disabled: this build has no release signing key"};
inline const base::Error kErrBadSignature{"update manifest signature is not valid"};
inline const base::Error kErrManifestOlder{"update manifest is older than one already seen"};

// The channel of a checker made without one, and the one whose time the
// state file keeps under "issued".
inline constexpr std::string_view kDefaultChannel = "stable";

// Most bytes of a manifest and of its signature that are read.
inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kSignatureLimit = 4096;

// The release-signing keys of this build: the built-in key, then the extra
// comma-separated keys, each standard Base64 of 32 bytes. Both are set when
// the program is built; entries that do not decode to 32 bytes, and keys that
// SigningKeyProblem refuses (small-order or malformed points), are skipped.
// A development build (ZUMRO_DEV_ENDPOINTS) adds the comma-separated keys of
// ROVEREVODO_DEV_RELEASE_KEYS for its end-to-end tests.
std::vector<PublicKey> PublicKeys();

// The keys among these Base64 texts (each trimmed of white space) and the
// entries of the comma-separated list, in that order.
std::vector<PublicKey> ParsePublicKeys(std::string_view built_in, std::string_view extra_list);

enum OfferKind : int {
  kOfferNone = 0,      // nothing to install
  kOfferUpgrade = 1,   // a newer version
  kOfferRollback = 2,  // a signed rollback to an older version
};

// The decision on one manifest. At most one of: an action, held_back,
// version_blocked.
struct Offer {
  OfferKind action = kOfferNone;
  // A newer (or rollback) version exists, but this installation is outside
  // its staged roll-out.
  bool held_back = false;
  // The newer version was reverted on this computer after a crash loop.
  bool version_blocked = false;

  bool Install() const { return action != kOfferNone; }

  friend bool operator==(const Offer&, const Offer&) = default;
};

// Verifies the signature (Base64 text, white space around it ignored) over
// the manifest bytes with each key in turn, then decodes the manifest:
//   signature not Base64, not 64 bytes, or no key verifies -> kErrBadSignature
//   bytes not a manifest -> "parse manifest: <cause>"
//   "v" + version not a semantic version -> "manifest version \"x\" is not semver"
base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature,
                              const std::vector<PublicKey>& keys);

struct CheckResult {
  Manifest manifest{};
  Offer offer{};
};

// A downloaded and verified package.
struct Downloaded {
  std::string path{};
  Artifact artifact{};
};

struct Checker {
  // Base address of the feed.
  std::string feed_url{};
  std::string channel{};
  std::vector<PublicKey> keys{};
  // The running version.
  std::string current{};
  // "update-state.json"; empty switches off the stored issue times.
  std::string state_path{};
  // For the feed requests and the package download.
  base::HttpClient http{};
  // This installation's identifier; empty keeps it out of partial roll-outs.
  std::string install_id{};
  // Versions reverted on this computer.
  std::vector<std::string> blocked{};
  // Why that list cannot be read ("update-health.json" damaged or unreadable,
  // or a damaged one kept beside it); no upgrade is offered while it is set.
  std::optional<base::Error> blocked_error{};

  // The whole check, in this order:
  //   no keys -> kErrNoSigningKey (nothing fetched)
  //   GET manifest (1 MiB read at most), GET manifest + ".sig" (4096 bytes):
  //     a status other than 200 -> "fetch <url>: HTTP <status>"; transport and
  //     context errors unchanged
  //   Verify
  //   product or channel not ours -> "manifest is for p/c, not roverevodo/<channel>"
  //   the channel's stored time unreadable -> "update state unreadable: …"
  //   a newer version while blocked_error is set -> "update health
  //     unreadable: <cause>" (after the time is stored)
  //   issued before the channel's stored time -> kErrManifestOlder (nothing
  //     written); issued later -> stored ("save update state: …" when that
  //     fails)
  //   Decide
  base::Result<CheckResult> CheckOffer(const base::Context& ctx);

  // The decision for this running version, block list and installation id:
  //   newer: blocked -> version_blocked; else upgrade, or held_back outside
  //          the roll-out
  //   older with "rollback": rollback, or held_back outside the roll-out
  //   otherwise nothing
  Offer Decide(const Manifest& m) const;

  // Downloads the manifest's "linux-amd64" package into folder (see
  // download.h for the rules and the errors) and returns its path.
  base::Result<Downloaded> Download(const base::Context& ctx, const Manifest& m,
                                    std::string_view folder) const;

  // "<feed without trailing slashes>/<channel as one segment>/manifest.json".
  std::string ManifestURL() const;

  // The newest issue time stored for this channel; the zero time when there
  // is none or the file is missing. A file that cannot be read, or this
  // channel's entry in it that does not decode, is "update state unreadable:
  // <cause>"; a damaged file is moved beside itself (".damaged" appended),
  // a damaged entry copied there with the file and removed from it, so that
  // the next check starts afresh. Other channels' entries never count.
  base::Result<base::Time> LastIssued() const;
  // Stores t as this channel's time, keeping every other entry as it is.
  // A failure to write is "save update state: <cause>".
  base::Status SaveIssued(const base::Time& t) const;
};

// A checker for the channel ("stable" when empty) with this build's keys and
// feed, the running version and a 300 s limit on each exchange. With a state
// path, its folder also gives the installation id (made when missing; a
// failure leaves it empty) and the block list of "update-health.json" there
// (empty, and blocked_error set, when that cannot be read or a damaged one
// is kept beside it).
Checker NewChecker(std::string_view channel, std::string_view state_path);

// Whether version a is newer than version b (see semver.h).
bool Newer(std::string_view a, std::string_view b);

}  // namespace zumro::update
