// How long zumro_list of a folder of 1,000 files and zumro_search of a tree
// of 10,000 files take, end to end: a tools/call written to the input of the
// built program's "mcp" command until its answer is read from the output,
// the command working through its private rclone daemon (the rclone
// compatibility layer) on the Swift bed. Prints each call's time, the median,
// and how many requests Swift's object server logged per call (the storage's
// listings go to the container server; every object server request is a
// look-up of one file). For comparison, the same folder listing asked of an
// rclone daemon directly, with the tool server's --use-server-modtime. Run
// by hand, not by ctest:
//
//   build-x/tests/e2e/zumro_mcp_list_bench [files] [calls] [tree_files] [search_calls]
//
// or scripts/bench-mcp, which builds it with optimisation first.
//
// tree_files 0 leaves the search out. ZUMRO_BENCH_BINARY names another build
// of the program to measure (an earlier one, for figures to compare), and
// ZUMRO_BENCH_DEFAULT_FLAGS set runs the direct daemon without
// --use-server-modtime. ZUMRO_BENCH_SHOW_LOG set prints the command's
// standard error at the end (with ROVEREVODO_LOG_LEVEL=debug, each call's
// time inside the server).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/testing.h"
#include "e2e/testing.h"
#include "rclone/daemon.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"
#include "zumro/storage.h"

namespace zumro::mcpserver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The requests Swift's object server has logged so far. The servers log
// through a socket that the bed copies to a file, so a count taken right
// after a call may lag: Settle waits until it stops growing.
size_t ObjectServerRequests(const testbed::SwiftBed& bed) {
  const std::string log = base::testing::ReadFileOrEmpty(bed.Dir() + "/logs/swift.log");
  size_t n = 0;
  for (size_t at = 0; (at = log.find("object-server: ", at)) != std::string::npos; ++at) {
    const size_t eol = log.find('\n', at);
    const std::string_view line(log.data() + at,
                                (eol == std::string::npos ? log.size() : eol) - at);
    if (line.find("\"HEAD ") != std::string_view::npos ||
        line.find("\"GET ") != std::string_view::npos) {
      ++n;
    }
  }
  return n;
}

size_t Settle(const testbed::SwiftBed& bed) {
  size_t last = ObjectServerRequests(bed);
  for (;;) {
    std::this_thread::sleep_for(500ms);
    const size_t now = ObjectServerRequests(bed);
    if (now == last) return now;
    last = now;
  }
}

// Stores count files under prefix, each holding a line of text; with
// per_folder > 0 spread over folders of that many files (two levels deep).
base::Status StoreFiles(const testbed::SwiftBed& bed, const testbed::SwiftSession& session,
                        const std::string& container, const std::string& prefix, int count,
                        int per_folder) {
  std::vector<std::thread> workers;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count && !failed;) {
        const std::string name = per_folder > 0
                                     ? fmt::format("{}/d-{:02}/e-{:02}/file-{:05}.txt", prefix,
                                                   i / per_folder / 10, i / per_folder % 10, i)
                                     : fmt::format("{}/file-{:04}.txt", prefix, i);
        auto put = bed.PutObject(session, container, name, fmt::format("file {}\n", i));
        if (!put || put->status != 201) failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) return base::Fail("store the files under " + prefix);
  return {};
}

// The command's log level, when this program was given one.
std::vector<std::string> LogLevelEnv() {
  const char* level = std::getenv("ROVEREVODO_LOG_LEVEL");
  if (level == nullptr) return {};
  return {std::string("ROVEREVODO_LOG_LEVEL=") + level};
}

struct Server {
  base::Process process;
  std::string buffer;
  int next_id = 1;

