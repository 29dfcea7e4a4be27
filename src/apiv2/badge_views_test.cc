/*
 * Checks how a catalog and an account's awards and progress are joined into an ordered list of
 * views, and how a view is turned into titles, keys, amounts and JSON. The first test runs Views
 * twice on one response and adds awards in between, so its second half builds on the first. The
 * other tests fill their views or amounts by hand and compare exact text, independent of the
 * joining. Dates are fixed, since the expected order depends on them.
 */
#include "apiv2/badge_views.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "apiv2/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using testing::T;
// Levels are numbered from 1 and have no labels of their own, so Leveled("a", 3) holds levels 1, 2
// and 3 and falls back on the built-in level names. An n of 0 gives a badge without levels.
Badge Leveled(std::string id, int n, std::string name = "") {
  Badge b{.id = std::move(id), .name = std::move(name)};
  for (int i = 1; i <= n; ++i) b.levels.push_back({.level = i});
  return b;
}

// Reduces views to their ids in order, so one comparison checks both which badges are present and
// where they stand.
std::vector<std::string> Ids(const std::vector<BadgeView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.badge.id);
  return out;
}

// The id "gone" has an award and progress but no catalog entry. It must yield no view, although
// its award is the newest of all.
TEST(ViewsTest, BestAwardProgressAndOrder) {
  Badge hidden = Leveled("hidden", 1);
  hidden.hidden_until_earned = true;
  const Catalog catalog{.catalog_version = "7",
                        .badges = {Leveled("a", 3), Leveled("b", 3), Leveled("c", 1),
                                   Leveled("d", 1), Leveled("e", 1), hidden, Leveled("f", 1)}};
  BadgesResponse r{
      .earned =
          {{.id = "a", .level = 2, .earned_at = T("2025-01-01T00:00:00Z")},
           {.id = "a", .level = 1, .earned_at = T("2025-06-01T00:00:00Z")},
           {.id = "b", .level = 1, .earned_at = T("2025-03-01T00:00:00Z"), .period = "first"},
           {.id = "b", .level = 1, .earned_at = T("2025-03-01T00:00:00Z"), .period = "second"},
           {.id = "gone", .level = 1, .earned_at = T("2026-01-01T00:00:00Z")}},
      .progress = {{.id = "c", .current = 3, .target = 10},
                   {.id = "d", .current = 1, .target = 10},
                   {.id = "d", .current = 7, .target = 10},
                   {.id = "f", .current = 5, .target = 0},
                   {.id = "gone", .current = 9, .target = 10}},
  };
  // Badge a is placed by its level 2 award of January, not by the level 1 award of June, so b with
  // its March award comes first. Among the unearned, d has 7/10 = 0.7 and c 3/10 = 0.3.
  auto views = Views(catalog, r);
  // Earned first, the later award first; then by fraction, ties in catalog
  // order (e has no progress, f a target of 0: both 0); hidden is left out.
  EXPECT_EQ(Ids(views), (std::vector<std::string>{"b", "a", "d", "c", "e", "f"}));
  // The higher level wins over a later award; equal awards keep the first.
  EXPECT_EQ(views[1].earned->level, 2);
  EXPECT_EQ(views[0].earned->period, "first");
  // d has two progress entries, 1 of 10 and 7 of 10; the view must hold the one with 7.
  EXPECT_EQ(views[2].progress->current, 7);
  // Index 4 is e, which has no entry at all: its progress stays unset instead of becoming a zero
  // record.
  EXPECT_FALSE(views[4].progress);
  EXPECT_TRUE(views[1].Maxed());
  EXPECT_FALSE(views[2].Maxed());

  // At an equal level a strictly later award wins.
  r.earned.push_back(
      {.id = "b", .level = 1, .earned_at = T("2025-04-01T00:00:00Z"), .period = "third"});
  // Once earned, the hidden badge shows, first when newest.
  r.earned.push_back({.id = "hidden", .level = 1, .earned_at = T("2025-12-01T00:00:00Z")});
  // b now counts from April, still ahead of a in January, and hidden enters at the front with
  // December. That shifts b to index 1 for the check of its period.
  views = Views(catalog, r);
  EXPECT_EQ(Ids(views), (std::vector<std::string>{"hidden", "b", "a", "d", "c", "e", "f"}));
  EXPECT_EQ(views[1].earned->period, "third");
}

