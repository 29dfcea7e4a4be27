/*
 * Converts between nanosecond counts and texts such as "1h2m3.5s". Formatting starts at the least
 * significant digit and reverses the string at the end; parsing takes number and unit pairs from
 * the left and adds them up. Both work on an unsigned magnitude and treat the sign apart, so the
 * smallest Duration, of magnitude 2^63, survives in either direction.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/text.h"

namespace zumro::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the smallest Duration

// Prepends the fraction v / 10^prec to `out` (written right to left), trimmed
// of trailing zeros and without the point when it is zero; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // From the first nonzero digit on, zeros count: 1050 with prec 3 appends "50." (".05" once
    // reversed) and returns 1.
    print = print || digit != 0;
    if (print) out += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) out += '.';
  return v;
}

// Last digit first, like the fraction; zero is a case of its own because the loop would write
// nothing.
void PrependInt(std::string& out, uint64_t v) {
  if (v == 0) {
    out += '0';
    return;
  }
  while (v > 0) {
    out += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Returns 0 for an unknown unit. The micro sign and the Greek mu look alike, so both are taken.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Unsigned negation wraps, so the smallest int64_t becomes 2^63 without signed overflow.
  if (neg) u = -u;
  // Built backwards, then reversed.
  std::string r;
  if (u < kSecond) {
    int prec;
    if (u == 0) return "0s";
    r += 's';
    if (u < kMicrosecond) {
      prec = 0;
      r += 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      r += "\xb5\xc2";  // U+00B5 µ, reversed
    } else {
      prec = 6;
      r += 'm';
    }
    u = PrependFraction(r, u, prec);
    PrependInt(r, u);
  } else {
    r += 's';
    // Leaves whole seconds: 3,723,500,000,000 ns writes ".5" and leaves 3723, which splits into 3
    // s, 2 m and 1 h.
    u = PrependFraction(r, u, 9);
    PrependInt(r, u % 60);
    u /= 60;
    if (u > 0) {
      r += 'm';
      PrependInt(r, u % 60);
      u /= 60;
      if (u > 0) {
        r += 'h';
        PrependInt(r, u);
      }
    }
  }
  if (neg) r += '-';
  return std::string(r.rbegin(), r.rend());
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap. 2^63 itself is let through
      // for the negative case.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what 63 bits hold only lengthen it.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Further digits are consumed but change neither f nor scale, so only precision is lost.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // as ".s" or "-.s"

    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig));
    // A space is neither digit nor point, so it stays in the unit: "1h 30m" is refused for the
    // unit "h ".
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }

    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5s", f is 5 and scale 10, which adds 500,000,000 ns to the 1,000,000,000 from the
    // integer part.
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // total never exceeds kLimit, so this subtraction cannot wrap, whereas the sum of two parts of
    // 2^63 would.
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (neg) return Duration(static_cast<int64_t>(-total));
  // 2^63 fits only as a negative count, which has returned above.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace zumro::base
