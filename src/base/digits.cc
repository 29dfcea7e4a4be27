#include "base/digits.h"

#include <fmt/format.h>

#include <cmath>

namespace zumro::base {

std::string GroupDigits(int64_t n) {
  // The digits as written, so that INT64_MIN needs no negation.
  std::string digits = fmt::format("{}", n);
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  std::string out = negative ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

ScaledBytes ScaleBytes(int64_t n) {
  if (n < 1000) return {static_cast<double>(n), 0};
  ScaledBytes s{static_cast<double>(n) / 1000, 1};
  // Rounded to one decimal place, half away from zero, as it will be shown.
  auto shown = [](double v) { return std::round(v * 10) / 10; };
  while (s.power < 6 && shown(s.value) >= 1000) {
    s.value /= 1000;
    ++s.power;
  }
  return s;
}

}  // namespace zumro::base
