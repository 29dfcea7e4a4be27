// The records that tool calls take and give, and what is derived from them.
//
// Each input record holds the arguments of one tool, each output record the
// structured result of a successful call. A record's field table (FieldsOf)
// names its JSON keys in order, their types, which are required, and the
// description an assistant reads; from that one table come the record's JSON
// Schema (SchemaOf), its JSON form (ToJson: keys in table order, keys that are
// not required left out while they hold their zero value) and its decoding
// (FromJson: present keys replace fields, absent ones keep them).
//
//   ListInput in;
//   if (auto st = FromJson(arguments, in); !st) ...
//   base::Json schema = SchemaOf<ListOutput>();
//   base::Json out = ToJson(list_output);
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rclone/records.h"

namespace zumro::mcpserver {

// One listed file or folder.
struct FileInfo {
  std::string path{};       // relative to the root of the storage
  bool is_folder = false;   //
  int64_t size_bytes = 0;   // files only
  std::string modified{};   // UTC, "2024-03-05T07:08:09Z", files only
  std::string mime_type{};  //

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// --- Inputs ----------------------------------------------------------------

struct Empty {};

struct PathInput {
  std::string path{};
};

struct ListInput {
  std::string path{};
  bool recursive = false;
};

struct SearchInput {
  std::string query{};
  std::string path{};
};

struct ReadInput {
  std::string path{};
  int64_t max_bytes = 0;
};

struct DownloadInput {
  std::string path{};
  std::string local_dir{};
  bool overwrite = false;
};

struct UploadInput {
  std::string local_path{};
  std::string path{};
  bool overwrite = false;
};

// --- Outputs ---------------------------------------------------------------

struct StatusOutput {
  bool app_running = false;
  std::string state{};
  std::string account{};
  std::string mount_point{};
  int64_t files_uploading = 0;
  int64_t pending_bytes = 0;
  std::string note{};

  friend bool operator==(const StatusOutput&, const StatusOutput&) = default;
};

struct StorageOutput {
  int64_t used_bytes = 0;
  int64_t total_bytes = 0;
  // Set whenever the quota is known, 0 and below included.
  std::optional<int64_t> free_bytes{};
  std::string summary{};

  friend bool operator==(const StorageOutput&, const StorageOutput&) = default;
};

struct ListOutput {
  std::string path{};
  std::vector<FileInfo> entries{};
  bool truncated = false;
  std::string note{};
};

struct SearchOutput {
  std::vector<FileInfo> matches{};
  bool truncated = false;
};

struct ReadOutput {
  std::string path{};
  int64_t size_bytes = 0;
  std::string text{};
  bool truncated = false;

  friend bool operator==(const ReadOutput&, const ReadOutput&) = default;
};

struct TransferOutput {
  std::string from{};
  std::string to{};
  int64_t size_bytes = 0;
  std::string message{};

  friend bool operator==(const TransferOutput&, const TransferOutput&) = default;
};

struct MkdirOutput {
  std::string path{};

  friend bool operator==(const MkdirOutput&, const MkdirOutput&) = default;
};

// --- Field tables ----------------------------------------------------------

// One JSON key of record R and the field behind it.
template <class R>
struct Field {
  using Member = std::variant<std::string R::*, bool R::*, int64_t R::*, std::vector<FileInfo> R::*,
                              std::optional<int64_t> R::*>;

