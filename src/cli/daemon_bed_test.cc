// The daemon of the built program end to end: a development build pointed at
// the bed's identity and account stand-ins, the rclone compatibility layer as
// the rclone on its PATH, mounting the signed-in account's storage of the
// shared Swift bed through FUSE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/bed_fixture.h"
#include "agent/errors.h"
#include "agent/status.h"
#include "base/testing.h"
#include "cli/daemon_testing.h"
#include "cli/mcp_testing.h"
#include "config/settings.h"
#include "ipc/client.h"
#include "rclone/dirty_files.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::bedtest::Bytes;
using agent::bedtest::ChildrenOf;
using agent::bedtest::Resume;
using agent::bedtest::WriteThrough;
using base::testing::Eventually;
using base::testing::Md5Hex;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using testing::BedEnv;
using testing::DaemonProcess;
using ::testing::HasSubstr;
using testing::HomeDirs;
using testing::HomeSocket;
using testing::kBinary;
using testing::PutBedRclone;
using testing::StoreBedLogin;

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

class DaemonBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::HttpGlobalInit());
    ASSERT_TRUE(version::DevEndpoints()) << "needs a development build (ZUMRO_DEV_ENDPOINTS)";
    ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"))
        << "FUSE is needed: /dev/fuse and Debian's fuse3";
    // The account's storage is the container named after its address.
    auto start = testbed::SignInToSharedBed(container_, testbed::FreshContainer::kDeleted);
    ASSERT_TRUE(start) << start.error().Text();
    bed_ = start->bed;
    session_ = start->session;

    // rclone, as the program finds it on PATH.
    ASSERT_EQ(ResultText(PutBedRclone(home_.path())), "ok");

    // The stored login, as `roverevodo login` leaves it.
    ASSERT_EQ(ResultText(StoreBedLogin(dirs_, testbed::kAlice,
                                       [&](config::Settings& s) { s.mount_point = mount_point_; })),
              "ok");
  }

  void TearDown() override {
    if (bed_ != nullptr) {
      ::kill(bed_->Pids().at("proxy"), SIGCONT);
      (void)bed_->ResetStandIns();
      (void)bed_->DeleteContainer(session_, container_);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "--- program log\n%s--- rclone log\n%s",
                   ReadFileOrEmpty(dirs_.AppLog()).c_str(),
                   ReadFileOrEmpty(dirs_.RcloneLog()).c_str());
    }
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
    auto r = bed_->SwiftRequest(session_, "HEAD", container_ + "/" + name);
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

  const base::Context ctx_ = base::Context::Background();
  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  const std::string container_ = testbed::kAlice.email;
  TempDir home_{"cli-bed-"};
  paths::Dirs dirs_ = HomeDirs(home_.path());
  std::string socket_ = HomeSocket(home_.path());
  std::string mount_point_ = home_.Join("Zumro");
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
  EXPECT_EQ(testing::Count(d->Stderr(), sentence), 1) << d->Stderr();
  EXPECT_EQ(testing::Count(ReadFileOrEmpty(dirs_.AppLog()), sentence), 1);
  EXPECT_THAT(Descendants(d->Pid()), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(dirs_.RcloneLog()));
  EXPECT_FALSE(fs::exists(dirs_.RclonePIDFile()));
  EXPECT_FALSE(Mounted(mount_point_));
  StopAndCheck(*d, SIGTERM, {});

  // The version the drive needs mounts.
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

}  // namespace
}  // namespace zumro::cli
