/*
 * Tests the JSON side of the tool records: the schemas derived from the record types, the faults
 * Validate finds, the conversions between records and JSON, the sorting of keys, and the turning
 * of an rclone entry into a FileInfo. The validation cases run against SchemaOf's own output, so
 * generator and validator are tested together. Comparisons of dump() text pin the key order as
 * well as the values.
 */
#include "mcpserver/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "mcpserver/schema.h"

namespace zumro::mcpserver {
namespace {

using base::Json;

TEST(SchemaTest, InputRecordsCarryTheirDescriptions) {
  EXPECT_EQ(SchemaOf<ReadInput>(), Json::parse(R"({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "file path inside Zumro"},
      "max_bytes": {"type": "integer", "description": "maximum bytes to return"}
    },
    "required": ["path"],
    "additionalProperties": false
  })"));
  EXPECT_EQ(SchemaOf<ListInput>(), Json::parse(R"({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "folder path inside Zumro; empty for the root"},
      "recursive": {"type": "boolean", "description": "also list everything in subfolders"}
    },
    "additionalProperties": false
  })"));
  EXPECT_EQ(SchemaOf<Empty>().dump(), R"({"type":"object","additionalProperties":false})");
}

// The type pair lets matches be null, but the key stays in required: null is accepted where an
// absent key is not. Within an entry only path and is_folder can be relied on.
TEST(SchemaTest, ListsOfEntriesMayBeNull) {
  EXPECT_EQ(SchemaOf<SearchOutput>(), Json::parse(R"({
    "type": "object",
    "properties": {
      "matches": {
        "type": ["null", "array"],
        "items": {
          "type": "object",
          "properties": {
            "path": {"type": "string"},
            "is_folder": {"type": "boolean"},
            "size_bytes": {"type": "integer"},
            "modified": {"type": "string"},
            "mime_type": {"type": "string"}
          },
          "required": ["path", "is_folder"],
          "additionalProperties": false
        }
      },
      "truncated": {"type": "boolean"}
    },
    "required": ["matches"],
    "additionalProperties": false
  })"));
}

