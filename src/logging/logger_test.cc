/*
 * Tests the logger from the call to the bytes that arrive, with real files in a temporary folder,
 * a MemoryWriter where the exact line matters, and a pipe in place of standard error. The tests
 * cover reopening after a close, filtering by level, loggers without an output, the copy to
 * standard error and writes from several threads. Tests that read a log file close the writer
 * first.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/testing.h"
#include "logging/memory_writer.h"

namespace zumro::logging {
namespace {

namespace fs = std::filesystem;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Sends standard error (fd 2) to a pipe until Take().
class StderrCapture {
 public:
  // The flush sends text already buffered in stderr to the real standard error, so that it does
  // not end up in the capture. Closing pipe_[1] after dup2 leaves fd 2 as this process's one write
  // end, which Take relies on to see the end of the data.
  StderrCapture() {
    fflush(stderr);
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
    close(pipe_[1]);
  }
  // Restores standard error even when a failed ASSERT leaves the test before it calls Take.
  ~StderrCapture() { Take(); }

  // Restores standard error and returns what was written to it.
  std::string Take() {
    // saved_ is negative once standard error has been restored, so a second call, such as the
    // destructor's, just returns the text again.
    if (saved_ < 0) return text_;
    // Replacing fd 2 closes the last write end. Without this step first, the read loop below would
    // wait for more data instead of reaching the end. Nothing drains the pipe before then, so
    // captured output must fit in the pipe's buffer.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
    close(pipe_[0]);
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

class LoggerTest : public ::testing::Test {
 protected:
  TempDir tmp_{"zumro-logger-"};
  const std::string dir_ = tmp_.path();
};

TEST_F(LoggerTest, FirstRecordCreatesTheFolderAndCloseLetsALaterRecordReopen) {
  const std::string folder = dir_ + "/state/logs";
  const std::string path = folder + "/roverevodo.log";
  auto [log, closer] = New(path, false, Level::kInfo);
  EXPECT_FALSE(fs::exists(dir_ + "/state"));  // nothing happens before the first record

  log.Info("starting", {{"version", "3.2.3"}});
  EXPECT_EQ(PermissionsOf(dir_ + "/state"), 0700u);
  EXPECT_EQ(PermissionsOf(folder), 0700u);
  EXPECT_EQ(PermissionsOf(path), 0600u);

  ASSERT_TRUE(closer->Close());
  log.Warn("after close");
  ASSERT_TRUE(closer->Close());
  std::vector<std::string> lines = Lines(ReadFileOrEmpty(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" level=INFO msg=starting version=3.2.3"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" level=WARN msg=\"after close\""));
}

TEST(LevelFilterTest, RecordsBelowTheLevelAreDropped) {
  // The 5,000,000 nanoseconds are 5 milliseconds, the .005 in the expected lines.
  base::FakeClock clock(base::Time::FromUnix(1797622200, 5'000'000));
  auto out = std::make_shared<MemoryWriter>();
  Logger log(out, Level::kInfo, false, clock);
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  log.Debug("dropped", {{"n", 1}});
  log.Info("kept", {{"n", 2}});
  log.Error("kept too");
  EXPECT_THAT(out->Lines(),
              ElementsAre("time=2026-12-18T19:30:00.005Z level=INFO msg=kept n=2",
                          "time=2026-12-18T19:30:00.005Z level=ERROR msg=\"kept too\""));

  auto warn_out = std::make_shared<MemoryWriter>();
  Logger warn(warn_out, Level::kWarn);
  warn.Info("dropped");
  warn.Warn("kept");
  EXPECT_EQ(warn_out->Lines().size(), 1u);
}

TEST(LevelFilterTest, DiscardingLoggerTakesEverythingAndKeepsNothing) {
  // The third logger has a level that lets everything through but a null output, so it shows that
  // the missing output alone disables it.
  for (const Logger& log : {Logger(), Logger::Discard(), Logger(nullptr, Level::kDebug)}) {
    EXPECT_FALSE(log.Enabled(Level::kError));
    log.Error("nowhere", {{"err", base::Error("boom")}});
  }
}

TEST_F(LoggerTest, StandardErrorGetsACopyOnlyWhenAskedAndOnlyOfWhatTheFileTook) {
  struct Case {
    std::string name;
    bool also_stderr;
    bool file_fails;
  };
  const Case cases[] = {
      {"file only", false, false},
      {"file and stderr", true, false},
      {"failed file write", true, true},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported from this loop pass.
    SCOPED_TRACE(c.name);
    // A regular file where the log's folder should be makes every open fail.
    const std::string blocker = dir_ + "/blocker-" + std::to_string(&c - cases);
    std::ofstream(blocker) << "x";
    const std::string path = c.file_fails ? blocker + "/roverevodo.log"
                                          : dir_ + "/" + std::to_string(&c - cases) + ".log";
    std::string err;
    {
      auto [log, closer] = New(path, c.also_stderr, Level::kInfo);
      StderrCapture capture;
      log.Info("hello", {{"path", path}});
      ASSERT_TRUE(closer->Close());
      err = capture.Take();
    }
    std::string file = c.file_fails ? "" : ReadFileOrEmpty(path);
    if (!c.file_fails) {
      EXPECT_THAT(file, ::testing::HasSubstr("msg=hello path="));
    }
    if (c.also_stderr && !c.file_fails) {
      // Byte for byte the same, as one formatted line goes to both places.
      EXPECT_EQ(err, file);
    } else {
      // Covers two reasons for silence: no copy was asked for, or the file write failed and Emit
      // returned before the copy.
      EXPECT_THAT(err, IsEmpty());
    }
  }
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  const std::string path = dir_ + "/roverevodo.log";
  auto [log, closer] = New(path, false, Level::kInfo);
  // 16000 records of about 236 bytes come to some 3.8 MB, below the 5 MiB at which the log
  // rotates. Larger numbers could move lines into backups, and the count read from the one file
  // would then fall short.
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  {
    // The inner block ends the vector's life, and a jthread joins when destroyed, so all records
    // are written before Close.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the threads run; log is shared by reference
      // and outlives them.
      threads.emplace_back([&log, t] {
        // Lines of different lengths, with quoting, from every thread.
        const std::string text(static_cast<size_t>(10 + t * 37), static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) {
          log.Info("concurrent record", {{"thread", t}, {"seq", i}, {"text", text + " \"q\""}});
        }
      });
    }
  }
  ASSERT_TRUE(closer->Close());

  const std::regex record(
      R"re(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg="concurrent record" thread=(\d+) seq=(\d+) text="([a-z]+) \\"q\\"")re");
  std::set<std::pair<int, int>> seen;
  std::vector<std::string> lines = Lines(ReadFileOrEmpty(path));
  ASSERT_EQ(lines.size(), size_t{kThreads * kRecords});
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    int t = std::stoi(m[1]);
    // The length belongs to the thread number, for example 10 for thread 0 and 269 for thread 7,
    // so a line mixed from two threads would not match.
    EXPECT_EQ(m[3].length(), 10 + t * 37) << line;
    // insert reports false for a pair already seen, which catches a record written twice.
    EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second) << line;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kRecords});
}

}  // namespace
}  // namespace zumro::logging
