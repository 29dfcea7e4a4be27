/*
 * Checks replacement detection, the relaunch and the waiting loop at three levels: on plain files,
 * on real helper processes, and on a fake clock. The file tests save an identity, change the file
 * with ordinary tools and compare. The process tests talk to a helper program through pipes or
 * read the report it leaves. The waiting tests run WaitRelaunch on a second thread while the test
 * thread moves the clock, so 90 seconds pass without real waiting.
 */
#include "update/relaunch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"

namespace zumro::update {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::SelfExe;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Falls back to the given path when it cannot be resolved, as the start-up snapshot is documented
// to do.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? buf : p;
}

// Runs a program found on PATH; a test failure when it does not succeed.
void Shell(const std::vector<std::string>& args) {
  const char* path = std::getenv("PATH");
  base::Result<std::string> bin = base::LookPath(args[0], path != nullptr ? path : "/usr/bin:/bin");
  ASSERT_TRUE(bin) << bin.error().Text();
  std::vector<std::string> argv = args;
  // The program runs by the full path that was found, while the failure message below keeps the
  // short name.
  argv[0] = *bin;
  base::Result<base::RunOutput> out = base::Run(base::Context::Background(), argv, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->status.Success()) << args[0] << ": " << out->stderr_data;
}

// Sets the file's modification time one second later, leaving the content.
void BumpModified(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // utimensat sets both times, so the access time is passed back as it was read.
  timespec times[2] = {st.st_atim, st.st_mtim};
  // A whole second makes the change visible even where the file system's time stamps are too
  // coarse to separate two quick writes.
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each row changes the file after its identity was saved. The two files differ in length, 11 bytes
// against 19, so copying one over the other shows in the size even if the inode stays.
TEST(RelaunchTest, FileReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& other)> change;
    bool replaced;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, false},
      {"cp over it",
       [](const std::string& p, const std::string& o) {
         Shell({"cp", o, p});
       },
       true},
      {"mv over it",
       [](const std::string& p, const std::string& o) {
         // The rename brings the other file's inode to this path.
         Shell({"mv", o, p});
       },
       true},
      {"touch -a",
       [](const std::string& p, const std::string&) {
         // Only the access time is touched, which is not part of the identity.
         Shell({"touch", "-a", p});
       },
       false},
      {"same size, new modification time",
       [](const std::string& p, const std::string&) {
         // The text is as long as "old content", so the size cannot reveal this change.
         WriteFileOrDie(p, "OLD CONTENT");
         BumpModified(p);
       },
       true},
      {"deleted", [](const std::string& p, const std::string&) { fs::remove(p); }, false},
      {"deleted, then a new file",
       [](const std::string& p, const std::string&) {
         fs::remove(p);
         // Content and size equal the old file's, which leaves the inode or the modification time
         // to tell them apart.
         WriteFileOrDie(p, "old content");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zumro-replaced-");
    const std::string path = dir.Join("roverevodo");
    const std::string other = dir.Join("roverevodo-new");
    WriteFileOrDie(path, "old content");
    WriteFileOrDie(other, "new content, longer");
    const std::optional<FileIdentity> saved = IdentifyFile(path);
    ASSERT_TRUE(saved.has_value());
    c.change(path, other);
    EXPECT_EQ(FileReplaced(path, saved), c.replaced);
  }
  // The running program's own file can be examined, so each of these two answers false for one
  // reason only: the empty path, then the missing identity.
  EXPECT_FALSE(FileReplaced("", IdentifyFile("/proc/self/exe")));
  EXPECT_FALSE(FileReplaced("/proc/self/exe", std::nullopt));
}

TEST(RelaunchTest, SnapshotOfThisProgram) {
  EXPECT_EQ(StartupExecutable().path, RealPath(SelfExe()));
  EXPECT_TRUE(StartupExecutable().info.has_value());
  // Nothing has touched this test program since it started, so its snapshot must still match.
  EXPECT_FALSE(ExecutableReplaced());
  base::Result<std::string> exe = base::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_EQ(*exe, SelfExe());
}

