// Integers written for people with their digits in groups of three.
//
// Thread-safe: a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace zumro::base {

// n in decimal with "," between groups of three digits counted from the
// right, a "-" in front of the first: "1,234,567", "-1,234", "999".
std::string GroupDigits(int64_t n);

}  // namespace zumro::base
