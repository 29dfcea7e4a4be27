#include "apiv2/format_bytes.h"

#include <fmt/format.h>

#include <cmath>

namespace zumro::apiv2 {

std::string FormatBytes(int64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  double x = static_cast<double>(n);
  size_t unit = 0;
  // Rounded to one decimal place, halves away from zero, as it will be shown.
  auto shown = [](double v) { return std::round(v * 10) / 10; };
  while (unit <= 5 && shown(x) >= 1000) {
    ++unit;
    x /= 1000;
  }
  std::string text = fmt::format("{:.1f}", x);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + kUnits[unit];
}

}  // namespace zumro::apiv2
