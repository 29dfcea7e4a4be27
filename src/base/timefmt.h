// Writing and reading times: RFC 3339 with nanoseconds, and local-time parts
// for texts shown to people (no locale involved: month names are English).
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zumro::base {

// RFC 3339 with the fraction of the second trimmed of trailing zeros (and left
// out when zero); "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
// The zero Time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);

// Parses RFC 3339 ("2024-03-05T07:08:09Z", "…09.5+02:00", lower-case t and z
// accepted) for years 0000-9999; the offset is kept in the result. The
// fraction has one digit or more; digits past the nanosecond are dropped.
// Errors for fields out of range (month 13, 30 February, hour 24, second 60)
// and for a missing or malformed zone.
Result<Time> ParseRFC3339(std::string_view s);

// A time broken down in the local time zone.
struct LocalTime {
  int year = 0;
  int month = 0;           // 1-12
  int day = 0;             // 1-31
  int hour = 0;            // 0-23
  int minute = 0;          // 0-59
  int second = 0;          // 0-60
  int weekday = 0;         // 0 = Sunday
  int offset_seconds = 0;  // east of UTC
  std::string zone;        // abbreviation, as "CET"
};
LocalTime ToLocal(const Time& t);

// The instant of midnight at the start of a local calendar day, with the
// local offset then. Months and days out of range carry over as in mktime
// (day 32 of January is 1 February). Where the local day does not start at
// midnight (a clock change at 00:00), the instant the system library picks.
Time LocalMidnight(int year, int month, int day);

// "January" … "December", and "Jan" … "Dec"; empty outside 1-12.
std::string_view MonthName(int month);
std::string_view MonthAbbrev(int month);

// The local time as command-line tables show it: "2026-12-31 18:00".
std::string FormatLocalMinute(const Time& t);

// The same instant with the local zone's offset (for RFC 3339 in local time).
Time InLocalZone(const Time& t);

}  // namespace zumro::base
