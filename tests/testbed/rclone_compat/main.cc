// rclone-compat: the test bed's stand-in for a newer rclone (1.71.0, or the
// version a test chooses: version.h), made of Debian's older rclone and a
// layer in front of it that provides what the older one lacks, as far as the
// posed version has it. See layer.h for the calls, args.h for the command
// line and faults.h for the faults tests can ask for.
//
//   rclone-compat version        "rclone v1.71.0" and the real rclone's version
//   rclone-compat rcd <args...>  the real "rclone rcd" on a loopback port, served
//                                on --rc-addr (a unix socket or TCP) by the layer;
//                                a flag the posed version lacks stops it at once,
//                                as that rclone stops
//
// The real rclone is ZUMRO_COMPAT_REAL_RCLONE, or /usr/bin/rclone. It gets
// SIGTERM when the layer dies, and SIGTERM (then SIGKILL after a grace) when
// the layer is asked to stop by SIGTERM or SIGINT. The layer listens only once
// the real rclone answers, and exits as its rclone did: with its exit code,
// or by the same signal.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/process.h"
#include "base/time.h"
#include "base/timefmt.h"
#include "testbed/free_port.h"
#include "testbed/http_server.h"
#include "testbed/rclone_compat/args.h"
#include "testbed/rclone_compat/faults.h"
#include "testbed/rclone_compat/layer.h"
#include "testbed/rclone_compat/tcp_relay.h"
#include "testbed/rclone_compat/version.h"

extern char** environ;

