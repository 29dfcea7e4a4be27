// Duration texts in the program's own notation: "1h0m0s", "2m0s", "5s",
// "750ms", "1m4s", "1.5s", "0s".
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zumro::base {

// Hours, minutes and seconds with a fraction as needed ("1h2m3.5s"); below one
// second the largest fitting unit of ns, µs, ms ("750ms", "1.5µs"); "0s" for 0;
// a leading "-" when negative.
std::string FormatDuration(Duration d);

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), with an optional sign: "1h30m", "-1.5s",
// "300ms". "0" alone is accepted. Overflow of the 64-bit nanosecond range,
// a missing unit and an unknown unit are errors.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace zumro::base
