/*
 * Builds small metadata trees in a temporary folder and checks which records DirtyFiles lists from
 * them, in what order, and which failure ends the walk. Each test gets its own folder, made before
 * it and removed after it. The cache folder below it does not exist until a test creates it.
 */
#include "rclone/dirty_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

namespace zumro::rclone {
namespace {

namespace fs = std::filesystem;

class DirtyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "zumro-dirty-XXXXXX";
    // mkdtemp writes the final name over the X's in tmpl itself, so dir_ may only be taken from it
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes a metadata file at rel below cache/vfsMeta.
  void Meta(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / "cache/vfsMeta" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string cache() const { return dir_ + "/cache"; }

  std::string dir_;
};

TEST_F(DirtyFilesTest, MissingMetadataIsEmpty) {
  auto r = DirtyFiles(cache());  // no cache folder at all
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.items.empty());

  fs::create_directories(cache());
  r = DirtyFiles(cache());  // a cache without vfsMeta
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.items.empty());
}

TEST_F(DirtyFilesTest, ListsDirtyFilesInWalkOrder) {
  const std::string prefix = "zumro/a@b.example/";
  Meta(prefix + "b.txt", R"({"Size":3,"Dirty":true,"Rs":[{"Pos":0,"Size":3}]})");
  Meta(prefix + "a/z.txt", R"({"Size":10,"Dirty":true})");
  Meta(prefix + "a/clean.txt", R"({"Size":10,"Dirty":false})");
  Meta(prefix + "a/unknown.txt", R"({"Size":10})");
  Meta(prefix + "a/broken.txt", "{not json");
  Meta(prefix + "a/wrong-type.txt", R"({"Size":"10","Dirty":true})");
  Meta(prefix + "a b/c.txt", R"({"size":4,"dirty":true})");  // keys match in any case
  // Nothing ever opens this fifo for writing, so a walk that tried to read it would hang here.
  ASSERT_EQ(::mkfifo((cache() + "/vfsMeta/" + prefix + "a/fifo").c_str(), 0600), 0);

  // Under the trailing-slash form of the folder as well.
  for (const std::string& dir : {cache(), cache() + "/"}) {
    auto r = DirtyFiles(dir);
    ASSERT_TRUE(r.status) << r.status.error().Text();
    // Names are sorted folder by folder: "a" comes before "a b", so all of "a" is listed first.
    // Sorting whole paths would put "a b/c.txt" first, since a space sorts before "/".
    EXPECT_EQ(r.items, (std::vector<QueueItem>{{.name = prefix + "a/z.txt", .size = 10},
                                               {.name = prefix + "a b/c.txt", .size = 4},
                                               {.name = prefix + "b.txt", .size = 3}}));
  }
}

TEST_F(DirtyFilesTest, AFolderThatCannotBeReadEndsTheWalk) {
  // The cache "folder" is a file: its metadata path cannot be looked at.
  std::ofstream(cache()) << "x";
  // Looking up a path below a regular file fails with ENOTDIR; only ENOENT counts as missing
  // metadata.
  auto r = DirtyFiles(cache());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(base::ErrnoOf(r.status.error()), ENOTDIR) << r.status.error().Text();
  EXPECT_TRUE(r.items.empty());
}

}  // namespace
}  // namespace zumro::rclone
