// The control client: the engine's operations, run in the process that
// holds the control socket (server.h), from any other process of the user.
//
//   auto client = ipc::Dial(dirs.ControlSocket());
//   if (!client && base::Is(client.error(), ipc::kErrNotRunning)) ... start it first ...
//   auto status = client->Status(ctx);
//   if (auto st = client->Unmount(ctx, false); !st) {
//     if (auto* p = base::As<agent::PendingUploads>(st.error())) ... p->files ...
//   }
//
// Each operation is one request; every key of its body is always sent, and
// the operations without data send no body. Errors come back as the engine
// made them: 409 as agent::PendingUploadsError with the engine's counts,
// other failures as a plain error with the engine's own sentence. A reply
// without an error record (the plain-text 404 and 405) gives "Zumro Drive
// returned HTTP <status>"; a 200 reply that does not decode gives the
// decoder's error (an empty body included); a failure of the exchange itself
// (the engine gone since Dial, ctx ended) is the HTTP client's error,
// unchanged. Reply keys match without regard to case.
//
// The client has no time limit of its own: ctx bounds each call. It keeps
// its connections open between calls.
//
// Thread-safe: any number of threads may call one Client at once; copies
// share the kept connections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pins.h"
#include "agent/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "ipc/protocol.h"
#include "ipc/socket_http.h"
#include "rclone/records.h"

namespace zumro::ipc {

class Client {
 public:
  // A client of the socket at path, without looking whether anybody answers
  // there (Dial does).
  explicit Client(std::string socket_path);

  const std::string& SocketPath() const { return socket_; }

  base::Result<agent::Status> Status(const base::Context& ctx) const;
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) const;
  base::Status Login(const base::Context& ctx, std::string_view email, const base::Secret& password,
                     std::string_view mount_point) const;
  base::Status Mount(const base::Context& ctx) const;
  base::Status Unmount(const base::Context& ctx, bool force) const;
  base::Status Logout(const base::Context& ctx, bool discard) const;
  // How many uploads were started.
  base::Result<int64_t> Flush(const base::Context& ctx) const;
  base::Result<std::vector<agent::PinStatus>> Pinned(const base::Context& ctx) const;
  base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) const;
  base::Status Unpin(const base::Context& ctx, std::string_view path) const;
  base::Result<ModeInfo> Mode(const base::Context& ctx) const;
  base::Status SetMode(const base::Context& ctx, std::string_view mode) const;
  base::Status Refresh(const base::Context& ctx) const;
  base::Status Show(const base::Context& ctx) const;
  base::Status Notify(const base::Context& ctx, std::string_view message) const;
  // Returns once the engine has started to stop, not once it has stopped.
  base::Status Quit(const base::Context& ctx, bool force) const;

 private:
  using Decode = std::function<base::Status(const base::Json&)>;

  // The one exchange: body (when not null) as JSON; a 200 reply decoded by
  // decode (when set), any other as the error record.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const base::Json* body, const Decode& decode) const;

  std::string socket_;
  SocketHttp http_;
};

// Asks whether an engine answers on path (1 s at most) and returns a client
// of it; kErrNotRunning when nothing answers, whatever the reason.
base::Result<Client> Dial(const std::string& path);

}  // namespace zumro::ipc
