// What the control server acts on: the engine's operations that the routes
// call (Engine), and the hooks of the process that runs the engine (Host).
//
// The server never knows which engine it talks to: the program passes its
// Agent, tests pass a FakeEngine (fake_engine.h). Every operation that takes
// a Context is called with the request's own context, which ends when the
// client closes its connection or when a shutdown gives up waiting.
//
// Thread-safe: implementations are called from one thread per connection at
// once, and must take whatever locks they need themselves.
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
#include "base/secret.h"
#include "config/settings.h"
#include "ipc/protocol.h"
#include "rclone/records.h"

namespace zumro::ipc {

class Engine {
 public:
  virtual ~Engine() = default;

  // "GET /v1/status": the published snapshot.
  virtual agent::Status Status() const = 0;
  // "GET /v1/mode": the settings' mode and the modes this computer offers.
  virtual config::Settings Settings() const = 0;
  virtual std::vector<std::string> Modes() const = 0;

  // "GET /v1/pending": every upload still waiting.
  virtual base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) = 0;
  // "POST /v1/login": saves the login and mounts.
  virtual base::Status Login(const base::Context& ctx, std::string_view email,
                             const base::Secret& password, std::string_view mount_point) = 0;
  // "POST /v1/mount", "POST /v1/unmount", "POST /v1/logout".
  virtual base::Status Mount(const base::Context& ctx) = 0;
  virtual base::Status Unmount(const base::Context& ctx, bool force) = 0;
  virtual base::Status Logout(const base::Context& ctx, bool discard) = 0;
  // "POST /v1/flush": starts every waiting upload now; how many.
  virtual base::Result<int64_t> FlushUploads(const base::Context& ctx) = 0;
  // "POST /v1/refresh": re-reads the drive's listings.
  virtual base::Status Refresh(const base::Context& ctx) = 0;
  // "GET /v1/pinned", "POST /v1/pin", "POST /v1/unpin".
  virtual std::vector<agent::PinStatus> Pinned() = 0;
  virtual base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Status Unpin(const base::Context& ctx, std::string_view path) = 0;
  // "POST /v1/mode".
  virtual base::Status SwitchMode(const base::Context& ctx, std::string_view mode) = 0;
};

// The process that runs the engine. A hook left empty means the host cannot
// do that; the routes then answer as server.h says. Hooks run on the
// request's thread and must be safe to call from any thread.
struct Host {
  // Always set; outlives Serve.
  Engine* agent = nullptr;
  // Brings the host's window to the front.
  std::function<void()> show{};
  // Starts stopping the host and returns at once; without force it refuses
  // with agent::PendingUploadsError while uploads are pending.
  std::function<base::Status(bool force)> quit{};
  // Shows the message as a desktop notification.
  std::function<void(const std::string& message)> notify{};
};

}  // namespace zumro::ipc
