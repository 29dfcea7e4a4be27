// The compatibility layer's answers: every remote-control call that reaches
// the layer's own address is handled here, in front of the real (older)
// rclone.
//
// Most calls go through as they are: method, path with query, headers
// (Authorization included, so the real rclone checks the credentials) and
// body; its status, headers and body come back. Four methods differ:
//   - "core/version": the version the layer poses as (version.h, with its
//     "decomposed" numbers) in place of the real one, which is kept in
//     "compatRealVersion";
//   - "mount/mount": from 1.68, duration texts in "vfsOpt" and "mountOpt"
//     ("5s", "1h0m0s") become integer nanoseconds, which the older rclone
//     takes; before, they go as they are and the real rclone refuses them
//     with its 400 error record, as those versions do;
//   - "vfs/queue": from 1.68, answered by the layer from the cache metadata,
//     the files the real rclone holds open and the transfers (queue.h),
//     after a "vfs/stats" call to the real rclone with the same credentials
//     and "fs", whose failure (401, no VFS) is the answer;
//   - "vfs/queue-set-expiry": from 1.68, remembered by the layer (queue.h),
//     after the same "vfs/stats" call; "relative" counts from 1.69.
// Before 1.68 the queue methods reach the real rclone, which does not know
// them (404 "couldn't find method"). Before 1.69 a unix socket asks for no
// credentials: the layer sends the real rclone its own. Before any of that
// the faults in force (faults.h) are applied.
//
// A call to the real rclone that fails without an answer (it is exiting, or
// the layer is stopping) drops the connection, as the real one going away
// would.
//
// Thread-safe: Serve is called from the server's connection threads at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "testbed/http_server.h"
#include "testbed/rclone_compat/faults.h"
#include "testbed/rclone_compat/queue.h"
#include "testbed/rclone_compat/version.h"

namespace zumro::testbed::compat {

struct LayerOptions {
  // "http://127.0.0.1:<port>" of the real rclone, and its process.
  std::string real_url;
  pid_t real_pid = 0;
  Version version;
  // Whether the layer serves a unix socket.
  bool unix_socket = false;
  // The real rclone's credentials, sent in place of the caller's when the
  // posed version asks for none.
  std::optional<base::HttpBasicAuth> rc_auth{};
};

class Layer {
 public:
  // Calls to the real rclone end when ctx ends.
  Layer(base::Context ctx, LayerOptions opts, const FaultSource& faults);

  Reply Serve(const Request& req);

 private:
  Reply Forward(const Request& req, std::string body);
  Reply Queue(const Request& req, const base::Json& in);
  Reply SetExpiry(const Request& req, const base::Json& in);
  // The credentials of a call to the real rclone: the caller's, or the
  // layer's own where the posed version asks for none.
  void Authorize(const Request& req, base::HttpRequest& out) const;
  bool OwnCredentials() const { return opts_.unix_socket && opts_.rc_auth.has_value(); }
  // A POST of a JSON object to the real rclone with the caller's credentials.
  base::Result<base::HttpResponse> CallReal(const Request& req, std::string_view method,
                                            const base::Json& in);
  // vfs/stats for the "fs" of in: the metadata folder and write-back delay,
  // or the reply to give instead.
  struct VfsInfo {
    std::string data_root;
    std::string meta_root;
    base::Duration write_back{0};
  };
  std::variant<VfsInfo, Reply> Vfs(const Request& req, std::string_view method,
                                   const base::Json& in);

  base::Context ctx_;
  const LayerOptions opts_;
  const FaultSource& faults_;
  base::HttpClient http_;
  UploadQueue queue_;
};

// Replaces duration texts in the "vfsOpt" and "mountOpt" objects of
// mount/mount's parameters by their nanoseconds. Texts that are not durations
// stay (the real rclone then refuses them).
void DurationsToNanoseconds(base::Json& mount_params);

// rclone's error reply: {"error", "input", "path", "status"}.
Reply RcloneError(int status, std::string_view error, const base::Json& input,
                  std::string_view method);

// The layer's own lines, on standard error.
void Log(std::string_view line);

}  // namespace zumro::testbed::compat
