/*
 * Joins a badge catalog with a user's awards and progress into sorted views, and turns them into
 * display text. Views picks one award and one progress entry per badge; the BadgeView methods then
 * build titles, progress lines and keys from these, using PeriodShown for periods and FormatAmount
 * for amounts. Missing parts lead to shorter or empty text, never to an error.
 */
#include "apiv2/badge_views.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/digits.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "March 2025" for a period written YYYY-MM (month 01 to 12, nothing else),
// else the period as it is.
std::string PeriodShown(std::string_view p) {
  // The length is checked first, so the fixed positions below are in range. "2025-03" gives month
  // 3 and "March 2025", while "2025-13" and "2025-W3" come back unchanged.
  if (p.size() != 7 || p[4] != '-') return std::string(p);
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!IsDigit(p[i])) return std::string(p);
  }
  const int month = (p[5] - '0') * 10 + (p[6] - '0');
  if (month < 1 || month > 12) return std::string(p);
  return fmt::format("{} {}", base::MonthName(month), p.substr(0, 4));
}

// Bytes from 1000 up in decimal units.
std::string LargeBytes(int64_t amount) {
  static constexpr char kLetters[] = "KMGTPE";
  int count = 0;
  // For 2,500,000, q starts at 2500 and is divided once, so count is 1, the divisor 1,000,000 and
  // the text "2.5 MB". The limit of 5 keeps count within the six letters.
  for (int64_t q = amount / 1000; q >= 1000 && count < 5; q /= 1000) ++count;
  double divisor = 1000;
  for (int i = 0; i < count; ++i) divisor *= 1000;
  const double value = static_cast<double>(amount) / divisor;
  char text[64];
  // Tests the exact value, not the rounded one: 2,000,000 gives "2 MB", but 1,999,999 gives "2.0
  // MB".
  if (value == static_cast<double>(static_cast<int64_t>(value))) {
    std::snprintf(text, sizeof text, "%lld %cB", static_cast<long long>(value), kLetters[count]);
  } else {
    // printf rounds correctly, halves to even.
    std::snprintf(text, sizeof text, "%.1f %cB", value, kLetters[count]);
  }
  return text;
}

}  // namespace

std::string BadgeView::Title() const {
  std::string title = badge.name.empty() ? badge.id : badge.name;
  if (!earned) return title;
  if (std::string label = badge.LevelLabel(earned->level); !label.empty()) {
    title += " (" + label + ")";
  }
  if (earned->period && !earned->period->empty())
    title += " \u2014 " + PeriodShown(*earned->period);
  return title;
}

std::string BadgeView::ProgressText() const {
  if (!progress) return "";
  if (progress->unit == "flag") return "not yet";
  // Both amounts carry their unit, as in "3 GB of 10 GB".
  std::string text = FormatAmount(progress->current, progress->unit) + " of " +
                     FormatAmount(progress->target, progress->unit);
  if (earned) {
    if (std::string label = badge.LevelLabel(progress->next_level); !label.empty()) {
      text += " for " + label;
    }
  }
  return text;
}

std::string BadgeView::PeriodText() const {
  if (!earned || !earned->period || earned->period->empty()) return "";
  return PeriodShown(*earned->period);
}

std::string BadgeView::AwardKey() const {
  if (!earned) return "";
  // Level 2 of "gold" without a period gives "gold#2#"; the last "#" is always there.
  return fmt::format("{}#{}#{}", earned->id, earned->level, earned->period.value_or(""));
}

base::Json ToJson(const BadgeView& view) {
  base::Json v = base::Json::object();
  v["badge"] = ToJson(view.badge);
  if (view.earned) v["earned"] = ToJson(*view.earned);
  if (view.progress) v["progress"] = ToJson(*view.progress);
  return v;
}

std::vector<BadgeView> Views(const Catalog& catalog, const BadgesResponse& badges) {
  std::map<std::string, EarnedBadge, std::less<>> best;
  for (const EarnedBadge& e : badges.earned) {
    auto [it, added] = best.try_emplace(e.id, e);
    if (added) continue;
    // Level comes before time: a level 3 award from January beats a level 2 award from March. Two
    // awards of level 3 are decided by the later earned_at.
    if (e.level > it->second.level ||
        (e.level == it->second.level && e.earned_at > it->second.earned_at)) {
      it->second = e;
    }
  }
  std::map<std::string, BadgeProgress, std::less<>> progress;
  for (const BadgeProgress& p : badges.progress) progress.insert_or_assign(p.id, p);

  std::vector<BadgeView> views;
  // Walking the catalog, not the maps, drops entries for unknown badges and sets the order that
  // the stable sort keeps for ties.
  for (const Badge& b : catalog.badges) {
    BadgeView view{.badge = b};
    if (auto it = best.find(b.id); it != best.end()) view.earned = it->second;
    if (auto it = progress.find(b.id); it != progress.end()) view.progress = it->second;
    // Progress alone does not reveal a hidden badge; it needs an award.
    if (b.hidden_until_earned && !view.earned) continue;
    views.push_back(std::move(view));
  }
  // Each comparison is strict and made between views of the same kind, so equal views compare
  // false both ways, as the sort requires. An unearned badge without progress counts as 0 and
  // follows those with some.
  std::ranges::stable_sort(views, [](const BadgeView& a, const BadgeView& b) {
    if (a.earned.has_value() != b.earned.has_value()) return a.earned.has_value();
    if (a.earned) return a.earned->earned_at > b.earned->earned_at;
    return a.Fraction() > b.Fraction();
  });
  return views;
}

std::string FormatAmount(int64_t amount, std::string_view unit) {
  if (unit == "gb") return base::GroupDigits(amount) + " GB";
  if (unit == "usd") return "$" + base::GroupDigits(amount);
  if (unit == "bytes") {
    // Amounts below 1000 stop here, so LargeBytes can rely on at least one whole KB.
    if (amount < 1000) return fmt::format("{} B", amount);
    return LargeBytes(amount);
  }
  if (unit == "count" || unit.empty()) return base::GroupDigits(amount);
  if ((unit == "weeks" || unit == "years") && amount == 1) {
    // Drops the final "s", so "weeks" becomes "week".
    return "1 " + std::string(unit.substr(0, unit.size() - 1));
  }
  return base::GroupDigits(amount) + " " + std::string(unit);
}

}  // namespace zumro::apiv2
