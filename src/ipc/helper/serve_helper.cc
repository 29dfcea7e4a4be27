// Serves the control protocol with a FakeEngine in a process of its own, for
// the tests that need a second engine process or another user.
//
//   zumro_ipc_serve_helper <socket> [--uid N] [--start-at-ns T] [--log FILE]
//
// --uid drops to that user and group id (from root) before anything else;
// --start-at-ns waits until that CLOCK_REALTIME instant before Listen, so
// that several helpers start at once; --log writes the server's log there.
// Prints "listening" once it serves, or "already running" (exit status 3) or
// "error: <text>" (exit status 1), and serves until its standard input ends.
#include <grp.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "ipc/fake_engine.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "logging/logger.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zumro_ipc_serve_helper <socket> [--uid N] [--start-at-ns T] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zumro;
  if (argc < 2) return Usage();
  std::string socket = argv[1];
  long long uid = -1;
  long long start_at_ns = 0;
  std::string log_path;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--uid") {
      uid = std::atoll(argv[i + 1]);
    } else if (flag == "--start-at-ns") {
      start_at_ns = std::atoll(argv[i + 1]);
    } else if (flag == "--log") {
      log_path = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (uid >= 0) {
    auto id = static_cast<uid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
        ::setresuid(id, id, id) != 0) {
      std::perror("drop privileges");
      return 2;
    }
  }
  if (start_at_ns > 0) {
    timespec t{.tv_sec = static_cast<time_t>(start_at_ns / 1000000000),
               .tv_nsec = static_cast<long>(start_at_ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
  }

  auto listener = ipc::Listen(socket);
  if (!listener) {
    if (base::Is(listener.error(), ipc::kErrAlreadyRunning)) {
      std::printf("already running\n");
      return 3;
    }
    std::printf("error: %s\n", listener.error().Text().c_str());
    return 1;
  }

  ipc::FakeEngine engine;
  agent::Status status;
  status.state = std::string(agent::kMounted);
  status.email = "helper@example.com";
  engine.SetStatus(status);

  ipc::ServeOptions options;
  std::shared_ptr<logging::RotatingWriter> log_file;
  if (!log_path.empty()) {
    std::tie(options.log, log_file) = logging::New(log_path, false, logging::Level::kDebug);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Serves until standard input ends; the reader is left behind at exit.
  std::thread([cancel = cancel] {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    cancel();
  }).detach();

  std::printf("listening\n");
  std::fflush(stdout);
  base::Status st = ipc::Serve(ctx, *listener, ipc::Host{.agent = &engine}, options);
  if (log_file) log_file->Close();
  if (!st) {
    std::fprintf(stderr, "serve: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
