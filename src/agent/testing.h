// Helpers of the engine's tests (and of the tests that run the built program
// on the shared Swift bed):
// - StateLog: the state words an engine publishes, each change once;
// - MainLoop: the engine's main loop on a thread of its own;
// - FakeProbe: a storage probe that takes one password;
// - for the bed: BedTest, the fixture of a test on the shared Swift bed with
//   a container of its own; test data, writes through the mount, and the
//   processes below the rclone compatibility layer.
//
//   agent::testing::StateLog states;
//   states.Watch(agent);
//   agent::testing::MainLoop loop(agent);
//   ... EXPECT_EQ(states.Take(), (std::vector<std::string>{kMounted}));
//
// Thread-safe: StateLog and FakeProbe may be used from any thread; a
// MainLoop, a BedTest and Resume are one test's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/testing.h"
#include "base/time.h"
#include "creds/store.h"
#include "testbed/free_port.h"
#include "testbed/rclone_compat/tcp_relay.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/swift_bed.h"
#include "zumro/storage.h"

namespace zumro::agent::testing {

// The state words an engine publishes, each change once: every poll
// publishes its state again, and only changes are kept, also across Take, so
// that a poll that saw the drive before an event of the test does not read
// as what followed it. It must outlive the engines it watches.
class StateLog {
 public:
  // Records what agent publishes from now on.
  void Watch(Agent& agent) {
    agent.OnChange([this](const Status& s) {
      std::lock_guard lock(mu_);
      if (s.state == last_) return;
      last_ = s.state;
      states_.push_back(s.state);
    });
  }
  // The changes since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(states_, {});
  }
  // The changes since the last Take, kept.
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Forgets everything, the last state too.
  void Clear() {
    std::lock_guard lock(mu_);
    states_.clear();
    last_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;  // guarded by mu_
  std::string last_;                 // guarded by mu_
};

// The engine's main loop on a thread of its own, ended and joined on
// destruction.
class MainLoop {
 public:
  explicit MainLoop(Agent& agent) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&agent, ctx] { agent.Run(ctx); });
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop() {
    cancel_();
    thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A storage probe (Deps::probe) that answers info to the one password it
// takes, zumro::kErrBadCredentials to any other, or the error set; each
// call's time on clock is kept.
class FakeProbe {
 public:
  FakeProbe(base::Clock& clock, zumro::Info info) : clock_(clock), info_(info) {}

  // The probe; it must not outlive this object.
  auto Func() {
    return [this](const base::Context&, const std::string&,
                  const zumro::Account& a) -> base::Result<zumro::Info> {
      std::lock_guard lock(mu_);
      times_.push_back(clock_.Now());
      if (error_) return base::Fail(*error_);
      if (a.password.Reveal() != password_) return base::Fail(zumro::kErrBadCredentials);
      return info_;
    };
  }

  void SetPassword(std::string pw) {
    std::lock_guard lock(mu_);
    password_ = std::move(pw);
  }
  void SetError(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  // The times of the calls so far.
  std::vector<base::Time> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Back to the password "right", no error and no calls.
  void Reset() {
    std::lock_guard lock(mu_);
    password_ = "right";
    error_.reset();
    times_.clear();
  }

 private:
  base::Clock& clock_;
  const zumro::Info info_;
  mutable std::mutex mu_;
  std::string password_ = "right";    // guarded by mu_
  std::optional<base::Error> error_;  // guarded by mu_
  std::vector<base::Time> times_;     // guarded by mu_
};

// n bytes of seeded noise.
inline std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Writes data to a file through the mount, closing it.
inline ::testing::AssertionResult WriteThrough(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ::testing::AssertionFailure() << "open " << path << ": " << errno;
  auto st = base::WriteAll(fd, data, path);
  if (::close(fd) != 0 || !st) return ::testing::AssertionFailure() << "write " << path;
  return ::testing::AssertionSuccess();
}

// The port of "http://host:port".
inline int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The processes whose parent is pid.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    const std::string stat = base::testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(p);
    }
  }
  ::closedir(d);
  return out;
}

// Kills the rclone compatibility layer (process layer) and the real rclone
// below it at once, so that nothing unmounts the folder: the real rclone
// first, as the layer's death would send it SIGTERM (its parent-death
// signal), on which rclone unmounts before it exits. The layer may have
// ended on its own by then. A test failure when it has no single child.
inline void KillLayerAndRclone(pid_t layer) {
  const std::vector<pid_t> real = ChildrenOf(layer);
  ASSERT_EQ(real.size(), 1u);
  ASSERT_EQ(::kill(real[0], SIGKILL), 0);
  ASSERT_TRUE(::kill(layer, SIGKILL) == 0 || errno == ESRCH) << std::strerror(errno);
}

