/*
 * Walks a schema and a value side by side, going down through properties and items, and stops at
 * the first fault. Each level passes down the path walked so far as text, which Fault puts in
 * front of the message. No state outlives a call.
 */
#include "mcpserver/schema.h"

#include <cmath>
#include <string>
#include <string_view>

#include "base/text.h"

namespace zumro::mcpserver {

namespace {

// The JSON Schema type name of a value.
std::string_view TypeOf(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      return "integer";
    case base::Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Whether v is of the schema type name; integral floats (2.0) are integers,
// as JSON Schema has it.
bool HasType(const base::Json& v, std::string_view type) {
  // Infinity equals its own floor, so the finiteness test is what keeps it from passing as an
  // integer.
  if (type == "integer" && v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  // TypeOf calls 3 an integer, so comparing names alone would refuse it where a number is wanted.
  if (type == "number") return v.is_number();
  return TypeOf(v) == type;
}

base::Status Fault(std::string_view where, std::string text) {
  if (where.empty()) return base::Fail(std::move(text));
  return base::Fail(std::string(where) + ": " + text);
}

base::Status Check(const base::Json& schema, const base::Json& value, const std::string& where) {
  if (!schema.is_object()) return {};
  if (auto t = schema.find("type"); t != schema.end()) {
    std::string wanted;
    bool ok = false;
    if (t->is_string()) {
      wanted = t->get<std::string>();
      ok = HasType(value, wanted);
    } else if (t->is_array()) {
      // One match is enough, but the loop runs on so that the message can list the choices, as in
      // "null or array".
      for (const base::Json& one : *t) {
        if (!one.is_string()) continue;
        if (!wanted.empty()) wanted += " or ";
        wanted += one.get<std::string>();
        ok = ok || HasType(value, one.get<std::string>());
      }
    } else {
      ok = true;
    }
    if (!ok) {
      return Fault(where, "got " + std::string(TypeOf(value)) + ", want " + wanted);
    }
  }
  if (value.is_object()) {
    const auto props = schema.find("properties");
    // Required keys are checked before the keys present, so {"x":1} against a schema requiring
    // path reports the missing path, not the unknown x.
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const base::Json& key : *req) {
        if (key.is_string() && !value.contains(key.get<std::string>())) {
          return Fault(where, "missing required property " + base::Quote(key.get<std::string>()));
        }
      }
    }
    const auto extra = schema.find("additionalProperties");
    // Only a literal false closes the object; with the keyword absent or of another type, unlisted
    // keys pass unchecked.
    const bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool listed = props != schema.end() && props->is_object() && props->contains(it.key());
      const std::string inner =
          (where.empty() ? "" : where + ": ") + "property " + base::Quote(it.key());
      if (!listed) {
        if (closed) return Fault(inner, "not allowed");
        continue;
      }
      // The lookup relies on listed: operator[] on a const Json must not be given an absent key.
      if (auto st = Check((*props)[it.key()], it.value(), inner); !st) return st;
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      // A null list never gets here, so it has no items to fail; items are counted from 0 in the
      // message.
      for (size_t i = 0; i < value.size(); ++i) {
        const std::string inner = (where.empty() ? "" : where + ": ") + "item " + std::to_string(i);
        if (auto st = Check(*items, value[i], inner); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace

base::Status Validate(const base::Json& schema, const base::Json& value) {
  return Check(schema, value, "");
}

}  // namespace zumro::mcpserver
