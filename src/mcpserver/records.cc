/*
 * Holds the field tables that the header's templates walk to build schemas and to encode and
 * decode records, along with the parts of that work that need no template. The tables are
 * constants built on first use, so the references handed out stay valid and can be shared between
 * threads. For lists of files the helpers in detail call back into the templates for FileInfo, one
 * element at a time. ToInfo makes those FileInfo values from rclone entries, and SortKeys works on
 * any JSON value, whatever record it came from.
 */
#include "mcpserver/records.h"

#include <algorithm>
#include <utility>

#include "base/timefmt.h"

namespace zumro::mcpserver {

namespace {

// Unix seconds of 1972-01-01T00:00:00Z: times before it count as unset.
constexpr int64_t kFirstShownSecond = 63072000;

}  // namespace

// The two required keys are written even at their zero value, the others are not: an empty file
// with no time or type becomes {"path":"a.txt","is_folder":false}, without size_bytes.
template <>
const std::vector<Field<FileInfo>>& FieldsOf<FileInfo>() {
  static const std::vector<Field<FileInfo>> fields{
      {"path", &FileInfo::path, true},       {"is_folder", &FileInfo::is_folder, true},
      {"size_bytes", &FileInfo::size_bytes}, {"modified", &FileInfo::modified},
      {"mime_type", &FileInfo::mime_type},
  };
  return fields;
}

// No keys at all: ToJson gives {} and the schema has neither "properties" nor "required".
template <>
const std::vector<Field<Empty>>& FieldsOf<Empty>() {
  static const std::vector<Field<Empty>> fields{};
  return fields;
}

template <>
const std::vector<Field<PathInput>>& FieldsOf<PathInput>() {
  static const std::vector<Field<PathInput>> fields{
      {"path", &PathInput::path, false, "folder path inside Zumro; empty for the root"},
  };
  return fields;
}

template <>
const std::vector<Field<ListInput>>& FieldsOf<ListInput>() {
  static const std::vector<Field<ListInput>> fields{
      {"path", &ListInput::path, false, "folder path inside Zumro; empty for the root"},
      {"recursive", &ListInput::recursive, false, "also list everything in subfolders"},
  };
  return fields;
}

// The required flag shapes the schema and the output only. FromJson does not enforce it: arguments
// without "query" decode successfully and leave query empty.
template <>
const std::vector<Field<SearchInput>>& FieldsOf<SearchInput>() {
  static const std::vector<Field<SearchInput>> fields{
      {"query", &SearchInput::query, true, "text to look for in file names"},
      {"path", &SearchInput::path, false, "folder to search in; empty for everything"},
  };
  return fields;
}

// After decoding, a missing max_bytes and an explicit 0 look the same.
template <>
const std::vector<Field<ReadInput>>& FieldsOf<ReadInput>() {
  static const std::vector<Field<ReadInput>> fields{
      {"path", &ReadInput::path, true, "file path inside Zumro"},
      {"max_bytes", &ReadInput::max_bytes, false, "maximum bytes to return"},
  };
  return fields;
}

template <>
const std::vector<Field<DownloadInput>>& FieldsOf<DownloadInput>() {
  static const std::vector<Field<DownloadInput>> fields{
      {"path", &DownloadInput::path, true, "file path inside Zumro"},
      {"local_dir", &DownloadInput::local_dir, true,
       "absolute path of an existing local folder to save into"},
      {"overwrite", &DownloadInput::overwrite, false, "replace a local file with the same name"},
  };
  return fields;
}

// Here "path" is the destination, while in DownloadInput it is the source.
template <>
const std::vector<Field<UploadInput>>& FieldsOf<UploadInput>() {
  static const std::vector<Field<UploadInput>> fields{
      {"local_path", &UploadInput::local_path, true, "absolute path of the local file to upload"},
      {"path", &UploadInput::path, true, "destination file path inside Zumro"},
      {"overwrite", &UploadInput::overwrite, false, "replace an existing Zumro file at path"},
  };
  return fields;
}

// The two counters are required so that 0 is still reported; a default record gives app_running
// false and both counters 0, and no other key.
template <>
const std::vector<Field<StatusOutput>>& FieldsOf<StatusOutput>() {
  static const std::vector<Field<StatusOutput>> fields{
      {"app_running", &StatusOutput::app_running, true},
      {"state", &StatusOutput::state},
      {"account", &StatusOutput::account},
      {"mount_point", &StatusOutput::mount_point},
      {"files_uploading", &StatusOutput::files_uploading, true},
      {"pending_bytes", &StatusOutput::pending_bytes, true},
      {"note", &StatusOutput::note},
  };
  return fields;
}

// A total of 0 is left out, but free_bytes is optional in the record, so a full storage still
// shows "free_bytes":0 and only an unset value drops the key.
template <>
const std::vector<Field<StorageOutput>>& FieldsOf<StorageOutput>() {
  static const std::vector<Field<StorageOutput>> fields{
      {"used_bytes", &StorageOutput::used_bytes, true},
      {"total_bytes", &StorageOutput::total_bytes},
      {"free_bytes", &StorageOutput::free_bytes},
      {"summary", &StorageOutput::summary, true},
  };
  return fields;
}

// As entries is required, an empty folder yields "entries":[] instead of no key; truncated appears
// only when true.
template <>
const std::vector<Field<ListOutput>>& FieldsOf<ListOutput>() {
  static const std::vector<Field<ListOutput>> fields{
      {"path", &ListOutput::path, true},
      {"entries", &ListOutput::entries, true},
      {"truncated", &ListOutput::truncated},
      {"note", &ListOutput::note},
  };
  return fields;
}

template <>
const std::vector<Field<SearchOutput>>& FieldsOf<SearchOutput>() {
  static const std::vector<Field<SearchOutput>> fields{
      {"matches", &SearchOutput::matches, true},
      {"truncated", &SearchOutput::truncated},
  };
  return fields;
}

// An empty file still answers with "size_bytes":0 and "text":"".
template <>
const std::vector<Field<ReadOutput>>& FieldsOf<ReadOutput>() {
  static const std::vector<Field<ReadOutput>> fields{
      {"path", &ReadOutput::path, true},
      {"size_bytes", &ReadOutput::size_bytes, true},
      {"text", &ReadOutput::text, true},
      {"truncated", &ReadOutput::truncated},
  };
  return fields;
}

template <>
const std::vector<Field<TransferOutput>>& FieldsOf<TransferOutput>() {
  static const std::vector<Field<TransferOutput>> fields{
      {"from", &TransferOutput::from, true},
      {"to", &TransferOutput::to, true},
      {"size_bytes", &TransferOutput::size_bytes, true},
      {"message", &TransferOutput::message, true},
  };
  return fields;
}

template <>
const std::vector<Field<MkdirOutput>>& FieldsOf<MkdirOutput>() {
  static const std::vector<Field<MkdirOutput>> fields{
      {"path", &MkdirOutput::path, true},
  };
  return fields;
}

namespace detail {

// The kind is the position of the type in Field::Member: 0 string, 1 bool, 2 int64, 3 list of
// files, 4 optional int64. Reordering or extending that variant means changing this switch too.
base::Json PropertySchema(size_t kind, std::string_view description) {
  base::Json s = base::Json::object();
  switch (kind) {
    case 0:
      s["type"] = "string";
      break;
    case 1:
      s["type"] = "boolean";
      break;
    case 2:
    case 4:
      s["type"] = "integer";
      break;
    // Kind 3 lands here. The nested SchemaOf ends because FileInfo has no list field of its own.
    default:
      s["type"] = base::Json::array({"null", "array"});
      s["items"] = SchemaOf<FileInfo>();
      break;
  }
  if (!description.empty()) s["description"] = description;
  return s;
}

base::Json ObjectSchema(base::Json properties, const std::vector<std::string>& required) {
  base::Json s = base::Json::object();
  s["type"] = "object";
  if (!properties.empty()) s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  // The schema is stricter than the decoder, as FromJson ignores unknown keys.
  s["additionalProperties"] = false;
  return s;
}

// Starting from an array value makes an empty list come out as [] and not null.
base::Json FileInfoListJson(const std::vector<FileInfo>& list) {
  base::Json out = base::Json::array();
  for (const FileInfo& f : list) out.push_back(ToJson(f));
  return out;
}

base::Status DecodeFileInfoList(const base::Json& v, std::vector<FileInfo>& out) {
  return base::DecodeJsonArray(v, out,
                               [](const base::Json& e, FileInfo& f) { return FromJson(e, f); });
}

}  // namespace detail

// Objects are rebuilt level by level; arrays keep their element order, since it carries meaning,
// but the objects inside them are sorted too.
base::Json SortKeys(const base::Json& v) {
  if (v.is_object()) {
    // Pointers into v avoid copying each subtree before the recursion copies it anyway; v is not
    // changed while they are in use.
    std::vector<std::pair<std::string, const base::Json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    // Comparison is by byte, so capitals come before small letters: the keys b, B, a end up as B,
    // a, b.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    base::Json out = base::Json::object();
    for (const auto& [key, value] : items) out[key] = SortKeys(*value);
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const base::Json& e : v) out.push_back(SortKeys(e));
    return out;
  }
  return v;
}

// For a folder the size and time keep their zero values, so ToJson leaves both keys out.
FileInfo ToInfo(const rclone::Entry& entry) {
  FileInfo info{.path = entry.path, .is_folder = entry.is_dir, .mime_type = entry.mime_type};
  if (!entry.is_dir) {
    info.size_bytes = entry.size;
    // The bound is 730 days of 86400 seconds: 63071999 leaves modified empty, 63072000 gives
    // "1972-01-01T00:00:00Z".
    if (!entry.mod_time.IsZero() && entry.mod_time.UnixSeconds() >= kFirstShownSecond) {
      // Rebuilding the time from whole seconds drops the fraction and the zone: 07:08:09.75 at
      // +02:00 is written as 05:08:09Z.
      info.modified = base::FormatRFC3339(base::Time::FromUnix(entry.mod_time.UnixSeconds(), 0, 0));
    }
  }
  return info;
}

}  // namespace zumro::mcpserver
