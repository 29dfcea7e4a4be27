/*
 * Decodes and encodes UTF-8 one code point at a time, and builds quoting, trimming, counting and
 * lower-casing on that. DecodeRune alone judges whether bytes are well formed: a bad byte comes
 * back as U+FFFD with length 1, and callers that must tell it from a real U+FFFD look at the
 * length, which is then 3. Quote writes escapes and Unquote reads them back, so the two must
 * change together. No state is kept between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace zumro::base {
namespace {

// The Unicode tables (unicode_tables.inc): ranges of code points, and runs of
// lowercase mappings.
struct CodeRange {
  // Both ends belong to the range. The lookup needs the ranges sorted by first and free of
  // overlaps.
  char32_t first, last;
};
// Covers first, first + stride, first + 2 * stride and so on up to last, each moved by delta. The
// stride must not be 0, as LowerOf divides by it.
struct LowerRun {
  char32_t first, last;
  int32_t delta;
  uint32_t stride;
};

#include "base/unicode_tables.inc"

// The simple lowercase mapping of c; c itself when it has none.
char32_t LowerOf(char32_t c) {
  // Finds the first run that starts behind c, so only the run before it can hold c. kLower must be
  // sorted by first for this.
  const LowerRun* run = std::upper_bound(std::begin(kLower), std::end(kLower), c,
                                         [](char32_t v, const LowerRun& r) { return v < r.first; });
  // c lies before the first run; stepping back would leave the array.
  if (run == std::begin(kLower)) return c;
  --run;
  // c is in the gap behind the run or between two strides: with first 0x100 and stride 2, 0x101
  // leaves remainder 1 and stays as it is.
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  // The sum is signed because delta may be negative: U+1E9E to U+00DF is -7615.
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Highest digit first: 4 digits use the shifts 12, 8, 4 and 0. Bits above the asked digits are
// dropped, so the caller picks a width that holds c.
void AppendHexDigits(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(c >> shift) & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at s[i]; -1 when they are not all there.
int64_t ReadHex(std::string_view s, size_t i, int digits) {
  // i must not exceed s.size(), or the subtraction wraps round and the check passes.
  if (s.size() - i < static_cast<size_t>(digits)) return -1;
  // 64 bits hold eight digits, up to 0xFFFFFFFF, without meeting the -1 that means failure.
  int64_t v = 0;
  for (int k = 0; k < digits; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool ValidCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  // Set first, so that each early return reports one bad byte. Callers add len to their index and
  // so move on even through garbage.
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  // Length and the allowed range of the second byte, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    // E0 A0 80 is U+0800; anything lower, such as E0 9F BF (0x7FF), fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED 9F BF is U+D7FF; ED A0 80 would be the surrogate U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 to FF
    // start nothing.
    return kReplacement;
  }
  // Must come before the reads of s[i + 1] and beyond.
  if (s.size() - i < n) return kReplacement;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return kReplacement;
  // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  c = (c << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(b)) return kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  len = n;
  return c;
}

bool RuneValid(std::string_view s, size_t i) {
  size_t len;
  char32_t c = DecodeRune(s, i, len);
  return !(c == kReplacement && len == 1);
}

void AppendRune(std::string& out, char32_t c) {
  if (!ValidCodePoint(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsPrintable(char32_t c) {
  // The space is a separator, outside the categories of the table, so it is let in here.
  if (c == 0x20) return true;
  if (!ValidCodePoint(c)) return false;
  // Letters, marks, numbers, punctuation and symbols.
  const CodeRange* range =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                       [](char32_t v, const CodeRange& r) { return v < r.first; });
  return range != std::begin(kPrintable) && c <= (range - 1)->last;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Runs forward only, moving end past each code point that is not white space. For "  a b ", start
// is 2 and end goes 3, then 5, giving "a b". A text of white space alone gives an empty view. The
// result points into the bytes of s and must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = DecodeRune(s, start, len);
    if (!IsSpace(c)) break;
    start += len;
  }
  // The end of the last code point that is not white space. An ill-formed
  // byte decodes to U+FFFD, which is not white space.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    char32_t c = DecodeRune(s, i, len);
    i += len;
    if (!IsSpace(c)) end = i;
  }
  return s.substr(start, end - start);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeRune(s, i, len);
    if (c == kReplacement && len == 1) {
      out += s[i];  // ill-formed byte: kept as it is
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      // The length may change: U+0130 takes two bytes, its lower case "i" one.
      AppendRune(out, LowerOf(c));
    }
    i += len;
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeRune(s, i, len);
    if (c == kReplacement && len == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += len;
      continue;
    }
    i += len;
    // Both are printable, so this test must precede IsPrintable, or they would go out unescaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrintable(c)) {
      AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(c));
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHexDigits(out, c, 4);
        } else {
          out += "\\U";
          AppendHexDigits(out, c, 8);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  auto bad = [&] { return Fail("invalid quoted text " + Quote(s)); };
  // The size check keeps a single quote mark from serving as both ends.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return bad();
  std::string_view in = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      // Everything else, ill-formed bytes included, is taken as it is.
      out += c;
      ++i;
      continue;
    }
    // The backslash took the closing quote mark, as in "\".
    if (i + 1 >= in.size()) return bad();
    char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '"':
      case '\'':
        out += e;
        break;
      case 'x': {
        int64_t v = ReadHex(in, i, 2);
        if (v < 0) return bad();
        // One raw byte, not a code point: \xff gives the byte FF, which brings ill-formed names
        // back unchanged.
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        int digits = e == 'u' ? 4 : 8;
        int64_t v = ReadHex(in, i, digits);
        if (v < 0 || !ValidCodePoint(static_cast<char32_t>(v))) return bad();
        AppendRune(out, static_cast<char32_t>(v));
        i += digits;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Exactly three octal digits, at most \377.
        if (in.size() - i < 2) return bad();
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = in[i + k];
          if (d < '0' || d > '7') return bad();
          v = v * 8 + (d - '0');
        }
        // \377 is 3 * 64 + 7 * 8 + 7 = 255; \400 would be 256.
        if (v > 0xFF) return bad();
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return bad();
    }
  }
  return out;
}

}  // namespace zumro::base
