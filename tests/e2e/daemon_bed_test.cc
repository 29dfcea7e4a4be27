// The daemon of the built program end to end: a development build pointed at
// the bed's identity and account stand-ins, the rclone compatibility layer as
// the rclone on its PATH, mounting the signed-in account's storage of the
// shared Swift bed through FUSE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/pins.h"
#include "agent/status.h"
#include "agent/testing.h"
#include "base/testing.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "ipc/client.h"
#include "rclone/dirty_files.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Bytes;
using agent::testing::ChildrenOf;
using agent::testing::Resume;
using agent::testing::WriteThrough;
using base::testing::Eventually;
using base::testing::Md5Hex;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using e2e::BedEnv;
using e2e::BedHomeTest;
using e2e::DaemonProcess;
using e2e::HomeDirs;
using e2e::HomeSocket;
using e2e::kBinary;
using e2e::StoreBedLogin;
using ::testing::HasSubstr;

// The processes below pid, its children's children included.
std::set<pid_t> Descendants(pid_t pid) {
  std::set<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : ChildrenOf(p)) {
      if (out.insert(c).second) todo.push_back(c);
    }
  }
  return out;
}

// Whether a file system is mounted at path.
bool Mounted(const std::string& path) {
  return ReadFileOrEmpty("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// The account's storage is the container named after its address, gone at
// the start.
class DaemonBedTest : public BedHomeTest {
 protected:
  DaemonBedTest() : BedHomeTest("cli-bed-", testbed::FreshContainer::kDeleted) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BedHomeTest::SetUp());
    // The stored login, as `roverevodo login` leaves it.
    ASSERT_EQ(ResultText(StoreBedLogin(dirs_, testbed::kAlice,
                                       [&](config::Settings& s) { s.mount_point = mount_point_; })),
              "ok");
  }

  // extra_env: entries added to BedEnv's ("K=V").
  std::unique_ptr<DaemonProcess> Start(const std::string& name,
                                       const std::vector<std::string>& extra_env = {}) {
    auto d =
        std::make_unique<DaemonProcess>(kBinary, std::vector<std::string>{"daemon"},
                                        BedEnv(home_.path(), *bed_, extra_env), home_.path(), name);
    EXPECT_TRUE(d->WaitListening(socket_)) << d->Stderr();
    return d;
  }

  // Whether the daemon reports the drive mounted within limit.
  bool WaitMounted(base::Duration limit = 60s) {
    return Eventually(
        [&] {
          auto s = ipc::Client(socket_).Status(ctx_);
          return s && s->state == agent::kMounted;
        },
        limit);
  }

  // The object's HEAD reply status and ETag, or 0.
  std::pair<int, std::string> Object(const std::string& name) {
    auto r = BedHomeTest::Object(name, "HEAD");
    if (!r) return {0, ""};
    return {r->status, std::string(r->Header("etag"))};
  }

  // Stops the daemon by sig; then neither its rclone nor its mount is left.
  void StopAndCheck(DaemonProcess& d, int sig, const std::set<pid_t>& below) {
    ASSERT_TRUE(d.Signal(sig));
    auto exit = d.WaitExit(90s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << d.Stderr();
    ExpectNothingLeft(below);
  }
  void ExpectNothingLeft(const std::set<pid_t>& below) {
    for (pid_t p : below) EXPECT_FALSE(base::testing::ProcessRunning(p)) << "left behind: " << p;
    EXPECT_FALSE(Mounted(mount_point_));
    EXPECT_FALSE(fs::exists(socket_));
  }
};

TEST_F(DaemonBedTest, MountsAtStartUploadsAndQuits) {
  auto d = Start("daemon");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted());
  auto status = ipc::Client(socket_).Status(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->email, testbed::kAlice.email);
  EXPECT_EQ(status->mount_point, mount_point_);
  EXPECT_TRUE(Mounted(mount_point_));
  const std::set<pid_t> below = Descendants(d->Pid());
  EXPECT_FALSE(below.empty());

  // A file copied into the folder reaches the storage.
  const std::string src = home_.Join("notes.txt");
  const std::string data = Bytes(20'000, 7);
  base::testing::WriteFileOrDie(src, data);
  fs::copy_file(src, mount_point_ + "/notes.txt");
  ASSERT_TRUE(Eventually([&] { return Object("notes.txt") == std::pair{200, Md5Hex(data)}; }, 60s));

  // Nothing waits: a quit request stops it.
  ASSERT_TRUE(Eventually([&] { return ipc::Client(socket_).Quit(ctx_, false).has_value(); }, 30s));
  auto exit = d->WaitExit(90s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << d->Stderr();
  ExpectNothingLeft(below);
}

TEST_F(DaemonBedTest, AnRcloneTooOldIsReportedOnceAndNeverStarted) {
  // The rclone on PATH poses as 1.70.0, which lacks the log-rotation flags
  // the daemon passes (it would stop at once with "unknown flag").
  const std::string rclone = home_.Join("bin/rclone");
  const std::string sentence = "rclone 1.70.0 at " + rclone +
                               " is too old (need 1.71.0 or newer); Zumro Drive comes with its "
                               "own rclone, reinstall it to put that back";
  auto d = Start("old", {"ZUMRO_COMPAT_VERSION=1.70.0"});
  ASSERT_TRUE(d->Running());
  std::optional<agent::Status> status;
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = ipc::Client(socket_).Status(ctx_);
        if (s) status = *s;
        return s && s->state == agent::kStopped && !s->message.empty();
      },
      30s))
      << (status ? status->state + ": " + status->message : "no status") << "\n"
      << d->Stderr();
  EXPECT_EQ(status->message, sentence);

  // Well past the engine's first back-off (2 s): still stopped, the same
  // report, no retry. Nothing of rclone ever ran: no daemon, no log, no
  // mount.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto s = ipc::Client(socket_).Status(ctx_);
    ASSERT_TRUE(s) << ResultText(s);
    ASSERT_EQ(s->state, agent::kStopped);
    ASSERT_EQ(s->message, sentence);
    ASSERT_TRUE(d->Running()) << d->Stderr();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(base::testing::Count(d->Stderr(), sentence), 1) << d->Stderr();
  EXPECT_EQ(base::testing::Count(ReadFileOrEmpty(dirs_.AppLog()), sentence), 1);
  EXPECT_THAT(Descendants(d->Pid()), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(dirs_.RcloneLog()));
  EXPECT_FALSE(fs::exists(dirs_.RclonePIDFile()));
  EXPECT_FALSE(Mounted(mount_point_));
  StopAndCheck(*d, SIGTERM, {});

  // A newer rclone put in its place (a new file, which the drive asks for
  // its version again) mounts.
  fs::remove(rclone);
  fs::copy_file(testbed::kRcloneCompatPath, rclone);
  fs::permissions(rclone, fs::perms(0755));
  d = Start("new", {"ZUMRO_COMPAT_VERSION=1.71.0"});
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted()) << d->Stderr();
  EXPECT_THAT(ipc::Client(socket_).Status(ctx_)->backend, ::testing::HasSubstr("1.71.0"));
  StopAndCheck(*d, SIGTERM, Descendants(d->Pid()));
}

