/*
 * Words a byte count for people: base::ScaleBytes picks the unit and FormatBytes only writes it
 * out, so 1'500 becomes 1.5 and then "1.5 KB".
 */
#include "apiv2/format_bytes.h"

#include <fmt/format.h>

#include "base/digits.h"

namespace zumro::apiv2 {

std::string FormatBytes(int64_t n) {
  const base::ScaledBytes s = base::ScaleBytes(n);
  if (s.power == 0) return fmt::format("{} bytes", n);
  static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::string text = fmt::format("{:.1f}", s.value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + kUnits[s.power];
}

}  // namespace zumro::apiv2
