// Percent-encoding of URL parts, with the rules of Go's net/url (the peers and
// the tests were written against those): unreserved bytes A-Z a-z 0-9 - _ . ~
// stay, every other byte becomes %XX (upper-case hex) unless the part allows
// it as it is.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zumro::base {

// One path segment: also escapes "/" ";" "," "?"; keeps $ & + : = @.
std::string EscapePathSegment(std::string_view s);

// A whole path: keeps "/" and the characters a segment keeps, escapes "?".
std::string EscapePath(std::string_view s);

// A query key or value as an HTML form encodes it: space as "+", every
// reserved character escaped.
std::string EscapeQuery(std::string_view s);

// The inverse of EscapeQuery, leniently: "+" is a space, %XX (either case)
// the byte, and a "%" without two hex digits after it stays as it is.
std::string UnescapeQuery(std::string_view s);

// "k1=v1&k2=v2" in the given order, keys and values form-encoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zumro::base