TEST_F(DaemonBedTest, UploadsLeftAtATerminateSignalGoUpAtTheNextStart) {
  auto d = Start("first");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted());
  const std::set<pid_t> below = Descendants(d->Pid());

  // The root's listing is read while the storage answers: creating a file
  // needs it.
  EXPECT_TRUE(fs::is_empty(mount_point_));
  // The storage stops answering, so that the upload waits.
  const pid_t proxy = bed_->Pids().at("proxy");
  const std::string data = Bytes(50'000, 8);
  {
    // Declared before the proxy's resumption, so that it is joined after it:
    // a write that waits for the storage ends once the proxy runs again.
    std::jthread writer;
    ASSERT_EQ(::kill(proxy, SIGSTOP), 0);
    Resume resume{proxy};
    std::atomic<bool> written{false};
    writer = std::jthread([&] {
      EXPECT_TRUE(WriteThrough(mount_point_ + "/late.bin", data));
      written = true;
    });
    ASSERT_TRUE(Eventually([&] { return written.load(); }, 10s)) << "the write waits";

    // A quit without force is refused, and the daemon goes on.
    auto refused = ipc::Client(socket_).Quit(ctx_, false);
    ASSERT_FALSE(refused);
    const auto* pending = base::As<agent::PendingUploads>(refused.error());
    ASSERT_NE(pending, nullptr) << refused.error().Text();
    EXPECT_EQ(pending->files, 1);
    EXPECT_EQ(pending->bytes, 50'000);
    auto status = ipc::Client(socket_).Status(ctx_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, agent::kMounted);

    StopAndCheck(*d, SIGTERM, below);
    EXPECT_THAT(d->Stderr(), HasSubstr("stopping; any unfinished uploads resume on next start"));
  }
  // The upload waits in the cache.
  rclone::DirtyFilesResult dirty = rclone::DirtyFiles(dirs_.VFSCache());
  ASSERT_EQ(dirty.items.size(), 1u);
  EXPECT_THAT(dirty.items[0].name, ::testing::EndsWith("/late.bin"));
  EXPECT_EQ(Object("late.bin").first, 404);

  // The next start sends it.
  d = Start("second");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted());
  ASSERT_TRUE(Eventually([&] { return Object("late.bin") == std::pair{200, Md5Hex(data)}; }, 120s));
  StopAndCheck(*d, SIGTERM, Descendants(d->Pid()));
}

