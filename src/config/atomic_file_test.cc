/*
 * Exercises WriteFileAtomic on real files in a temporary folder: contents, permissions, created
 * folders, failures and parallel writers. Several tests also list the folder afterwards, since a
 * temporary file left behind would show up there as an extra name.
 */
#include "config/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace zumro::config {
namespace {

namespace fs = std::filesystem;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::UmaskScope;

class AtomicFileTest : public testing::Test {
 protected:
  // Names only, without the path, as a set, because directory order is not fixed.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }

  // Must stay declared before root_, which is initialised from it.
  TempDir dir_{"zumro-atomic-"};
  const std::string root_ = dir_.path();
};

// Each text is shorter than the one before (14, 3 and 0 bytes), so leftovers of the old contents
// would show.
TEST_F(AtomicFileTest, WritesAndReplacesWholeFile) {
  const std::string path = root_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first contents", 0600));
  EXPECT_EQ(ReadFileOrEmpty(path), "first contents");
  ASSERT_TRUE(WriteFileAtomic(path, "2nd", 0600));
  EXPECT_EQ(ReadFileOrEmpty(path), "2nd");
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(ReadFileOrEmpty(path), "");
  EXPECT_EQ(Names(root_), std::set<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, ModeIsExactWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Under umask 0077 a plain create with 0644 would give 0600, and under 0022 a 0660 would give
  // 0640. These cases fail if the mode is left to file creation.
  const Case cases[] = {{0000, 0600}, {0077, 0600}, {0077, 0644}, {0022, 0660}, {0000, 0400}};
  for (const auto& c : cases) {
    // The numbers come out in decimal: umask 0077 with mode 0600 gives f63_384. Each pair has its
    // own file.
    const std::string path = root_ + "/f" + std::to_string(c.umask) + "_" + std::to_string(c.mode);
    // An existing file with other permissions gets the new ones too.
    {
      std::ofstream(path) << "old";
      ::chmod(path.c_str(), 0666);
    }
    UmaskScope scope(c.umask);
    ASSERT_TRUE(WriteFileAtomic(path, "x", c.mode));
    EXPECT_EQ(PermissionsOf(path), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
  }
}

TEST_F(AtomicFileTest, CreatesMissingFoldersOwnerOnly) {
  const std::string kept = root_ + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  ::chmod(kept.c_str(), 0755);
  // With no umask, the 0700 seen below can only come from the mode asked for. The folder that
  // already existed keeps its 0755.
  UmaskScope scope(0);
  ASSERT_TRUE(WriteFileAtomic(kept + "/a/b/file", "data", 0600));
  EXPECT_EQ(ReadFileOrEmpty(kept + "/a/b/file"), "data");
  EXPECT_EQ(PermissionsOf(kept), 0755u);
  EXPECT_EQ(PermissionsOf(kept + "/a"), 0700u);
  EXPECT_EQ(PermissionsOf(kept + "/a/b"), 0700u);
}

TEST_F(AtomicFileTest, FailedRenameLeavesTargetAndNoTemporary) {
  // A folder where the file should be: rename cannot replace it.
  const std::string path = root_ + "/target";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // A file inside lets the test see that the folder was neither replaced nor emptied.
  std::ofstream(path + "/inside") << "untouched";

  base::Status st = WriteFileAtomic(path, "new", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(base::ErrnoOf(st.error()), EISDIR);
  EXPECT_TRUE(st.error().Text().starts_with("rename " + root_ + "/.target.tmp"))
      << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(" " + path + ": is a directory")) << st.error().Text();
  EXPECT_EQ(Names(root_), std::set<std::string>{"target"});
  EXPECT_EQ(Names(path), std::set<std::string>{"inside"});
  EXPECT_EQ(ReadFileOrEmpty(path + "/inside"), "untouched");
}

TEST_F(AtomicFileTest, FolderThatIsAFileFailsCleanly) {
  const std::string file = root_ + "/file";
  std::ofstream(file) << "plain";
  // The second path has one more missing folder, yet both fail at the same component, so the error
  // names the plain file in both.
  for (const std::string& path : {file + "/state.json", file + "/sub/state.json"}) {
    base::Status st = WriteFileAtomic(path, "x", 0600);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().Text(), "mkdir " + file + ": not a directory");
    EXPECT_EQ(base::ErrnoOf(st.error()), ENOTDIR);
  }
  EXPECT_EQ(Names(root_), std::set<std::string>{"file"});
  EXPECT_EQ(ReadFileOrEmpty(file), "plain");
}

TEST_F(AtomicFileTest, TemporaryNameBesideTheTarget) {
  // The longest valid name leaves no room for the temporary name's additions,
  // so its creation fails and shows the name it tried.
  const std::string base(255, 'n');
  // The dot and ".tmp" alone bring the 255 characters to 260, over the usual limit of 255 for one
  // name.
  base::Status st = WriteFileAtomic(root_ + "/" + base, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(base::ErrnoOf(st.error()), ENAMETOOLONG);
  EXPECT_TRUE(st.error().Text().starts_with("open " + root_ + "/." + base + ".tmp"))
      << st.error().Text();
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(AtomicFileTest, ConcurrentWritersEachLeaveACompleteFile) {
  const std::string path = root_ + "/shared";
  std::vector<std::string> payloads;
  for (int i = 0; i < 8; ++i)
    payloads.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  {
    // The threads join when this block ends, so the read below comes after the last rename.
    std::vector<std::jthread> writers;
    for (const auto& p : payloads) {
      writers.emplace_back([&path, &p] {
        for (int n = 0; n < 5; ++n) EXPECT_TRUE(WriteFileAtomic(path, p, 0600));
      });
    }
  }
  const std::string got = ReadFileOrEmpty(path);
  // Each payload is 64 KiB of a single letter, so a mix of two writers or a cut-off file equals
  // none of them.
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), got), payloads.end());
  EXPECT_EQ(Names(root_), std::set<std::string>{"shared"});
}

}  // namespace
}  // namespace zumro::config