  // One tools/call; its time in milliseconds and the answer line.
  base::Result<std::pair<double, base::Json>> Call(const std::string& tool,
                                                   const base::Json& args) {
    base::Json req = {{"jsonrpc", "2.0"},
                      {"id", next_id++},
                      {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", args}}}};
    const auto began = Clock::now();
    if (!base::WriteAll(process.StdinPipe(), req.dump() + "\n", "input")) {
      return base::Fail("write request");
    }
    std::string line;
    if (!ReadLine(process.StdoutPipe(), buffer, line)) return base::Fail("no answer");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    auto answer = base::ParseJson(line);
    if (!answer || !answer->contains("result") || (*answer)["result"].contains("isError")) {
      return base::Fail("unexpected answer: " + line.substr(0, 300));
    }
    return std::pair{ms, (*answer)["result"]["structuredContent"]};
  }
};

int Main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  const int tree_files = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int search_calls = argc > 4 ? std::atoi(argv[4]) : 5;
  // The direct daemon as the tool server's runs, unless told otherwise.
  const bool server_modtime = std::getenv("ZUMRO_BENCH_DEFAULT_FLAGS") == nullptr;
  base::IgnoreSigpipe();
  (void)base::HttpGlobalInit();
  auto bed = testbed::SharedSwiftBed();
  if (!bed) return Fail(bed.error().Text());
  const testbed::BedUser& user = testbed::kAlice;
  auto session = (*bed)->SignIn(user);
  if (!session) return Fail(session.error().Text());
  if (auto st = (*bed)->CreateContainer(*session, user.email); !st) return Fail(st.error().Text());
  std::fprintf(stderr, "storing %d files in a folder and %d in a tree...\n", files, tree_files);
  if (auto st = StoreFiles(**bed, *session, user.email, "bench", files, 0); !st) {
    return Fail(st.error().Text());
  }
  if (auto st = StoreFiles(**bed, *session, user.email, "tree", tree_files, 100); !st) {
    return Fail(st.error().Text());
  }

  // The command, as an assistant's host starts it.
  e2e::McpHome home("zumro-mcp-bench-");
  if (auto st = home.StoreLogin(user); !st) return Fail(st.error().Text());
  const int err = ::open(home.Join("mcp.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const char* binary = std::getenv("ZUMRO_BENCH_BINARY");
  base::SpawnOptions spawn{.argv = {binary != nullptr ? binary : e2e::kBinary, "mcp"},
                           .env = home.Env(**bed, LogLevelEnv()),
                           .stdin_io = base::Stdio::Pipe(),
                           .stdout_io = base::Stdio::Pipe(),
                           .stderr_io = base::Stdio::Fd(err)};
  auto started = base::Spawn(spawn);
  ::close(err);
  if (!started) return Fail(started.error().Text());
  Server server{.process = std::move(*started), .buffer = {}, .next_id = 1};
  std::string line;
  if (!base::WriteAll(
          server.process.StdinPipe(),
          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
          "\n",
          "input") ||
      !ReadLine(server.process.StdoutPipe(), server.buffer, line)) {
    return Fail("no answer to initialize: " + base::testing::ReadFileOrEmpty(home.Join("mcp.err")));
  }

  std::vector<double> ms;
  size_t before = Settle(**bed);
  for (int i = 0; i < calls; ++i) {
    auto r = server.Call("zumro_list", {{"path", "bench"}});
    if (!r) return Fail(r.error().Text());
    if (r->second["entries"].size() != static_cast<size_t>(files)) return Fail("entries missing");
    ms.push_back(r->first);
    std::fprintf(stderr, "list call %2d: %.1f ms\n", i + 1, ms.back());
  }
  const size_t list_requests = Settle(**bed) - before;

  std::vector<double> search_ms;
  size_t search_requests = 0;
  if (tree_files > 0) {
    before = Settle(**bed);
    for (int i = 0; i < search_calls; ++i) {
      // Every file's name holds "file-": the search looks at all of them.
      auto r = server.Call("zumro_search", {{"query", "FILE-0"}, {"path", "tree"}});
      if (!r) return Fail(r.error().Text());
      if (r->second["matches"].size() != static_cast<size_t>(std::min(tree_files, 200))) {
        return Fail("matches missing: " + r->second.dump().substr(0, 300));
      }
      search_ms.push_back(r->first);
      std::fprintf(stderr, "search call %d: %.1f ms\n", i + 1, search_ms.back());
    }
    search_requests = Settle(**bed) - before;
  }
  server.process.CloseStdin();
  auto ended = server.process.Wait();
  if (!ended || !ended->Success()) return Fail("the command did not end cleanly");
  if (std::getenv("ZUMRO_BENCH_SHOW_LOG") != nullptr) {
    std::fprintf(stderr, "%s", base::testing::ReadFileOrEmpty(home.Join("mcp.err")).c_str());
  }

  // The same listing asked of an rclone daemon directly, for comparison.
  const zumro::Account account{user.email, base::Secret(user.password)};
  auto daemon =
      rclone::Start(base::Context::Background(), {.binary = testbed::kRcloneCompatPath,
                                                  .env = account.RcloneEnv((*bed)->AuthUrl()),
                                                  .config_file = home.dirs().RcloneConfig(),
                                                  .cache_dir = home.Join("direct-cache"),
                                                  .socket = home.Join("direct.sock"),
                                                  .use_server_modtime = server_modtime});
  if (!daemon) return Fail(daemon.error().Text());
  std::vector<double> direct;
  for (int i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    auto list =
        (*daemon)->Client().List(base::Context::Background(), account.Remote(), "bench", false);
    if (!list) return Fail(list.error().Text());
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  (void)(*daemon)->Stop(base::Context::Background());
  std::sort(ms.begin(), ms.end());
  std::printf(
      "zumro_list of %d files: median %.1f ms of %d calls (min %.1f, max %.1f); "
      "%.1f object-server requests per call\n",
      files, Median(ms), calls, ms.front(), ms.back(), static_cast<double>(list_requests) / calls);
  if (!search_ms.empty()) {
    std::sort(search_ms.begin(), search_ms.end());
    std::printf(
        "zumro_search of a tree of %d files: median %.1f ms of %d calls (min %.1f, max "
        "%.1f); %.1f object-server requests per call\n",
        tree_files, Median(search_ms), search_calls, search_ms.front(), search_ms.back(),
        static_cast<double>(search_requests) / search_calls);
  }
  std::printf(
      "operations/list of the same folder asked of an rclone daemon directly (%s): "
      "median %.1f ms of %d calls\n",
      server_modtime ? "--use-server-modtime" : "default flags", Median(direct), calls);
  return 0;
}

}  // namespace
}  // namespace zumro::mcpserver

int main(int argc, char** argv) { return zumro::mcpserver::Main(argc, argv); }
