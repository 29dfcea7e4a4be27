/*
 * Runs the file helpers against a real temporary folder and a real pipe. FileTest lays out a small
 * tree before each of its tests, and table-driven cases compare results, error texts and errno
 * codes. Scope objects change the working folder, the umask or a signal handler and put it back;
 * these belong to the whole process, so their order and lifetime matter.
 */
#include "base/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"

namespace zumro::base {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::TempDir;
using testing::UmaskScope;

// n bytes of every value, NUL included, in no short period.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same bytes on every run.
    // The low bits of such a generator repeat soon (the lowest one merely alternates), hence the
    // shift that takes bits 23 to 30.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// Works in another folder for one scope.
class CwdScope {
 public:
  // old_ is initialised before the body runs, so it records the folder from before the change.
  explicit CwdScope(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdScope() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A fresh folder holding a folder "kept" (mode 0755), a file "file", a link
// "linked" to kept and a link "dangling" to nothing.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((root_ + "/kept").c_str(), 0755), 0);
    // mkdir's mode is cut by the umask of whoever runs the test; chmod is not, so the mode is
    // exactly 0755.
    ASSERT_EQ(::chmod((root_ + "/kept").c_str(), 0755), 0);
    std::ofstream(root_ + "/file") << "plain";
    ASSERT_EQ(::symlink("kept", (root_ + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink("none", (root_ + "/dangling").c_str()), 0);
  }

  // Must stay declared before root_, which is initialised from it.
  TempDir dir_{"zumro-file-"};
  const std::string root_ = dir_.path();
};

TEST_F(FileTest, MkdirAllCases) {
  struct Case {
    std::string name;
    std::string path;   // relative ones start at root_
    std::string error;  // empty: success
    int code = 0;
    // Folders this call makes, relative to root_, with mode & ~umask.
    std::vector<std::string> made = {};
    mode_t mode = 0750;
    mode_t umask = 0;
  };
  // One byte more than a single path element may have.
  const std::string long_name(NAME_MAX + 1, 'n');
  const Case cases[] = {
      {"new nested path", root_ + "/a/b/c", "", 0, {"a", "a/b", "a/b/c"}},
      {"existing folder left at its mode", root_ + "/kept", ""},
      {"existing parent left at its mode", root_ + "/kept/sub", "", 0, {"kept/sub"}},
      {"umask applies to every new part", root_ + "/m/n", "", 0, {"m", "m/n"}, 0777, 027},
      {"a link to a folder counts as the folder", root_ + "/linked", ""},
      {"trailing slashes", root_ + "/t/u//", "", 0, {"t", "t/u"}},
      {"doubled slashes", root_ + "/s//t", "", 0, {"s", "s/t"}},
      {"dot-dot inside", root_ + "/d/e/..", "", 0, {"d", "d/e"}},
      {"the folder itself", ".", ""},
      {"relative path", "r/q", "", 0, {"r", "r/q"}},
      {"relative path from dot", "./o/p/", "", 0, {"o", "o/p"}},
      {"a file in the way", root_ + "/file", "mkdir " + root_ + "/file: not a directory", ENOTDIR},
      {"a path through a file", root_ + "/file/x/y", "mkdir " + root_ + "/file: not a directory",
       ENOTDIR},
      {"a path through a file, doubled slash", root_ + "/file//x",
       "mkdir " + root_ + "/file: not a directory", ENOTDIR},
      {"a relative path through a file", "file/x", "mkdir file: not a directory", ENOTDIR},
      {"a link to nothing", root_ + "/dangling", "mkdir " + root_ + "/dangling: file exists",
       EEXIST},
      {"an element too long",
       root_ + "/l/" + long_name,
       "mkdir " + root_ + "/l/" + long_name + ": file name too long",
       ENAMETOOLONG,
       {"l"}},
      {"empty path", "", "mkdir : no such file or directory", ENOENT},
  };
  // Lets the relative paths in the table, and the relative names checked below, start at root_.
  CwdScope cwd(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    {
      // Covers the call alone, so the checks run under the usual umask again.
      UmaskScope mask(c.umask);
      st = MkdirAll(c.path, c.mode);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_EQ(ErrnoOf(st.error()), c.code);
    }
    // Checked for failing cases too: with the overlong element, "l" is made before the failure and
    // stays.
    for (const std::string& made : c.made) {
      // For the umask case this is 0777 & ~027 = 0750; the other cases have umask 0 and expect
      // 0750 as it is.
      EXPECT_EQ(ModeOf(made), S_IFDIR | (c.mode & ~c.umask)) << made;
    }
  }
  // What was there before is as it was.
  EXPECT_EQ(ModeOf("kept"), S_IFDIR | 0755u);
  EXPECT_TRUE(S_ISREG(ModeOf("file")));
  EXPECT_EQ(*ReadFile("file"), "plain");
  // The dangling link's target must not have been created through the link.
  EXPECT_EQ(ModeOf("none"), 0u);
  EXPECT_EQ(ModeOf("file/x"), 0u);
}

TEST_F(FileTest, MkdirAllRacingMakersAllSucceed) {
  constexpr int kMakers = 8;
  for (int round = 0; round < 20; ++round) {
    // A new path each round, so all seven folders are missing when the makers start.
    const std::string path = root_ + "/race" + std::to_string(round) + "/a/b/c/d/e/f";
    std::vector<Status> results(kMakers);
    std::latch start(kMakers);
    {
      // The jthreads join at the end of this block, so results is complete before it is read. Each
      // maker writes only its own element, which needs no lock.
      std::vector<std::jthread> makers;
      for (int i = 0; i < kMakers; ++i) {
        makers.emplace_back([&, i] {
          // Holds every maker until the last has arrived, so that their calls overlap as much as
          // possible.
          start.arrive_and_wait();
          results[i] = MkdirAll(path, 0700);
        });
      }
    }
    for (const Status& st : results) EXPECT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST_F(FileTest, ReadFileFailures) {
  struct Case {
    std::string path;
    std::string error;
    int code;
  };
  const Case cases[] = {
      {root_ + "/none", "open " + root_ + "/none: no such file or directory", ENOENT},
      {root_ + "/dangling", "open " + root_ + "/dangling: no such file or directory", ENOENT},
      {root_ + "/file/x", "open " + root_ + "/file/x: not a directory", ENOTDIR},
      {root_ + "/kept", "read " + root_ + "/kept: is a directory", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadFile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(ErrnoOf(got.error()), c.code);
    // ENOTDIR does not count as "not there", although the file cannot exist either.
    EXPECT_EQ(IsNotExist(got.error()), c.code == ENOENT);
  }
}

TEST_F(FileTest, ReadFileIsByteExact) {
  // The explicit length 6 keeps the NULs, at which a plain literal would end. The last case has
  // 1048579 bytes: sixteen full 64 KiB buffers and 3 bytes more.
  const std::string cases[] = {
      "", "one line\n", std::string("\0a\0\0b\0", 6),
      Bytes(1 << 20 | 3),  // many reads' worth
  };
  for (const std::string& want : cases) {
    SCOPED_TRACE(want.size());
    const std::string path = root_ + "/data";
    // The temporary stream closes at the end of the statement, so the data is written out before
    // ReadFile opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << want;
    Result<std::string> got = ReadFile(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), want.size());
    // Compared as a bool so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(*got == want);
  }
}

// A real function is needed: an ignored signal would not interrupt the write, and SIGUSR1's
// default action ends the process.
void Ignore(int) {}

// A handler for SIGUSR1 without SA_RESTART for one scope: a write blocked on
// a full pipe comes back early, short or with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = Ignore;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(WriteAllTest, PipeGetsEveryByteAcrossShortWritesAndInterruptions) {
  InterruptingSignal handler;
  const std::string data = Bytes(4 << 20 | 7);  // many times the pipe's buffer
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "quiet");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] {
      char buf[4096];  // small reads: the writer keeps finding the pipe full
      for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes once the write end is closed.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    std::atomic<bool> done = false;
    // Taken on the thread that calls WriteAll, so the signals reach the blocked write and not the
    // reader.
    const pthread_t writer = ::pthread_self();
    std::thread signaller;
    if (interrupt) {
      signaller = std::thread([&] {
        while (!done) {
          ::pthread_kill(writer, SIGUSR1);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    Status st = WriteAll(fds[1], data, "the pipe");
    // Stops the signaller whether or not the write succeeded, or the join below would never
    // return.
    done = true;
    if (signaller.joinable()) signaller.join();
    ::close(fds[1]);
    // Joined only after the write end is closed, since the reader waits for end of file. After the
    // join, got can be read without a lock.
    reader.join();
    ::close(fds[0]);
    // Asserted only now: leaving the test earlier would destroy a joinable std::thread, which
    // terminates the process.
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST_F(FileTest, WriteAllFailureNamesWhatItWasGiven) {
  const int fd = ::open((root_ + "/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is read-only, so write fails with EBADF. The error must show the given name,
  // not the file's path.
  Status st = WriteAll(fd, "x", "the log");
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write the log: bad file descriptor");
  EXPECT_EQ(ErrnoOf(st.error()), EBADF);
  EXPECT_EQ(*ReadFile(root_ + "/file"), "plain");
}

TEST_F(FileTest, ResolvePathFollowsLinksOrGivesThePathBack) {
  // The temporary folder may itself lie behind a link, so expected results start from its resolved
  // path.
  const std::string real_root = fs::canonical(root_).string();
  const struct {
    std::string path;
    std::string want;
  } kCases[] = {
      {root_ + "/linked", real_root + "/kept"},
      {root_ + "/kept/../file", real_root + "/file"},
      // Nothing to resolve to: the path as it was given.
      {root_ + "/dangling", root_ + "/dangling"},
      {root_ + "/missing/x", root_ + "/missing/x"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ResolvePath(c.path), c.want) << c.path;
}

TEST_F(FileTest, RemoveTreeTakesAFolderWithItsContentButNoLinkedFolder) {
  const std::string tree = root_ + "/tree";
  ASSERT_TRUE(MkdirAll(tree + "/a/b", 0700));
  std::ofstream(tree + "/a/b/f") << "x";
  ASSERT_EQ(::symlink((root_ + "/kept").c_str(), (tree + "/to-kept").c_str()), 0);
  // Lies behind the link in tree, so it would vanish if RemoveTree followed links.
  std::ofstream(root_ + "/kept/inside") << "stays";

  RemoveTree(tree);
  // symlink_status looks at the entry itself; plain exists would also report a link with a missing
  // target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(root_ + "/kept/inside"));
  // A link goes itself, not what it points to; what is not there is no error.
  RemoveTree(root_ + "/linked");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/linked")));
  EXPECT_TRUE(fs::exists(root_ + "/kept/inside"));
  RemoveTree(root_ + "/never");
}

}  // namespace
}  // namespace zumro::base
