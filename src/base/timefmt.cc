/*
 * Turns instants into RFC 3339 text and back, and into local calendar fields. The RFC 3339 side
 * does its own calendar arithmetic: seconds are split into days and second of day, and days are
 * mapped to dates by a pair of inverse functions. The local side asks the C library, which follows
 * the TZ variable, and falls back on the same arithmetic in UTC where the library gives no answer.
 */
#include "base/timefmt.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace zumro::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), for any year in int64 range that the result fits.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, which puts the leap day at the very end. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
  // give era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // Five months from March span 153 days, and the rounding spreads them right: April starts at
  // (153 + 2) / 5 = 31, May at (306 + 2) / 5 = 61.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 400 years have 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself era is 4 and doe is 135,080, so the result is 584,388 + 135,080 - 719,468 =
  // 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146,096 - 100 + 4 - 1 = 145,999 gives year 399, and without it the result would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Floor division of a 128-bit count of seconds into days and seconds of day.
void SplitDays(__int128 secs, int64_t& days, int64_t& sod) {
  __int128 d = secs / kSecondsPerDay;
  __int128 r = secs % kSecondsPerDay;
  if (r < 0) {
    r += kSecondsPerDay;
    --d;
  }
  days = static_cast<int64_t>(d);
  sod = static_cast<int64_t>(r);
}

