// The built program's uninstall command where only a real run shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "e2e/testing.h"
#include "paths/dirs.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The built program's `uninstall --remove-data` in a mount namespace of its
// own, with a folder from outside bind-mounted below the cache root: the
// folder and what it holds stay, the rest goes, and the run fails with the
// removal's error and without the closing sentence.
TEST(UninstallProgram, RemovingTheDataLeavesAMountedFolderInPlace) {
  base::testing::TempDir home("cli-uninstall-");
  const paths::Dirs dirs = HomeDirs(home.path());
  ASSERT_TRUE(dirs.Ensure());
  base::testing::WriteFileOrDie(dirs.config + "/settings.json", "{}");
  ASSERT_TRUE(base::MkdirAll(dirs.cache + "/updates", 0700));
  base::testing::WriteFileOrDie(dirs.cache + "/updates/old.deb", "x");
  const std::string outside = home.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside + "/sub", 0700));
  base::testing::WriteFileOrDie(outside + "/sub/keep.txt", "keep");
  const std::string mounted = dirs.cache + "/vfs/zumro";
  ASSERT_TRUE(base::MkdirAll(mounted, 0700));
  const std::vector<std::string> env = HomeEnv(home.path());
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "-m", "--propagation", "private"};

  // Whether a mount namespace with a bind mount is allowed here at all.
  std::vector<std::string> probe = unshare;
  probe.insert(probe.end(), {"/usr/bin/mount", "--bind", outside, mounted});
  auto probed = base::Run(base::Context::Background(), probe, env);
  ASSERT_TRUE(probed) << probed.error().Text();
  if (!probed->status.Success()) {
    GTEST_SKIP() << "no mount namespace with a bind mount here: " << probed->stderr_data;
  }

  std::vector<std::string> argv = unshare;
  argv.insert(argv.end(),
              {"/bin/sh", "-c",
               "/usr/bin/mount --bind \"$1\" \"$2\" && exec \"$3\" uninstall --yes --remove-data",
               "sh", outside, mounted, kBinary});
  auto run = base::Run(base::Context::Background(), argv, env);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->status.code, 1) << run->stderr_data;
  EXPECT_EQ(run->stderr_data, "roverevodo: remove local data: remove " + dirs.cache + ": " +
                                  mounted + " is a mounted folder; left in place\n");
  EXPECT_THAT(run->stdout_data, Not(HasSubstr("Removed settings, cache and logs")));
  EXPECT_THAT(run->stdout_data, Not(HasSubstr("is uninstalled")));

  EXPECT_EQ(base::testing::ReadFileOrEmpty(outside + "/sub/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(mounted));
  EXPECT_FALSE(fs::exists(dirs.cache + "/updates"));
  EXPECT_FALSE(fs::exists(dirs.config));
  EXPECT_FALSE(fs::exists(dirs.logs));
}

}  // namespace
}  // namespace zumro::e2e
