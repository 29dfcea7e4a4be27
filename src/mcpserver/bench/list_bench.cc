// How long zumro_list of a folder of 1,000 files takes, end to end: a
// tools/call written to the input of the built program's "mcp" command until
// its answer is read from the output, the command working through its
// private rclone daemon (the rclone compatibility layer) on the Swift bed.
// Prints each call's time and the median of 20, and for comparison the same
// listing asked of an rclone daemon directly. Run by hand, not by ctest:
//
//   build-x/src/mcpserver/zumro_mcp_list_bench [files] [calls]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/testing.h"
#include "cli/mcp_testing.h"
#include "rclone/daemon.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"
#include "zumro/storage.h"

namespace zumro::mcpserver {
namespace {

using Clock = std::chrono::steady_clock;

// Prints the reason and returns 1, so Main can leave with "return Fail(...)" and that 1 becomes
// the exit status.
int Fail(const std::string& what) {
  std::fprintf(stderr, "zumro_mcp_list_bench: %s\n", what.c_str());
  return 1;
}

// Reads one line from fd.
bool ReadLine(int fd, std::string& buffer, std::string& line) {
  // The buffer is searched before anything is read, because one read may bring more than a line:
  // with "a\nb" buffered, line becomes "a" and "b" waits for the next call. Reads of one fd must
  // therefore share one buffer.
  for (;;) {
    if (size_t nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[1 << 16];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of input and a read error both give false, and an unfinished last line stays in the
    // buffer without being handed out.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

int Main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  // Without this, writing to a command that has already exited would kill the bench by signal
  // instead of letting WriteAll report the failure.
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
    // The index is padded to four digits, file-0000.txt to file-0999.txt for 1000 files; larger
    // numbers just get longer names. Swift answers 201 when an object has been stored, so any
    // other status ends the run before timing begins.
    auto put = (*bed)->PutObject(*session, user.email, fmt::format("bench/file-{:04}.txt", i),
                                 fmt::format("file {}\n", i));
    if (!put || put->status != 201) return Fail(fmt::format("store file {}", i));
  }

  // The command, as an assistant's host starts it.
  cli::testing::McpHome home("zumro-mcp-bench-");
  if (auto st = home.StoreLogin(user); !st) return Fail(st.error().Text());
  // The command's standard error goes to a file, which keeps it out of the protocol pipe and lets
  // the failure message below quote it.
  const int err = ::open(home.Join("mcp.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  base::SpawnOptions spawn{.argv = {cli::testing::kBinary, "mcp"},
                           .env = home.Env(**bed),
                           .stdin_io = base::Stdio::Pipe(),
                           .stdout_io = base::Stdio::Pipe(),
                           .stderr_io = base::Stdio::Fd(err)};
  // The child gets its own copy of err, so the parent's copy is closed right after, whether or not
  // the spawn worked.
  auto server = base::Spawn(spawn);
  ::close(err);
  if (!server) return Fail(server.error().Text());
  const int in = server->StdinPipe();
  const int out = server->StdoutPipe();
  std::string buffer, line;
  // Waiting for the initialize answer here keeps the start of the process, up to that answer, out
  // of the first call's time. The bytes after its newline, if any, stay in buffer for the calls.
  if (!base::WriteAll(
          in,
          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
          "\n",
          "input") ||
      !ReadLine(out, buffer, line)) {
    return Fail("no answer to initialize: " + base::testing::ReadFileOrEmpty(home.Join("mcp.err")));
  }

  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    // Doubled braces are fmt's escape for single ones, so the first round sends "id":1, following
    // the 0 used by initialize. The text is built before the clock starts.
    const std::string request = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"zumro_list","arguments":{{"path":"bench"}}}}}})",
        i + 1);
    const auto began = Clock::now();
    if (!base::WriteAll(in, request + "\n", "input")) return Fail("write request");
    if (!ReadLine(out, buffer, line)) return Fail("no answer");
    // The clock stops once the whole line has arrived; parsing and checking the answer are not
    // counted.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    auto answer = base::ParseJson(line);
    // An error answer has no "result" and ends the run. So does a listing whose entry count
    // differs from files, since its time would not be for the same work.
    if (!answer || !answer->contains("result") ||
        (*answer)["result"]["structuredContent"]["entries"].size() != static_cast<size_t>(files)) {
      return Fail("unexpected answer: " + line.substr(0, 300));
    }
    std::fprintf(stderr, "call %2d: %.1f ms\n", i + 1, ms.back());
  }
  // The input must be closed before Wait: the command serves until its input ends, so waiting
  // first would block both sides. The direct measurement starts only after the command has exited.
  server->CloseStdin();
  auto ended = server->Wait();
  if (!ended || !ended->Success()) return Fail("the command did not end cleanly");

  // The same listing asked of an rclone daemon directly, for comparison.
  const zumro::Account account{user.email, base::Secret(user.password)};
  // A cache folder and socket of its own separate this daemon from the one the command used, while
  // the account and config file are the same.
  auto daemon =
      rclone::Start(base::Context::Background(), {.binary = testbed::kRcloneCompatPath,
                                                  .env = account.RcloneEnv((*bed)->AuthUrl()),
                                                  .config_file = home.dirs().RcloneConfig(),
                                                  .cache_dir = home.Join("direct-cache"),
                                                  .socket = home.Join("direct.sock")});
  if (!daemon) return Fail(daemon.error().Text());
  std::vector<double> direct;
  for (int i = 0; i < calls; ++i) {
    // This time runs until List returns its result, so any decoding inside List is counted, unlike
    // in the tool calls above.
    const auto began = Clock::now();
    auto list =
        (*daemon)->Client().List(base::Context::Background(), account.Remote(), "bench", false);
    if (!list) return Fail(list.error().Text());
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(direct.begin(), direct.end());
  (void)(*daemon)->Stop(base::Context::Background());
  std::sort(ms.begin(), ms.end());
  // With 20 sorted times this averages ms[9] and ms[10]; with 21 it takes ms[10].
  const double median =
      ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("zumro_list of %d files: median %.1f ms of %d calls (min %.1f, max %.1f)\n", files,
              median, calls, ms.front(), ms.back());
  // The two indexes cover both cases without a branch: 20 calls use direct[10] and direct[9],
  // while 21 use direct[10] twice.
  std::printf("operations/list of the same folder: median %.1f ms of %d calls\n",
              (direct[direct.size() / 2] + direct[(direct.size() - 1) / 2]) / 2, calls);
  return 0;
}

}  // namespace
}  // namespace zumro::mcpserver

int main(int argc, char** argv) { return zumro::mcpserver::Main(argc, argv); }