TEST(ValidateTest, Faults) {
  const Json read = SchemaOf<ReadInput>();
  const Json list = SchemaOf<ListOutput>();
  struct Case {
    const char* name;
    const Json* schema;
    const char* value;
    const char* want;  // "" for valid
  };
  // Type faults name the kind found: 5 is reported as integer and 1.5 as number, though 3.0 passes
  // as an integer because it has no fraction. Nested messages grow from the outside in, so a bad
  // is_folder in the first entry reads entries, then item 0, then is_folder.
  const Case cases[] = {
      {"all keys", &read, R"({"path":"a","max_bytes":3})", ""},
      {"integral float is an integer", &read, R"({"path":"a","max_bytes":3.0})", ""},
      {"missing required", &read, R"({"max_bytes":3})", R"(missing required property "path")"},
      {"unknown key", &read, R"({"path":"a","x":1})", R"(property "x": not allowed)"},
      {"wrong type", &read, R"({"path":5})", R"(property "path": got integer, want string)"},
      {"fraction", &read, R"({"path":"a","max_bytes":1.5})",
       R"(property "max_bytes": got number, want integer)"},
      {"null value", &read, R"({"path":null})", R"(property "path": got null, want string)"},
      {"not an object", &read, R"([1])", "got array, want object"},
      {"empty record", &read, R"({})", R"(missing required property "path")"},
      {"null list", &list, R"({"path":"","entries":null})", ""},
      {"entry of the wrong type", &list, R"({"path":"","entries":[{"path":"a","is_folder":1}]})",
       R"(property "entries": item 0: property "is_folder": got integer, want boolean)"},
      {"list of the wrong type", &list, R"({"path":"","entries":{}})",
       R"(property "entries": got object, want null or array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = Validate(*c.schema, Json::parse(c.value));
    // A Status is true on success, so error() is asked for on failure only; success becomes the
    // empty string that the valid cases want.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
  EXPECT_TRUE(Validate(SchemaOf<Empty>(), Json::object()));
  EXPECT_EQ(Validate(SchemaOf<Empty>(), Json::parse(R"({"path":""})")).error().Text(),
            R"(property "path": not allowed)");
}

TEST(RecordJsonTest, LeavesOutZeroValuesOfKeysThatAreNotRequired) {
  EXPECT_EQ(ToJson(StatusOutput{.note = "n"}).dump(),
            R"({"app_running":false,"files_uploading":0,"pending_bytes":0,"note":"n"})");
  // The entry drops its size, time and MIME type, which are zero and not required, but keeps
  // is_folder although it is false.
  EXPECT_EQ(ToJson(ListOutput{.path = "p", .entries = {{.path = "p/a"}}, .truncated = true}).dump(),
            R"({"path":"p","entries":[{"path":"p/a","is_folder":false}],"truncated":true})");
  // size_bytes is written as 0 here, unlike in the entry above: each record's own required keys
  // decide, not the key's name.
  EXPECT_EQ(ToJson(ReadOutput{.path = "a"}).dump(), R"({"path":"a","size_bytes":0,"text":""})");
}

TEST(RecordJsonTest, DecodesWhatIsThere) {
  // overwrite is set beforehand and missing from the JSON: decoding must leave the members of
  // absent keys as they were.
  UploadInput in{.overwrite = true};
  ASSERT_TRUE(FromJson(Json::parse(R"({"local_path":"/a","path":"b"})"), in));
  EXPECT_EQ(in.local_path, "/a");
  EXPECT_EQ(in.path, "b");
  EXPECT_TRUE(in.overwrite);

  ReadInput read;
  // Validate takes an integral float for an integer but FromJson refuses it, so a value that
  // satisfies the schema can still fail to decode.
  base::Status st = FromJson(Json::parse(R"({"path":"a","max_bytes":2.0})"), read);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("max_bytes"));

  ListOutput out;
  ASSERT_TRUE(FromJson(
      Json::parse(R"({"path":"p","entries":[{"path":"p/a","is_folder":true,"size_bytes":4}]})"),
      out));
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.entries[0], (FileInfo{.path = "p/a", .is_folder = true, .size_bytes = 4}));
}

TEST(SortKeysTest, EveryLevel) {
  // The unsorted inner object sits in an array inside an object, so sorting has to descend through
  // both.
  const Json in = Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":null}})");
  EXPECT_EQ(SortKeys(in).dump(), R"({"a":{"c":null,"z":[{"x":2,"y":1}]},"b":1})");
}

TEST(ToInfoTest, FilesAndFolders) {
  // These seconds are 07:08:09 UTC on 5 March 2024; the 123456789 and the 3600 leave no trace in
  // the wanted text.
  const base::Time t = base::Time::FromUnix(1'709'622'489, 123456789, 3600);
  struct Case {
    const char* name;
    rclone::Entry entry;
    FileInfo want;
  };
  // A folder loses its size of -1 and its time but keeps its MIME type. Times count only from 1972
  // on: 63072000 is 730 days of 86400 seconds, the first second of that year, and one second less
  // leaves modified empty.
  const Case cases[] = {
      {"file",
       {.path = "a/b.txt", .name = "b.txt", .size = 12, .mime_type = "text/plain", .mod_time = t},
       {.path = "a/b.txt",
        .size_bytes = 12,
        .modified = "2024-03-05T07:08:09Z",
        .mime_type = "text/plain"}},
      {"folder",
       {.path = "a",
        .name = "a",
        .size = -1,
        .mime_type = "inode/directory",
        .mod_time = t,
        .is_dir = true},
       {.path = "a", .is_folder = true, .mime_type = "inode/directory"}},
      {"file without a time", {.path = "z", .size = 0}, {.path = "z"}},
      {"time in 1971",
       {.path = "old", .size = 1, .mod_time = base::Time::FromUnix(63071999, 0)},
       {.path = "old", .size_bytes = 1}},
      {"first second of 1972",
       {.path = "old", .size = 1, .mod_time = base::Time::FromUnix(63072000, 0)},
       {.path = "old", .size_bytes = 1, .modified = "1972-01-01T00:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToInfo(c.entry), c.want);
  }
}

}  // namespace
}  // namespace zumro::mcpserver
