// How long zumro_list of a folder of 1,000 files takes, end to end: a
// tools/call written to the server's input until its answer is read from
// the output, the server working through the rclone compatibility layer on
// the Swift bed. Prints each call's time and the median of 20. Run by hand,
// not by ctest:
//
//   build-x/src/mcpserver/zumro_mcp_list_bench [files] [calls]
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "mcpserver/server.h"
#include "rclone/daemon.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"
#include "zumro/storage.h"

namespace zumro::mcpserver {
namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "zumro_mcp_list_bench: %s\n", what.c_str());
  return 1;
}

// Reads one line from fd.
bool ReadLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (size_t nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[1 << 16];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

int Main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  base::IgnoreSigpipe();
  (void)base::HttpGlobalInit();
  auto bed = testbed::SharedSwiftBed();
  if (!bed) return Fail(bed.error().Text());
  const testbed::BedUser& user = testbed::kAlice;
  auto session = (*bed)->SignIn(user);
  if (!session) return Fail(session.error().Text());
  if (auto st = (*bed)->CreateContainer(*session, user.email); !st) return Fail(st.error().Text());
  std::fprintf(stderr, "storing %d files...\n", files);
  for (int i = 0; i < files; ++i) {
    auto put = (*bed)->PutObject(*session, user.email, fmt::format("bench/file-{:04}.txt", i),
                                 fmt::format("file {}\n", i));
    if (!put || put->status != 201) return Fail(fmt::format("store file {}", i));
  }

  base::testing::TempDir root("zumro-mcp-bench-");
  base::testing::WriteFileOrDie(root.Join("rclone.conf"), "");
  std::filesystem::create_directories(root.Join("cache"));
  std::filesystem::create_directories(root.Join("scratch"));
  const zumro::Account account{user.email, base::Secret(user.password)};
  auto daemon =
      rclone::Start(base::Context::Background(), {.binary = testbed::kRcloneCompatPath,
                                                  .env = account.RcloneEnv((*bed)->AuthUrl()),
                                                  .config_file = root.Join("rclone.conf"),
                                                  .cache_dir = root.Join("cache"),
                                                  .socket = root.Join("rc.sock")});
  if (!daemon) return Fail(daemon.error().Text());

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe");
  Server server(
      {.backend = {.rc = std::shared_ptr<const rclone::Client>(*daemon, &(*daemon)->Client()),
                   .fs = account.Remote(),
                   .temp_dir = root.Join("scratch"),
                   .status = {}},
       .allow_write = false,
       .log = {},
       .input_fd = in[0],
       .output_fd = out[1]});
  std::jthread run([&] { (void)server.Run(base::Context::Background()); });

  std::vector<double> ms;
  std::string buffer, line;
  for (int i = 0; i < calls; ++i) {
    const std::string request = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"zumro_list","arguments":{{"path":"bench"}}}}}})",
        i);
    const auto began = Clock::now();
    if (!base::WriteAll(in[1], request + "\n", "input")) return Fail("write request");
    if (!ReadLine(out[0], buffer, line)) return Fail("no answer");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    auto answer = base::ParseJson(line);
    if (!answer || !answer->contains("result") ||
        (*answer)["result"]["structuredContent"]["entries"].size() != static_cast<size_t>(files)) {
      return Fail("unexpected answer: " + line.substr(0, 300));
    }
    std::fprintf(stderr, "call %2d: %.1f ms\n", i + 1, ms.back());
  }
  ::close(in[1]);
  run.join();

  // The same listing asked of rclone directly, for comparison.
  std::vector<double> direct;
  for (int i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    auto list =
        (*daemon)->Client().List(base::Context::Background(), account.Remote(), "bench", false);
    if (!list) return Fail(list.error().Text());
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(direct.begin(), direct.end());
  (void)(*daemon)->Stop(base::Context::Background());
  std::sort(ms.begin(), ms.end());
  const double median =
      ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("zumro_list of %d files: median %.1f ms of %d calls (min %.1f, max %.1f)\n", files,
              median, calls, ms.front(), ms.back());
  std::printf("operations/list of the same folder: median %.1f ms of %d calls\n",
              (direct[direct.size() / 2] + direct[(direct.size() - 1) / 2]) / 2, calls);
  return 0;
}

}  // namespace
}  // namespace zumro::mcpserver

int main(int argc, char** argv) { return zumro::mcpserver::Main(argc, argv); }
