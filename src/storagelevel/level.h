// How full the account's storage is, as one of a few levels, and the rule
// that decides when a level is worth telling the user.
//
// Levels follow the whole percentage used, rounded down: ok below 80,
// warn_80, warn_90, warn_95, and full once used reaches the quota; none when
// no quota is known. A Notifier announces only rises, and forgets a level
// only after usage falls two points below its threshold, so usage hovering
// around a threshold is announced once.
//
// The functions are pure. A Notifier is not thread-safe: its owner
// serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zumro::storagelevel {

enum class Level : int {
  kNone = 0,  // no quota known
  kOk = 1,    // below 80 %
  kWarn80 = 2,
  kWarn90 = 3,
  kWarn95 = 4,
  kFull = 5,  // used at or above the quota
};

// "ok", "warn_80", "warn_90", "warn_95", "full"; "" for none and any other value.
std::string String(Level level);

// The level whose text is exactly s (case-sensitive); none for anything else.
Level Parse(std::string_view s);

// The whole percentage of quota that used is, rounded down; 0 when quota is
// 0 or less; a negative used counts as 0. Not capped at 100; saturates at the
// largest int64.
int64_t Percent(int64_t used, int64_t quota);

// The level of a usage: none when quota is 0 or less.
Level Of(int64_t used, int64_t quota);

// The level last announced for one account, and the rule for the next one.
struct Notifier {
  // Set by the owner when it makes the notifier (restored from its file);
  // none counts as ok at the first observation.
  Level last = Level::kNone;

  // The level to announce now, or none. Only a rise announces (a jump over
  // several levels announces the highest); a fall lowers last only to the
  // level of usage two percentage points higher. A missing quota changes
  // nothing.
  Level Observe(int64_t used, int64_t quota);

  // For a "storage full" signal from elsewhere: full when that is news, else none.
  Level ObserveFull();
};

}  // namespace zumro::storagelevel
