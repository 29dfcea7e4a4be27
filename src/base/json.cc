/*
 * Turns JSON values into text and text back into typed fields. Writing is a recursive walk that
 * appends to one string, which EncodeJson hands over only if the whole walk succeeds. Reading goes
 * in stages: ParseJson scans the raw text for its nesting depth before the parser runs, then
 * JsonReader looks up keys in the parsed object and passes each value to a DecodeJson overload.
 * Failures travel as Status or Result values, and the decoders change their target only once a
 * value has passed its checks.
 */
#include "base/json.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>

#include "base/text.h"
#include "base/timefmt.h"

namespace zumro::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Float text as Go's encoding/json writes a float64 (ES6 number-to-string):
// shortest round-trip digits, %f form unless the magnitude is below 1e-6 or
// from 1e21 on, and then an exponent not padded to two digits when negative.
void AppendFloat(std::string& out, double f) {
  // Wide enough for both forms: fixed is used only below 1e21, so at most 21 digits and a sign
  // before the point, and just a few leading zeros for small values.
  char buf[64];
  const double a = std::fabs(f);
  // Zero is excluded because it is also below 1e-6 and would otherwise come out as "0e+00".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07": the '0' is
  // overwritten by the '7' and the length drops from 5 to 4. 1e-10 has '1' in that place and stays
  // as it is.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class I>
void AppendInt(std::string& out, I v) {
  // The longest values, the int64 minimum and the uint64 maximum, take 20 characters each.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Appends v to out, calling itself for each element or member with depth + 1; depth matters only
// for indentation. On failure out keeps the text written so far, so a caller must drop it.
Status Encode(const Json& v, const JsonFormat& f, int depth, std::string& out) {
  const bool indent = f.indent;
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      AppendInt(out, v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      AppendInt(out, v.get<uint64_t>());
      return {};
    case Json::value_t::number_float: {
      // Inside this case f is the number and hides the format of the same name.
      const double f = v.get<double>();
      if (std::isnan(f)) return Fail("json: unsupported value: NaN");
      if (std::isinf(f))
        return Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      AppendFloat(out, f);
      return {};
    }
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>(), f.escape_html);
      return {};
    case Json::value_t::array: {
      // Without this early return the indented form would put a line break between the two
      // brackets.
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        if (Status st = Encode(e, f, depth + 1, out); !st) return st;
      }
      // The closing bracket goes back to the depth of the line that opened it, one level less than
      // the elements.
      if (indent) AppendIndent(out, depth);
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) AppendIndent(out, depth + 1);
        AppendJsonString(out, it.key(), f.escape_html);
        out += indent ? ": " : ":";
        if (Status st = Encode(it.value(), f, depth + 1, out); !st) return st;
      }
      if (indent) AppendIndent(out, depth);
      out += '}';
      return {};
    }
    case Json::value_t::binary:
      return Fail("json: unsupported value: binary");
    case Json::value_t::discarded:
      break;
  }
  return Fail("json: unsupported value: discarded");
}

// Names only the kind of the value, so the contents of a string never get into the message.
Error TypeError(const Json& v, std::string_view target) {
  std::string text = "cannot unmarshal ";
  text += JsonTypeName(v);
  text += " into ";
  text += target;
  return Error(std::move(text));
}

// A number that does not fit the integer target, or is not an integer.
Error NumberError(const Json& v, std::string_view target) {
  std::string text = "cannot unmarshal number ";
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // reading 18446744073709551615 as int64_t would print -1.
  if (v.is_number_unsigned()) {
    AppendInt(text, v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    AppendInt(text, v.get<int64_t>());
  } else {
    AppendFloat(text, v.get<double>());
  }
  text += " into ";
  text += target;
  return Error(std::move(text));
}

// Any JSON integer as a signed 128-bit value, for range checks.
bool IntegerOf(const Json& v, __int128& out) {
  // Unsigned first here as well, since is_number_integer accepts both kinds and a value above the
  // int64 maximum would turn negative.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Checks the range in 128 bits, where int64 and uint64 values compare without sign conversion: -1
// is below the uint64 minimum of 0, and 2147483648 is above the maximum of a 32-bit int. A number
// held as floating point is refused even when it is whole, such as 3.0.
template <class I>
Status DecodeInteger(const Json& v, I& out, std::string_view target) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, target));
  __int128 n = 0;
  if (!IntegerOf(v, n) || n < static_cast<__int128>(std::numeric_limits<I>::min()) ||
      n > static_cast<__int128>(std::numeric_limits<I>::max())) {
    return Fail(NumberError(v, target));
  }
  out = static_cast<I>(n);
  return {};
}

}  // namespace

Result<std::string> EncodeJson(const Json& v, JsonFormat format) {
  std::string out;
  if (Status st = Encode(v, format, 0, out); !st) return Fail(st.error());
  if (format.final_newline) out += '\n';
  return out;
}

