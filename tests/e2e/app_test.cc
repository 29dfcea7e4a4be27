// The desktop app as the built program runs it: loaded only on its branch,
// one instance per user, and its ends (a quit, a session's end).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "e2e/testing.h"
#include "ipc/client.h"
#include "ipc/listener.h"
#include "testbed/session_bus.h"
#include "testbed/xvfb.h"
#include "update/health.h"
#include "update/health_file.h"
#include "version/version.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The libraries a run of the program loaded, as the dynamic loader tells.
std::string LoadedLibraries(const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> with = env;
  with.push_back("LD_DEBUG=libs");
  auto ran = base::Run(base::Context::Background(), argv, with);
  EXPECT_TRUE(ran) << ran.error().Text();
  return ran ? ran->stderr_data : "";
}

// The titles of the X server's windows.
std::string WindowTitles(const std::string& display) {
  auto ran = base::Run(base::Context::Background(), {"/usr/bin/xwininfo", "-root", "-tree"},
                       {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
  return ran ? ran->stdout_data : "";
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { dirs_ = HomeDirs(home_.path()); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    extra.push_back("XDG_RUNTIME_DIR=");
    return HomeEnv(home_.path(), extra);
  }
  std::string Socket() { return HomeSocket(home_.path()); }

  base::testing::TempDir home_{"e2e-app-"};
  paths::Dirs dirs_;
};

TEST_F(AppTest, CommandsLoadNoToolkit) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"status"}, {"help"}, {"doctor"}}) {
    const std::string loaded = LoadedLibraries(args, Env());
    EXPECT_THAT(loaded, HasSubstr("calling init")) << args[0];
    EXPECT_THAT(loaded, Not(HasSubstr("libQt6"))) << args[0];
    EXPECT_THAT(loaded, Not(HasSubstr("libglfw"))) << args[0];
    EXPECT_THAT(loaded, Not(HasSubstr("roverevodo-app.so"))) << args[0];
  }
}

TEST_F(AppTest, WithoutTheAppModuleTheAppBranchIsAnUnknownCommand) {
  // The program and its engine alone, as a build without the app.
  base::testing::TempDir bin("e2e-app-bin-");
  const fs::path exe(kBinary);
  fs::copy_file(exe, bin.Join("roverevodo"));
  fs::copy_file(exe.parent_path() / "roverevodo-engine.so", bin.Join("roverevodo-engine.so"));
  fs::permissions(bin.Join("roverevodo"), fs::perms::owner_all);
  auto ran = base::Run(base::Context::Background(), {bin.Join("roverevodo")}, Env());
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->status.code, 2);
  EXPECT_THAT(ran->stderr_data, HasSubstr("Usage"));
}

// Without a display to reach the app says so and ends, the toolkit never
// started and no run of this version recorded.
TEST_F(AppTest, WithoutADisplayTheAppEndsWithItsReason) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string why;
  };
  // A display named by a socket path in the test's own folder: nobody serves it.
  const std::string nobody = home_.Join("no-x-server") + ":0";
  const std::vector<Case> cases = {
      {"no DISPLAY", {}, "DISPLAY is not set"},
      {"a display nobody serves", {"DISPLAY=" + nobody}, "cannot connect to the display " + nobody},
  };
  for (const Case& c : cases) {
    auto ran = base::Run(base::Context::Background(), {kBinary}, Env(c.extra));
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->status.code, 1) << c.name << " " << ran->status.String();
    EXPECT_THAT(ran->stderr_data,
                HasSubstr("the Zumro Drive app needs a desktop display (" + c.why + ")"))
        << c.name;
    EXPECT_FALSE(fs::exists(dirs_.config + "/" + std::string(update::kHealthFileName))) << c.name;
    EXPECT_FALSE(fs::exists(Socket())) << c.name;
  }
}

// An instance that holds the control socket but never answers (stopped,
// hung): a second start gives up on its show request and exits 0.
TEST_F(AppTest, SecondStartDoesNotWaitForeverOnAHungInstance) {
  ASSERT_TRUE(dirs_.Ensure());
  const std::string socket = Socket();
  fs::create_directories(fs::path(socket).parent_path());
  const std::string lock = (fs::path(socket).parent_path() / ipc::kLockFileName).string();
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket.size(), sizeof addr.sun_path);
  std::copy(socket.begin(), socket.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
  ASSERT_EQ(::listen(fd, 16), 0);  // connections queue; nobody reads them

  DaemonProcess second(kBinary, {}, Env(), home_.path(), "second");
  auto exit = second.WaitExit(60s);
  ASSERT_TRUE(exit) << "still waiting for the hung instance";
  EXPECT_EQ(exit->code, 0) << second.Stderr();
  ::close(fd);
  ::close(lock_fd);
}

// The app on a display and a session bus of its own, signed out.
class RunningAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(x_.Start());
    ASSERT_TRUE(bus_.Start());
    ASSERT_TRUE(bus_.StartNotifications());
  }
  std::vector<std::string> DesktopEnv() {
    return Env({"DISPLAY=" + x_.Display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(),
                "NO_AT_BRIDGE=1"});
  }
  bool WaitTitle(const std::string& title) {
    return base::testing::Eventually(
        [&] { return WindowTitles(x_.Display()).find("\"" + title + "\"") != std::string::npos; },
        30s);
  }

  testbed::Xvfb x_;
  testbed::SessionBus bus_;
};

TEST_F(RunningAppTest, SecondStartShowsTheFirstAndASessionEndStopsItCleanly) {
  DaemonProcess app(kBinary, {}, DesktopEnv(), home_.path(), "app");
  ASSERT_TRUE(app.WaitListening(Socket(), 30s)) << app.Stderr();
  ASSERT_TRUE(WaitTitle("Zumro Drive — Sign In")) << WindowTitles(x_.Display());

  // The toolkit is loaded on this branch only.
  const std::string maps =
      base::testing::ReadFileOrEmpty("/proc/" + std::to_string(app.Pid()) + "/maps");
  EXPECT_THAT(maps, HasSubstr("roverevodo-app.so"));
  EXPECT_THAT(maps, HasSubstr("libQt6Widgets"));

  auto second = base::Run(base::Context::Background(), {kBinary}, DesktopEnv());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status.code, 0) << second->stderr_data;

  ASSERT_TRUE(app.Signal(SIGTERM));
  auto exit = app.WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app.Stderr();
  EXPECT_FALSE(fs::exists(Socket()));
  auto health = update::LoadHealth(dirs_.config + "/" + std::string(update::kHealthFileName));
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->version, version::Version());
  EXPECT_FALSE(health->running) << "the clean stop is on record";
}

TEST_F(RunningAppTest, InterruptStopsItCleanlyAndQuitEndsIt) {
  {
    DaemonProcess app(kBinary, {}, DesktopEnv(), home_.path(), "int");
    ASSERT_TRUE(app.WaitListening(Socket(), 30s)) << app.Stderr();
    ASSERT_TRUE(app.Signal(SIGINT));
    auto exit = app.WaitExit(60s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Success()) << exit->String();
  }
  DaemonProcess app(kBinary, {}, DesktopEnv(), home_.path(), "quit");
  ASSERT_TRUE(app.WaitListening(Socket(), 30s)) << app.Stderr();
  auto quit = base::Run(base::Context::Background(), {kBinary, "quit"}, DesktopEnv());
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status.code, 0) << quit->stderr_data;
  auto exit = app.WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
}

}  // namespace
}  // namespace zumro::e2e
