#include "ipc/protocol.h"

#include "base/timefmt.h"

namespace zumro::ipc {

base::Json PinStatus::ToJson() const {
  base::Json j = base::Json::object();
  j["path"] = path;
  j["added"] = base::FormatRFC3339(added);
  if (folder) j["folder"] = true;
  j["files"] = files;
  j["local_files"] = local_files;
  j["bytes"] = bytes;
  j["state"] = state;
  base::SetIfNotEmpty(j, "error", error);
  if (checked_at) j["checked_at"] = base::FormatRFC3339(*checked_at);
  return j;
}

base::Result<PinStatus> PinStatus::FromJson(const base::Json& v) {
  PinStatus p;
  base::JsonReader r(v, {.fold_case = true});
  r.Read("path", p.path)
      .Read("added", p.added)
      .Read("folder", p.folder)
      .Read("files", p.files)
      .Read("local_files", p.local_files)
      .Read("bytes", p.bytes)
      .Read("state", p.state)
      .Read("error", p.error)
      .ReadWith("checked_at", [&p](const base::Json& t) {
        base::Time at;
        if (base::Status st = base::DecodeJson(t, at); !st) return st;
        p.checked_at = at;
        return base::Status();
      });
  if (!r.status()) return base::Fail(r.status().error());
  return p;
}

base::Json ModeInfo::ToJson() const {
  base::Json j = base::Json::object();
  j["mode"] = mode;
  j["available"] = base::Json::array();
  for (const std::string& m : available) j["available"].push_back(m);
  return j;
}

base::Result<ModeInfo> ModeInfo::FromJson(const base::Json& v) {
  ModeInfo m;
  base::JsonReader r(v, {.fold_case = true});
  r.Read("mode", m.mode).Read("available", m.available);
  if (!r.status()) return base::Fail(r.status().error());
  return m;
}

base::Json ApiError::ToJson() const {
  base::Json j = base::Json::object();
  j["error"] = error;
  base::SetIfNotEmpty(j, "code", code);
  base::SetIfNotZero(j, "files", files);
  base::SetIfNotZero(j, "bytes", bytes);
  return j;
}

base::Result<ApiError> ApiError::FromJson(const base::Json& v) {
  ApiError e;
  base::JsonReader r(v, {.fold_case = true});
  r.Read("error", e.error).Read("code", e.code).Read("files", e.files).Read("bytes", e.bytes);
  if (!r.status()) return base::Fail(r.status().error());
  return e;
}

}  // namespace zumro::ipc
