/*
 * Checks FormatBytes at its edges: both ends of int64_t, the step from bytes to KB, and the
 * rounding step to the next unit, where 999'949 still shows as "999.9 KB" but 999'950 becomes "1
 * MB".
 */
#include "apiv2/format_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zumro::apiv2 {
namespace {

TEST(FormatBytesTest, Sizes) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {-5, "-5 bytes"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 bytes"},
      {1'000, "1 KB"},
      {1'500, "1.5 KB"},
      {999'949, "999.9 KB"},
      {999'950, "1 MB"},  // rounds up to 1000 KB: the next unit
      {20'000'000'000, "20 GB"},
      {1'234'567'890, "1.2 GB"},
      {1'000'000'000'000'000'000, "1 EB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace zumro::apiv2