// Reads one line from fd, without its newline; empty at the end.
std::string ReadLine(int fd) {
  // Reading byte by byte takes nothing beyond the newline from the pipe, so the next call begins
  // exactly at the next line.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(RelaunchTest, RunningExecutableReplacedByRename) {
  TempDir dir("zumro-replaced-");
  const std::string exe = dir.Join("roverevodo");
  // The helper is copied so that the replacement below does not touch the built program other
  // tests run.
  fs::copy_file(ZUMRO_UPDATE_HELPER, exe);
  fs::permissions(exe, fs::perms::owner_all);

  base::SpawnOptions opts;
  opts.argv = {exe, "watch"};
  opts.stdin_io = base::Stdio::Pipe();
  opts.stdout_io = base::Stdio::Pipe();
  base::Result<base::Process> p = base::Spawn(opts);
  ASSERT_TRUE(p) << p.error().Text();
  // Waiting for this line ensures that the helper is up before its file is changed.
  ASSERT_EQ(ReadLine(p->StdoutPipe()), "ready");
  // One newline is one question, and the helper's answer is one line: "0" while its file is
  // unchanged, "1" once it is replaced.
  auto ask = [&p] {
    EXPECT_EQ(::write(p->StdinPipe(), "\n", 1), 1);
    return ReadLine(p->StdoutPipe());
  };
  EXPECT_EQ(ask(), "0");
  Shell({"touch", "-a", exe});
  EXPECT_EQ(ask(), "0");
  // A package manager puts the new file beside the old one and renames it.
  fs::copy_file(ZUMRO_UPDATE_HELPER, exe + ".new");
  // Both names lie in one folder, so this is a plain rename: the running helper keeps its old
  // inode while the path now leads to a new one. The copies have equal content, so the size does
  // not help.
  Shell({"mv", exe + ".new", exe});
  EXPECT_EQ(ask(), "1");
  // The helper takes its questions from this pipe; waiting while it is still open could leave both
  // processes waiting for each other.
  p->CloseStdin();
  base::Result<base::ExitStatus> exit = p->Wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
}

