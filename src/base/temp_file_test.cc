/*
 * Runs TempFile in a real temporary folder and judges it mostly by what is left there. Inner
 * blocks end the TempFile, and so trigger its cleanup, before the last checks look at the folder.
 * Names lists the folder, so a leftover file shows up as an extra entry.
 */
#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/slashpath.h"
#include "base/testing.h"

namespace zumro::base {
namespace {

namespace fs = std::filesystem;
using testing::PermissionsOf;
using testing::ReadFileOrEmpty;
using testing::TempDir;

// A set makes the comparison independent of the order in which the folder is read.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class TempFileTest : public ::testing::Test {
 protected:
  TempDir dir_{"zumro-temp-file-"};
  // Members are initialised in the order they are declared, so dir_ must stay above root_.
  const std::string root_ = dir_.path();
};

TEST_F(TempFileTest, NewOwnerOnlyFileBesideTheTargetThatTheRenameReplaces) {
  std::ofstream(root_ + "/state") << "old";
  std::string name;
  {
    Result<TempFile> tmp = TempFile::Create(root_, ".state.tmp");
    ASSERT_TRUE(tmp) << tmp.error().Text();
    name = tmp->Path();
    EXPECT_EQ(SlashDir(name), root_);
    EXPECT_TRUE(SlashBase(name).starts_with(".state.tmp")) << name;
    EXPECT_EQ(PermissionsOf(name), 0600u);
    EXPECT_EQ(::fcntl(tmp->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    ASSERT_TRUE(tmp->Write("new"));
    ASSERT_TRUE(tmp->Sync());
    ASSERT_TRUE(tmp->Close());
    EXPECT_TRUE(tmp->Close()) << "a second close is no error";
    ASSERT_TRUE(tmp->RenameTo(root_ + "/state"));
    EXPECT_TRUE(tmp->Path().empty());
    // Another writer's file under the old name is not this one's to remove.
    std::ofstream(name) << "someone else's";
  }
  // Both checks come after the destructor has run: the target holds the new text, and the file
  // that took the old name is still there.
  EXPECT_EQ(ReadFileOrEmpty(root_ + "/state"), "new");
  EXPECT_EQ(ReadFileOrEmpty(name), "someone else's");
}

TEST_F(TempFileTest, EveryFileGetsANameOfItsOwn) {
  std::set<std::string> names;
  std::vector<TempFile> held;
  for (int i = 0; i < 20; ++i) {
    Result<TempFile> tmp = TempFile::Create(root_, "t");
    ASSERT_TRUE(tmp) << tmp.error().Text();
    names.insert(tmp->Path());
    // The moved-from tmp ends with each turn of the loop, and growing the vector moves the earlier
    // files again. If a moved-from TempFile still had its name, files would vanish and the count
    // of 20 below would fail.
    held.push_back(*std::move(tmp));
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(Names(root_).size(), 20u);
  held.clear();
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(TempFileTest, FailuresLeaveNothingBehind) {
  // A folder where the target should be: the rename fails, naming both.
  ASSERT_TRUE(Mkdir(root_ + "/target", 0700));
  std::ofstream(root_ + "/target/inside") << "x";
  {
    Result<TempFile> tmp = TempFile::Create(root_, ".target.tmp");
    ASSERT_TRUE(tmp);
    ASSERT_TRUE(tmp->Write("data"));
    Status st = tmp->RenameTo(root_ + "/target");
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrnoOf(st.error()), EISDIR);
    // The failed rename leaves Path() set, which is what lets the destructor remove the file at
    // the end of this block.
    EXPECT_EQ(st.error().Text(), "rename " + tmp->Path() + " " + root_ + "/target: is a directory");
  }
  EXPECT_EQ(Names(root_), std::set<std::string>{"target"});

  // Neither error is EEXIST, so Create gives up at the first attempt. 255 bytes is the usual Linux
  // limit for one name, so the random letters push the second case over it.
  const struct {
    std::string dir;
    std::string prefix;
    int want_errno;
  } kCases[] = {
      {root_ + "/missing", "x", ENOENT},
      {root_, std::string(255, 'n'), ENAMETOOLONG},
  };
  for (const auto& c : kCases) {
    Result<TempFile> tmp = TempFile::Create(c.dir, c.prefix);
    ASSERT_FALSE(tmp) << c.dir;
    EXPECT_EQ(ErrnoOf(tmp.error()), c.want_errno) << tmp.error().Text();
    EXPECT_TRUE(tmp.error().Text().starts_with("open " + c.dir + "/" + c.prefix))
        << tmp.error().Text();
  }
  EXPECT_EQ(Names(root_), std::set<std::string>{"target"});
}

TEST_F(TempFileTest, AForgottenNameStays) {
  std::string name;
  {
    Result<TempFile> tmp = TempFile::Create(root_, ".download-");
    ASSERT_TRUE(tmp);
    name = tmp->Path();
    // Only the name is let go; the descriptor is still closed at the end of the block.
    tmp->ForgetName();
  }
  EXPECT_TRUE(fs::exists(name));
}

}  // namespace
}  // namespace zumro::base
