// Numbers written for people: integers with their digits in groups of
// three, and byte counts scaled to decimal units.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace zumro::base {

// n in decimal with "," between groups of three digits counted from the
// right, a "-" in front of the first: "1,234,567", "-1,234", "999".
std::string GroupDigits(int64_t n);

// A byte count in decimal (1000-based) units: n / 1000^power, and the
// power (0 for bytes, 1 for kilo up to 6 for exa).
struct ScaledBytes {
  double value = 0;
  int power = 0;
};

// Below 1000 (negative numbers too) n itself at power 0; otherwise n divided
// by 1000 for as long as the value would still show as 1000 or more once
// rounded to one decimal place, half away from zero, up to power 6 (so
// 999,950 is 1.0 at power 2, never 1000.0 at power 1). The unit names are
// the caller's.
ScaledBytes ScaleBytes(int64_t n);

}  // namespace zumro::base
