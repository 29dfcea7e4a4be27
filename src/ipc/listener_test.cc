/*
 * Tests taking and giving up the control socket with real files and sockets in temporary folders.
 * The cases go from being refused, through replacing leftovers and the modes of the files, to
 * failures and closing. Outcomes are checked from outside as well, by connecting to the path or
 * looking at what lies there, so that an error code alone does not pass a test. The last test
 * needs separate processes and reads their output and exit codes.
 */
#include "ipc/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "ipc/client.h"
#include "ipc/testing.h"
#include "testbed/http_server.h"

namespace zumro::ipc {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// A socket file with nobody behind it, as a killed engine leaves it.
void MakeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is left out of the copy, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the file, and closing the descriptor does not remove it. As nothing ever
  // listened on it, a connect is refused, which makes Answers give false.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  // The iterator skips only "." and "..", so a hidden temporary folder left behind would show up
  // here.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename());
  }
  return names;
}

TEST(ListenTest, SecondListenIsAlreadyRunning) {
  TestServer server;
  // Asking twice from one process is enough: Listen decides by the lock and by a trial connection,
  // and neither depends on which process holds the socket.
  auto second = Listen(server.Socket());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), kErrAlreadyRunning));
  EXPECT_EQ(second.error().Text(), "Zumro Drive is already running");
  // The first one goes on serving on its socket.
  EXPECT_EQ(server.Send("GET", "/v1/status").status, 200);
}

// A listener that holds no lock (an engine of an older build, say) still
// counts: it answers, and its socket is left as it is.
TEST(ListenTest, SocketAnsweredElsewhereIsLeftAlone) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  testbed::HttpServer other;
  other.Answer("GET", "/v1/status", testbed::Reply::Json(200, "{}"));
  ASSERT_TRUE(other.ListenUnix(path));

  // The lock in this folder is free, so Listen gets past it and is refused by its trial connection
  // instead.
  auto l = Listen(path);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(base::Is(l.error(), kErrAlreadyRunning));
  auto resp = base::HttpClient().Do(base::Context::Background(),
                                    {.url = "http://localhost/v1/status", .unix_socket = path});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
}

TEST(ListenTest, TakesOverWhatADeadEngineLeft) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> leave;
  };
  // Each leftover is something the final rename in Listen can replace; for the link, the link
  // itself goes and its target is not touched.
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}},
      {"a stale socket", MakeStaleSocket},
      {"a file", [](const std::string& p) { base::testing::WriteFileOrDie(p, "x"); }},
      {"a dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink("/nowhere", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir("zumro-ipc-");
    const std::string path = dir.Join("control.sock");
    c.leave(path);

    auto client = Dial(path);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(base::Is(client.error(), kErrNotRunning)) << client.error().Text();

    auto l = Listen(path);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    // The file type is compared along with the permissions, so a leftover plain file could not
    // pass.
    EXPECT_EQ(base::testing::ModeOf(path), S_IFSOCK | 0600);
    // Nobody accepts connections here: the kernel queues them for a listening socket, so a connect
    // succeeds all the same.
    EXPECT_TRUE(Answers(path, 1s));
    EXPECT_TRUE(Dial(path).has_value());
  }
}

TEST(ListenTest, SocketIsOwnerOnlyFromTheMomentItExists) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  // A umask that would leave a socket bound in place open to everybody.
  base::testing::UmaskScope umask(0);
  // Non-blocking, so that the read below fails instead of hanging when no event came.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  // Set up before Listen, so its events are queued from the first step. The watch does not reach
  // into subfolders: the socket's creation in the temporary one goes unreported.
  ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);

  std::atomic<bool> stop = false;
  std::vector<mode_t> seen;
  std::thread looker([&] {
    while (!stop) {
      // A mode of 0 means there is no file yet. Only this thread touches the vector until it is
      // joined, so it needs no lock.
      if (mode_t m = base::testing::ModeOf(path); m != 0) seen.push_back(m);
    }
  });
  auto l = Listen(path);
  stop = true;
  // Joined before the assertion, which returns on failure: destroying a thread that is still
  // joinable ends the program.
  looker.join();
  ASSERT_TRUE(l.has_value()) << l.error().Text();

  for (mode_t m : seen) EXPECT_EQ(m, S_IFSOCK | 0600) << std::oct << m;
  EXPECT_EQ(base::testing::ModeOf(path), S_IFSOCK | 0600);
  EXPECT_EQ(base::testing::ModeOf(dir.Join("control.lock")), S_IFREG | 0600);
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"control.lock", "control.sock"}));

  // The socket's name only ever appeared by a rename, finished: it was
  // never created where others could reach it before its mode was set.
  alignas(inotify_event) char buf[8192];
  // One read takes all that is queued: the lock file created, the temporary folder created and the
  // socket moved in. With 16 bytes of header and a name padded to 16, that makes 96 bytes, well
  // within the buffer.
  ssize_t n = ::read(in, buf, sizeof buf);
  ASSERT_GT(n, 0);
  bool moved_in = false;
  for (char* p = buf; p < buf + n;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    if (ev->len > 0 && std::string(ev->name) == "control.sock") {
      EXPECT_FALSE(ev->mask & IN_CREATE) << "the socket was created in place";
      moved_in = moved_in || (ev->mask & IN_MOVED_TO);
    }
    // Events vary in size: the padded name follows the fixed part, and its length is 0 when there
    // is no name.
    p += sizeof(inotify_event) + ev->len;
  }
  EXPECT_TRUE(moved_in);
  ::close(in);
}

