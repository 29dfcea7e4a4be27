// JSON bytes out, typed records in.
//
// Writing: every JSON byte the program puts into a file, onto a socket or on
// standard output goes through EncodeJson. The files and wire formats we keep
// were first written by a Go program, so the output equals Go's
// encoding/json byte for byte:
//   - object keys in the order the ordered_json holds them (build objects in
//     declared order and leave out the fields that are left out when empty,
//     SetIfNotEmpty and SetIfNotZero help with that);
//   - strings escape \" \\ \n \r \t, other bytes below 0x20 as \u00xx,
//     < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029;
//     each byte of an ill-formed UTF-8 sequence becomes \ufffd; the rest is
//     written as it is;
//   - floating-point numbers in their shortest round-tripping form, integral
//     values without ".0", exponent form below 1e-6 and from 1e21 on ("1e-7",
//     "1e+21"); NaN and infinities cannot be written and give an error;
//   - compact (no white space at all) or indented by two spaces per level
//     ("key": value, empty {} and [] on one line), with or without a final
//     newline.
//
// Reading: ParseJson turns text into a value without throwing; JsonReader
// fills the typed fields of a record from an object, the way Go's
// json.Unmarshal does: a key that is present replaces its field, JSON null and
// an absent key keep the field as it is, unknown keys are ignored; a value of
// the wrong JSON type, a fraction or exponent where an integer belongs, or a
// number out of the field's range is an error naming the key.
//
//   Json obj = Json::object();
//   SetIfNotEmpty(obj, "email", s.email);
//   obj["auto_mount"] = s.auto_mount;
//   auto text = EncodeJson(obj, {.indent = true, .final_newline = true});
//
//   auto v = ParseJson(text);
//   if (!v) return Fail(v.error());
//   JsonReader r(*v, {.fold_case = true});
//   r.Read("email", s.email).Read("transfers", s.transfers);
//   if (!r.status()) return Fail(r.status().error());
//
// Thread-safe: pure functions; a JsonReader belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zumro::base {

using Json = nlohmann::ordered_json;

// --- Writing ---------------------------------------------------------------

struct JsonFormat {
  // Two spaces per level, as json.MarshalIndent(v, "", "  ").
  bool indent = false;
  // A "\n" after the value, as json.Encoder writes it.
  bool final_newline = false;
  // < > & as \u003c \u003e \u0026, as json.Marshal writes them; off, they
  // are written as they are (json.Encoder with SetEscapeHTML(false)).
  bool escape_html = true;
};

// The JSON text of v. Fails on NaN, infinities, binary and discarded values.
Result<std::string> EncodeJson(const Json& v, JsonFormat format = {});

// Appends s as a quoted JSON string, escaped as described above (< > & as
// they are unless escape_html).
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// Sets obj[key] unless the value is empty (zero), for fields that are left
// out when empty. obj must be an object or null.
void SetIfNotEmpty(Json& obj, std::string_view key, std::string_view value);
void SetIfNotZero(Json& obj, std::string_view key, int64_t value);

// --- Reading ---------------------------------------------------------------

// The deepest nesting of arrays and objects that ParseJson takes. Values
// nested deeper would overflow the stack of every recursive walk over them
// (copying, comparing, writing); no file or answer we read comes near it.
inline constexpr size_t kMaxJsonDepth = 512;
inline const Error kErrJsonTooDeep{"JSON nested deeper than 512 levels"};

// Parses one JSON text (nothing but white space may follow the value). Text
// whose arrays and objects nest deeper than kMaxJsonDepth is refused before
// it is parsed: "parse error at byte N: JSON nested deeper than 512 levels",
// kErrJsonTooDeep in the chain. Every decoder of the program reads through
// this function.
Result<Json> ParseJson(std::string_view text);

// Decodes one value into a typed target. Null leaves the target unchanged.
// Integers take only JSON numbers written without fraction or exponent that
// fit the type; double takes any number; Time takes RFC 3339 text.
Status DecodeJson(const Json& v, std::string& out);
Status DecodeJson(const Json& v, bool& out);
Status DecodeJson(const Json& v, int64_t& out);
Status DecodeJson(const Json& v, int& out);
Status DecodeJson(const Json& v, uint64_t& out);
Status DecodeJson(const Json& v, double& out);
Status DecodeJson(const Json& v, Time& out);

// Decodes an array into out (replacing its contents), one element at a time
// with each(element, T&) -> Status. Null leaves out unchanged.
template <class T, class F>
Status DecodeJsonArray(const Json& v, std::vector<T>& out, F&& each);

// An array of decodable values.
template <class T>
Status DecodeJson(const Json& v, std::vector<T>& out) {
  return DecodeJsonArray(v, out, [](const Json& e, T& t) { return DecodeJson(e, t); });
}

struct JsonReadOptions {
  // Also match keys that differ from the field's key in ASCII case only; a
  // key that matches exactly wins over those.
  bool fold_case = false;
};

// Fills the fields of one record from a JSON object. The first failure is
// kept in status() and later reads do nothing. A JSON null in place of the
// object reads as an object without keys; any other non-object is an error.
class JsonReader {
 public:
  explicit JsonReader(const Json& v, JsonReadOptions options = {});

  // Decodes the value of key into out with DecodeJson, when present.
  template <class T>
  JsonReader& Read(std::string_view key, T& out) {
    return ReadWith(key, [&out](const Json& v) { return DecodeJson(v, out); });
  }

  // Calls fn with the value of key when it is present and not null; for
  // nested objects and arrays:
  //   r.ReadWith("quota", [&](const Json& v) {
  //     JsonReader q(v, r.options());
  //     return q.Read("used", out.used).status();
  //   });
  JsonReader& ReadWith(std::string_view key, const std::function<Status(const Json&)>& fn);

  // The value of key (exact match first, then folded when enabled), or nullptr.
  const Json* Find(std::string_view key) const;

  const Status& status() const { return status_; }
  const JsonReadOptions& options() const { return options_; }

 private:
  const Json* obj_ = nullptr;
  JsonReadOptions options_;
  Status status_;
};

// The JSON type of v as named in decoding errors: "string", "number",
// "bool", "array", "object", "null".
std::string_view JsonTypeName(const Json& v);

template <class T, class F>
Status DecodeJsonArray(const Json& v, std::vector<T>& out, F&& each) {
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return Fail("cannot unmarshal " + std::string(JsonTypeName(v)) + " into array");
  }
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (Status st = each(v[i], items[i]); !st) {
      return Fail(Wrap(st.error(), "element " + std::to_string(i)));
    }
  }
  out = std::move(items);
  return {};
}

}  // namespace zumro::base
