// The compatibility layer's answers: every remote-control call that reaches
// the layer's own address is handled here, in front of the real (older)
// rclone.
//
// Most calls go through as they are: method, path with query, headers
// (Authorization included, so the real rclone checks the credentials) and
// body; its status, headers and body come back. Four methods differ:
//   - "core/version": the version the layer poses as ("v1.67.0", with its
//     "decomposed" numbers) in place of the real one, which is kept in
//     "compatRealVersion";
//   - "mount/mount": duration texts in "vfsOpt" and "mountOpt" ("5s",
//     "1h0m0s") become integer nanoseconds, which the older rclone takes;
//   - "vfs/queue": answered by the layer from the cache metadata and the
//     transfers (queue.h), after a "vfs/stats" call to the real rclone with
//     the same credentials and "fs", whose failure (401, no VFS) is the
//     answer;
//   - "vfs/queue-set-expiry": remembered by the layer (queue.h), after the
//     same "vfs/stats" call.
// Before any of that the faults in force (faults.h) are applied.
//
// A call to the real rclone that fails without an answer (it is exiting, or
// the layer is stopping) drops the connection, as the real one going away
// would.
//
// Thread-safe: Serve is called from the server's connection threads at once.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "testbed/http_server.h"
#include "testbed/rclone_compat/faults.h"
#include "testbed/rclone_compat/queue.h"

namespace zumro::testbed::compat {

class Layer {
 public:
  // real_url: "http://127.0.0.1:<port>" of the real rclone. Calls to it end
  // when ctx ends.
  Layer(base::Context ctx, std::string real_url, const FaultSource& faults);

  Reply Serve(const Request& req);

 private:
  Reply Forward(const Request& req, std::string body);
  Reply Queue(const Request& req, const base::Json& in);
  Reply SetExpiry(const Request& req, const base::Json& in);
  // A POST of a JSON object to the real rclone with the caller's credentials.
  base::Result<base::HttpResponse> CallReal(const Request& req, std::string_view method,
                                            const base::Json& in);
  // vfs/stats for the "fs" of in: the metadata folder and write-back delay,
  // or the reply to give instead.
  struct VfsInfo {
    std::string meta_root;
    base::Duration write_back{0};
  };
  std::variant<VfsInfo, Reply> Vfs(const Request& req, std::string_view method,
                                   const base::Json& in);

  base::Context ctx_;
  std::string real_url_;
  const FaultSource& faults_;
  base::HttpClient http_;
  UploadQueue queue_;
};

// Replaces duration texts in the "vfsOpt" and "mountOpt" objects of
// mount/mount's parameters by their nanoseconds. Texts that are not durations
// stay (the real rclone then refuses them).
void DurationsToNanoseconds(base::Json& mount_params);

// The version the layer poses as: "v1.67.0", and its three numbers.
inline constexpr char kPosedVersion[] = "v1.67.0";
inline constexpr int kPosedVersionNumbers[3] = {1, 67, 0};

// rclone's error reply: {"error", "input", "path", "status"}.
Reply RcloneError(int status, std::string_view error, const base::Json& input,
                  std::string_view method);

// The layer's own lines, on standard error.
void Log(std::string_view line);

}  // namespace zumro::testbed::compat
