#include "agent/cache_budget.h"

#include <limits>

#include "base/text.h"

namespace zumro::agent {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr unsigned __int128 kMaxSize = static_cast<unsigned __int128>(1) << 62;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The shift of a size suffix, or -1 for a character that is none.
int SuffixShift(char c) {
  switch (c) {
    case 'b':
    case 'B':
      return 0;
    case 'k':
    case 'K':
      return 10;
    case 'm':
    case 'M':
      return 20;
    case 'g':
    case 'G':
      return 30;
    case 't':
    case 'T':
      return 40;
    case 'p':
    case 'P':
      return 50;
    default:
      return -1;
  }
}

// floor(number * 2^shift) for a decimal number in text, exactly, or nothing
// when text is not a number or the product is above 2^62. The digits are
// worked on as text, so no binary rounding and no locale come in.
std::optional<int64_t> ScaleDecimal(std::string_view text, int shift) {
  // digits [ "." digits ] [ ("e" | "E") [ "+" | "-" ] digits ], one digit at least.
  size_t i = 0;
  std::string digits;  // integer and fraction digits, the point left out
  int64_t point = 0;   // how many of digits come before the point
  bool any = false;
  for (; i < text.size() && IsDigit(text[i]); ++i, any = true) digits += text[i];
  point = static_cast<int64_t>(digits.size());
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i, any = true) digits += text[i];
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t exp = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Past a billion the result is 0 or too large anyway.
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    point += negative ? -exp : exp;
  }
  if (i != text.size()) return std::nullopt;

  // The value is 0.<digits without leading zeros> * 10^point.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  point -= static_cast<int64_t>(first);
  digits.erase(0, first);
  // At least 10^19 > 2^62, or below 10^-21, whose product with 2^50 is
  // below 1.
  if (point >= 20) return std::nullopt;
  if (point < -21) return 0;

  std::string whole;
  std::string fraction;
  if (point >= 0) {
    const size_t p = static_cast<size_t>(point);
    whole = digits.substr(0, p);
    if (whole.size() < p) whole.append(p - whole.size(), '0');
    if (p < digits.size()) fraction = digits.substr(p);
  } else {
    fraction = std::string(static_cast<size_t>(-point), '0') + digits;
  }

  unsigned __int128 product = 0;
  for (char c : whole) product = product * 10 + static_cast<unsigned>(c - '0');
  product <<= shift;
  // The fraction times 2^shift, from its last digit up: what carries past
  // the point is its whole part; any digit left behind is a remainder.
  const uint64_t multiplier = uint64_t{1} << shift;
  unsigned __int128 carry = 0;
  bool remainder = false;
  for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
    unsigned __int128 t = static_cast<unsigned __int128>(*it - '0') * multiplier + carry;
    if (t % 10 != 0) remainder = true;
    carry = t / 10;
  }
  product += carry;
  if (product > kMaxSize || (product == kMaxSize && remainder)) return std::nullopt;
  return static_cast<int64_t>(product);
}

}  // namespace

std::optional<int64_t> ParseRcloneSize(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  const char last = text.back();
  if (IsDigit(last)) return ScaleDecimal(text, 10);
  const int shift = SuffixShift(last);
  if (shift < 0) return std::nullopt;
  return ScaleDecimal(text.substr(0, text.size() - 1), shift);
}

std::string CacheBudget(std::string_view setting, int64_t pinned_bytes) {
  if (pinned_bytes <= 0) return std::string(setting);
  std::optional<int64_t> size = ParseRcloneSize(setting);
  if (!size || *size > std::numeric_limits<int64_t>::max() - pinned_bytes) {
    return std::string(setting);
  }
  const int64_t sum = *size + pinned_bytes;
  // Rounded up without adding first, which could overflow near the top.
  const int64_t mib = sum / kMiB + (sum % kMiB != 0 ? 1 : 0);
  return std::to_string(mib) + "M";
}

}  // namespace zumro::agent
