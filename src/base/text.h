// Text helpers: quoting, Unicode white space, code points, lower case,
// ASCII case-insensitive comparison.
//
// Texts are UTF-8 byte strings that may be ill-formed; every function here
// accepts any bytes. An ill-formed sequence is taken one byte at a time.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::base {

// The text in double quotes: \a \b \f \n \r \t \v \\ \" escaped; other bytes
// below 0x20, 0x7F and every byte of an ill-formed sequence as \xNN; other
// characters that are not printable as \uNNNN (\UNNNNNNNN above U+FFFF).
// Printable: Unicode letters, marks, numbers, punctuation and symbols, and
// U+0020 (so U+00A0 is written \u00a0).
std::string Quote(std::string_view s);

// The inverse of Quote for a double-quoted text (as rclone writes quoted file
// names into its log): the escapes above plus \NNN octal (at most \377) and
// \'; \u and \U must name a code point (no surrogate, none above U+10FFFF).
// Bytes that are not escaped are kept as they are. An error when s is not one
// well-formed quoted text (an unescaped " or a raw newline inside, a bad
// escape).
Result<std::string> Unquote(std::string_view s);

// Whether the code point is printable in the sense of Quote.
bool IsPrintable(char32_t c);

// Whether the code point is in the Unicode White_Space set (ASCII \t \n \v
// \f \r and space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000; not U+200B or U+FEFF).
bool IsSpace(char32_t c);

// s without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// Code points in s; each byte of an ill-formed sequence counts as one.
size_t RuneCount(std::string_view s);

// Simple (one-to-one) Unicode lower-casing; ill-formed bytes stay as they are.
std::string ToLower(std::string_view s);

// Whether a and b are the same bytes when ASCII A-Z are taken as a-z; every
// other byte must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Decodes the code point at s[i]: returns it and its length in bytes; an
// ill-formed byte gives U+FFFD with length 1. i must be < s.size().
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Whether the code point at s[i] is well formed (false for a lone byte that
// decodes to U+FFFD by error; true for a real encoded U+FFFD).
bool RuneValid(std::string_view s, size_t i);
// Appends the UTF-8 encoding of c (U+FFFD for surrogates and values beyond
// U+10FFFF).
void AppendRune(std::string& out, char32_t c);

}  // namespace zumro::base