// The fixture of a test on the shared Swift bed with a container of its own
// (container_): SetUp needs FUSE and signs kAlice in, the container as fresh
// says; TearDown lets the Swift proxy run again (a test may have stopped it),
// puts the stand-ins back at their defaults and deletes the container. A
// fixture that overrides them calls these: ASSERT_NO_FATAL_FAILURE(
// BedTest::SetUp()) first, BedTest::TearDown() once its own parts are gone.
class BedTest : public ::testing::Test {
 protected:
  explicit BedTest(std::string container,
                   testbed::FreshContainer fresh = testbed::FreshContainer::kCreated)
      : container_(std::move(container)), fresh_(fresh) {}

  // prefix and the name of the test case running, a container name of the
  // case's own.
  static std::string CaseContainer(std::string_view prefix) {
    return std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/dev/fuse") &&
                std::filesystem::exists("/usr/bin/fusermount3"))
        << "FUSE is needed: /dev/fuse and Debian's fuse3";
    auto start = testbed::SignInToSharedBed(container_, fresh_);
    ASSERT_TRUE(start) << start.error().Text();
    bed_ = start->bed;
    session_ = start->session;
  }

  void TearDown() override {
    if (bed_ == nullptr) return;
    ::kill(bed_->Pids().at("proxy"), SIGCONT);
    (void)bed_->ResetStandIns();
    (void)bed_->DeleteContainer(session_, container_);
  }

  // The engine's dependencies for the bed: sign-in through its identity
  // stand-in, the rclone compatibility layer as rclone, the test's container
  // as the remote, the file credential store, no older-API quota look-up,
  // and polls and keep passes every 200 ms.
  Deps BedDeps() const {
    Deps d;
    d.auth_url = bed_->AuthUrl();
    d.api_base_url = "";  // no older-API quota lookup
    d.rclone_binary = testbed::kRcloneCompatPath;
    d.credential_store = std::string(creds::kKindFile);
    d.remote = [c = container_](const zumro::Account&) { return "zumro:" + c; };
    d.remote_env = [auth = bed_->AuthUrl()](const zumro::Account& a) { return a.RcloneEnv(auth); };
    d.poll_interval = std::chrono::milliseconds(200);
    d.keep_interval = std::chrono::milliseconds(200);
    return d;
  }

  // Storage reached through a relay of the test's: the identity stand-in
  // hands out the relay's address, which the test closes (relay_.reset())
  // and opens again (OpenRelay).
  void RelayStorage() {
    relay_port_ = testbed::FreePort().value();
    OpenRelay();
    ASSERT_TRUE(bed_->SetIdentity({{"storage_url", RelayedStorageUrl()}}));
  }
  void OpenRelay() {
    relay_ = std::make_unique<testbed::compat::TcpRelay>();
    ASSERT_TRUE(relay_->Listen("127.0.0.1", relay_port_, PortOf(bed_->ProxyUrl())));
  }
  std::string RelayedStorageUrl() const {
    return "http://127.0.0.1:" + std::to_string(relay_port_) + "/v1/AUTH_storage";
  }

  // Swift's answer to method for the object name of the test's container.
  base::Result<base::HttpResponse> Object(const std::string& name, const char* method = "GET") {
    return bed_->SwiftRequest(session_, method, container_ + "/" + name);
  }
  // Whether Swift holds name with data in the test's container.
  bool Stored(const std::string& name, const std::string& data) {
    auto obj = Object(name, "HEAD");
    return obj && obj->status == 200 && obj->Header("etag") == base::testing::Md5Hex(data);
  }

  const base::Context ctx_ = base::Context::Background();
  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  const std::string container_;
  int relay_port_ = 0;
  std::unique_ptr<testbed::compat::TcpRelay> relay_;

 private:
  const testbed::FreshContainer fresh_;
};

// SIGCONT for a process stopped with SIGSTOP, whatever way the test ends.
struct Resume {
  explicit Resume(pid_t stopped) : pid(stopped) {}
  // One owner: a copy's end would resume the process early.
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  ~Resume() { ::kill(pid, SIGCONT); }
  pid_t pid;
};

}  // namespace zumro::agent::testing
