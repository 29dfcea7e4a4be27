/*
 * Runs the writer on real files in a temporary folder, with a fake clock that makes backup names
 * predictable. The tests write, call Close to wait for the background thread, and then compare the
 * complete folder listing and the file contents. Checking before Close would race with compression
 * and pruning. Small max_size values bring rotation about with a few bytes, while one test fills
 * more than 30 MiB through the logger with the default options.
 */
#include "logging/rotating_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/testing.h"
#include "logging/logger.h"
#include "logging/record.h"

namespace zumro::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int64_t kMiB = 1024 * 1024;
// 2026-12-18T19:30:00Z
const base::Time kStart = base::Time::FromUnix(1797622200, 0);

// The content of a gzip file; fails the test unless the file is one whole,
// valid gzip stream (zlib checks the trailer's CRC and length).
std::string Gunzip(const std::string& path) {
  std::string in = ReadFileOrEmpty(path);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress. A truncated file ends the loop with another code
  // than Z_STREAM_END, which the check below reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << path;
  EXPECT_EQ(z.avail_in, 0u) << path << ": bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// tmp_ is declared first because dir_ and path_ are initialised from it.
class RotatingWriterTest : public ::testing::Test {
 protected:
  // Directory order is unspecified, hence the sort. Nothing is filtered out, so a forgotten
  // temporary file or uncompressed backup fails the comparison.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string At(const std::string& name) const { return tmp_.Join(name); }

  TempDir tmp_{"zumro-rotate-"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = tmp_.Join("roverevodo.log");
  base::FakeClock clock_{kStart};
};

std::string BackupName(base::Time t) { return "roverevodo-" + FormatUTCMillis(t, '-') + ".log"; }

// A record here is 170 bytes, so 30840 fit into 5 MiB (5242880 bytes) with 80 bytes to spare. The
// total is 6 × 30840 + 15420 = 200460 records, about 34 MB: six full files and a half-filled live
// one.
TEST_F(RotatingWriterTest, ThirtyMiBKeepsLiveFileAndFiveCompressedBackups) {
  auto writer = std::make_shared<RotatingWriter>(path_, RotatingOptions{}, clock_);
  Logger log(writer, Level::kInfo, false, clock_);
  const std::string pad(100, 'x');
  auto line_of = [&](int64_t seq) {
    return FormatRecord(clock_.Now(), Level::kInfo, "filler",
                        {{{"seq", fmt::format("{:08d}", seq)}, {"pad", pad}}});
  };
  // Every record has the same length, so each file holds per_file records
  // and rotation k happens at record k × per_file.
  const int64_t line_size = static_cast<int64_t>(line_of(0).size());
  const int64_t per_file = 5 * kMiB / line_size;
  const int64_t total = 6 * per_file + per_file / 2;
  ASSERT_GT(total * line_size, 30 * kMiB);
  // Record i is logged at kStart + i × 3 ms, which fixes the time of each rotation. Rotation 1
  // comes with record 30840, 92.52 seconds after the start.
  const auto step = 3ms;
  for (int64_t i = 0; i < total; ++i) {
    log.Info("filler", {{"seq", fmt::format("{:08d}", i)}, {"pad", pad}});
    clock_.Advance(step);
  }
  ASSERT_TRUE(writer->Close());

  // Six rotations: the first backup is gone, the five newest are compressed.
  std::vector<std::string> want;
  // A backup is named after the moment it was moved aside, which is when the first record of the
  // next file arrived. Counting starts at 2 because rotation 1's backup is the one pruned.
  for (int k = 2; k <= 6; ++k) want.push_back(BackupName(kStart.Add(k * per_file * step)) + ".gz");
  want.push_back("roverevodo.log");
  EXPECT_THAT(Names(), ElementsAreArray(want));

  // Each file holds whole lines, in order, and no more than 5 MiB.
  auto check = [&](const std::string& name, const std::string& text, int64_t first, int64_t count) {
    SCOPED_TRACE(name);
    EXPECT_LE(static_cast<int64_t>(text.size()), 5 * kMiB);
    EXPECT_LE(static_cast<int64_t>(fs::file_size(At(name))), 5 * kMiB);
    // Asserted before the loop, which slices the text at multiples of line_size and would
    // otherwise run past its end.
    ASSERT_EQ(static_cast<int64_t>(text.size()), count * line_size);
    for (int64_t j = 0; j < count; ++j) {
      std::string_view line(text.data() + j * line_size, line_size);
      ASSERT_TRUE(line.ends_with("\n"));
      ASSERT_NE(line.find(fmt::format(" seq={:08d} pad=", first + j)), std::string_view::npos)
          << line;
    }
  };
  // Backup k holds the records before rotation k: backup 2 starts at record 30840 and ends at
  // 61679. The live file starts at 6 × 30840 = 185040. A lost, repeated or split record shifts the
  // numbers and fails.
  for (int k = 2; k <= 6; ++k) {
    std::string name = want[k - 2];
    check(name, Gunzip(At(name)), (k - 1) * per_file, per_file);
    EXPECT_EQ(PermissionsOf(At(name)), 0600u);
  }
  check("roverevodo.log", ReadFileOrEmpty(path_), 6 * per_file, total - 6 * per_file);
  EXPECT_EQ(PermissionsOf(path_), 0600u);
}

TEST_F(RotatingWriterTest, FullExistingFileRotatesOnOpenAndPassesItsModeOn) {
  WriteFileOrDie(path_, std::string(90, 'a'));
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  // The 90 bytes on disk and the 11 of the new record make 101, one over the limit. With pruning
  // and compression both off, the backup stays plain and can be compared directly.
  RotatingWriter w(path_, {.max_size = 100, .max_backups = 0, .compress = false}, clock_);
  ASSERT_TRUE(w.Write("0123456789\n"));
  ASSERT_TRUE(w.Close());
  // The backup sorts first because "-" comes before "." in ASCII.
  EXPECT_THAT(Names(), ElementsAre(BackupName(kStart), "roverevodo.log"));
  EXPECT_EQ(ReadFileOrEmpty(At(BackupName(kStart))), std::string(90, 'a'));
  EXPECT_EQ(ReadFileOrEmpty(path_), "0123456789\n");
  EXPECT_EQ(PermissionsOf(path_), 0640u);
}

TEST_F(RotatingWriterTest, ExistingFileWithRoomIsAppendedTo) {
  WriteFileOrDie(path_, "old\n");
  RotatingWriter w(path_, {.max_size = 100}, clock_);
  // 4 + 4 bytes stay well under 100, so the old content is kept and no backup appears.
  ASSERT_TRUE(w.Write("new\n"));
  ASSERT_TRUE(w.Close());
  EXPECT_THAT(Names(), ElementsAre("roverevodo.log"));
  EXPECT_EQ(ReadFileOrEmpty(path_), "old\nnew\n");
}

TEST_F(RotatingWriterTest, BackupNamesTakenAlreadyAreNotReused) {
  // The clock stands still: every rotation has the same time.
  RotatingWriter w(path_, {.max_size = 10, .max_backups = 0, .compress = false}, clock_);
  // Neighbouring records add up to 13 bytes, over the limit of 10, so the second, third and fourth
  // each rotate. The names move on by 0, 1 and 2 ms, and the last record stays in the live file.
  for (std::string s : {"first\n", "second\n", "third\n", "fourth\n"}) ASSERT_TRUE(w.Write(s));
  ASSERT_TRUE(w.Close());
  EXPECT_THAT(Names(), ElementsAre(BackupName(kStart), BackupName(kStart.Add(1ms)),
                                   BackupName(kStart.Add(2ms)), "roverevodo.log"));
  EXPECT_EQ(ReadFileOrEmpty(At(BackupName(kStart))), "first\n");
  EXPECT_EQ(ReadFileOrEmpty(At(BackupName(kStart.Add(2ms)))), "third\n");
  EXPECT_EQ(ReadFileOrEmpty(path_), "fourth\n");
}

TEST_F(RotatingWriterTest, PruningCountsOnlyThisLogsBackupsInBothForms) {
  const std::string old_gz = "roverevodo-2020-01-01T00-00-00.000.log.gz";
  const std::string old_plain = "roverevodo-2020-01-02T00-00-00.000.log";
  // Near misses that must survive: another log's prefix, no stamp, no dash, another extension.
  // Those with a 2019 stamp would be the first to go if they were counted.
  const std::vector<std::string> others = {"rclone-2019-01-01T00-00-00.000.log",
                                           "roverevodo-notes.log", "roverevodo.txt",
                                           "roverevodo-2019-01-01T00-00-00.000.txt"};
  // Invalid content shows that an existing .gz is judged by its name alone and never opened.
  WriteFileOrDie(At(old_gz), "not even gzip");
  WriteFileOrDie(At(old_plain), "leftover\n");
  for (const auto& o : others) WriteFileOrDie(At(o), "keep\n");
  WriteFileOrDie(path_, "live\n");

  // 5 + 5 bytes exceed 8, so the write adds a third backup and the limit of 2 drops the oldest,
  // old_gz. Opening also requests a pass, which may run before the rotation, but the rotation
  // requests another, so the result after Close is the same.
  RotatingWriter w(path_, {.max_size = 8, .max_backups = 2}, clock_);
  ASSERT_TRUE(w.Write("next\n"));
  ASSERT_TRUE(w.Close());

  std::vector<std::string> want = others;
  want.push_back(BackupName(kStart) + ".gz");
  want.push_back(old_plain + ".gz");
  want.push_back("roverevodo.log");
  std::sort(want.begin(), want.end());
  EXPECT_THAT(Names(), ElementsAreArray(want));
  EXPECT_EQ(Gunzip(At(BackupName(kStart) + ".gz")), "live\n");
  EXPECT_EQ(Gunzip(At(old_plain + ".gz")), "leftover\n");
  for (const auto& o : others) EXPECT_EQ(ReadFileOrEmpty(At(o)), "keep\n") << o;
}

TEST_F(RotatingWriterTest, WriteLargerThanAFileFails) {
  RotatingWriter w(path_, {.max_size = 10}, clock_);
  ASSERT_TRUE(w.Write("short\n"));
  // 14 bytes can never fit into 10. The record is refused before any rotation, so the earlier one
  // stays in the live file.
  EXPECT_FALSE(w.Write("much too long\n"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(ReadFileOrEmpty(path_), "short\n");
}

TEST_F(RotatingWriterTest, WritesAfterCloseReopen) {
  RotatingWriter w(path_, {}, clock_);
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Close());
  // Closing twice in a row must succeed, and the write after it must append to the file rather
  // than truncate it.
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Write("two\n"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(ReadFileOrEmpty(path_), "one\ntwo\n");
}

}  // namespace
}  // namespace zumro::logging