// The file manager's entry follows the sign-in: written for the mount folder
// once the daemon runs signed in, removed by a sign-out.
TEST_F(DaemonBedTest, KeepsTheFileManagerEntryWhileSignedIn) {
  const std::string data = home_.Join(".local/share");
  const std::string script = data + "/nautilus-python/extensions/roverevodo_copy_link.py";
  const std::string roots = data + "/roverevodo/file-manager-roots.json";
  auto d = Start("daemon");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted());
  // Written by a status listener of the daemon's, maybe just after the
  // status was published.
  EXPECT_TRUE(Eventually(
      [&] { return ReadFileOrEmpty(roots) == "[\"" + mount_point_ + "/\"]" && fs::exists(script); },
      30s))
      << ReadFileOrEmpty(roots);
  const std::string text = ReadFileOrEmpty(script);
  EXPECT_THAT(text, HasSubstr("EXE = \"" + std::string(kBinary) + "\"\n"));
  EXPECT_THAT(text, HasSubstr("ROOTS_FILE = \"" + roots + "\"\n"));

  auto logout = base::Run(ctx_, {kBinary, "logout"}, BedEnv(home_.path(), *bed_));
  ASSERT_TRUE(logout);
  ASSERT_TRUE(logout->status.Success()) << logout->stderr_data;
  // The sign-out's status reached the listener before the reply.
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(roots));
  StopAndCheck(*d, SIGTERM, Descendants(d->Pid()));
}

// A local program that opens connections and keeps them idle after a request
// must not starve the daemon: under the common limit of 1,024 open files,
// with 1,100 such connections held, status still answers at once and the pin
// list, which the daemon must be able to open, keeps every pin.
TEST_F(DaemonBedTest, IdleConnectionsStarveNothingUnderADescriptorLimit) {
  config::LoadResult loaded = config::Load(dirs_.SettingsFile());
  loaded.settings.auto_mount = false;
  ASSERT_TRUE(config::Save(dirs_.SettingsFile(), loaded.settings));
  std::vector<agent::PinStatus> pins;
  for (int i = 0; i < 7; ++i) {
    agent::AddPin(pins, "Pinned " + std::to_string(i), false, base::Time::FromUnix(1700000000, 0));
  }
  base::testing::WriteFileOrDie(dirs_.PinsFile(), *agent::EncodePinsFile(testbed::kAlice.email, pins));

  // Hard and soft limit 1,024: raising the soft one cannot help here.
  DaemonProcess d("/usr/bin/prlimit", {"--nofile=1024:1024", "--", kBinary, "daemon"},
                  BedEnv(home_.path(), *bed_), home_.path(), "flooded");
  ASSERT_TRUE(d.WaitListening(socket_)) << d.Stderr();

  std::vector<int> held;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{held};
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << i;
    // One request, then the connection is kept alive and idle.
    constexpr std::string_view kRequest = "GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kRequest.size()));
  }

  auto [limited, cancel] = base::WithTimeout(ctx_, 20s);
  auto status = ipc::Client(socket_).Status(limited);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, agent::kStopped);
  auto pin = ipc::Client(socket_).Pin(limited, "New");
  ASSERT_TRUE(pin) << pin.error().Text();
  cancel();

  auto stored = ipc::Client(socket_).Pinned(ctx_);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->size(), 8u);
  EXPECT_EQ(agent::PinList(dirs_.PinsFile(), {}).Load(testbed::kAlice.email).size(), 8u);
  // Whatever went wrong was said seldom, not once per connection.
  EXPECT_LE(base::testing::Count(ReadFileOrEmpty(dirs_.AppLog()), "accept failed"), 2);

  ASSERT_TRUE(d.Signal(SIGTERM));
  auto exit = d.WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << d.Stderr();
}