  std::string_view key;
  Member member;
  bool required = false;
  // Shown in the input schemas; output records have none.
  std::string_view description{};
};

// The keys of each record, in order. Specialised for every record above.
template <class R>
const std::vector<Field<R>>& FieldsOf();

template <>
const std::vector<Field<FileInfo>>& FieldsOf<FileInfo>();
template <>
const std::vector<Field<Empty>>& FieldsOf<Empty>();
template <>
const std::vector<Field<PathInput>>& FieldsOf<PathInput>();
template <>
const std::vector<Field<ListInput>>& FieldsOf<ListInput>();
template <>
const std::vector<Field<SearchInput>>& FieldsOf<SearchInput>();
template <>
const std::vector<Field<ReadInput>>& FieldsOf<ReadInput>();
template <>
const std::vector<Field<DownloadInput>>& FieldsOf<DownloadInput>();
template <>
const std::vector<Field<UploadInput>>& FieldsOf<UploadInput>();
template <>
const std::vector<Field<StatusOutput>>& FieldsOf<StatusOutput>();
template <>
const std::vector<Field<StorageOutput>>& FieldsOf<StorageOutput>();
template <>
const std::vector<Field<ListOutput>>& FieldsOf<ListOutput>();
template <>
const std::vector<Field<SearchOutput>>& FieldsOf<SearchOutput>();
template <>
const std::vector<Field<ReadOutput>>& FieldsOf<ReadOutput>();
template <>
const std::vector<Field<TransferOutput>>& FieldsOf<TransferOutput>();
template <>
const std::vector<Field<MkdirOutput>>& FieldsOf<MkdirOutput>();

// --- Derived forms ---------------------------------------------------------

namespace detail {

// The property schema of one kind of field (the variant's index).
base::Json PropertySchema(size_t kind, std::string_view description);
// An object schema of these properties and required keys.
base::Json ObjectSchema(base::Json properties, const std::vector<std::string>& required);

base::Json FileInfoListJson(const std::vector<FileInfo>& list);
base::Status DecodeFileInfoList(const base::Json& v, std::vector<FileInfo>& out);

}  // namespace detail

// The JSON Schema of R: an object with one property per key in table order,
// the required keys (left out when none), and no other properties allowed.
template <class R>
base::Json SchemaOf() {
  base::Json props = base::Json::object();
  std::vector<std::string> required;
  for (const Field<R>& f : FieldsOf<R>()) {
    props[std::string(f.key)] = detail::PropertySchema(f.member.index(), f.description);
    if (f.required) required.emplace_back(f.key);
  }
  return detail::ObjectSchema(std::move(props), required);
}

// R as a JSON object, keys in table order; a key that is not required is
// left out while its field is false, 0 or empty (an optional number: unset).
template <class R>
base::Json ToJson(const R& r) {
  base::Json out = base::Json::object();
  for (const Field<R>& f : FieldsOf<R>()) {
    std::string key(f.key);
    std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::vector<FileInfo>>) {
            if (f.required || !v.empty()) out[key] = detail::FileInfoListJson(v);
          } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
            if (v) out[key] = *v;
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (f.required || !v.empty()) out[key] = v;
          } else {
            if (f.required || v != V{}) out[key] = v;
          }
        },
        f.member);
  }
  return out;
}

// Fills r from a JSON object: present keys replace fields, absent keys and
// nulls keep them, unknown keys are ignored. A value of the wrong type (or an
// integer with a fraction) fails, naming the key.
template <class R>
base::Status FromJson(const base::Json& v, R& r) {
  base::JsonReader reader(v);
  for (const Field<R>& f : FieldsOf<R>()) {
    std::visit(
        [&](auto member) {
          auto& out = r.*member;
          using V = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<V, std::vector<FileInfo>>) {
            reader.ReadWith(
                f.key, [&out](const base::Json& e) { return detail::DecodeFileInfoList(e, out); });
          } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
            reader.ReadWith(f.key, [&out](const base::Json& e) -> base::Status {
              int64_t n = 0;
              if (auto st = base::DecodeJson(e, n); !st) return st;
              out = n;
              return {};
            });
          } else {
            reader.Read(f.key, out);
          }
        },
        f.member);
  }
  return reader.status();
}

// The same value with the keys of every object, at every level, in
// ascending byte order.
base::Json SortKeys(const base::Json& v);

// The entry as listed to an assistant: its path, whether it is a folder, and
// for a file its size and (when set and later than 1971) its modification
// time in UTC without fractions; the media type for both.
FileInfo ToInfo(const rclone::Entry& entry);

}  // namespace zumro::mcpserver
