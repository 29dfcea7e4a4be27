/*
 * Runs the walk and the read against real files, links and a pipe in temporary folders, with no
 * mount and no rclone. The walk tests build a tree under the fixture's folder, then compare two
 * records: the names and sizes the reader noted, and the counts and status KeepTree returned. The
 * notes pile up from walk to walk, so they must be cleared before a second walk is checked by
 * itself. The read tests tell a skipped read from a full one by giving a size that does not match
 * the file.
 */
#include "agent/keep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testing.h"

namespace zumro::agent {
namespace {

using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A drive's folder under a fresh temporary folder, and a reader that notes
// the files it is given (relative to the drive) and reads none.
class KeepTreeTest : public ::testing::Test {
 protected:
  void Mkdir(const std::string& rel) { ASSERT_TRUE(base::MkdirAll(drive_.Join(rel), 0700)); }
  void Write(const std::string& rel, std::string_view data) {
    WriteFileOrDie(drive_.Join(rel), data);
  }

  KeepOutcome Walk(const std::string& path) {
    return KeepTree(ctx_, drive_.path(), path, [this](const std::string& file, int64_t size) {
      // The + 1 drops the slash after the drive's path, so a two-byte file is noted as
      // "Docs/b.txt=2".
      read_.push_back(file.substr(drive_.path().size() + 1) + "=" + std::to_string(size));
      // The note is taken before the verdict, so a file whose read fails is in read_ too.
      return fail_ != nullptr && file.ends_with(fail_) ? base::Fail(base::Error("read error"))
                                                       : base::Status{};
    });
  }