namespace zumro::testbed::compat {
namespace {

using namespace std::chrono_literals;

// How long the real rclone has between SIGTERM and SIGKILL.
constexpr auto kStopGrace = 10s;

std::string RealRclone() {
  const char* env = std::getenv("ZUMRO_COMPAT_REAL_RCLONE");
  return env != nullptr && *env != '\0' ? env : "/usr/bin/rclone";
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The posed version, or the exit status for a bad choice.
std::optional<Version> Posed() {
  auto v = PosedVersion(Getenv(kVersionEnv));
  if (!v) {
    Log(std::string(kVersionEnv) + ": " + v.error().Text());
    return std::nullopt;
  }
  return *v;
}

// What rclone writes to standard error before it stops on a flag it does
// not know (its log has not been set up yet), and its exit status.
int RefuseFlag(const Version& version, const std::string& flag) {
  const std::string error = "unknown flag: " + flag;
  fmt::print(stderr,
             "Error: {}\nUsage:\n  rclone rcd <path to files to serve>* [flags]\n\nFlags:\n"
             "  -h, --help   help for rcd\n\n"
             "Use \"rclone [command] --help\" for more information about a command.\n"
             "Use \"rclone help flags\" for to see the global flags.\n"
             "Use \"rclone help backends\" for a list of supported services.\n\n",
             error);
  const base::LocalTime t = base::ToLocal(base::Now());
  fmt::print(stderr, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}Fatal error: {}\n", t.year,
             t.month, t.day, t.hour, t.minute, t.second,
             version.UsageExitCode() == 2 ? "NOTICE: " : "", error);
  return version.UsageExitCode();
}

int RunVersion() {
  auto version = Posed();
  if (!version) return 2;
  const std::string real = RealRclone();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto out = base::Run(ctx, {real, "version"}, Environment());
  if (!out || !out->status.Success()) {
    Log(fmt::format("{} version: {}", real, out ? out->status.String() : out.error().Text()));
    return 1;
  }
  std::string first = out->stdout_data.substr(0, out->stdout_data.find('\n'));
  fmt::print("rclone {}\n- compat: the test bed's rclone compatibility layer over \"{}\" ({})\n",
             version->Text(), first, real);
  return 0;
}

// Waits until the real rclone answers anything (a 401 counts), then listens
// on the layer's own address. False when ctx ended first or listening failed.
bool ServeWhenReady(const base::Context& ctx, const std::string& real_url, const ListenAddr& addr,
                    const std::string& rc_addr, bool never_ready, HttpServer& server,
                    TcpRelay& relay) {
  base::HttpClient http;
  for (;;) {
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, 1s);
    base::HttpRequest req{.method = "POST", .url = real_url + "/rc/noop", .body = "{}"};
    req.headers.Add("Content-Type", "application/json");
    if (http.Do(probe_ctx, req)) break;
    if (ctx.WaitFor(100ms)) return false;
  }
  if (never_ready) {
    Log("the real rclone answers; not listening (fault never_ready)");
    return true;
  }
  base::Status st;
  if (addr.unix_socket) {
    // As rclone does: the socket's mode follows the umask, and privacy comes
    // from the folder it lies in.
    st = server.ListenUnix(addr.path);
  } else {
    st = server.ListenTcp();
    if (st) st = relay.Listen(addr.host, addr.port, server.Port());
  }
  if (!st) {
    Log(st.error().Text());
    return false;
  }
  Log("serving remote control on " + rc_addr);
  return true;
}

int RunRcd(const std::vector<std::string>& raw_args) {
  // Signals are taken from a signalfd; every thread made from here on keeps
  // them blocked (children get an empty mask from Spawn).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto version = Posed();
  if (!version) return 2;
  if (auto flag = UnknownFlag(raw_args, *version)) return RefuseFlag(*version, *flag);
  auto args = ParseRcdArgs(raw_args);
  if (!args) {
    Log(args.error().Text());
    return 2;
  }
  auto addr = ParseListenAddr(args->rc_addr);
  if (!addr) {
    Log(addr.error().Text());
    return 2;
  }
  FaultSource faults(Getenv(kFaultsEnv), Getenv(kFaultsFileEnv));
  auto start_faults = faults.Load();
  if (!start_faults) {
    Log("bad faults: " + start_faults.error().Text());
    return 2;
  }
  auto port = FreePort();
  if (!port) {
    Log(port.error().Text());
    return 1;
  }

  // Spawned from the main thread, which lives as long as the layer: the
  // parent-death signal follows the spawning thread.
  const std::string real = RealRclone();
  base::SpawnOptions spawn;
  spawn.argv = RealRcdArgv(real, *args, *port);
  spawn.env = Environment();
  spawn.stdout_io = base::Stdio::Fd(STDOUT_FILENO);
  spawn.stderr_io = base::Stdio::Fd(STDERR_FILENO);
  spawn.parent_death_signal = SIGTERM;
  auto proc = base::Spawn(spawn);
  if (!proc) {
    Log(proc.error().Text());
    return 1;
  }
  const std::string real_url = fmt::format("http://127.0.0.1:{}", *port);
  Log(fmt::format("real rclone {} (pid {}) on {}", real, proc->Pid(), real_url));

  int sig_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, proc->Pid(), 0));
  int fail_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sig_fd < 0 || pid_fd < 0 || fail_fd < 0) {
    Log("signalfd, pidfd_open or eventfd failed: " + base::ErrnoText(errno));
    (void)proc->Signal(SIGKILL);
    (void)proc->Wait();
    return 1;
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  LayerOptions layer_opts{.real_url = real_url,
                          .real_pid = proc->Pid(),
                          .version = *version,
                          .unix_socket = addr->unix_socket};
  if (!version->AuthOnUnixSocket()) {
    layer_opts.rc_auth = base::HttpBasicAuth{Getenv("RCLONE_RC_USER"), Getenv("RCLONE_RC_PASS")};
  }
  Layer layer(ctx, layer_opts, faults);
  HttpServer server;
  server.WatchClients();
  TcpRelay relay;
  server.HandlePrefix("", "/", [&](const Request& req) {
    server.ClearRequests();  // the layer runs long; nothing reads the log
    return layer.Serve(req);
  });
  std::jthread ready([&, ctx = ctx] {
    if (!ServeWhenReady(ctx, real_url, *addr, args->rc_addr, start_faults->never_ready, server,
                        relay) &&
        !ctx.Done()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fail_fd, &one, sizeof one);
    }
  });

  int exit_override = -1;
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  bool killed = false;
  auto stop = [&](std::string_view why) {
    if (kill_at) return;
    Log(fmt::format("stopping the real rclone ({})", why));
    (void)proc->Signal(SIGTERM);
    kill_at = std::chrono::steady_clock::now() + kStopGrace;
  };
  for (;;) {
    int timeout = -1;
    if (kill_at && !killed) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*kill_at - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[3] = {{pid_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}, {fail_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) {
      Log("poll: " + base::ErrnoText(errno) + "; killing the real rclone");
      (void)proc->Signal(SIGKILL);
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      signalfd_siginfo si;
      while (::read(sig_fd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGTERM && start_faults->ignore_sigterm) {
          Log("ignoring SIGTERM (fault ignore_sigterm)");
        } else {
          stop(si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
        }
      }
    }
    if (fds[2].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(fail_fd, &count, sizeof count);
      exit_override = 1;
      stop("cannot serve the rc address");
    }
    if (kill_at && !killed && std::chrono::steady_clock::now() >= *kill_at) {
      Log("the real rclone did not stop in time; killing it");
      (void)proc->Signal(SIGKILL);
      killed = true;
    }
  }
  auto status = proc->Wait();

  cancel();
  ready.join();
  relay.Stop();
  server.Stop();
  ::close(sig_fd);
  ::close(pid_fd);
  ::close(fail_fd);
  if (!status) {
    Log(status.error().Text());
    return 1;
  }
  Log("the real rclone ended: " + status->String());
  if (exit_override >= 0) return exit_override;
  if (status->signal != 0) {
    // End the same way, so whoever waits for the layer sees what its rclone did.
    ::signal(status->signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, status->signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(status->signal);
    return 128 + status->signal;
  }
  return status->code;
}

}  // namespace
}  // namespace zumro::testbed::compat

int main(int argc, char** argv) {
  using namespace zumro;
  base::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") return testbed::compat::RunVersion();
  if (!args.empty() && args[0] == "rcd") {
    if (auto st = base::HttpGlobalInit(); !st) {
      testbed::compat::Log(st.error().Text());
      return 1;
    }
    return testbed::compat::RunRcd({args.begin() + 1, args.end()});
  }
  testbed::compat::Log(
      "this is the test bed's rclone compatibility layer: it runs \"version\" and \"rcd\" only");
  return 2;
}
