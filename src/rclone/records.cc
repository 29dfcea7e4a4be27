/*
 * Converts rclone's records between JSON and C++ structs, with a DecodeJson and ToJson pair for
 * each record type. Decoding runs a chain of field reads on one reader and reports the outcome
 * once, through the reader's status, so callers must check that before using the struct. Encoding
 * starts from an empty object and cannot report failure. Both directions spell the keys
 * identically, so a renamed key has to change in both functions of its pair.
 */
#include "rclone/records.h"

#include "base/timefmt.h"

namespace zumro::rclone {
namespace {

// Go's encoding/json accepts object keys in any letter case, and all the readers here share this
// option to match keys the same way.
constexpr base::JsonReadOptions kGoDecoding{.fold_case = true};

// An optional count: present and not null sets it.
base::Status DecodeOptional(const base::Json& v, std::optional<int64_t>& out) {
  // Decoding goes into a local first, so a failed decode returns before out is touched. A decoded
  // 0 still engages the optional, which keeps "zero" distinct from "not reported".
  int64_t n = 0;
  if (base::Status st = base::DecodeJson(v, n); !st) return st;
  out = n;
  return {};
}

}  // namespace

base::Status DecodeJson(const base::Json& v, QueueItem& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("name", out.name)
      .Read("id", out.id)
      .Read("size", out.size)
      .Read("expiry", out.expiry)
      .Read("tries", out.tries)
      .Read("uploading", out.uploading);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, ActiveMount& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("Fs", out.fs).Read("MountPoint", out.mount_point);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Entry& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("Path", out.path)
      .Read("Name", out.name)
      .Read("Size", out.size)
      .Read("MimeType", out.mime_type)
      .Read("ModTime", out.mod_time)
      .Read("IsDir", out.is_dir);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, About& out) {
  base::JsonReader r(v, kGoDecoding);
  r.ReadWith("total", [&](const base::Json& x) { return DecodeOptional(x, out.total); })
      .ReadWith("used", [&](const base::Json& x) { return DecodeOptional(x, out.used); })
      .ReadWith("free", [&](const base::Json& x) { return DecodeOptional(x, out.free); });
  return r.status();
}

base::Status DecodeJson(const base::Json& v, DiskCache& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("bytesUsed", out.bytes_used)
      .Read("erroredFiles", out.errored_files)
      .Read("files", out.files)
      .Read("outOfSpace", out.out_of_space)
      .Read("uploadsInProgress", out.uploads_in_progress)
      .Read("uploadsQueued", out.uploads_queued)
      .Read("path", out.path)
      .Read("pathMeta", out.path_meta);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, VFSStats& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("diskCache", out.disk_cache);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, FsInfo& out) {
  base::JsonReader r(v, kGoDecoding);
  r.Read("Name", out.name).Read("Root", out.root);
  return r.status();
}

base::Json ToJson(const QueueItem& item) {
  base::Json j = base::Json::object();
  j["name"] = item.name;
  j["id"] = item.id;
  j["size"] = item.size;
  j["expiry"] = item.expiry;
  j["tries"] = item.tries;
  j["uploading"] = item.uploading;
  return j;
}

base::Json ToJson(const ActiveMount& mount) {
  base::Json j = base::Json::object();
  j["Fs"] = mount.fs;
  j["MountPoint"] = mount.mount_point;
  return j;
}

base::Json ToJson(const Entry& entry) {
  base::Json j = base::Json::object();
  j["Path"] = entry.path;
  j["Name"] = entry.name;
  j["Size"] = entry.size;
  j["MimeType"] = entry.mime_type;
  // The time is written as RFC 3339 text, not as a raw number.
  j["ModTime"] = base::FormatRFC3339(entry.mod_time);
  j["IsDir"] = entry.is_dir;
  return j;
}

base::Json ToJson(const About& about) {
  base::Json j = base::Json::object();
  // Tests whether a count is present, not whether it is nonzero. With total 100, free 0 and used
  // unset, the object holds total and free but no used key; with all three unset it is an empty
  // object, not null.
  if (about.total) j["total"] = *about.total;
  if (about.used) j["used"] = *about.used;
  if (about.free) j["free"] = *about.free;
  return j;
}

base::Json ToJson(const DiskCache& cache) {
  base::Json j = base::Json::object();
  j["bytesUsed"] = cache.bytes_used;
  j["erroredFiles"] = cache.errored_files;
  j["files"] = cache.files;
  j["outOfSpace"] = cache.out_of_space;
  j["uploadsInProgress"] = cache.uploads_in_progress;
  j["uploadsQueued"] = cache.uploads_queued;
  j["path"] = cache.path;
  // Left out when empty, unlike path, which is written even as an empty string.
  base::SetIfNotEmpty(j, "pathMeta", cache.path_meta);
  return j;
}

base::Json ToJson(const VFSStats& stats) {
  base::Json j = base::Json::object();
  // Uses the DiskCache overload, so the nested object also drops an empty pathMeta.
  j["diskCache"] = ToJson(stats.disk_cache);
  return j;
}

base::Json ToJson(const FsInfo& info) {
  base::Json j = base::Json::object();
  j["Name"] = info.name;
  j["Root"] = info.root;
  return j;
}

}  // namespace zumro::rclone
