/*
 * Table tests for digit grouping and byte scaling, both reaching up to the largest int64_t.
 */
#include "base/digits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zumro::base {
namespace {

// The sign must not count as a digit, or -999 would come out as "-,999".
TEST(GroupDigitsTest, GroupsOfThree) {
  const struct {
    int64_t n;
    const char* want;
  } kCases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {1234567, "1,234,567"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : kCases) EXPECT_EQ(GroupDigits(c.n), c.want) << c.n;
}

// Rounding only picks the power; the value itself stays unrounded. 999,949 would show as 999.9 and
// stays at power 1, while 999,950 would show as 1000.0 and is divided once more.
TEST(ScaleBytesTest, NextPowerOnceTheRoundedValueReachesAThousand) {
  const struct {
    int64_t n;
    double value;
    int power;
  } kCases[] = {
      {-5, -5, 0},
      {0, 0, 0},
      {999, 999, 0},
      {1000, 1, 1},
      {1500, 1.5, 1},
      {999'949, 999.949, 1},
      // Would show as 1000.0 K: one power up instead.
      {999'950, 0.99995, 2},
      {1'234'567'890, 1.23456789, 3},
      {std::numeric_limits<int64_t>::max(), 9.223372036854775807, 6},
  };
  for (const auto& c : kCases) {
    const ScaledBytes s = ScaleBytes(c.n);
    // Repeated division may differ from the literal in the last bits.
    EXPECT_DOUBLE_EQ(s.value, c.value) << c.n;
    EXPECT_EQ(s.power, c.power) << c.n;
  }
}

}  // namespace
}  // namespace zumro::base
