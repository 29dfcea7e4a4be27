// Badges as the command line, the desktop app and the badge watcher's
// notices show them: one view per badge of the catalog that the user may
// see, with its best award and its progress, in the order shown, and every
// text and amount of a badge.
//
//   for (const BadgeView& v : apiv2::Views(catalog, badges)) {
//     print(v.Title(), v.ProgressText());
//   }
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/badges.h"
#include "base/json.h"

namespace zumro::apiv2 {

// One badge as shown.
struct BadgeView {
  Badge badge{};                            // "badge"
  std::optional<EarnedBadge> earned{};      // "earned": its best award; left out when none
  std::optional<BadgeProgress> progress{};  // "progress": left out when none

  // The name (the id when it has none); for an award, " (<level label>)"
  // when the level has a name, and " — <period>" when the award has a
  // period.
  std::string Title() const;
  // "" without progress; "not yet" for a "flag"; else "<current> of
  // <target>" in the unit, and " for <next level's label>" once earned.
  std::string ProgressText() const;
  // The award's period as shown ("March 2025" for "2025-03", else as sent),
  // "" without one.
  std::string PeriodText() const;
  // "" when not earned, else "<id>#<level>#<period>" (an empty period when
  // none): names one award.
  std::string AwardKey() const;
  // Earned, and no further level to reach.
  bool Maxed() const { return earned.has_value() && !progress.has_value(); }
  // The progress's Fraction, 0 without progress.
  double Fraction() const { return progress ? progress->Fraction() : 0; }

  friend bool operator==(const BadgeView&, const BadgeView&) = default;
};

// The JSON form: {"badge", "earned", "progress"}, the last two left out
// when absent.
base::Json ToJson(const BadgeView& view);

// The views of the catalog's badges, with for each its best award (the
// highest level; at an equal level the strictly later one, so of equal
// awards the first) and its last progress entry. A badge hidden until
// earned and not earned is left out; awards and progress of badges the
// catalog lacks are dropped. Sorted stably: earned first, the latest award
// first; then the unearned by fraction, the largest first.
std::vector<BadgeView> Views(const Catalog& catalog, const BadgesResponse& badges);

// An amount in a badge's unit:
//   "gb"              "1,234 GB"
//   "usd"             "$5"
//   "bytes"           "999 B", "1 KB", "1.1 KB", "2.0 MB" (decimal units, one
//                     decimal unless whole)
//   "count", ""       "1,234"
//   "weeks", "years"  "1 week", "1 year" for 1, else as any other unit
//   any other         "<n> <unit>"
std::string FormatAmount(int64_t amount, std::string_view unit);

}  // namespace zumro::apiv2
