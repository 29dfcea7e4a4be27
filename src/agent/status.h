// The engine's published snapshot and the words it is made of.
//
// Status goes to the status listeners (the tray, the file-manager menu, the
// storage and badge watchers), to the control API's status route and to the
// command line's JSON output. Stats is what a backend's Check gives; the main
// loop copies it into the Status, the upload counts as one record.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "storagelevel/level.h"

namespace zumro::agent {

// The engine's state word.
using State = std::string;
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kMounted = "mounted";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kNeedsLogin = "needs_login";

// Whether the drive is mounted: "mounted" and "reconnecting".
bool Up(std::string_view state);

// The uploads of the drive, as a backend counts them and the status shows
// them.
struct UploadCounts {
  int64_t uploads_queued = 0;
  int64_t uploads_in_progress = 0;
  int64_t pending_bytes = 0;
  int64_t errored_files = 0;

  // The files queued or uploading.
  int64_t Pending() const { return uploads_queued + uploads_in_progress; }

  friend bool operator==(const UploadCounts&, const UploadCounts&) = default;
};

struct Status : UploadCounts {
  State state{kSignedOut};
  std::string email;
  std::string mount_point;
  int64_t transfers = 0;
  int64_t quota_bytes = 0;
  int64_t used_bytes = 0;
  bool cache_out_of_space = false;
  std::string message;
  std::string version;
  std::string backend;
  base::Time since;
  int64_t deletes_queued = 0;
  int64_t deletes_done = 0;
  int64_t deletes_failed = 0;
  bool storage_full = false;
  std::string storage_level;

  int64_t Deleting() const { return deletes_queued - deletes_done; }

  // The JSON object, keys in declared order, the fields that are left out
  // when empty left out.
  base::Json ToJson() const;
  // Reads what ToJson writes (keys in any case, unknown keys ignored).
  static base::Result<Status> FromJson(const base::Json& v);

  friend bool operator==(const Status&, const Status&) = default;
};

struct Stats : UploadCounts {
  std::string location;
  bool cache_out_of_space = false;
  int64_t transfers = 0;
  bool offline = false;
  base::Time offline_since;
  std::string offline_reason;
  int64_t deletes_queued = 0;
  int64_t deletes_done = 0;
  int64_t deletes_failed = 0;
  base::Time quota_refused_at;
  // When rclone last finished an upload (zero: never since it started).
  base::Time uploaded_at;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The storage level of a status: full while storage_full is set, else the
// level of its used and quota bytes.
storagelevel::Level LevelOf(const Status& s);

// Takes used and quota bytes into s: storage_full is cleared once at least
// two per cent of the quota is free again, and storage_level follows.
void ApplyUsage(Status& s, int64_t used, int64_t quota);

// Sizes for people: "999 B", "1.0 KB", "999.9 KB", "1.0 MB" (decimal units,
// one decimal place, the next unit once the rounded value reaches 1000).
std::string HumanBytes(int64_t n);
// Digits in groups of three: "1,234,567", "-1,234".
std::string HumanCount(int64_t n);

}  // namespace zumro::agent
