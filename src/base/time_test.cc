/*
 * Checks the zero time, conversion to and from system time, saturating arithmetic, and that an
 * offset leaves the instant alone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zumro::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_LT(zero, Time::FromUnix(0, 0));
}

TEST(TimeTest, SysRoundTripAndNegativeInstants) {
  SysTime s{Duration(-1)};  // one nanosecond before the epoch
  Time t = Time::FromSys(s);
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanos(), 999'999'999);
  EXPECT_EQ(t.ToSys(), s);
  // The zero time does not fit a nanosecond time point: saturated.
  EXPECT_EQ(Time().ToSys().time_since_epoch().count(), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, ArithmeticCarriesAndSaturates) {
  Time t = Time::FromUnix(10, 900'000'000, 3600);
  // 900 ms plus 200 ms is 1,100 ms, so one second is carried and 100 ms stay.
  Time u = t.Add(200ms);
  EXPECT_EQ(u.UnixSeconds(), 11);
  EXPECT_EQ(u.Nanos(), 100'000'000);
  EXPECT_EQ(u.OffsetSeconds(), 3600);
  EXPECT_EQ(u.Sub(t), 200ms);
  EXPECT_EQ(t.Add(-1s).Sub(t), -1s);
  // The gap is about 6.2e19 ns, beyond the 9.2e18 that a Duration holds.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0, 0)), Duration::min());
  Time far = Time::FromUnix(std::numeric_limits<int64_t>::max(), 0);
  // The seconds overflow here, so Add returns the last nanosecond of the largest second, which
  // still orders after far.
  EXPECT_GE(far.Add(Duration::max()), far);
}

TEST(TimeTest, OffsetDoesNotChangeTheInstant) {
  Time utc = Time::FromUnix(1000, 5);
  EXPECT_EQ(utc, utc.WithOffset(-7200));
  EXPECT_EQ(utc.WithOffset(-7200).UTC().OffsetSeconds(), 0);
}

}  // namespace
}  // namespace zumro::base
