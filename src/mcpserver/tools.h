// The tool catalogue: what an assistant sees of each tool (name, title,
// description, hints, the input and output schemas of its records) and how
// one call of it runs.
//
// A call runs in this order: the arguments (an empty object when absent) are
// checked against the input schema, decoded into the input record, handed
// (once the private daemon answers, for every tool but zumro_status) to the
// Backend's handler, and the handler's output record is encoded, checked
// against the output schema and written with its keys in alphabetical order
// at every level. What the call answers is an MCP tool result: on success the
// object as "structuredContent" and the same JSON text as the one text block;
// on any failure one text block with the failure's text and "isError" true.
//
//   std::vector<Tool> tools = Catalogue(backend, /*allow_write=*/false);
//   base::Json result = tools[2].call(ctx, {{"path", "Photos"}});
//
// Thread-safe: the tools are not changed once built; any number of calls may
// run at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "mcpserver/backend.h"

namespace zumro::mcpserver {

// The hints an assistant's host reads to decide whether to ask its user.
struct Annotations {
  bool read_only = false;
  // Left out when not set.
  std::optional<bool> destructive{};
  bool idempotent = false;
  std::optional<bool> open_world{};
};

struct Tool {
  std::string name{};
  std::string title{};
  std::string description{};
  Annotations annotations{};
  base::Json input_schema{};
  base::Json output_schema{};
  // Runs one call with its arguments (null for none); the tool result.
  std::function<base::Json(const base::Context& ctx, const base::Json& arguments)> call{};
};

// The tools in the order they are registered: six that read, and with
// allow_write the two that write.
std::vector<Tool> Catalogue(std::shared_ptr<const Backend> backend, bool allow_write);

// The tool as tools/list gives it.
base::Json ToolJson(const Tool& tool);

// The tool result of a failure: one text block with text, "isError" true.
base::Json ErrorResult(const std::string& text);

}  // namespace zumro::mcpserver