// A copy into the drive that goes on while the daemon stops: nothing lands in
// the bare folder (it refuses writes, even from the owner), every file the
// copy saw written reaches the storage once the drive is mounted again, and
// while the drive is stopped the uploads waiting in the cache are counted.
TEST_F(DaemonBedTest, ACopyCutByATerminateSignalWritesNothingBesideTheDrive) {
  auto d = Start("first");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted());
  const std::set<pid_t> below = Descendants(d->Pid());
  EXPECT_TRUE(fs::is_empty(mount_point_));

  // The copy runs as the folder's owner without root's right to override
  // permissions, as a user's program would; it says which files it wrote.
  const std::string src = home_.Join("src.bin");
  const std::string data = Bytes(30'000, 9);
  base::testing::WriteFileOrDie(src, data);
  const std::string acked = home_.Join("acked.txt");
  base::SpawnOptions copy;
  copy.argv = {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all", "--", "/bin/sh", "-c",
               "fails=0; i=0; while [ $i -lt 3000 ] && [ $fails -lt 20 ]; do i=$((i+1)); "
               "if cat \"$1\" > \"$2/f$i.bin\" 2>/dev/null; then echo $i >> \"$3\"; fails=0; "
               "else fails=$((fails+1)); fi; done",
               "copy", src, mount_point_, acked};
  copy.env = {"PATH=/usr/bin:/bin"};
  auto writer = base::Spawn(copy);
  ASSERT_TRUE(writer) << writer.error().Text();
  ASSERT_TRUE(Eventually([&] { return base::testing::Count(ReadFileOrEmpty(acked), "\n") >= 20; }, 60s));

  StopAndCheck(*d, SIGTERM, below);
  auto copied = writer->Wait();
  ASSERT_TRUE(copied);

  // Nothing beside the drive, and the bare folder refuses the owner's writes.
  EXPECT_TRUE(fs::is_empty(mount_point_)) << "written beside the drive";
  EXPECT_EQ(base::testing::PermissionsOf(mount_point_) & 0200, 0u);
  std::vector<int> written;
  for (size_t at = 0, nl; (nl = ReadFileOrEmpty(acked).find('\n', at)) != std::string::npos;
       at = nl + 1) {
    written.push_back(std::stoi(ReadFileOrEmpty(acked).substr(at, nl - at)));
  }
  ASSERT_GE(written.size(), 20u);

  // Started again without mounting: what waits in the cache is counted.
  config::LoadResult loaded = config::Load(dirs_.SettingsFile());
  loaded.settings.auto_mount = false;
  ASSERT_TRUE(config::Save(dirs_.SettingsFile(), loaded.settings));
  const size_t dirty = rclone::DirtyFiles(dirs_.VFSCache()).items.size();
  d = Start("second");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = ipc::Client(socket_).Status(ctx_);
        return st && st->state == agent::kStopped &&
               st->uploads_queued == static_cast<int64_t>(dirty);
      },
      20s))
      << "waiting in the cache: " << dirty;
  if (dirty > 0) {
    auto wait = base::Run(ctx_, {kBinary, "uploads", "--wait"}, BedEnv(home_.path(), *bed_));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->status.code, 1);
    EXPECT_THAT(wait->stderr_data, HasSubstr("the drive is stopped, so nothing uploads: "));
  }

  // Mounted again: every file the copy wrote is in the storage, whole.
  ASSERT_TRUE(ipc::Client(socket_).Mount(ctx_));
  for (int i : written) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_TRUE(Eventually([&] { return Object(name) == std::pair{200, Md5Hex(data)}; }, 120s))
        << name;
  }
  StopAndCheck(*d, SIGTERM, Descendants(d->Pid()));
}

// A container over its quota refuses every upload: the status table says the
// storage is full while it does, and stops saying so once the storage takes
// the upload after the quota was raised.
TEST_F(DaemonBedTest, AFullStorageShowsInTheStatusTableUntilItHasRoom) {
  ASSERT_TRUE(bed_->CreateContainer(session_, container_));
  auto d = Start("daemon");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(WaitMounted());
  const auto set_quota = [&](const std::string& bytes) {
    auto r = bed_->SwiftRequest(session_, "POST", container_,
                                {{"X-Container-Meta-Quota-Bytes", bytes}});
    EXPECT_TRUE(r && r->status / 100 == 2) << (r ? std::to_string(r->status) + " " + r->body
                                                 : r.error().Text());
    return r && r->status / 100 == 2;
  };
  const auto table = [&] {
    auto out = base::Run(ctx_, {kBinary, "status"}, BedEnv(home_.path(), *bed_));
    return out ? out->stdout_data : std::string();
  };
  ASSERT_TRUE(set_quota("1000"));
  const std::string data = Bytes(50'000, 11);
  ASSERT_TRUE(WriteThrough(mount_point_ + "/big.bin", data));
  ASSERT_TRUE(Eventually([&] { return table().find("full \u2014 uploads paused") != std::string::npos; },
                         90s))
      << table();

  ASSERT_TRUE(set_quota("100000000"));
  ASSERT_TRUE(Eventually([&] { return Object("big.bin") == std::pair{200, Md5Hex(data)}; }, 180s));
  ASSERT_TRUE(Eventually([&] { return table().find("full") == std::string::npos; }, 30s)) << table();
  StopAndCheck(*d, SIGTERM, Descendants(d->Pid()));
}

}  // namespace
}  // namespace zumro::cli
