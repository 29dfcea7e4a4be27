#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/errors.h"
#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "mcpserver/backend.h"
#include "mcpserver/server.h"
#include "rclone/daemon.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

// How long the private daemon may take to stop once the server is done.
constexpr base::Duration kDaemonStopLimit = std::chrono::seconds(60);

// The system's folder for temporary files.
std::string TempRoot() {
  const std::string tmp = base::Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

}  // namespace

base::Status CmdMCP(std::span<const std::string> args) {
  bool allow_write = false;
  FlagSet flags("mcp");
  flags.Bool(&allow_write, "allow-write", false,
             "also offer tools that upload files and create folders");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;

  auto made = NewRuntime(true);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<Runtime> rt = *made;
  base::ScopeGuard close_runtime([&rt] { rt->Close(); });

  SignalContext run(base::Context::Background(), {SIGINT, SIGTERM});
  const base::Context& ctx = run.ctx();

  auto account = rt->agent->Account();
  if (!account) {
    if (base::Is(account.error(), agent::kErrNotSignedIn)) {
      return base::Fail(
          "not signed in; open Zumro Drive and sign in (or run `roverevodo login`) first");
    }
    return base::Fail(account.error());
  }
  auto binary = rt->agent->RcloneBinary(ctx);
  if (!binary) return base::Fail(binary.error());

  const std::string pid = std::to_string(::getpid());
  const std::string cache_dir = rt->dirs.cache + "/mcp-" + pid;
  const std::string socket = std::filesystem::path(rt->dirs.RcloneSocket()).parent_path().string() +
                             "/mcp-" + pid + ".sock";
  rclone::Options options{
      .binary = *binary,
      .env = account->RcloneEnv(version::IdentityURL()),
      .config_file = rt->dirs.RcloneConfig(),
      .cache_dir = cache_dir,
      .socket = socket,
      .user_agent = version::UserAgent() + " (mcp)",
      // Listings then cost one request per page of names, not one per file.
      .use_server_modtime = true,
  };
  // The daemon starts while the server already serves: what needs no
  // rclone is answered at once, and the tool calls that need it wait for
  // its answer (Readiness).
  auto daemon = rclone::Launch(options);
  if (!daemon) {
    base::RemoveTree(cache_dir);
    return base::Fail(daemon.error());
  }
  // Stopped under a context of its own, so that it also stops after a
  // signal; its cache goes with it.
  base::ScopeGuard stop_daemon([daemon = *daemon, cache_dir] {
    auto [stop_ctx, cancel] = base::WithTimeout(base::Context::Background(), kDaemonStopLimit);
    (void)daemon->Stop(stop_ctx);
    cancel();
    base::RemoveTree(cache_dir);
  });

  std::string scratch = TempRoot() + "/roverevodo-mcp-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return base::Fail(base::PathError("mkdtemp", scratch, errno));
  }
  base::ScopeGuard remove_scratch([&scratch] { base::RemoveTree(scratch); });

  auto ready = std::make_shared<mcpserver::Readiness>();
  mcpserver::Backend backend{
      .rc = std::shared_ptr<const rclone::Client>(*daemon, &(*daemon)->Client()),
      .fs = account->Remote(),
      .temp_dir = scratch,
      .status = mcpserver::StatusOverSocket(rt->dirs.ControlSocket()),
      .ready = ready,
  };
  rt->log.Info("mcp server starting", {{"allow_write", allow_write}, {"account", account->email}});
  std::cerr << fmt::format("Zumro Drive MCP server for {} (write tools: {})\n", account->email,
                           allow_write);
  std::cerr.flush();
  mcpserver::Server server(
      {.backend = std::move(backend), .allow_write = allow_write, .log = rt->log});

  // A daemon that never answers ends the command with its start's error,
  // once the calls waiting for it have been answered with that error.
  auto [serve_ctx, stop_serving] = base::WithCancel(ctx);
  std::optional<base::Error> start_err;  // written by the waiter before it stops serving
  struct Waiter {
    base::CancelFunc stop;
    std::jthread thread;
    ~Waiter() {
      stop();
      if (thread.joinable()) thread.join();
    }
  } waiter{stop_serving, std::jthread([&, d = *daemon, serve_ctx = serve_ctx] {
             base::Status st = d->WaitReady(serve_ctx);
             if (!st && !serve_ctx.Done()) {
               d->Kill();
               start_err = st.error();
             }
             ready->Settle(st);
             if (start_err) stop_serving();
           })};
  base::Status served = server.Run(serve_ctx);
  waiter.stop();
  waiter.thread.join();
  if (start_err && !ctx.Done()) return base::Fail(*start_err);
  return served;
}

}  // namespace zumro::cli