void AppendPadded(std::string& out, int64_t v, int width) {
  // Negating as unsigned also works for the smallest int64, whose magnitude has no signed form.
  // The width counts digits without the sign, so -5 at width 4 becomes "-0005".
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    u = -u;
  }
  std::string digits = std::to_string(u);
  if (digits.size() < static_cast<size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

// The digits s[i, i+n) as a number within [lo, hi]; false otherwise.
bool ParseField(std::string_view s, size_t i, size_t n, int lo, int hi, int& out) {
  int v = 0;
  // The caller makes sure that i + n lies within s. Signs and blanks fail here, since every
  // character must be a digit.
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A local breakdown that needs no time-zone data: UTC fields.
LocalTime UtcFields(const Time& t) {
  int64_t days, sod;
  SplitDays(t.UnixSeconds(), days, sod);
  CivilDate date = CivilFromDays(days);
  LocalTime lt;
  lt.year = static_cast<int>(date.year);
  lt.month = date.month;
  lt.day = date.day;
  lt.hour = static_cast<int>(sod / 3600);
  lt.minute = static_cast<int>(sod / 60 % 60);
  lt.second = static_cast<int>(sod % 60);
  // days % 7 can be as low as -6, and adding 11 makes it positive. Day 0 gives 11 % 7 = 4,
  // Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  lt.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  lt.offset_seconds = 0;
  lt.zone = "UTC";
  return lt;
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  const int32_t offset = t.OffsetSeconds();
  int64_t days, sod;
  // The fields are written in the time's own offset, so it is added first; in 128 bits the sum
  // cannot overflow.
  SplitDays(static_cast<__int128>(t.UnixSeconds()) + offset, days, sod);
  const CivilDate date = CivilFromDays(days);

  std::string out;
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out += '-';
  AppendPadded(out, date.month, 2);
  out += '-';
  AppendPadded(out, date.day, 2);
  out += 'T';
  AppendPadded(out, sod / 3600, 2);
  out += ':';
  AppendPadded(out, sod / 60 % 60, 2);
  out += ':';
  AppendPadded(out, sod % 60, 2);

  if (int32_t ns = t.Nanos(); ns != 0) {
    char frac[10];
    // Filled from the right so that leading zeros survive: 1 ns becomes "000000001". Trimming then
    // stops at a non-zero digit, which exists because ns was not 0.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }

  if (offset == 0) {
    out += 'Z';
  } else {
    // Whole minutes only; seconds of an offset are not written.
    int zone = offset / 60;
    // The sign comes off before the split, so -330 minutes gives "-05:30" and not a negative
    // minute part.
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    AppendPadded(out, zone / 60, 2);
    out += ':';
    AppendPadded(out, zone % 60, 2);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("invalid RFC 3339 time " + Quote(s)); };
  constexpr size_t kDateTimeLen = 19;  // "2006-01-02T15:04:05"
  // The reads at fixed positions below depend on this length check.
  if (s.size() < kDateTimeLen) return bad();
  int year, month, day, hour, minute, second;
  // The order matters: year and month must be read and in range before DaysIn uses them for the
  // limit on the day.
  if (!ParseField(s, 0, 4, 0, 9999, year) || !ParseField(s, 5, 2, 1, 12, month) ||
      !ParseField(s, 8, 2, 1, DaysIn(month, year), day) || !ParseField(s, 11, 2, 0, 23, hour) ||
      !ParseField(s, 14, 2, 0, 59, minute) || !ParseField(s, 17, 2, 0, 59, second)) {
    return bad();
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  std::string_view rest = s.substr(kDateTimeLen);

  // Fraction of the second: one digit or more; digits past nanoseconds are dropped.
  int32_t nsec = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    int32_t scale = 100'000'000;
    // scale reaches 0 after the ninth digit, so further digits add nothing however many there are.
    for (; n < rest.size() && IsDigit(rest[n]); ++n) {
      nsec += (rest[n] - '0') * scale;
      scale /= 10;
    }
    if (n == 1) return bad();
    rest.remove_prefix(n);
  }

  int offset = 0;
  if (rest.size() == 1 && (rest[0] == 'Z' || rest[0] == 'z')) {
    offset = 0;
  } else {
    int oh, om;
    // The exact length guards the indexing and also turns down a missing zone and trailing text.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !ParseField(rest, 1, 2, 0, 23, oh) || !ParseField(rest, 4, 2, 0, 59, om)) {
      return bad();
    }
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }

  // The fields read are local to the offset, so it is subtracted: 09:08:09+02:00 is 07:08:09 UTC.
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nsec, offset);
}

LocalTime ToLocal(const Time& t) {
  // localtime_r is not required to look at TZ itself, so a changed zone might otherwise go
  // unnoticed.
  tzset();
  const time_t tt = static_cast<time_t>(t.UnixSeconds());
  struct tm tm {};
  // Fails when the year does not fit in struct tm.
  if (localtime_r(&tt, &tm) == nullptr) return UtcFields(t);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.weekday = tm.tm_wday;
  lt.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  lt.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return lt;
}

Time LocalMidnight(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  // -1 is also the valid answer for one second before the epoch, so errno, cleared beforehand,
  // tells a failure apart.
  errno = 0;
  const time_t r = mktime(&tm);  // also reads TZ afresh
  if (r == static_cast<time_t>(-1) && errno != 0) {
    // Out of the range the zone rules cover: midnight UTC, normalized alike.
    int64_t m0 = static_cast<int64_t>(month) - 1;
    // Floor division carries months into years: month 0 gives m0 = -1 and the year before, then m0
    // = 11, December.
    int64_t y = year + (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
    m0 -= (y - year) * 12;
    // Counting on from the first of the month lets a day outside the month carry over.
    const int64_t days = DaysFromCivil(y, static_cast<int>(m0) + 1, 1) + day - 1;
    return Time::FromUnix(days * kSecondsPerDay, 0, 0);
  }
  return Time::FromUnix(static_cast<int64_t>(r), 0, static_cast<int32_t>(tm.tm_gmtoff));
}

std::string_view MonthName(int month) {
  static constexpr std::string_view kNames[] = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  if (month < 1 || month > 12) return {};
  return kNames[month - 1];
}

std::string_view MonthAbbrev(int month) {
  if (month < 1 || month > 12) return {};
  return MonthName(month).substr(0, 3);
}

// The offset is looked up for this very instant, so summer and winter times get different ones.
Time InLocalZone(const Time& t) { return t.WithOffset(ToLocal(t).offset_seconds); }

std::string FormatLocalMinute(const Time& t) {
  const LocalTime l = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute);
}

}  // namespace zumro::base
