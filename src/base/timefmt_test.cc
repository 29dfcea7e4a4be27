/*
 * Tests writing, parsing and local-zone conversion of times. Formatting and parsing are driven by
 * tables of known instants and texts, and a long sweep compares the calendar arithmetic with the C
 * library. The tests that depend on the local zone share a fixture that saves and restores TZ,
 * because the variable belongs to the whole process. They use POSIX rule strings for their zones,
 * so the expected offsets do not hang on the machine's own zone setting.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zumro::base {
namespace {

// A POSIX zone rule, where the number counts hours west of UTC, so -1 means one hour east. Summer
// time runs from the last Sunday of March at 02:00 (the default hour) to the last Sunday of
// October at 03:00.
constexpr std::string_view kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// The dates probe the leap rule: 1600 and 2000 have a 29 February, while 1900 goes from 28
// February to 1 March. Others check borrowing across the epoch, trimming of the fraction, and a
// year past 9999, which simply takes a fifth digit.
TEST(FormatRFC3339Test, Table) {
  const struct {
    Time t;
    std::string_view want;
  } kCases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1709622489, 0), "2024-03-05T07:08:09Z"},
      {Time::FromUnix(1709622489, 500'000'000), "2024-03-05T07:08:09.5Z"},
      {Time::FromUnix(1709622489, 1), "2024-03-05T07:08:09.000000001Z"},
      {Time::FromUnix(1709622489, 123'456'780), "2024-03-05T07:08:09.12345678Z"},
      {Time::FromUnix(1709622489, 0, 7200), "2024-03-05T09:08:09+02:00"},
      {Time::FromUnix(1709622489, 0, -19800), "2024-03-05T01:38:09-05:30"},
      {Time::FromUnix(1709622489, 250'000'000, 19800), "2024-03-05T12:38:09.25+05:30"},
      {Time::FromUnix(0, 0, -3600), "1969-12-31T23:00:00-01:00"},
      {Time::FromUnix(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(-11670955200, 0), "1600-02-29T12:00:00Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-2203891200, 0), "1900-03-01T00:00:00Z"},
      {Time::FromUnix(32503680000, 0), "3000-01-01T00:00:00Z"},  // past 2262
      {Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(253402300800, 0), "10000-01-01T00:00:00Z"},
      {Time::FromUnix(Time::kZeroSec, 0, 3600), "0001-01-01T01:00:00+01:00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.t.UnixSeconds();
  }
}

TEST(FormatRFC3339Test, DatesAgreeWithLibc) {
  // From year 1 to past 9999 in uneven steps.
  for (int64_t sec = Time::kZeroSec; sec < 320'000'000'000; sec += 86'399 * 37 + 12'345) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    snprintf(want, sizeof(want), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string got = FormatRFC3339(Time::FromUnix(sec, 0));
    ASSERT_EQ(got, want) << sec;
    auto back = ParseRFC3339(got);
    // Years past 9999 are written with five digits, which the parser does not read, so the round
    // trip is checked up to 9999.
    if (tm.tm_year + 1900 <= 9999) {
      ASSERT_TRUE(back.has_value()) << got;
      ASSERT_EQ(back->UnixSeconds(), sec) << got;
    }
  }
}

// Each text is parsed and then written again, and the last column holds the normal form:
// lower-case letters become capitals, trailing zeros go, and both +00:00 and -00:00 become Z. A
// tenth digit is cut off without rounding, so .1234567899 ends in 789. Year 0 is a leap year,
// hence its 366 days before the zero time.
TEST(ParseRFC3339Test, Accepts) {
  const struct {
    std::string_view s;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    std::string_view formatted;
  } kCases[] = {
      {"2024-03-05T07:08:09Z", 1709622489, 0, 0, "2024-03-05T07:08:09Z"},
      {"2024-03-05t07:08:09z", 1709622489, 0, 0, "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09.5Z", 1709622489, 500'000'000, 0, "2024-03-05T07:08:09.5Z"},
      {"2024-03-05T07:08:09.500000000Z", 1709622489, 500'000'000, 0, "2024-03-05T07:08:09.5Z"},
      {"2024-03-05T07:08:09.000000001Z", 1709622489, 1, 0, "2024-03-05T07:08:09.000000001Z"},
      {"2024-03-05T07:08:09.1234567899Z", 1709622489, 123'456'789, 0,
       "2024-03-05T07:08:09.123456789Z"},
      {"2024-03-05T09:08:09+02:00", 1709622489, 0, 7200, "2024-03-05T09:08:09+02:00"},
      {"2024-03-05T01:38:09.25-05:30", 1709622489, 250'000'000, -19800,
       "2024-03-05T01:38:09.25-05:30"},
      {"2024-03-05T07:08:09+00:00", 1709622489, 0, 0, "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09-00:00", 1709622489, 0, 0, "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09+23:59", 1709622489 - 86340, 0, 86340, "2024-03-05T07:08:09+23:59"},
      {"0001-01-01T00:00:00Z", Time::kZeroSec, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", Time::kZeroSec - 366 * 86400, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : kCases) {
    auto got = ParseRFC3339(c.s);
    // An assertion is needed here, not an expectation: it leaves the test on failure, before the
    // lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.s << ": " << got.error().Text();
    EXPECT_EQ(got->UnixSeconds(), c.sec) << c.s;
    EXPECT_EQ(got->Nanos(), c.nsec) << c.s;
    EXPECT_EQ(got->OffsetSeconds(), c.offset) << c.s;
    EXPECT_EQ(FormatRFC3339(*got), c.formatted) << c.s;
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
}

// The cases cover missing parts, fields just outside their range, days that the month lacks, wrong
// separators, short or signed years, malformed fractions and zones, and stray characters at either
// end.
TEST(ParseRFC3339Test, Rejects) {
  const std::string_view kCases[] = {
      "",
      "2024-03-05",
      "2024-03-05T07:08:09",  // no zone
      "2024-03-05T07:08",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01X00:00:00Z",
      "2024/01/01T00:00:00Z",
      "2024-01-01T00-00-00Z",
      "2024-1-01T00:00:00Z",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "-001-01-01T00:00:00Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00.5",
      "2024-01-01T00:00:00+0200",
      "2024-01-01T00:00:00+02",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+02:60",
      "2024-01-01T00:00:00 +02:00",
      "2024-01-01T00:00:00UTC",
      "2024-01-01T00:00:00ZZ",
      "2024-01-01T00:00:00Z ",
      " 2024-01-01T00:00:00Z",
      "2024-01-01T0a:00:00Z",
  };
  for (std::string_view s : kCases) {
    auto got = ParseRFC3339(s);
    // The message is evaluated when the check fails, that is when got holds a value, so *got is
    // not touched for a proper rejection.
    EXPECT_FALSE(got.has_value()) << s << " gave " << FormatRFC3339(*got);
  }
  // The error text carries the rejected input in quotes.
  EXPECT_EQ(ParseRFC3339("2024-13-01T00:00:00Z").error().Text(),
            R"(invalid RFC 3339 time "2024-13-01T00:00:00Z")");
}

TEST(MonthNameTest, Table) {
  const std::string_view kNames[] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(MonthName(m), kNames[m - 1]);
    EXPECT_EQ(MonthAbbrev(m), kNames[m - 1].substr(0, 3));
  }
  // The values next to both ends of the range, and a negative one, must give an empty name without
  // indexing the table.
  for (int m : {0, 13, -1}) {
    EXPECT_EQ(MonthName(m), "");
    EXPECT_EQ(MonthAbbrev(m), "");
  }
}

// Sets TZ for one test and puts the old value back.
class LocalZoneTest : public testing::Test {
 protected:
  // Runs before the test body, so the value saved is the one from before any SetZone. It is copied
  // because a later setenv may invalidate the pointer that getenv returned.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // absent is removed again. The final tzset brings the library's zone state back in line.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(std::string_view tz) {
    // setenv needs a terminated string, which a string_view does not promise, hence the copy.
    setenv("TZ", std::string(tz).c_str(), 1);
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

// The last two zones use quoted names in angle brackets, which may hold digits and signs, and show
// the reversed sign of POSIX offsets: "<-03>3" is three hours west, or -10800. There the epoch, a
// Thursday midnight in UTC, is still Wednesday 31 December at 21:00.
TEST_F(LocalZoneTest, ToLocalBreaksDown) {
  const struct {
    std::string_view tz;
    int64_t sec;
    LocalTime want;
  } kCases[] = {
      {kCET, 1705320000, {2024, 1, 15, 13, 0, 0, 1, 3600, "CET"}},
      {kCET, 1721044800, {2024, 7, 15, 14, 0, 0, 1, 7200, "CEST"}},
      {kCET, 1704063599, {2023, 12, 31, 23, 59, 59, 0, 3600, "CET"}},
      {"UTC", 1705320000, {2024, 1, 15, 12, 0, 0, 1, 0, "UTC"}},
      {"<+0530>-5:30", 1705320000, {2024, 1, 15, 17, 30, 0, 1, 19800, "+0530"}},
      {"<-03>3", 0, {1969, 12, 31, 21, 0, 0, 3, -10800, "-03"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.sec));
    SetZone(c.tz);
    LocalTime got = ToLocal(Time::FromUnix(c.sec, 0));
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.weekday, c.want.weekday);
    EXPECT_EQ(got.offset_seconds, c.want.offset_seconds);
    EXPECT_EQ(got.zone, c.want.zone);
  }
}

// Sets TZ directly and not through SetZone, which would call tzset itself. That way the test
// passes because ToLocal refreshes the zone on its own: 12:00 in UTC becomes 14:00 in summer time.
TEST_F(LocalZoneTest, ToLocalFollowsChangesOfTZ) {
  const Time t = Time::FromUnix(1721044800, 0);
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(ToLocal(t).hour, 12);
  setenv("TZ", std::string(kCET).c_str(), 1);
  EXPECT_EQ(ToLocal(t).hour, 14);
}

// On a day when the clocks change, midnight still has the offset from before the change: +01:00 on
// 31 March and +02:00 on 27 October. The last rows carry over: 32 January is 1 February, month 13
// is January of the next year, and day 0 of March is 29 February.
TEST_F(LocalZoneTest, LocalMidnightAcrossClockChanges) {
  SetZone(kCET);
  const struct {
    int year, month, day;
    std::string_view want;
  } kCases[] = {
      {2024, 1, 15, "2024-01-15T00:00:00+01:00"},
      {2024, 3, 31, "2024-03-31T00:00:00+01:00"},  // summer time starts at 02:00
      {2024, 4, 1, "2024-04-01T00:00:00+02:00"},
      {2024, 10, 27, "2024-10-27T00:00:00+02:00"},  // and ends at 03:00
      {2024, 10, 28, "2024-10-28T00:00:00+01:00"},
      {2024, 1, 32, "2024-02-01T00:00:00+01:00"},  // carries over
      {2024, 13, 1, "2025-01-01T00:00:00+01:00"},
      {2024, 3, 0, "2024-02-29T00:00:00+01:00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatRFC3339(LocalMidnight(c.year, c.month, c.day)), c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
  // The day of the change to summer time is 23 hours long, the one back 25.
  EXPECT_EQ(LocalMidnight(2024, 4, 1).Sub(LocalMidnight(2024, 3, 31)), std::chrono::hours(23));
  // The offset drops from +02:00 to +01:00 between the two midnights, which adds an hour to the
  // usual 24.
  EXPECT_EQ(LocalMidnight(2024, 10, 28).Sub(LocalMidnight(2024, 10, 27)), std::chrono::hours(25));
  // This is 23:00 UTC on 30 March, one hour before midnight UTC.
  EXPECT_EQ(LocalMidnight(2024, 3, 31).UnixSeconds(), 1711839600);

  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339(LocalMidnight(2024, 3, 31)), "2024-03-31T00:00:00Z");
}

TEST_F(LocalZoneTest, InLocalZoneKeepsTheInstant) {
  SetZone(kCET);
  const Time winter = Time::FromUnix(1705320000, 250'000'000);
  // Starts with an offset of its own, -05:00, to show that InLocalZone replaces it and does not
  // add to it.
  const Time summer = Time::FromUnix(1721044800, 0, -18000);
  EXPECT_EQ(FormatRFC3339(InLocalZone(winter)), "2024-01-15T13:00:00.25+01:00");
  EXPECT_EQ(FormatRFC3339(InLocalZone(summer)), "2024-07-15T14:00:00+02:00");
  // Equality compares instants and ignores offsets, so this holds although the two are written
  // differently.
  EXPECT_EQ(InLocalZone(summer), summer);
  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339(InLocalZone(summer)), "2024-07-15T12:00:00Z");
}

}  // namespace
}  // namespace zumro::base
