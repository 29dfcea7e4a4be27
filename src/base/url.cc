/*
 * Escapes and unescapes URL text one byte at a time. The public escapers differ only in the mode
 * they pass to one shared loop, which asks a predicate whether a byte has to become %XX.
 * FormEncode joins pairs through the query escaper, and UnescapeQuery reads that form back.
 */
#include "base/url.h"

namespace zumro::base {
namespace {

enum class Mode { kPath, kPathSegment, kQuery };

// The mode matters only for the reserved characters listed. Bytes in neither group, such as '%', a
// space or those above 0x7F, reach the last return and are escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQuery:
          return true;
      }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so a byte from 0x80 up still gives indexes 0 to 15: 0xC3 becomes kHex[12] and
  // kHex[3], "%C3".
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQuery) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapePath(std::string_view s) { return Escape(s, Mode::kPath); }
std::string EscapeQuery(std::string_view s) { return Escape(s, Mode::kQuery); }

std::string UnescapeQuery(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a '/'; the loop's own step passes the third character.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair adds at least "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += EscapeQuery(k);
    out += '=';
    out += EscapeQuery(v);
  }
  return out;
}

}  // namespace zumro::base
