// The update-health state file, "update-health.json" in the configuration
// folder: the update on probation, the latest run and its crashes, the
// versions reverted on this computer and the record of every automatic
// revert. The tracker (health.h) is its only writer; the release check reads
// its block list.
//
// The file is JSON indented by two spaces, keys in the order of the fields
// below, without a final newline; times in RFC 3339, written in UTC by the
// tracker. Keys that the records do not name are ignored on reading.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::update {

// The state file's name in the configuration folder.
inline constexpr std::string_view kHealthFileName = "update-health.json";

// An installer file: a downloaded package, or a copy kept for a revert.
struct Installer {
  std::string version;
  std::string path;
  // 64 hexadecimal digits: lower case when computed here, as the manifest
  // gave it for a downloaded package.
  std::string sha256;
  // The package kind of the manifest's artifact.
  std::string kind;

  friend bool operator==(const Installer&, const Installer&) = default;
};

// The update on probation.
struct PendingVerification {
  std::string version;
  // The version it replaced.
  std::string from;
  // The downloaded package of the new version.
  std::optional<Installer> installer;
  // The kept installer of the version it replaced: what a revert restores.
  std::optional<Installer> previous;
  // When the update began.
  base::Time since;
  // A revert to previous has been decided.
  bool reverting = false;

  friend bool operator==(const PendingVerification&, const PendingVerification&) = default;
};

// One automatic revert after a crash loop.
struct Revert {
  // The version that kept crashing, and the one to restore.
  std::string from;
  std::string to;
  // When the revert was decided.
  base::Time at;
  // The crash-loop text.
  std::string reason;
  // Why restoring failed; empty while it has not.
  std::string error;
  // The user has been shown this record.
  bool notified = false;
  // Kept as read; never set by this program.
  bool reported = false;

  // The sentence the user is shown about this revert.
  std::string Message() const;

  friend bool operator==(const Revert&, const Revert&) = default;
};

struct HealthState {
  // The kept installer of the version last declared healthy.
  std::optional<Installer> current;
  std::optional<PendingVerification> pending;
  // A run of version has started and not yet recorded a clean stop.
  bool running = false;
  // When that run started; the zero time before the first start.
  base::Time started_at;
  std::string version;
  // Start times of recent runs that ended without a clean stop.
  std::vector<base::Time> crashes;
  // Versions reverted on this computer; never offered again.
  std::vector<std::string> blocked;
  // Every automatic revert decided, oldest first.
  std::vector<Revert> reverts;

  friend bool operator==(const HealthState&, const HealthState&) = default;
};

// The file's bytes for a state. Fails only for times that cannot be written.
base::Result<std::string> EncodeHealth(const HealthState& state);

// Decodes the file's bytes; errors name the key that did not fit.
base::Result<HealthState> DecodeHealth(std::string_view text);

// In the chain of LoadHealth's error for a file that does not decode.
inline const base::Error kErrHealthDamaged{"damaged update health file"};

// Reads the state file at path. A missing file is the empty state. Any other
// read error is returned as it is; bytes that do not decode give
// "parse <path>: <cause>" with kErrHealthDamaged in the chain. On an error
// the state to go on with is the empty one.
base::Result<HealthState> LoadHealth(std::string_view path);

}  // namespace zumro::update
