// The tool server on standard input and output, hosted for tests the way the
// program's "mcp" command hosts it: a private rclone daemon on a socket and
// cache of its own, a scratch folder, the server until the input ends or an
// interrupt or terminate signal, then everything removed again.
//
//   zumro_mcp_test_host --rclone PATH --auth-url URL --email E --password P
//                       [--allow-write] [--control-socket PATH]
//
// Standard output carries the protocol only; the log and a banner go to
// standard error, rclone's own output nowhere. Exit status 0 at the end of
// the input, 1 on a signal or any failure, 2 for bad arguments.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/process.h"
#include "base/secret.h"
#include "logging/logger.h"
#include "logging/writer.h"
#include "mcpserver/backend.h"
#include "mcpserver/server.h"
#include "rclone/daemon.h"
#include "version/version.h"
#include "zumro/storage.h"

namespace zumro::mcpserver {
namespace {

struct HostOptions {
  std::string rclone;
  std::string auth_url;
  std::string email;
  std::string password;
  std::string control_socket;
  bool allow_write = false;
};

class StderrWriter final : public logging::Writer {
 public:
  base::Status Write(std::string_view data) override {
    return base::WriteAll(STDERR_FILENO, data, "standard error");
  }
};

base::Status Serve(const base::Context& ctx, const HostOptions& opts) {
  logging::Logger log(std::make_shared<StderrWriter>(), logging::Level::kInfo);
  std::string root = "/tmp/zumro-mcp-host-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    return base::Fail(base::PathError("mkdirtemp", "/tmp/zumro-mcp-host-*", errno));
  }
  struct RemoveRoot {
    std::string path;
    ~RemoveRoot() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_root{root};
  for (const char* dir : {"/cache", "/scratch"}) {
    if (auto st = base::Mkdir(root + dir, 0700); !st) return st;
  }
  const int conf = ::open((root + "/rclone.conf").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (conf < 0) return base::Fail(base::PathError("open", root + "/rclone.conf", errno));
  ::close(conf);

  const zumro::Account account{opts.email, base::Secret(opts.password)};
  rclone::Options rc_opts{.binary = opts.rclone,
                          .env = account.RcloneEnv(opts.auth_url),
                          .config_file = root + "/rclone.conf",
                          .cache_dir = root + "/cache",
                          .socket = root + "/rc.sock",
                          .user_agent = version::UserAgent() + " (mcp)"};
  auto daemon = rclone::Start(ctx, rc_opts);
  if (!daemon) return base::Fail(daemon.error());
  struct StopDaemon {
    std::shared_ptr<rclone::Daemon> d;
    ~StopDaemon() {
      auto [stop_ctx, cancel] =
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      (void)d->Stop(stop_ctx);
    }
  } stop_daemon{*daemon};

  Backend backend{
      .rc = std::shared_ptr<const rclone::Client>(*daemon, &(*daemon)->Client()),
      .fs = account.Remote(),
      .temp_dir = root + "/scratch",
      .status = opts.control_socket.empty() ? StatusHook() : StatusOverSocket(opts.control_socket),
  };
  log.Info("mcp server starting", {{"allow_write", opts.allow_write}, {"account", opts.email}});
  const std::string banner = fmt::format("Zumro Drive MCP server for {} (write tools: {})\n",
                                         opts.email, opts.allow_write);
  (void)base::WriteAll(STDERR_FILENO, banner, "standard error");
  Server server({.backend = std::move(backend), .allow_write = opts.allow_write, .log = log});
  return server.Run(ctx);
}

int Usage(std::string_view problem) {
  std::fprintf(stderr,
               "zumro_mcp_test_host: %.*s\nusage: zumro_mcp_test_host --rclone PATH --auth-url URL "
               "--email E --password P [--allow-write] [--control-socket PATH]\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

int Main(int argc, char** argv) {
  HostOptions opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--allow-write") {
      opts.allow_write = true;
      continue;
    }
    std::string* value = arg == "--rclone"           ? &opts.rclone
                         : arg == "--auth-url"       ? &opts.auth_url
                         : arg == "--email"          ? &opts.email
                         : arg == "--password"       ? &opts.password
                         : arg == "--control-socket" ? &opts.control_socket
                                                     : nullptr;
    if (value == nullptr) return Usage(fmt::format("unknown argument {}", arg));
    if (++i == argc) return Usage(fmt::format("{} needs a value", arg));
    *value = argv[i];
  }
  if (opts.rclone.empty() || opts.auth_url.empty() || opts.email.empty()) {
    return Usage("--rclone, --auth-url and --email are required");
  }

  base::IgnoreSigpipe();
  if (auto st = base::HttpGlobalInit(); !st) {
    std::fprintf(stderr, "zumro_mcp_test_host: %s\n", st.error().Text().c_str());
    return 1;
  }
  // The signals are taken by the relay below, and by no other thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread relay([&stop_signals, cancel = cancel](std::stop_token stop) {
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (::sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });

  base::Status st = Serve(ctx, opts);
  relay.request_stop();
  relay.join();
  if (!st) {
    std::fprintf(stderr, "zumro_mcp_test_host: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zumro::mcpserver

int main(int argc, char** argv) { return zumro::mcpserver::Main(argc, argv); }