// A title is the name, then the level's name in brackets if the badge has several levels, then the
// period after a dash. A period such as "2025-03" is written out as a month; "2025-3", "2025" and
// "2025-13" do not fit that form and are shown unchanged. The key is id#level#period, with the raw
// period, and is empty for a badge not earned.
TEST(ViewsTest, TitlesAndTexts) {
  const Badge one = Leveled("solo", 1, "Solo");
  Badge three = Leveled("tri", 3, "Uploader");
  // Index 2 is level 3, because the levels are numbered from 1.
  three.levels[2].label = "Legend";
  // Two levels are needed here: with one, the title would carry no level name and "Bronze" would
  // not appear.
  const Badge nameless = Leveled("raw-id", 2);
  const struct {
    BadgeView view;
    const char* title;
    const char* period;
    const char* key;
  } kCases[] = {
      {{.badge = one}, "Solo", "", ""},
      {{.badge = one, .earned = EarnedBadge{.id = "solo", .level = 1}}, "Solo", "", "solo#1#"},
      {{.badge = three, .earned = EarnedBadge{.id = "tri", .level = 2}},
       "Uploader (Silver)",
       "",
       "tri#2#"},
      {{.badge = three, .earned = EarnedBadge{.id = "tri", .level = 3, .period = "2025-03"}},
       "Uploader (Legend) \u2014 March 2025",
       "March 2025",
       "tri#3#2025-03"},
      {{.badge = one, .earned = EarnedBadge{.id = "solo", .level = 1, .period = "2025-3"}},
       "Solo \u2014 2025-3",
       "2025-3",
       "solo#1#2025-3"},
      {{.badge = one, .earned = EarnedBadge{.id = "solo", .level = 1, .period = "2025"}},
       "Solo \u2014 2025",
       "2025",
       "solo#1#2025"},
      {{.badge = one, .earned = EarnedBadge{.id = "solo", .level = 1, .period = "2025-13"}},
       "Solo \u2014 2025-13",
       "2025-13",
       "solo#1#2025-13"},
      {{.badge = one, .earned = EarnedBadge{.id = "solo", .level = 1, .period = ""}},
       "Solo",
       "",
       "solo#1#"},
      {{.badge = nameless, .earned = EarnedBadge{.id = "raw-id", .level = 1, .period = "2026-12"}},
       "raw-id (Bronze) \u2014 December 2026",
       "December 2026",
       "raw-id#1#2026-12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.view.Title(), c.title);
    EXPECT_EQ(c.view.PeriodText(), c.period);
    EXPECT_EQ(c.view.AwardKey(), c.key);
  }

  // A flag shows "not yet" whatever its numbers, here 9 of 1. The "for Silver" ending needs an
  // earned award and a name for next_level: the bytes case has no award, and the single-level
  // badge has no level names, so both end after the amounts.
  const struct {
    BadgeView view;
    const char* want;
  } kProgress[] = {
      {{.badge = three}, ""},
      {{.badge = three, .progress = BadgeProgress{.current = 9, .target = 1, .unit = "flag"}},
       "not yet"},
      {{.badge = three,
        .progress =
            BadgeProgress{.next_level = 2, .current = 1500, .target = 2000, .unit = "bytes"}},
       "1.5 KB of 2 KB"},
      {{.badge = three,
        .earned = EarnedBadge{.id = "tri", .level = 1},
        .progress = BadgeProgress{.next_level = 2, .current = 3, .target = 10, .unit = "gb"}},
       "3 GB of 10 GB for Silver"},
      {{.badge = one,
        .earned = EarnedBadge{.id = "solo", .level = 1},
        .progress = BadgeProgress{.next_level = 2, .current = 3, .target = 10}},
       "3 of 10"},
  };
  for (const auto& c : kProgress) EXPECT_EQ(c.view.ProgressText(), c.want);
}

// Byte units go in steps of 1000 and are chosen before rounding, so 999,999 gives "1000.0 KB", not
// "1 MB". Exact multiples drop the decimal, hence "2 KB" but "2.0 MB" for 1,999,999. The results
// for 1050 and 1250 are those of a double printed to one decimal: 1.05 is stored slightly above
// itself and goes up, 1.25 is an exact tie and goes to the even digit.
TEST(FormatAmountTest, ByUnit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The smallest value has no positive counterpart in int64_t, so formatting it by negating first
  // would overflow. It is tried both as bytes and with grouped digits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t amount;
    const char* unit;
    const char* want;
  } kCases[] = {
      {999, "bytes", "999 B"},
      {-5000, "bytes", "-5000 B"},
      {1000, "bytes", "1 KB"},
      {1050, "bytes", "1.1 KB"},
      {1250, "bytes", "1.2 KB"},
      {1500, "bytes", "1.5 KB"},
      {2000, "bytes", "2 KB"},
      {999'999, "bytes", "1000.0 KB"},
      {1'999'999, "bytes", "2.0 MB"},
      {1'000'000'000, "bytes", "1 GB"},
      {kMax, "bytes", "9.2 EB"},
      {kMin, "bytes", "-9223372036854775808 B"},
      {1, "weeks", "1 week"},
      {2, "weeks", "2 weeks"},
      {-1, "weeks", "-1 weeks"},
      {1, "years", "1 year"},
      {1, "days", "1 days"},
      {5, "usd", "$5"},
      {1234567, "usd", "$1,234,567"},
      {1234, "gb", "1,234 GB"},
      {1234, "count", "1,234"},
      {-1234, "", "-1,234"},
      {kMax, "count", "9,223,372,036,854,775,807"},
      {kMin, "", "-9,223,372,036,854,775,808"},
      {3, "files", "3 files"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatAmount(c.amount, c.unit), c.want) << c.amount << " " << c.unit;
  }
}

TEST(ViewsTest, JsonLeavesOutWhatIsAbsent) {
  const BadgeView view{.badge = Badge{.id = "x"}};
  // The whole text is compared, so the order of the members counts as well as the absence of
  // "earned" and "progress".
  EXPECT_EQ(*base::EncodeJson(ToJson(view)),
            R"({"badge":{"id":"x","category":"","name":"","description":"","levels":[],)"
            R"("icon":"","hidden_until_earned":false}})");
  const BadgeView earned{.badge = Badge{.id = "x"}, .earned = EarnedBadge{.id = "x"}};
  EXPECT_TRUE(ToJson(earned).contains("earned"));
  EXPECT_FALSE(ToJson(earned).contains("progress"));
  // Inside an award the rule differs: a missing period is written as null, and the member itself
  // stays.
  EXPECT_TRUE(ToJson(earned)["earned"]["period"].is_null());
}

}  // namespace
}  // namespace zumro::apiv2