// Walks s once and copies unescaped stretches in one piece: bytes from start up to i are pending,
// and flush appends them before each escape is written. After an escape, start and i both move
// past the input it replaces. s must not view into out, because appending can move that buffer.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s, start, i - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      // Plain ASCII only moves i forward and stays pending.
      if (b >= 0x20 && b != '"' && b != '\\' && (!html || !escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len = 1;
    const char32_t c = DecodeRune(s, i, len);
    // U+FFFD can also stand in the text as a well-formed character; RuneValid tells the two apart,
    // and the well-formed one is copied unchanged.
    if (c == 0xFFFD && !RuneValid(s, i)) {
      flush();
      out += "\\ufffd";
      start = i += len;
      continue;
    }
    if (c == 0x2028 || c == 0x2029) {
      flush();
      out += "\\u202";
      // The two separators differ only in the last hex digit, 8 or 9.
      out += kHex[c & 0xF];
      start = i += len;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

// An empty value does not remove a key that is already set, and a null obj stays null until the
// first value is stored.
void SetIfNotEmpty(Json& obj, std::string_view key, std::string_view value) {
  if (!value.empty()) obj[std::string(key)] = std::string(value);
}

void SetIfNotZero(Json& obj, std::string_view key, int64_t value) {
  if (value != 0) obj[std::string(key)] = value;
}

namespace {

// The place (counted from 0) of the first "[" or "{" that opens a level
// deeper than kMaxJsonDepth, or npos. Brackets inside strings do not count;
// for any prefix the parser accepts this follows its tokens exactly, so the
// parser never goes deeper than this lets through.
size_t TooDeepAt(std::string_view text) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // To the closing quote: the first one after an even number of
      // backslashes (each pair is one escaped backslash).
      const size_t open = i;
      for (;;) {
        i = text.find('"', i + 1);
        // An unclosed string hides whatever follows; the parser will fail within it, so no deeper
        // level can be reached.
        if (i == std::string_view::npos) return std::string_view::npos;
        size_t backslashes = 0;
        while (i - backslashes - 1 > open && text[i - backslashes - 1] == '\\') ++backslashes;
        // In "a\"b" the inner quote follows one backslash and the search goes on; in "a\\" the
        // last quote follows two and closes the string.
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      // With 513 opening brackets in a row, the last one, at place 512, is returned.
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Bracket kinds are not matched here, that is left to the parser; the depth > 0 test keeps
      // the unsigned counter from wrapping on a stray closing bracket.
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (size_t at = TooDeepAt(text); at != std::string_view::npos) {
    // Places count from 0 but the message counts bytes from 1.
    return Fail(Wrap(kErrJsonTooDeep, "parse error at byte " + std::to_string(at + 1)));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // what() reads "[json.exception.parse_error.101] parse error at ...".
    std::string_view what = e.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != what.npos) {
      what.remove_prefix(p + 2);
    }
    // A syntax error ends with the bytes read last ("; last read: '...'"),
    // which may be part of a secret in the file: keep the position and reason.
    if (auto p = what.find("; last read:"); p != what.npos) what = what.substr(0, p);
    // what points into the exception's own message, so the text is copied before the handler ends.
    return Fail(std::string(what));
  } catch (const std::exception& e) {
    // Json::exception derives from std::exception, so its handler has to come first; this one
    // takes the rest, such as std::bad_alloc.
    return Fail(std::string("parse json: ") + e.what());
  }
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded";
}

Status DecodeJson(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Status DecodeJson(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(v, "bool"));
  out = v.get<bool>();
  return {};
}

Status DecodeJson(const Json& v, int64_t& out) { return DecodeInteger(v, out, "int64"); }
Status DecodeJson(const Json& v, int& out) { return DecodeInteger(v, out, "int"); }
Status DecodeJson(const Json& v, uint64_t& out) { return DecodeInteger(v, out, "uint64"); }

Status DecodeJson(const Json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, "double"));
  // Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  out = v.get<double>();
  return {};
}

Status DecodeJson(const Json& v, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, "time"));
  Result<Time> t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(Wrap(t.error(), "cannot unmarshal string into time"));
  out = *t;
  return {};
}

// Keeps a pointer to v, not a copy, so v must outlive the reader. Null leaves obj_ unset with a
// good status, so every lookup finds nothing; another non-object also leaves it unset but records
// the error.
JsonReader::JsonReader(const Json& v, JsonReadOptions options) : options_(options) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    status_ = Fail(TypeError(v, "object"));
  }
}

// The result points into the object and is valid only as long as that is. With folding on and the
// keys "Email" and "EMAIL", looking for "email" gives the value of "EMAIL"; an exact "email" would
// win wherever it stands.
const Json* JsonReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  if (auto it = obj_->find(std::string(key)); it != obj_->end()) return &*it;
  if (!options_.fold_case) return nullptr;
  // Like Go, the last of several folded matches wins.
  const Json* hit = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) hit = &it.value();
  }
  return hit;
}

JsonReader& JsonReader::ReadWith(std::string_view key,
                                 const std::function<Status(const Json&)>& fn) {
  // After a failure fn is no longer called, so a chain of reads reports its first error; fields
  // read before it keep their new values.
  if (!status_) return *this;
  const Json* v = Find(key);
  // An exact key holding null ends the lookup here, even if a key differing in case has a value.
  if (v == nullptr || v->is_null()) return *this;
  if (Status st = fn(*v); !st) {
    std::string context = "field \"";
    context += key;
    context += '"';
    // Nested readers each add their own field, so the error spells out the path from the outer key
    // to the inner one.
    status_ = Fail(Wrap(st.error(), context));
  }
  return *this;
}

}  // namespace zumro::base
