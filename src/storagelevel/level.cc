#include "storagelevel/level.h"

#include <limits>

namespace zumro::storagelevel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t Saturate(__int128 v) { return v > kMax ? kMax : static_cast<int64_t>(v); }

struct Threshold {
  Level level;
  int64_t percent;
};

// Walked from the top: the first row the usage reaches gives the level. Full
// is no row: it is used reaching the quota, decided before the percentage.
constexpr Threshold kThresholds[] = {
    {Level::kWarn95, 95},
    {Level::kWarn90, 90},
    {Level::kWarn80, 80},
};

}  // namespace

std::string String(Level level) {
  switch (level) {
    case Level::kOk:
      return "ok";
    case Level::kWarn80:
      return "warn_80";
    case Level::kWarn90:
      return "warn_90";
    case Level::kWarn95:
      return "warn_95";
    case Level::kFull:
      return "full";
    case Level::kNone:
      break;
  }
  return "";
}

Level Parse(std::string_view s) {
  for (int i = 1; i <= 5; ++i) {
    Level l = static_cast<Level>(i);
    if (s == String(l)) return l;
  }
  return Level::kNone;
}

int64_t Percent(int64_t used, int64_t quota) {
  if (quota <= 0) return 0;
  if (used < 0) used = 0;
  // In 128 bits the product cannot overflow, and dividing last keeps the
  // true percentage for quotas of any size.
  return Saturate(static_cast<__int128>(used) * 100 / quota);
}

Level Of(int64_t used, int64_t quota) {
  if (quota <= 0) return Level::kNone;
  if (used >= quota) return Level::kFull;
  int64_t p = Percent(used, quota);
  for (const Threshold& t : kThresholds) {
    if (p >= t.percent) return t.level;
  }
  return Level::kOk;
}

Level Notifier::Observe(int64_t used, int64_t quota) {
  Level l = Of(used, quota);
  if (l == Level::kNone) return Level::kNone;
  if (last == Level::kNone) last = Level::kOk;
  if (l > last) {
    last = l;
    return l;
  }
  if (l < last) {
    // Usage two points higher: a level is forgotten only once usage is
    // that far below its threshold.
    int64_t margin_used = Saturate(static_cast<__int128>(used) + 2 * (quota / 100));
    Level h = Of(margin_used, quota);
    if (h < last) last = h;
  }
  return Level::kNone;
}

Level Notifier::ObserveFull() {
  if (last == Level::kFull) return Level::kNone;
  last = Level::kFull;
  return Level::kFull;
}

}  // namespace zumro::storagelevel