  TempDir drive_{"agent-keep-"};
  base::Context ctx_ = base::Context::Background();
  std::vector<std::string> read_;
  // Files whose path ends with this fail to read; null lets every read succeed.
  const char* fail_ = nullptr;
};

TEST_F(KeepTreeTest, CountsAndReadsEveryRegularFileInByteOrder) {
  Mkdir("Docs/sub");
  Write("Docs/b.txt", "bb");
  Write("Docs/B.txt", "B");
  Write("Docs/a b.txt", "");
  Write("Docs/sub/c.txt", "ccc");
  KeepOutcome out = Walk("Docs");
  ASSERT_TRUE(out.status) << out.status.error().Text();
  // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), where a locale's order could mix
  // the cases. The empty file is handed over like the others and adds one to the files but nothing
  // to the 6 bytes (1 + 0 + 2 + 3).
  EXPECT_THAT(read_,
              ElementsAre("Docs/B.txt=1", "Docs/a b.txt=0", "Docs/b.txt=2", "Docs/sub/c.txt=3"));
  EXPECT_EQ(out.result, (KeepResult{.folder = true, .files = 4, .local_files = 4, .bytes = 6}));
}

TEST_F(KeepTreeTest, LeavesOutTrashSegmentsAndTheRootsThumbnails) {
  Mkdir("Docs/.zumro-trash/deep");
  Write("Docs/.zumro-trash/deep/t.txt", "t");
  Mkdir("Docs/sub/.file-segments");
  Write("Docs/sub/.file-segments/s.bin", "s");
  Mkdir("Docs/.thumbnails");  // not in the drive's root: walked
  Write("Docs/.thumbnails/n.png", "n");
  // Only folders are left out by name: this regular file shares the trash's name and must still be
  // read, with its 19 bytes.
  Write("Docs/sub/.zumro-trash", "a file of that name");
  Mkdir(".thumbnails");
  Write(".thumbnails/root.png", "r");
  Mkdir(".zumro-trash");
  Write(".zumro-trash/x", "x");
  Write("top.txt", "top");

  KeepOutcome docs = Walk("Docs");
  ASSERT_TRUE(docs.status) << docs.status.error().Text();
  EXPECT_THAT(read_, ElementsAre("Docs/.thumbnails/n.png=1", "Docs/sub/.zumro-trash=19"));

  read_.clear();
  // The empty path is the drive's root, the one place where ".thumbnails" is skipped; the same
  // name under Docs still shows up.
  KeepOutcome whole = Walk("");
  ASSERT_TRUE(whole.status) << whole.status.error().Text();
  EXPECT_THAT(read_,
              ElementsAre("Docs/.thumbnails/n.png=1", "Docs/sub/.zumro-trash=19", "top.txt=3"));
  EXPECT_EQ(whole.result.files, 3);

  // A pinned folder of that name is walked itself.
  read_.clear();
  ASSERT_TRUE(Walk("Docs/.zumro-trash").status);
  EXPECT_THAT(read_, ElementsAre("Docs/.zumro-trash/deep/t.txt=1"));
}

TEST_F(KeepTreeTest, LinksAndPipesAreNeitherCountedNorRead) {
  Mkdir("Docs/real");
  Write("Docs/real/f.txt", "ffff");
  Write("outside.txt", "o");
  // A link's target is resolved from the folder that holds the link, so this one reaches
  // outside.txt in the drive's root. Both it and the folder link lead to something real: following
  // either would add an entry to read_.
  ASSERT_EQ(::symlink("../outside.txt", drive_.Join("Docs/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("real", drive_.Join("Docs/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", drive_.Join("Docs/dangling").c_str()), 0);
  // Opening a pipe for reading blocks until a writer comes, so a walk that handed one to the real
  // reader could hang.
  ASSERT_EQ(::mkfifo(drive_.Join("Docs/pipe").c_str(), 0600), 0);

  KeepOutcome out = Walk("Docs");
  ASSERT_TRUE(out.status) << out.status.error().Text();
  EXPECT_THAT(read_, ElementsAre("Docs/real/f.txt=4"));
  EXPECT_EQ(out.result.files, 1);
  EXPECT_EQ(out.result.bytes, 4);
}

TEST_F(KeepTreeTest, APinnedFileOrLinkedFolder) {
  Mkdir("Docs");
  Write("Docs/one.txt", "12345");
  ASSERT_EQ(::symlink("Docs", drive_.Join("Alias").c_str()), 0);

  KeepOutcome file = Walk("Docs/one.txt");
  ASSERT_TRUE(file.status);
  EXPECT_EQ(file.result, (KeepResult{.folder = false, .files = 1, .local_files = 1, .bytes = 5}));

  // The pinned path itself is followed when it is a link.
  read_.clear();
  KeepOutcome alias = Walk("Alias");
  ASSERT_TRUE(alias.status);
  EXPECT_TRUE(alias.result.folder);
  // The noted path keeps the link's name, "Alias/one.txt", and not that of the folder it leads to.
  EXPECT_THAT(read_, ElementsAre("Alias/one.txt=5"));
}

TEST_F(KeepTreeTest, FailedReadsCountButAreNotLocalAndTheFirstIsReturned) {
  Mkdir("Docs/sub");
  Write("Docs/a.txt", "a");
  Write("Docs/sub/b.txt", "bb");
  Write("Docs/sub/c.txt", "ccc");
  // Matches three of the four files; ok.bin is the one that still reads.
  fail_ = ".txt";
  Write("Docs/ok.bin", "ok");
  KeepOutcome out = Walk("Docs");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "Docs/a.txt: read error");
  // Bytes cover the failed files as well: 1 + 2 + 3 for the three texts and 2 for ok.bin make 8,
  // while local_files counts ok.bin alone.
  EXPECT_EQ(out.result, (KeepResult{.folder = true, .files = 4, .local_files = 1, .bytes = 8}));
  EXPECT_EQ(read_.size(), 4u);  // the walk went on
}

TEST_F(KeepTreeTest, APathThatIsNotThere) {
  Write("file", "x");
  struct Case {
    const char* path;
    int errno_want;
  };
  // The last case goes through a regular file as if it were a folder, which the system reports as
  // ENOTDIR and not as a missing path.
  const Case cases[] = {{"Gone", ENOENT}, {"Gone/deeper", ENOENT}, {"file/below", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KeepOutcome out = Walk(c.path);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(base::ErrnoOf(out.status.error()), c.errno_want) << out.status.error().Text();
    EXPECT_EQ(out.result, KeepResult{});
  }
  EXPECT_THAT(read_, IsEmpty());
}

TEST_F(KeepTreeTest, WithoutALocationTheDriveIsNotRunning) {
  KeepOutcome out = KeepTree(ctx_, "", "Docs", [](const std::string&, int64_t) {
    ADD_FAILURE() << "nothing to read";
    return base::Status{};
  });
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(base::Is(out.status.error(), kErrDriveNotRunning));
  EXPECT_EQ(out.status.error().Text(), "the drive is not running");
}

TEST_F(KeepTreeTest, AnEndedContextStopsTheWalkWithTheCountsSoFar) {
  Mkdir("Docs");
  for (const char* n : {"a", "b", "c"}) Write(std::string("Docs/") + n, "x");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  int reads = 0;
  KeepOutcome out = KeepTree(ctx, drive_.path(), "Docs", [&](const std::string&, int64_t) {
    ++reads;
    // The context ends during the first read, which itself succeeds. That file therefore counts as
    // local, and the walk has to notice the end before it hands over the second.
    cancel();
    return base::Status{};
  });
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(base::Is(out.status.error(), base::kErrCanceled));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(out.result, (KeepResult{.folder = true, .files = 1, .local_files = 1, .bytes = 1}));
}

TEST(LocalPathTest, JoinsAndLooksUp) {
  EXPECT_EQ(LocalPath("/mnt/zumro", "Docs/a.txt"), "/mnt/zumro/Docs/a.txt");
  EXPECT_EQ(LocalPath("/mnt/zumro/", "Docs"), "/mnt/zumro/Docs");
  // Cleaning folds the doubled slash and drops the "." element.
  EXPECT_EQ(LocalPath("/mnt//zumro", "a/./b"), "/mnt/zumro/a/b");

  TempDir drive("agent-lookup-");
  ASSERT_TRUE(base::MkdirAll(drive.Join("Docs"), 0700));
  WriteFileOrDie(drive.Join("Docs/a.txt"), "a");
  ASSERT_EQ(::symlink("Docs", drive.Join("Alias").c_str()), 0);

  struct Case {
    const char* path;
    bool folder;
  };
  // Alias is a link to Docs and must be reported as a folder, which holds only if the look-up
  // follows it.
  for (const Case& c : {Case{"Docs", true}, Case{"Docs/a.txt", false}, Case{"Alias", true}}) {
    auto got = LookupLocal(drive.path(), c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.folder) << c.path;
  }
  auto gone = LookupLocal(drive.path(), "Gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsNotExist(gone.error()));
  auto off = LookupLocal("", "Docs");
  ASSERT_FALSE(off);
  EXPECT_TRUE(base::Is(off.error(), kErrDriveNotRunning));
}

class ReadThroughTest : public ::testing::Test {
 protected:
  TempDir dir_{"agent-read-"};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ReadThroughTest, ReadsTheWholeFileAndChecksItsSize) {
  const std::string file = dir_.Join("big.bin");
  // 20000 bytes are two full blocks of 8192 and a last one of 3616, so a short final block is
  // covered too.
  WriteFileOrDie(file, std::string(20000, 'z'));  // more than two blocks
  EXPECT_TRUE(ReadThrough(ctx_, file, 20000, ""));
  // A record that cannot be found is no failure: the file is read in full as if none had been
  // named.
  EXPECT_TRUE(ReadThrough(ctx_, file, 20000, dir_.Join("no-such-meta")));

  auto shorter = ReadThrough(ctx_, file, 20002, "");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Text(), "read 20000 of 20002 bytes");
  // The given size does not stop the read: it goes on to the end of the file and reports all 20000
  // bytes against the 3 expected.
  auto longer = ReadThrough(ctx_, file, 3, "");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Text(), "read 20000 of 3 bytes");
}

TEST_F(ReadThroughTest, AWhollyCachedFileIsOpenedAndOnlyItsFirstByteRead) {
  const std::string file = dir_.Join("a.bin");
  WriteFileOrDie(file, "abc");
  const std::string meta = dir_.Join("a.meta");
  // The metadata speaks of 10 bytes: a read would find 3 and fail.
  WriteFileOrDie(meta, R"({"Size":10,"Rs":[{"Pos":0,"Size":10}]})");
  EXPECT_TRUE(ReadThrough(ctx_, file, 10, meta));
  // Not whole: read, and the count is checked.
  WriteFileOrDie(meta, R"({"Size":10,"Rs":[{"Pos":0,"Size":5}]})");
  // The record covers only the first 5 of 10 bytes, so the full read happens and finds the file's
  // 3.
  auto st = ReadThrough(ctx_, file, 10, meta);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read 3 of 10 bytes");

  // The file must open even when the metadata says whole.
  WriteFileOrDie(meta, R"({"Size":10,"Dirty":true})");
  auto gone = ReadThrough(ctx_, dir_.Join("gone.bin"), 10, meta);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsNotExist(gone.error()));
}

TEST_F(ReadThroughTest, FailuresComeBackUnchanged) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  const std::string file = dir_.Join("a.bin");
  WriteFileOrDie(file, "abc");
  // The file is there and its size is right, so only the ended context can make this fail.
  auto cancelled = ReadThrough(ctx, file, 3, "");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled));

  // A folder opens, but does not read.
  auto folder = ReadThrough(ctx_, dir_.path(), 0, "");
  ASSERT_FALSE(folder);
  // The size given was 0, so a folder taken for an empty file would have passed; the error of the
  // read itself must come through.
  EXPECT_EQ(base::ErrnoOf(folder.error()), EISDIR) << folder.error().Text();
}

}  // namespace
}  // namespace zumro::agent
