#include "base/digits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zumro::base {
namespace {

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

}  // namespace
}  // namespace zumro::base
