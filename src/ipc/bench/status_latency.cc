// The round trip of "GET /v1/status" over the control socket: a server with
// the fake engine, the project's client with its kept connection, 10,000
// requests one after another; prints the median and the 99th percentile.
//
//   zumro_ipc_bench [requests]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "ipc/client.h"
#include "ipc/fake_engine.h"
#include "ipc/listener.h"
#include "ipc/server.h"

int main(int argc, char** argv) {
  using namespace zumro;
  using Clock = std::chrono::steady_clock;
  // atoi gives 0 for text that is no number, so "abc" ends in the usage message just as "0" and
  // "-5" do.
  const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (requests <= 0) {
    std::fprintf(stderr, "usage: zumro_ipc_bench [requests]\n");
    return 2;
  }
  if (auto st = base::HttpGlobalInit(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }

  // mkdtemp overwrites the six X's in place, so dir must be a writable string, and the socket path
  // can be built only after the call.
  std::string dir = "/tmp/zumro-ipc-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string socket = dir + "/control.sock";
  // Listening starts before the server thread exists, so Dial below does not depend on how soon
  // that thread runs.
  auto listener = ipc::Listen(socket);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }

  ipc::FakeEngine engine;
  agent::Status status;
  status.state = std::string(agent::kMounted);
  status.email = "bench@example.com";
  status.mount_point = "/home/bench/Zumro";
  status.uploads_queued = 3;
  status.pending_bytes = 123456789;
  status.quota_bytes = 1000000000000;
  status.used_bytes = 400000000000;
  status.version = "3.2.3";
  status.backend = "rclone";
  status.since = base::Now();
  engine.SetStatus(status);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status served;
  // The thread has its own copy of ctx but writes served by reference, so main may read served
  // only after the join.
  std::thread server(
      [&, ctx = ctx] { served = ipc::Serve(ctx, *listener, ipc::Host{.agent = &engine}); });

  int rc = 0;
  // From here on a failure sets rc instead of returning: the thread must still be joined, as
  // destroying a joinable std::thread terminates the program.
  auto client = ipc::Dial(socket);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    rc = 1;
  } else {
    const base::Context bg = base::Context::Background();
    // Untimed, so that opening the connection does not count among the samples.
    for (int i = 0; i < 200 && rc == 0; ++i) {  // warm-up
      if (!client->Status(bg)) rc = 1;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(requests));
    for (int i = 0; i < requests && rc == 0; ++i) {
      auto t0 = Clock::now();
      auto s = client->Status(bg);
      // Taken before the reply is checked, so that only the call itself is timed.
      auto t1 = Clock::now();
      if (!s) {
        std::fprintf(stderr, "request %d: %s\n", i, s.error().Text().c_str());
        rc = 1;
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (rc == 0) {
      std::sort(micros.begin(), micros.end());
      // Picks a sample by rank without interpolating: of 10,000 sorted samples, 0.5 gives index
      // 5000 and 0.99 gives index 9900. The min keeps q = 1 on the last element. micros cannot be
      // empty here, as requests is at least 1 and every request succeeded.
      auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
      };
      std::printf("GET /v1/status over the control socket, %d requests on one kept connection\n",
                  requests);
      std::printf("median %.1f us, 99th percentile %.1f us, min %.1f us, max %.1f us\n", at(0.5),
                  at(0.99), micros.front(), micros.back());
    }
  }

  // Has to come before the join, which waits for Serve to return.
  cancel();
  server.join();
  if (!served) {
    std::fprintf(stderr, "serve: %s\n", served.error().Text().c_str());
    rc = 1;
  }
  std::error_code ec;
  // With the error_code overload a failed removal does not throw, and it leaves the exit code
  // alone.
  std::filesystem::remove_all(dir, ec);
  return rc;
}
