/*
 * Splits version texts into their numbers and pre-release, and orders two of them. Parse eats its
 * view from the front, number by number, and accepts only when nothing is left over; IsSemver and
 * CompareSemver both go through it. Numbers stay text throughout, so no integer type limits their
 * length. The parts are views into the caller's text and must not outlive it.
 */
#include "update/semver.h"

#include <optional>
#include <string>

namespace zumro::update {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // without its "-"; empty for none
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros at the start of v; advances v past it.
std::optional<std::string_view> TakeNumber(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsDigit(v[n])) ++n;
  // "0" passes, but "01" gives n = 2 with a leading zero and is refused. On failure v is not
  // advanced.
  if (n == 0 || (n > 1 && v[0] == '0')) return std::nullopt;
  std::string_view num = v.substr(0, n);
  v.remove_prefix(n);
  return num;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros
// when numbers must be.
bool ValidIdentifiers(std::string_view s, bool numbers_strict) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    // "0" and "0a" pass in a pre-release, "01" does not.
    if (numbers_strict && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals s.size(), which substr still accepts; the empty identifier
    // it yields is refused on the next turn.
    start = dot + 1;
  }
}

std::optional<Parsed> Parse(std::string_view v) {
  Parsed p;
  auto major = TakeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  // The short forms return early with these zeros, so "3.3" compares as 3.3.0. The literal lives
  // for the whole program, so the views stay valid.
  p.minor = p.patch = "0";
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = TakeNumber(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = TakeNumber(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    size_t end = v.find('+');
    // The text starts after the "-", hence end - 1 as its length: in "-rc.1+b7" end is 5 and pre
    // is the four characters "rc.1".
    std::string_view pre = v.substr(1, end == std::string_view::npos ? end : end - 1);
    if (!ValidIdentifiers(pre, true)) return std::nullopt;
    p.prerelease = pre;
    v.remove_prefix(1 + pre.size());
  }
  if (!v.empty() && v[0] == '+') {
    if (!ValidIdentifiers(v.substr(1), false)) return std::nullopt;
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

// Numbers of any length without leading zeros: the longer is larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, byte order of digits is numeric order. compare may return other magnitudes,
  // so the result is reduced to -1, 0 or 1.
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // No pre-release is higher than any.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (ia != ib) {
      bool na = AllDigits(ia), nb = AllDigits(ib);
      if (na && nb) return CompareNumbers(ia, ib);
      if (na) return -1;
      if (nb) return 1;
      return ia < ib ? -1 : 1;
    }
    // All identifiers so far are equal, so the list that ends first is lower: "alpha" against
    // "alpha.1" gives -1.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

bool IsSemver(std::string_view v) { return Parse(v).has_value(); }

int CompareSemver(std::string_view a, std::string_view b) {
  std::optional<Parsed> pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) {
    if (pa) return 1;
    if (pb) return -1;
    return 0;
  }
  if (int c = CompareNumbers(pa->major, pb->major); c != 0) return c;
  if (int c = CompareNumbers(pa->minor, pb->minor); c != 0) return c;
  if (int c = CompareNumbers(pa->patch, pb->patch); c != 0) return c;
  return ComparePrerelease(pa->prerelease, pb->prerelease);
}

}  // namespace zumro::update
