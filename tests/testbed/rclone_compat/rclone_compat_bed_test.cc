// The compatibility layer over a real Swift: the remote defined through the
// environment as the program defines its own, mounted through FUSE.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing.h"
#include "testbed/rclone_compat/compat_harness.h"
#include "testbed/swift_bed.h"

namespace zumro::testbed::compat {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using base::testing::Eventually;

// Follows data both ways: an object put straight into Swift is read through the mount, then a file
// written through the mount is watched in the queue until Swift returns it.
TEST(RcloneCompatBedTest, MountedContainerQueuesAndUploadsToSwift) {
  ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"))
      << "FUSE is needed: /dev/fuse and Debian's fuse3";
  auto bed = SharedSwiftBed();
  ASSERT_TRUE(bed) << bed.error().Text();
  auto session = (*bed)->SignIn(kAlice);
  ASSERT_TRUE(session) << session.error().Text();
  const std::string box = "compat-box";
  // Deleting first gives the test an empty container even if an earlier run left one behind.
  ASSERT_TRUE((*bed)->DeleteContainer(*session, box));
  ASSERT_TRUE((*bed)->CreateContainer(*session, box));
  auto put = (*bed)->PutObject(*session, box, "there.txt", "from swift");
  ASSERT_TRUE(put && put->status == 201);

  // rclone reads a remote from variables of the form RCLONE_CONFIG_<remote>_<option>; these make
  // up the remote that the mount below addresses as "zumro:".
  auto h = Harness::Start({.extra_env = {
                               "RCLONE_CONFIG_ZUMRO_TYPE=swift",
                               "RCLONE_CONFIG_ZUMRO_USER=" + kAlice.email,
                               "RCLONE_CONFIG_ZUMRO_KEY=" + kAlice.password,
                               "RCLONE_CONFIG_ZUMRO_AUTH=" + (*bed)->AuthUrl(),
                               "RCLONE_CONFIG_ZUMRO_TENANT=storage",
                               "RCLONE_CONFIG_ZUMRO_AUTH_VERSION=2",
                           }});
  ASSERT_TRUE(h) << h.error().Text();
  Harness& l = **h;
  const std::string mnt = l.Dir() + "/mnt";
  fs::create_directories(mnt);
  // The write-back delay is the time the test has to see the upload queued.
  auto mount = l.CallOk("mount/mount", {{"fs", "zumro:" + box},
                                        {"mountPoint", mnt},
                                        {"vfsOpt", {{"CacheMode", "full"}, {"WriteBack", "8s"}}},
                                        {"mountOpt", Json::object()}});
  ASSERT_TRUE(mount) << mount.error().Text() << "\n" << l.RcloneLog();

  {
    std::ifstream there(mnt + "/there.txt");
    std::string read((std::istreambuf_iterator<char>(there)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, "from swift");
  }

  { std::ofstream(mnt + "/up.txt") << "to swift"; }
  // The file is queued once the kernel has released it, a moment after the
  // close: until then rclone holds it open for writing.
  base::Result<Json> q = Json::object();
  // "to swift" is 8 bytes, so waiting for size 8 also waits out metadata that does not yet hold
  // the final size. The last answer stays in q for the checks below.
  EXPECT_TRUE(Eventually(
      [&] {
        q = l.CallOk("vfs/queue");
        return q && (*q)["queue"].size() == 1 && (*q)["queue"][0]["size"] == 8;
      },
      10s));
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ((*q)["queue"].size(), 1u) << q->dump();
  EXPECT_EQ((*q)["queue"][0]["name"], "up.txt");
  EXPECT_EQ((*q)["queue"][0]["size"], 8);

  // Asks Swift directly, past the mount and its cache, so a match proves the upload. The 30 s
  // limit leaves ample room beyond the 8 s write-back.
  EXPECT_TRUE(Eventually(
      [&] {
        auto got = (*bed)->SwiftRequest(*session, "GET", box + "/up.txt");
        return got && got->status == 200 && got->body == "to swift";
      },
      30s))
      << l.RcloneLog();
  // The object can show in Swift before the metadata stops being dirty, so the empty queue gets a
  // wait of its own.
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = l.CallOk("vfs/queue");
        return now && (*now)["queue"].empty();
      },
      10s));

  // Unmounting comes before the container is deleted, so the mount does not lose its backing store
  // while in use.
  auto unmount = l.CallOk("mount/unmount", {{"mountPoint", mnt}});
  ASSERT_TRUE(unmount) << unmount.error().Text();
  EXPECT_FALSE(Mounted(mnt));
  EXPECT_TRUE((*bed)->DeleteContainer(*session, box));
}

}  // namespace
}  // namespace zumro::testbed::compat
