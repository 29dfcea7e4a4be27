/*
 * Turns a Status into JSON and back, keeps its storage level in step with its usage figures, and
 * words sizes and counts for people. The level is derived, not independent: ApplyUsage stores the
 * new figures, settles the storage_full flag and only then takes the level from LevelOf, which
 * puts the flag before the figures. Nothing here locks or keeps state between calls.
 */
#include "agent/status.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/digits.h"
#include "base/timefmt.h"

namespace zumro::agent {

bool Up(std::string_view state) { return state == kMounted || state == kReconnecting; }

// Zero upload counts, queued and done deletes and the version are written even when zero or empty,
// so a reader finds those keys in every object.
base::Json Status::ToJson() const {
  base::Json j = base::Json::object();
  j["state"] = state;
  base::SetIfNotEmpty(j, "email", email);
  base::SetIfNotEmpty(j, "mount_point", mount_point);
  j["uploads_queued"] = uploads_queued;
  j["uploads_in_progress"] = uploads_in_progress;
  j["pending_bytes"] = pending_bytes;
  j["errored_files"] = errored_files;
  base::SetIfNotZero(j, "transfers", transfers);
  base::SetIfNotZero(j, "quota_bytes", quota_bytes);
  base::SetIfNotZero(j, "used_bytes", used_bytes);
  if (cache_out_of_space) j["cache_out_of_space"] = true;
  base::SetIfNotEmpty(j, "message", message);
  j["version"] = version;
  base::SetIfNotEmpty(j, "backend", backend);
  j["since"] = base::FormatRFC3339(since);
  j["deletes_queued"] = deletes_queued;
  j["deletes_done"] = deletes_done;
  base::SetIfNotZero(j, "deletes_failed", deletes_failed);
  if (storage_full) j["storage_full"] = true;
  base::SetIfNotEmpty(j, "storage_level", storage_level);
  return j;
}

base::Result<Status> Status::FromJson(const base::Json& v) {
  Status s;
  // A new Status begins as "signed_out"; cleared, an object without a state gives an empty word
  // instead of claiming that nobody is signed in.
  s.state.clear();
  base::JsonReader r(v, {.fold_case = true});
  r.Read("state", s.state)
      .Read("email", s.email)
      .Read("mount_point", s.mount_point)
      .Read("uploads_queued", s.uploads_queued)
      .Read("uploads_in_progress", s.uploads_in_progress)
      .Read("pending_bytes", s.pending_bytes)
      .Read("errored_files", s.errored_files)
      .Read("transfers", s.transfers)
      .Read("quota_bytes", s.quota_bytes)
      .Read("used_bytes", s.used_bytes)
      .Read("cache_out_of_space", s.cache_out_of_space)
      .Read("message", s.message)
      .Read("version", s.version)
      .Read("backend", s.backend)
      .Read("since", s.since)
      .Read("deletes_queued", s.deletes_queued)
      .Read("deletes_done", s.deletes_done)
      .Read("deletes_failed", s.deletes_failed)
      .Read("storage_full", s.storage_full)
      .Read("storage_level", s.storage_level);
  if (!r.status()) return base::Fail(r.status().error());
  return s;
}

storagelevel::Level LevelOf(const Status& s) {
  if (s.storage_full) return storagelevel::Level::kFull;
  return storagelevel::Of(s.used_bytes, s.quota_bytes);
}

void ApplyUsage(Status& s, int64_t used, int64_t quota) {
  s.used_bytes = used;
  s.quota_bytes = quota;
  // Without a positive quota there is nothing to measure free space against, so a set flag stays
  // set.
  if (s.storage_full && quota > 0) {
    // In 128 bits, as the levels are computed: used + margin cannot wrap.
    __int128 with_margin = static_cast<__int128>(used) + 2 * static_cast<__int128>(quota / 100);
    if (with_margin < quota) s.storage_full = false;
  }
  // Must come after the flag is settled, since LevelOf answers full for as long as it is set,
  // whatever the figures say.
  s.storage_level = storagelevel::String(LevelOf(s));
}

std::string HumanBytes(int64_t n) {
  const base::ScaledBytes s = base::ScaleBytes(n);
  if (s.power == 0) return fmt::format("{} B", n);
  // Indexed by power less one: power 1 gives K, and the largest int64_t, about 9.2 * 10^18, needs
  // power 6, the E.
  static constexpr char kPrefixes[] = "KMGTPE";
  return fmt::format("{:.1f} {}B", s.value, kPrefixes[s.power - 1]);
}

std::string HumanCount(int64_t n) { return base::GroupDigits(n); }

}  // namespace zumro::agent
