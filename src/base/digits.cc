#include "base/digits.h"

#include <fmt/format.h>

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

}  // namespace zumro::base