TEST(ListenTest, FailuresAreThePlatforms) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string missing = dir.Join("no/such/control.sock");
  // Opening the lock file is the first step to touch the folder, so the missing folder shows there
  // as ENOENT.
  auto l = Listen(missing);
  ASSERT_FALSE(l.has_value());
  EXPECT_FALSE(base::Is(l.error(), kErrAlreadyRunning));
  EXPECT_THAT(l.error().Text(), StartsWith("listen unix " + missing + ": "));
  EXPECT_EQ(base::ErrnoOf(l.error()), ENOENT);

  // A unix socket address holds 108 bytes, so 120 letters exceed it whatever the folder; Listen
  // refuses this before it opens the lock file.
  const std::string too_long = dir.Join(std::string(120, 'a'));
  l = Listen(too_long);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(base::ErrnoOf(l.error()), EINVAL);
}

TEST(ListenTest, CloseRemovesTheSocketAndFreesThePlace) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  auto l = Listen(path);
  ASSERT_TRUE(l.has_value());
  l->Close();
  EXPECT_EQ(base::testing::ModeOf(path), 0u);
  l->Close();  // again: nothing happens
  // The lock file itself stays on disk. Had Close kept its descriptor open, this would be refused
  // even within one process, as flock conflicts between separate opens of a file.
  auto again = Listen(path);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST(ListenTest, CloseLeavesAnotherSocketInItsPlaceAlone) {
  base::testing::TempDir dir("zumro-ipc-");
  const std::string path = dir.Join("control.sock");
  auto l = Listen(path);
  ASSERT_TRUE(l.has_value());
  // Someone else's socket moved over ours.
  const std::string other = dir.Join("other.sock");
  // Made while our own socket still exists, so the two cannot share an inode number, which is what
  // Close compares before removing anything.
  MakeStaleSocket(other);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  struct stat before;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  l->Close();
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the other socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Several engines starting at the same instant: exactly one listens, the
// others learn that it runs.
TEST(ListenTest, EnginesStartingTogetherLeaveOneListener) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    base::testing::TempDir dir("zumro-ipc-");
    const std::string path = dir.Join("control.sock");
    // The helpers sleep until this instant on the same realtime clock; 300 ms gives them time to
    // start, so that they reach Listen nearly together.
    auto start = std::chrono::system_clock::now() + 300ms;
    const std::string start_ns = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    HelperProcess a({path, "--start-at-ns", start_ns});
    HelperProcess b({path, "--start-at-ns", start_ns});
    HelperProcess c({path, "--start-at-ns", start_ns});
    // Any of the three may win, so the lines, like the exit codes below, are compared without
    // regard to order.
    std::vector<std::string> said = {a.ReadLine(10s), b.ReadLine(10s), c.ReadLine(10s)};
    EXPECT_THAT(said, UnorderedElementsAre("listening", "already running", "already running"));

    auto client = Dial(path);
    ASSERT_TRUE(client.has_value());
    auto status = client->Status(base::Context::Background());
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    // The helper sets this address in its engine, so the answer came from the winner.
    EXPECT_EQ(status->email, "helper@example.com");

    std::vector<int> codes = {a.Stop().code, b.Stop().code, c.Stop().code};
    EXPECT_THAT(codes, UnorderedElementsAre(0, 3, 3));
    // The winner's listener closes by the time its main returns, and takes the socket file with
    // it.
    EXPECT_EQ(base::testing::ModeOf(path), 0u);
  }
}

}  // namespace
}  // namespace zumro::ipc
