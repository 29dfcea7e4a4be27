// Checking a JSON value against the JSON Schemas that the tool records give
// (records.h): objects with listed properties, required keys and no others;
// strings, booleans, integers; arrays of objects, or null where the schema's
// type is the pair "null", "array". Nothing else of JSON Schema is needed by
// our tools, so nothing else is understood: other keywords are ignored.
//
//   if (auto st = Validate(SchemaOf<ReadInput>(), arguments); !st) {
//     ... st.error().Text() is e.g. `missing required property "path"` ...
//   }
//
// The failure names where the value went wrong: `property "entries": item 2:
// property "path": got number, want string`.
//
// Thread-safe: a pure function.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace zumro::mcpserver {

// OK when value satisfies schema; else the first fault found.
base::Status Validate(const base::Json& schema, const base::Json& value);

}  // namespace zumro::mcpserver
