// Sizes for people, as the account's texts show them: decimal (1000-based)
// units with at most one decimal place, "bytes" below 1000.
//
//   FormatBytes(999)             "999 bytes"
//   FormatBytes(1'000)           "1 KB"
//   FormatBytes(1'500)           "1.5 KB"
//   FormatBytes(999'950)         "1 MB" (never "1000 KB")
//   FormatBytes(1'234'567'890)   "1.2 GB"
//
// The engine's own size text with a fixed decimal place is agent::HumanBytes;
// both scale through base::ScaleBytes.
//
// Thread-safe: a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace zumro::apiv2 {

// Below 1000 (negative numbers too) the number and " bytes"; otherwise the
// value divided by 1000 for as long as it would still show as 1000 or more
// once rounded to one decimal place (up to EB), written with one decimal
// place, a final ".0" dropped, a blank and KB, MB, GB, TB, PB or EB.
std::string FormatBytes(int64_t n);

}  // namespace zumro::apiv2
