/*
 * Tables of texts to write, to accept and to refuse, followed by a round trip that feeds formatted
 * values back to the parser. Values are compared as nanosecond counts and errors as whole texts,
 * so a slip of one nanosecond or a changed message fails. Many entries sit at the ends of the
 * 64-bit range, where the negative side reaches one nanosecond further than the positive one.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace zumro::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// kMin has no positive counterpart, so code that negated it as a signed number would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The rows step over the unit changes. 999,999,999 ns keeps all its digits as "999.999999ms"
// instead of rounding up to a second. From one minute on, the smaller units are written even when
// zero, as in "1h0m0s", and hours are not carried into days: "100h0m0s".
TEST(FormatDurationTest, Table) {
  const struct {
    Duration d;
    std::string_view want;
  } kCases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(750), "750ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(5), "5s"},
      {seconds(64), "1m4s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {-seconds(123), "-2m3s"},
      {nanoseconds(-1), "-1ns"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// A number may lack its integer or its fraction digits ("5.s", ".5s") but not both, and units may
// come in any order, as in "10.5s4m".
TEST(ParseDurationTest, Accepts) {
  // Some rows aim at precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // integer parts must stay in integer arithmetic. In "0.100000000000000000000h" the last zeros no
  // longer fit and are skipped, still giving six minutes. "-9223372036854775.808us" reaches kMin
  // only once the fraction has added its 808 ns.
  const struct {
    std::string_view s;
    Duration want;
  } kCases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100'001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10'500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14'425)},
      {"52763797000ns", nanoseconds(52'763'797'000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372'539'827)},
  };
  for (const auto& c : kCases) {
    auto got = ParseDuration(c.s);
    // The next line reads the value, so a refused text has to end the test here.
    ASSERT_TRUE(got.has_value()) << c.s << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.s;
  }
}

// Messages quote the whole input, sign included, even when a later part is at fault: "1h30" fails
// at the 30. Bytes that are not valid UTF-8 appear as \x escapes, while a properly encoded U+FFFD
// stays as it is. One literal is split in two so that its hex escape ends before the letters "ff".
TEST(ParseDurationTest, Rejects) {
  // The range rows fail at different checks. "9223372036854775808ns" is 2^63, accepted above with
  // a minus but refused without one. "3000000h" has few digits but exceeds the roughly 2,562,047
  // hours that fit. "9223372036854ms775us808ns" reaches 2^63 only as the sum of its parts.
  const struct {
    std::string_view s;
    std::string_view error;
  } kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\uFFFD", "time: invalid duration \"\uFFFD\""},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      // Two parts of 2^63 each must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : kCases) {
    auto got = ParseDuration(c.s);
    ASSERT_FALSE(got.has_value()) << c.s << " gave " << got->count();
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Formatting drops no nanosecond, so parsing must return the same count: 3,723,500,000,000 travels
// as "1h2m3.5s". The values next to kMax and kMin check that the nine fraction digits come back
// exactly, although the parser takes them through a double.
TEST(ParseDurationTest, ReadsWhatFormatWrites) {
  const int64_t kValues[] = {
      0,      1,    999,  1000,     1500,    999'999'999, 1'000'000'000, 3'723'500'000'000,
      -7'000, kMax, kMin, kMax - 1, kMin + 1};
  for (int64_t v : kValues) {
    auto got = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(got.has_value()) << v << ": " << got.error().Text();
    EXPECT_EQ(got->count(), v);
  }
}

}  // namespace
}  // namespace zumro::base
