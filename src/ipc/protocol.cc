/*
 * Turns the mode and error records into JSON objects and back; reading folds key case and gives
 * either the record or the reader's error.
 */
#include "ipc/protocol.h"

namespace zumro::ipc {

base::Json ModeInfo::ToJson() const {
  base::Json j = base::Json::object();
  j["mode"] = mode;
  // Set before the loop, which would leave the key out for an empty list.
  j["available"] = base::Json::array();
  for (const std::string& m : available) j["available"].push_back(m);
  return j;
}

base::Result<ModeInfo> ModeInfo::FromJson(const base::Json& v) {
  ModeInfo m;
  base::JsonReader r(v, {.fold_case = true});
  r.Read("mode", m.mode).Read("available", m.available);
  // Checked once after the chained reads, so that a failure discards the partly filled record.
  if (!r.status()) return base::Fail(r.status().error());
  return m;
}

base::Json ApiError::ToJson() const {
  base::Json j = base::Json::object();
  j["error"] = error;
  // With an empty code, files 3 and bytes 0, only "error" and "files" are written.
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