TEST(RelaunchTest, RelaunchStartsACleanCopy) {
  TempDir dir("zumro-relaunch-");
  const std::string report = dir.Join("report");
  // The arguments include one with a space and an empty last one, to show that boundaries survive
  // the relaunch. The stale mark has to be replaced, not passed on or doubled.
  base::Result<base::RunOutput> out =
      base::Run(base::Context::Background(),
                {ZUMRO_UPDATE_HELPER, "relaunch", report, "--flag", "two words", ""},
                {"KEEP=yes", "ROVEREVODO_RELAUNCH=stale", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->status.Success()) << out->status.String() << ": " << out->stderr_data;
  // Relaunch does not wait for its child, so the first helper may have ended before the report
  // exists.
  ASSERT_TRUE(Eventually([&] { return fs::exists(report); }, seconds(10)));

  std::vector<std::string> fds, args, env;
  std::string exe, sigblk, sigign;
  std::istringstream in(ReadFileOrEmpty(report));
  for (std::string line; std::getline(in, line);) {
    auto rest = [&line](std::string_view key) {
      return std::string(base::TrimSpace(std::string_view(line).substr(key.size())));
    };
    if (line.starts_with("exe ")) exe = rest("exe ");
    if (line.starts_with("fd ")) fds.push_back(rest("fd "));
    if (line.starts_with("sigblk")) sigblk = rest("sigblk");
    if (line.starts_with("sigign")) sigign = rest("sigign");
    // Arguments and variables are cut at a fixed offset, not trimmed, so an empty argument,
    // reported as "arg ", stays an empty string and spaces are kept.
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
    if (line.starts_with("env ")) env.push_back(line.substr(4));
  }
  EXPECT_EQ(exe, RealPath(ZUMRO_UPDATE_HELPER));
  EXPECT_THAT(fds, ElementsAre("0 /dev/null", "1 /dev/null", "2 /dev/null"));
  // Sixteen zero digits are a mask with no signal in it: nothing is blocked, and in the next check
  // nothing is ignored.
  EXPECT_EQ(sigblk, "0000000000000000");
  EXPECT_EQ(sigign, "0000000000000000");
  EXPECT_THAT(args, ElementsAre("relaunch", report, "--flag", "two words", ""));
  // The comparison ignores order, since only the set of variables matters, but a second entry for
  // the mark would fail it.
  EXPECT_THAT(env, UnorderedElementsAre("KEEP=yes", "PATH=/usr/bin:/bin", "ROVEREVODO_RELAUNCH=1"));
}

// Runs WaitRelaunch on a thread of its own while the fake clock moves on
// whenever it sleeps; listen answers by the clock's time since the start.
class WaitRelaunchTest : public ::testing::Test {
 protected:
  // Clears a mark that a test set and WaitRelaunch did not take, so it cannot reach the next test.
  void TearDown() override { ::unsetenv("ROVEREVODO_RELAUNCH"); }

  base::Result<int> Run(const std::function<base::Result<int>(base::Duration since)>& answer) {
    const base::Time start = clock_.Now();
    std::atomic<bool> done = false;
    base::Result<int> result = base::Fail("not run");
    std::jthread waiter([&] {
      result = WaitRelaunch(
          [&]() -> base::Result<int> {
            // The waiting thread is the only writer while it runs; tests read the list after Run
            // has returned.
            attempts_.push_back(clock_.Now().Sub(start));
            return answer(clock_.Now().Sub(start));
          },
          kBusy, clock_);
      // Set after result is written. The atomic store and the loop's load order the two threads,
      // so result is complete when the loop ends.
      done = true;
    });
    while (!done) {
      // The clock moves only when a waiter is reported, so a 500 ms sleep takes five steps of 100
      // ms. The 5 ms limit lets the loop look at done again when nobody sleeps any more.
      if (clock_.WaitForWaiters(1, milliseconds(5))) clock_.Advance(milliseconds(100));
    }
    return result;
  }

  inline static const base::Error kBusy{"another instance is running"};
  base::FakeClock clock_;
  std::vector<base::Duration> attempts_;
};

TEST_F(WaitRelaunchTest, RetriesUntilThePredecessorLetsGo) {
  ::setenv("ROVEREVODO_RELAUNCH", "1", 1);
  // The old instance lets go of the socket after 3 seconds.
  base::Result<int> r = Run([](base::Duration since) -> base::Result<int> {
    // The busy error is wrapped here, so the loop must look through the wrapping to keep trying.
    if (since < seconds(3)) return base::Fail(base::Wrap(kBusy, "listen"));
    return 7;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 7);
  // With a try every 500 ms, the seventh falls at 3000 ms, the first moment that is no longer
  // below 3 seconds.
  EXPECT_THAT(attempts_, ElementsAre(milliseconds(0), milliseconds(500), milliseconds(1000),
                                     milliseconds(1500), milliseconds(2000), milliseconds(2500),
                                     milliseconds(3000)));
  EXPECT_EQ(std::getenv("ROVEREVODO_RELAUNCH"), nullptr);
}

TEST_F(WaitRelaunchTest, GivesUpAfter90Seconds) {
  ::setenv("ROVEREVODO_RELAUNCH", "1", 1);
  base::Result<int> r = Run([](base::Duration) -> base::Result<int> { return base::Fail(kBusy); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kBusy));
  // 90 seconds hold 180 sleeps of 500 ms, and the first try comes before them, which makes 181.
  // The wait after 89.5 seconds is still allowed; the try at 90 seconds is the last.
  ASSERT_EQ(attempts_.size(), 181u);
  EXPECT_EQ(attempts_.back(), seconds(90));
}

TEST_F(WaitRelaunchTest, FirstResultWithoutTheMarkOrForOtherErrors) {
  // The first two rows are busy but carry no valid mark, unset or empty; the third has the mark
  // but fails with another error. Either condition alone must stop the retries.
  const struct {
    const char* mark;  // null: unset
    bool busy;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark == nullptr ? "unset" : c.mark);
    // The fixture lives for the whole test, so tries from the previous row would otherwise be
    // counted too.
    attempts_.clear();
    if (c.mark != nullptr) {
      ::setenv("ROVEREVODO_RELAUNCH", c.mark, 1);
    } else {
      ::unsetenv("ROVEREVODO_RELAUNCH");
    }
    const base::Error other("permission denied");
    base::Result<int> r = Run(
        [&](base::Duration) -> base::Result<int> { return base::Fail(c.busy ? kBusy : other); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.busy ? kBusy : other));
    EXPECT_EQ(attempts_.size(), 1u);
  }
}

}  // namespace
}  // namespace zumro::update
