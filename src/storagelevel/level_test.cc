/*
 * Checks the level arithmetic with tables of used and quota, then the announcing rule with
 * sequences of observations. The sequences go through ExpectSteps, which feeds one Notifier in
 * order, so each step starts from the level the step before left in last. A quota of 100 makes
 * bytes and percentages the same number, while quotas near the int64 maximum reach the 128-bit
 * products and the saturation.
 */
#include "storagelevel/level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zumro::storagelevel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 10^15 bytes. 99.5 of these times 100 is 9.95 × 10^18, already above the int64 maximum of about
// 9.22 × 10^18, so the petabyte rows need the wide product too.
constexpr int64_t kPB = 1'000'000'000'000'000;

TEST(LevelTest, TextsRoundTripAndParseIsExact) {
  for (Level l : {Level::kOk, Level::kWarn80, Level::kWarn90, Level::kWarn95, Level::kFull}) {
    EXPECT_EQ(Parse(String(l)), l) << String(l);
  }
  EXPECT_EQ(String(Level::kWarn80), "warn_80");
  EXPECT_EQ(String(Level::kNone), "");
  // Level has int as its fixed underlying type, so it can hold values without an enumerator. They
  // match no case in String and reach its final return.
  EXPECT_EQ(String(static_cast<Level>(6)), "");
  EXPECT_EQ(String(static_cast<Level>(-1)), "");
  EXPECT_EQ(Parse("warn_90"), Level::kWarn90);
  EXPECT_EQ(Parse("WARN_90"), Level::kNone);
  // Parse compares only with the texts of values 1 to 5, none of them empty, so the empty text of
  // kNone is never a match.
  EXPECT_EQ(Parse(""), Level::kNone);
  EXPECT_EQ(Parse("ok "), Level::kNone);
}

struct PercentCase {
  int64_t used, quota, want;
};

TEST(LevelTest, Percent) {
  const PercentCase cases[] = {
      {150, 100, 150},
      {-5, 100, 0},
      {5, 0, 0},
      {5, -1, 0},
      {7999, 10000, 79},
      {kMax, 1, kMax},                    // saturated, not wrapped
      {kMax, 2, kMax},                    // 50 × the int64 range: still saturated
      {kMax / 100 + 1, kMax / 100, 100},  // the product passes 64 bits
      {kMax - 1, kMax, 99},
      {kMax, kMax, 100},
      {99 * kPB + kPB / 2, 100 * kPB, 99},  // 99.5 % of 100 PB
      {kPB, 100 * kPB, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Percent(c.used, c.quota), c.want) << c.used << " of " << c.quota;
  }
}

struct OfCase {
  int64_t used, quota;
  Level want;
};

TEST(LevelTest, Of) {
  const OfCase cases[] = {
      {0, 0, Level::kNone},
      {5, -1, Level::kNone},
      {100, 100, Level::kFull},
      {150, 100, Level::kFull},
      {99, 100, Level::kWarn95},
      {95, 100, Level::kWarn95},
      {94, 100, Level::kWarn90},
      {90, 100, Level::kWarn90},
      {89, 100, Level::kWarn80},
      {7999, 10000, Level::kOk},
      {8000, 10000, Level::kWarn80},
      {0, 100, Level::kOk},
      {-5, 100, Level::kOk},
      {kMax - 1, kMax, Level::kWarn95},
      {kMax, 1, Level::kFull},
      {99 * kPB + kPB / 2, 100 * kPB, Level::kWarn95},
      {90 * kPB, 100 * kPB, Level::kWarn90},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Of(c.used, c.quota), c.want) << c.used << " of " << c.quota;
  }
}

// One observation and what it should announce and leave remembered.
struct Step {
  int64_t used;
  Level announce;
  Level last;
};

// Takes n by reference because the remembered level must carry over between steps. A failed step
// does not stop the later ones, so one wrong level can show up as several failures.
void ExpectSteps(Notifier& n, int64_t quota, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    EXPECT_EQ(n.Observe(s.used, quota), s.announce) << "used " << s.used;
    EXPECT_EQ(n.last, s.last) << "used " << s.used;
  }
}

