// Uninstall end to end: an Agent mounted through the rclone compatibility
// layer over Debian's rclone on the shared Swift bed, with the real
// start-at-login managers and the file manager's entry in folders of the
// test's own, taken off the computer with its data; the storage keeps every
// file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/testing.h"
#include "autostart/manager.h"
#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "creds/store.h"
#include "explorermenu/explorermenu.h"
#include "logging/memory_writer.h"
#include "testbed/free_port.h"
#include "testbed/swift_bed.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using testing::Bytes;
using testing::WriteThrough;
using testbed::FreePort;
using ::testing::ElementsAre;

// The path is matched with a space on both sides, as mountinfo separates its fields, so "/t/mnt"
// is not found in a line for "/t/mnt2". The kernel writes a space inside a path as an octal
// escape, so this holds only for paths without one.
bool Mounted(const std::string& path) {
  return ReadFileOrEmpty("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

class UninstallBedTest : public testing::BedTest {
 protected:
  UninstallBedTest() : BedTest(CaseContainer("un-")) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BedTest::SetUp());
    // Set before the test registers the menu entry, so that the entry is written under tmp_ and
    // not among the files of whoever runs the test.
    env_.Set("XDG_DATA_HOME", tmp_.Join("data"));
  }

  void TearDown() override {
    // A test that stopped before Agent::New succeeded has no agent to shut down. After a finished
    // one this is a second stop, and its result is ignored like that of the lazy unmount below,
    // which is there for a mount a failed test left behind.
    if (agent_) (void)agent_->Shutdown(ctx_);
    agent_.reset();
    (void)base::Run(ctx_, {"/usr/bin/fusermount3", "-u", "-z", mnt_}, {});
    BedTest::TearDown();
    if (HasFailure()) std::fprintf(stderr, "--- engine log\n%s", log_writer_->Text().c_str());
  }

  // The managers' environment: their files under the test's folder, and no
  // systemctl to find.
  std::vector<std::string> ManagerEnv() const {
    return {"HOME=" + tmp_.Join("home"), "XDG_CONFIG_HOME=" + tmp_.Join("xdg"),
            "PATH=" + tmp_.Join("no-bin")};
  }

  // Declared first because dirs_ and mnt_ are built from it, and so destroyed last, when nothing
  // uses the folder any more.
  TempDir tmp_{"agent-uninstall-bed-"};
  const paths::Dirs dirs_ = paths::Under(tmp_.Join("zumro"));
  const std::string mnt_ = tmp_.Join("mnt");
  std::shared_ptr<logging::MemoryWriter> log_writer_ = std::make_shared<logging::MemoryWriter>();
  base::testing::ScopedEnv env_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(UninstallBedTest, TakesEverythingLocalAwayAndLeavesTheStorageAlone) {
  std::shared_ptr<autostart::Manager> entry =
      autostart::NewPlatform("/usr/bin/roverevodo", autostart::kKindDesktop, ManagerEnv());
  std::shared_ptr<autostart::Manager> unit =
      autostart::NewPlatform("/usr/bin/roverevodo", autostart::kKindHeadless, ManagerEnv());
  Deps deps = BedDeps();
  // The same entry is handed in again through the options below, so Uninstall disables it twice:
  // as the engine's own, then after the unit. The second Disable finds it already off and must
  // still succeed.
  deps.autostart = entry;
  auto made = Agent::New(dirs_, logging::Logger(log_writer_, logging::Level::kDebug), deps);
  ASSERT_TRUE(made) << made.error().Text();
  agent_ = std::move(*made);
  Agent& a = *agent_;

  ASSERT_TRUE(
      a.SaveLogin(ctx_, testbed::kAlice.email, base::Secret(testbed::kAlice.password), mnt_));
  // The account service is set to a local port picked as free, which keeps the session step of
  // Uninstall on this computer.
  ASSERT_TRUE(a.UpdateSettings([port = FreePort().value()](config::Settings& s) {
    s.api_url = "http://127.0.0.1:" + std::to_string(port);
  }));
  // Nothing in the test enabled this entry: by now the engine itself has done so through
  // deps.autostart.
  ASSERT_TRUE(fs::exists(autostart::FilePath(autostart::kKindDesktop, ManagerEnv())));
  (void)unit->Enable();  // writes the unit; no systemctl here to enable it
  ASSERT_TRUE(fs::exists(autostart::FilePath(autostart::kKindHeadless, ManagerEnv())));
  ASSERT_TRUE(explorermenu::Register("/usr/bin/roverevodo", {mnt_}));
  auto menu = explorermenu::Files();
  ASSERT_TRUE(menu);

  ASSERT_TRUE(a.Mount(ctx_));
  const std::string one = Bytes(5000, 1), two = Bytes(120'000, 2);
  ASSERT_TRUE(WriteThrough(mnt_ + "/one.txt", one));
  ASSERT_TRUE(base::MkdirAll(mnt_ + "/Folder", 0755));
  ASSERT_TRUE(WriteThrough(mnt_ + "/Folder/two.bin", two));
  // Both files must have reached the storage before the uninstall, or the comparison at the end
  // would prove nothing.
  ASSERT_TRUE(
      Eventually([&] { return Stored("one.txt", one) && Stored("Folder/two.bin", two); }, 60s));
  // A file can be in the storage a moment before it leaves the upload queue. Uninstall runs
  // without discard_pending and would refuse while anything is queued.
  ASSERT_TRUE(Eventually(
      [&] {
        auto pending = a.Pending(ctx_);
        return pending && pending->empty();
      },
      30s));

  auto [lines, st] = a.Uninstall(ctx_, {.remove_data = true, .autostart = {unit, entry}});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(lines, ElementsAre("Disconnected the drive", "Removed start at login",
                                 "Removed \"Copy Zumro link\" from the file manager",
                                 "Removed the saved password for " + testbed::kAlice.email));
  EXPECT_EQ(a.Status().state, kStopped);
  EXPECT_FALSE(Mounted(mnt_));
  EXPECT_FALSE(fs::exists(autostart::FilePath(autostart::kKindDesktop, ManagerEnv())));
  EXPECT_FALSE(fs::exists(autostart::FilePath(autostart::kKindHeadless, ManagerEnv())));
  EXPECT_FALSE(fs::exists(menu->script));
  EXPECT_FALSE(fs::exists(menu->roots_file));
  // Asked of a store opened here rather than of the engine, and before RemoveLocalData, so that a
  // missing password is the work of Uninstall alone.
  auto password =
      creds::Open(creds::kKindFile, dirs_.CredentialsFile())->Get(testbed::kAlice.email);
  EXPECT_FALSE(password);

  ASSERT_TRUE(RemoveLocalData(dirs_.config, dirs_.cache, dirs_.logs));
  EXPECT_FALSE(fs::exists(dirs_.config));
  EXPECT_FALSE(fs::exists(dirs_.cache));
  EXPECT_FALSE(fs::exists(dirs_.logs));
  // The mount folder is the user's: empty again, and still there.
  EXPECT_TRUE(fs::is_directory(mnt_));
  EXPECT_TRUE(fs::is_empty(mnt_));

  // Checked last, after the unmount and the loss of the cache: neither may have reached the
  // storage as a deletion.
  EXPECT_TRUE(Stored("one.txt", one));
  EXPECT_TRUE(Stored("Folder/two.bin", two));
}

}  // namespace
}  // namespace zumro::agent
