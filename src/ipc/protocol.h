// The control protocol's words: its fixed errors and the records that its
// routes answer with, each with its JSON form.
//
// The protocol is HTTP/1.1 over the control socket (paths::Dirs::
// ControlSocket), JSON bodies under "/v1/". Request bodies use the field
// names capital first ("Force"), matched without regard to case; replies use
// lower-case keys. Every reply of a route is one compact JSON value and a
// newline, of type "application/json".
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zumro::ipc {

// Listen found another process answering on the socket, or holding it.
inline const base::Error kErrAlreadyRunning{"Zumro Drive is already running"};
// Dial found nobody answering on the socket.
inline const base::Error kErrNotRunning{"Zumro Drive is not running"};

// The "code" of the error record for uploads that block an operation.
inline constexpr std::string_view kPendingUploadsCode = "pending_uploads";

// The reply of "GET /v1/mode": the mode in use ("drive" when the settings
// name none) and every mode this computer offers, "drive" first.
struct ModeInfo {
  std::string mode{};                    // "mode"
  std::vector<std::string> available{};  // "available", [] when empty

  base::Json ToJson() const;
  static base::Result<ModeInfo> FromJson(const base::Json& v);

  friend bool operator==(const ModeInfo&, const ModeInfo&) = default;
};

// The error record of every failure answer. "error" is always written;
// "code" is left out when empty, "files" and "bytes" when 0.
struct ApiError {
  std::string error{};
  std::string code{};
  int64_t files = 0;
  int64_t bytes = 0;

  base::Json ToJson() const;
  static base::Result<ApiError> FromJson(const base::Json& v);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace zumro::ipc