TEST(NotifierTest, AnnouncesRisesOnlyAndTheHighestOfAJump) {
  Notifier n;
  ExpectSteps(n, 100,
              {
                  {50, Level::kNone, Level::kOk},
                  {85, Level::kWarn80, Level::kWarn80},
                  {96, Level::kWarn95, Level::kWarn95},
                  {97, Level::kNone, Level::kWarn95},
                  {100, Level::kFull, Level::kFull},
              });
}

TEST(NotifierTest, ForgetsALevelOnlyTwoPointsBelowIt) {
  Notifier n{Level::kWarn80};
  ExpectSteps(n, 100,
              {
                  {79, Level::kNone, Level::kWarn80},  // 79 + 2 is still warn_80
                  {80, Level::kNone, Level::kWarn80},
                  {77, Level::kNone, Level::kOk},  // 77 + 2 is ok
                  {80, Level::kWarn80, Level::kWarn80},
              });
}

TEST(NotifierTest, AFallDropsStraightToTheLevelBelow) {
  Notifier n{Level::kWarn95};
  // The margin gives 50 + 2 = 52, which is ok, so a single call takes last past warn_90 and
  // warn_80.
  ExpectSteps(n, 100, {{50, Level::kNone, Level::kOk}});
}

TEST(NotifierTest, MarginRoundsTheQuotaDown) {
  // 150 / 100 rounds down to 1: the margin is 2 bytes.
  Notifier n{Level::kWarn80};
  ExpectSteps(n, 150,
              {
                  {118, Level::kNone, Level::kWarn80},  // 120 of 150 is 80 %
                  {117, Level::kNone, Level::kOk},      // 119 of 150 is 79 %
              });
}

TEST(NotifierTest, MissingQuotaChangesNothing) {
  Notifier n{Level::kWarn90};
  EXPECT_EQ(n.Observe(10, 0), Level::kNone);
  EXPECT_EQ(n.Observe(10, -1), Level::kNone);
  EXPECT_EQ(n.last, Level::kWarn90);
  Notifier fresh;
  // The return for a missing quota comes before kNone is turned into kOk, so a new notifier stays
  // unset.
  EXPECT_EQ(fresh.Observe(10, 0), Level::kNone);
  EXPECT_EQ(fresh.last, Level::kNone);
}

TEST(NotifierTest, ObserveFull) {
  Notifier n{Level::kWarn80};
  EXPECT_EQ(n.ObserveFull(), Level::kFull);
  EXPECT_EQ(n.ObserveFull(), Level::kNone);
  EXPECT_EQ(n.last, Level::kFull);
  // 85 + 2 = 87 is warn_80: the fall from full is remembered without an announcement.
  ExpectSteps(n, 100, {{85, Level::kNone, Level::kWarn80}});
}

TEST(NotifierTest, MarginNearTheInt64LimitSaturates) {
  // used + 2 × (quota ÷ 100) would pass the int64 maximum.
  Notifier n{Level::kWarn95};
  int64_t quota = kMax;
  // Dividing first keeps the product within int64. The truncation puts used just under 79 %, and
  // the margin lifts it to just under 81 %, which counts as 80 and so gives warn_80.
  int64_t used = quota / 100 * 79;
  EXPECT_EQ(n.Observe(used, quota), Level::kNone);
  EXPECT_EQ(n.last, Level::kWarn80);  // 79 % + 2 points

  Notifier near{Level::kWarn80};
  // A rise returns before the margin is worked out, so this one depends only on the 99 % that
  // Percent gives.
  EXPECT_EQ(near.Observe(kMax - 1, kMax), Level::kWarn95);
  Notifier full{Level::kFull};
  EXPECT_EQ(full.Observe(kMax - 1, kMax), Level::kNone);
  EXPECT_EQ(full.last, Level::kFull);  // the saturated margin reaches the quota

  Notifier warn{Level::kWarn80};
  EXPECT_EQ(warn.Observe(kMax / 100 * 70, kMax), Level::kNone);
  EXPECT_EQ(warn.last, Level::kOk);
}

}  // namespace
}  // namespace zumro::storagelevel
