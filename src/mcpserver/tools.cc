/*
 * Builds the list of assistant tools and turns each Backend handler into a call that takes and
 * gives JSON. Catalogue hands each handler to MakeTool, which derives both schemas from the
 * handler's record types and lets Call wrap them with the handler in one closure. A call passes
 * through that closure step by step, and the first step to fail ends it with ErrorResult, so these
 * failures reach the assistant as tool results. The closures share one Backend and keep their own
 * copies of the schemas; ToolJson reads the same Tool to describe it.
 */
#include "mcpserver/tools.h"

#include <fmt/format.h>

#include <utility>

#include "mcpserver/schema.h"

namespace zumro::mcpserver {

namespace {

// A const member of Backend that takes one input record and gives one output record. MakeTool
// deduces In and Out from the pointer it is given, so the published schemas follow the handler's
// signature.
template <class In, class Out>
using Handler = base::Result<Out> (Backend::*)(const base::Context&, const In&) const;

base::Json TextBlock(const std::string& text) {
  base::Json block = base::Json::object();
  block["type"] = "text";
  block["text"] = text;
  return block;
}

// The call of a handler, with the steps described in the header.
template <class In, class Out>
std::function<base::Json(const base::Context&, const base::Json&)> Call(
    std::shared_ptr<const Backend> backend, Handler<In, Out> handler, base::Json input_schema,
    base::Json output_schema, bool needs_daemon) {
  // Everything is captured by value: the Tool may be moved or copied and the caller may drop its
  // backend pointer, and the closure still works. The lambda is not mutable, so a call can't
  // change the captured schemas that other calls are reading.
  return [backend = std::move(backend), handler, input_schema = std::move(input_schema),
          output_schema = std::move(output_schema),
          needs_daemon](const base::Context& ctx, const base::Json& arguments) -> base::Json {
    const base::Json args = arguments.is_null() ? base::Json::object() : arguments;
    // Checked before the wait below, so malformed arguments are answered at once even while the
    // daemon is not up.
    if (auto st = Validate(input_schema, args); !st) {
      return ErrorResult("validating \"arguments\": " + st.error().Text());
    }
    In in{};
    if (auto st = FromJson(args, in); !st) return ErrorResult(st.error().Text());
    // An unset ready means there is nothing to wait for, and the handler runs at once. A failed
    // wait is answered as a tool error and the handler is not run.
    if (needs_daemon && backend->ready) {
      if (auto st = backend->ready->Wait(ctx); !st) return ErrorResult(st.error().Text());
    }
    base::Result<Out> out = ((*backend).*handler)(ctx, in);
    if (!out) return ErrorResult(out.error().Text());
    // One sorted object feeds the output check, the text block and structuredContent, so the three
    // can't drift apart.
    const base::Json structured = SortKeys(ToJson(*out));
    if (auto st = Validate(output_schema, structured); !st) {
      return ErrorResult("validating tool output: " + st.error().Text());
    }
    auto text = base::EncodeJson(structured);
    if (!text) return ErrorResult(text.error().Text());
    base::Json result = base::Json::object();
    result["content"] = base::Json::array({TextBlock(*text)});
    result["structuredContent"] = structured;
    return result;
  };
}

template <class In, class Out>
Tool MakeTool(std::string name, std::string title, std::string description, Annotations annotations,
              std::shared_ptr<const Backend> backend, Handler<In, Out> handler,
              bool needs_daemon = true) {
  Tool t{.name = std::move(name),
         .title = std::move(title),
         .description = std::move(description),
         .annotations = annotations,
         .input_schema = SchemaOf<In>(),
         .output_schema = SchemaOf<Out>()};
  // The schemas are copied into the closure, not moved: ToolJson still reads the ones in t.
  t.call =
      Call<In, Out>(std::move(backend), handler, t.input_schema, t.output_schema, needs_daemon);
  return t;
}

}  // namespace

std::vector<Tool> Catalogue(std::shared_ptr<const Backend> backend, bool allow_write) {
  const Annotations reading{.read_only = true, .idempotent = false, .open_world = false};
  // Both copy over a file of the same name when asked to, so a host should
  // ask its user first.
  const Annotations copying{
      .read_only = false, .destructive = true, .idempotent = false, .open_world = false};
  std::vector<Tool> tools;
  tools.push_back(MakeTool("zumro_status", "Zumro drive status",
                           "Show whether Zumro Drive is mounted, where, and whether any files are "
                           "still uploading.",
                           reading, backend, &Backend::Status, /*needs_daemon=*/false));
  tools.push_back(MakeTool("zumro_storage", "Zumro storage usage",
                           "Report how much Zumro storage is used and available.", reading, backend,
                           &Backend::Storage));
  tools.push_back(MakeTool("zumro_list", "List Zumro folder",
                           fmt::format("List files and folders in a Zumro folder (root if path is "
                                       "empty). Returns at most {} entries.",
                                       kMaxListEntries),
                           reading, backend, &Backend::List));
  tools.push_back(MakeTool("zumro_search", "Search Zumro",
                           fmt::format("Find files whose name contains the query "
                                       "(case-insensitive), searching a folder and everything "
                                       "below it. Returns at most {} matches.",
                                       kMaxSearchMatches),
                           reading, backend, &Backend::Search));
  // The sizes are whole KB by integer division: a limit of 1536 bytes would be announced as 1 KB.
  tools.push_back(MakeTool("zumro_read_text", "Read a text file",
                           fmt::format("Read the beginning of a UTF-8 text file stored in Zumro "
                                       "(default {} KB, max {} KB).",
                                       kDefaultReadBytes / 1024, kMaxReadBytes / 1024),
                           reading, backend, &Backend::ReadText));
  // Offered without allow_write too: this tool writes to the local computer, not to Zumro.
  tools.push_back(MakeTool("zumro_download", "Download from Zumro",
                           "Copy a file from Zumro to a folder on this computer. Refuses to "
                           "overwrite an existing local file unless overwrite is true.",
                           copying, backend, &Backend::Download));
  // Appended last, so the first six tools keep their positions whichever way the flag is set: 6
  // tools without it, 8 with it.
  if (allow_write) {
    tools.push_back(MakeTool(
        "zumro_upload", "Upload to Zumro",
        "Copy a file from this computer into Zumro. Refuses to replace an "
        "existing Zumro file unless overwrite is true.",
        Annotations{
            .read_only = false, .destructive = true, .idempotent = true, .open_world = false},
        backend, &Backend::Upload));
    tools.push_back(MakeTool(
        "zumro_mkdir", "Create Zumro folder",
        "Create a folder in Zumro. Zumro keeps a folder only while a file is in it: an "
        "existing folder is confirmed, and a new one is made by uploading a file into it.",
        Annotations{
            .read_only = false, .destructive = false, .idempotent = true, .open_world = false},
        backend, &Backend::Mkdir));
  }
  return tools;
}

base::Json ToolJson(const Tool& tool) {
  base::Json annotations = base::Json::object();
  annotations["readOnlyHint"] = tool.annotations.read_only;
  // Tests whether the hint is set, not its value: a hint holding false is written as false, and an
  // unset one is left out.
  if (tool.annotations.destructive) annotations["destructiveHint"] = *tool.annotations.destructive;
  annotations["idempotentHint"] = tool.annotations.idempotent;
  if (tool.annotations.open_world) annotations["openWorldHint"] = *tool.annotations.open_world;
  base::Json out = base::Json::object();
  out["name"] = tool.name;
  out["title"] = tool.title;
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  out["outputSchema"] = tool.output_schema;
  out["annotations"] = std::move(annotations);
  return out;
}

base::Json ErrorResult(const std::string& text) {
  base::Json result = base::Json::object();
  result["content"] = base::Json::array({TextBlock(text)});
  result["isError"] = true;
  return result;
}

}  // namespace zumro::mcpserver
