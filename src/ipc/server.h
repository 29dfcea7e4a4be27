// The control server: the routes of the control protocol on a Listener,
// acting on the host's engine and hooks.
//
//   auto listener = ipc::Listen(dirs.ControlSocket());
//   if (!listener) return Fail(listener.error());
//   std::jthread serving([&] { ipc::Serve(ctx, *listener, host, {.log = log}); });
//
// Routes (exact method and path; a GET route also answers HEAD, without the
// body). Bodies marked "-" are not read, and any body is accepted there.
//
//   GET  /v1/status   -                 200 agent::Status
//   GET  /v1/pending  -                 200 [QueueItem...] ([] when none)
//   POST /v1/login    Email Password MountPoint   200 {"ok":true}
//   POST /v1/mount    -                 200 {"ok":true}
//   POST /v1/unmount  Force             200 {"ok":true}
//   POST /v1/logout   Discard           200 {"ok":true}
//   POST /v1/flush    -                 200 {"started":n}
//   POST /v1/refresh  -                 200 {"ok":true}
//   GET  /v1/pinned   -                 200 [PinStatus...] ([] when none)
//   POST /v1/pin      Path              200 PinStatus (new, or the one covering the path)
//   POST /v1/unpin    Path              200 {"ok":true}
//   GET  /v1/mode     -                 200 ModeInfo
//   POST /v1/mode     Mode              200 {"ok":true}
//   POST /v1/show     -                 200 {"ok":true}, calling Host::show when set
//   POST /v1/notify   Message           200 {"ok":true}, Host::notify for a message that
//                                       is not empty; 500 without the hook
//   POST /v1/quit     Force             200 {"ok":true} when Host::quit succeeds; 500
//                                       without the hook
//
// Request bodies are JSON objects read up to 64 KiB (a longer one is cut
// there, and so fails to decode); keys match without regard to case, unknown
// keys are ignored, and an empty or white-space body counts as {}. A body
// that does not decode, or holds a value of the wrong type, is answered 400
// before anything else happens. A failed operation is answered with the
// error record (protocol.h): 409 with "code" "pending_uploads" and the counts
// for agent::PendingUploadsError (also wrapped), else 500 with the error's
// text as it is. No route matching: 404, or 405 for a known path, in plain
// text.
//
// Access: a connection whose peer is not this process's user is answered 403
// {"error":"permission denied"} before anything of its request is read, and
// logged as a warning. Request bodies are never logged.
//
// Time limits: a request's header must arrive within header_timeout, counted
// from the connection's start for its first request and from the first byte
// for the later ones, and its body within header_timeout more from the
// header's end (a late body is answered as unreadable, 400, and the
// connection closes). A kept-alive connection with no request for
// idle_timeout is closed. Replies have no limit.
//
// Connections: at most max_connections are served at once, each on a thread
// of its own. A new one beyond that takes the slot of the connection idle
// longest, once that one has waited 100 ms for its first or next request
// (it is closed); while no slot can be had, new ones wait in the listener's
// backlog.
// A failing accept (out of descriptors) is logged at most once a minute.
//
// Shutdown: once ctx ends the listener closes (its socket file is removed),
// idle connections are closed, and requests in progress get shutdown_timeout
// to finish; then their contexts are cancelled and their connections shut.
// Serve returns after every connection's thread has been joined.
//
// Thread-safe: Serve blocks its caller; each connection runs on a thread of
// its own, calling the engine and the hooks there.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "ipc/engine.h"
#include "ipc/listener.h"
#include "logging/logger.h"

namespace zumro::ipc {

// Most bytes of a request body that a route reads.
inline constexpr size_t kMaxRequestBody = 64 << 10;

struct ServeOptions {
  base::Duration header_timeout = std::chrono::seconds(10);
  base::Duration idle_timeout = std::chrono::seconds(30);
  size_t max_connections = 64;
  base::Duration shutdown_timeout = std::chrono::seconds(5);
  logging::Logger log{};
};

// Serves the control protocol on listener until ctx ends, then shuts down as
// described above and closes the listener. No error when ctx ended it; else
// the failure that stopped accepting connections.
base::Status Serve(const base::Context& ctx, Listener& listener, const Host& host,
                   const ServeOptions& options = {});

}  // namespace zumro::ipc
