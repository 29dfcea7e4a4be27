/*
 * Exercises the preparation of a mount folder against a real file system: the default location,
 * the recognition of drive letters, healthy and unusable folders, and FUSE mounts whose server has
 * died. The fixture gives each test a temporary root, a bin folder for fake unmount helpers and a
 * log of their calls. Tests hand PrepareMountPoint an environment whose PATH points at the fakes
 * or at the system's programs, then compare the returned path or the exact error text, the
 * permissions and the log. StaleMount makes its dead mounts with a real rclone, and TearDown
 * detaches whatever is left before the root is deleted.
 */
#include "agent/mount_folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using base::testing::UmaskScope;
using base::testing::WriteFileOrDie;
using namespace std::chrono_literals;

// Where the real rclone and fusermount3 are looked up, whatever PATH the tests themselves run
// with.
constexpr std::string_view kSystemPath = "/usr/bin:/bin";

// A trailing slash must not be doubled, and an empty home gives a path relative to the working
// directory.
TEST(DefaultMountPointTest, InHomeOrRelative) {
  EXPECT_EQ(DefaultMountPoint("/home/ann"), "/home/ann/Zumro");
  EXPECT_EQ(DefaultMountPoint("/home/ann/"), "/home/ann/Zumro");
  EXPECT_EQ(DefaultMountPoint(""), "Zumro");
}

TEST(IsDriveLetterTest, Table) {
  // The rejected one-character names sit just outside the letter ranges: "@" and "[" around A to
  // Z, "`" and "{" around a to z, so a bound that is off by one fails here. The last entry is one
  // accented letter that takes two bytes in UTF-8.
  const struct {
    std::string_view s;
    bool want;
  } cases[] = {
      {"z:", true},   {"Z:", true},       {"a:", true},         {"A:", true},  {"D:\\", false},
      {"DD:", false}, {":", false},       {"", false},          {"1:", false}, {"@:", false},
      {"[:", false},  {"`:", false},      {"{:", false},        {"d", false},  {"d;", false},
      {":d", false},  {"/mnt/z:", false}, {"\xc3\xa9:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDriveLetter(c.s), c.want) << c.s;
}

// Whether path is a mount, live or dead: its device differs from its
// parent's, or looking it up fails with ENOTCONN.
bool Mounted(const std::string& path) {
  struct stat st, parent;
  // Other failures, such as a folder that does not exist, count as not mounted.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOTCONN;
  // At the root of a mount ".." leads to the folder outside it, so a live mount shows two
  // different devices here.
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return st.st_dev != parent.st_dev;
}

// A temporary folder, fake unmount helpers that append their name and
// arguments to Calls(), and FUSE mounts left behind by a killed rclone.
class MountFolderTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so bin_ already names a path inside the
  // existing root_.
  MountFolderTest() { fs::create_directories(bin_); }

  // Dead mounts go before the folder does.
  void TearDown() override {
    // The working directory belongs to the whole process, so it is put back before the root is
    // deleted and before another test starts.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    auto fusermount3 = base::LookPath("fusermount3", kSystemPath);
    for (const std::string& m : mounts_) {
      // Mounts that the test already cleared are skipped. The helper's result is ignored because
      // the check below looks at the mount itself.
      if (Mounted(m) && fusermount3) {
        (void)base::Run(base::Context::Background(), {*fusermount3, "-uz", "--", m}, {});
      }
      EXPECT_FALSE(Mounted(m)) << m << " is still mounted";
    }
  }

  // The fixture does not create the home folder, so the default mount folder has to be made
  // together with its parent.
  std::vector<std::string> Env(std::string_view path) const {
    return {"HOME=" + root_.Join("home"), "PATH=" + std::string(path)};
  }

  // A helper program name that records its call and then runs tail.
  void Fake(const std::string& name, const std::string& tail) {
    const std::string file = bin_ + "/" + name;
    // The script cuts its own path down to the bare name and appends, so the log shows the order
    // of calls across helpers. The line is written before tail runs, which records a call even
    // when tail fails or replaces the shell.
    WriteFileOrDie(file, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + Calls() + "'\n" + tail + "\n");
    fs::permissions(file, fs::perms(0755));
  }
  // The absolute path keeps the fake from finding itself through PATH, and exec hands the real
  // helper's exit status to the caller.
  static std::string RealUnmount() { return "exec /usr/bin/fusermount3 \"$@\""; }
  std::string Calls() const { return root_.Join("calls"); }

  // Mounts a local folder on mnt with rclone, kills rclone with SIGKILL and
  // leaves the dead mount behind.
  void StaleMount(const std::string& mnt) {
    // A failed ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    auto rclone = base::LookPath("rclone", kSystemPath);
    ASSERT_TRUE(rclone) << rclone.error().Text();
    const std::string src = root_.Join("src");
    fs::create_directories(src);
    WriteFileOrDie(src + "/file.txt", "remote file");
    fs::create_directories(mnt);
    // Recorded before rclone starts, so TearDown cleans up even when an assertion below ends the
    // function early.
    mounts_.push_back(mnt);

    base::SpawnOptions so;
    // The configuration path and HOME both lie in the temporary root, which keeps the user's own
    // rclone settings out of the test.
    so.argv = {*rclone, "mount", src, mnt, "--config", root_.Join("rclone.conf")};
    so.env = {"HOME=" + root_.path(), "PATH=" + std::string(kSystemPath)};
    auto proc = base::Spawn(so);
    ASSERT_TRUE(proc) << proc.error().Text();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!Mounted(mnt) && std::chrono::steady_clock::now() < deadline) {
      // A result holding no value means rclone still runs; an early exit fails at once instead of
      // using up the 20 seconds.
      auto done = proc->TryWait();
      ASSERT_TRUE(done && !done->has_value()) << "rclone mount ended early";
      std::this_thread::sleep_for(50ms);
    }
    // Sampled before the kill but asserted only after the wait, so an rclone that never mounted is
    // still killed and reaped.
    bool mounted = Mounted(mnt);
    // SIGKILL cannot be caught, so rclone gets no chance to unmount on its way out.
    EXPECT_TRUE(proc->Signal(SIGKILL));
    EXPECT_TRUE(proc->Wait());
    ASSERT_TRUE(mounted) << "rclone did not mount " << mnt;
    // The kernel answers from its attribute cache (a second with rclone's
    // defaults) until it asks the dead process.
    deadline = std::chrono::steady_clock::now() + 10s;
    struct stat st;
    while (::stat(mnt.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    // The loop may also have ended at its deadline, so the folder is asked again; this call sets
    // the errno checked next.
    ASSERT_NE(::stat(mnt.c_str(), &st), 0);
    ASSERT_EQ(errno, ENOTCONN) << "not a dead mount: " << mnt;
  }

  // Declared first because bin_ is derived from it.
  TempDir root_{"zumro-mount-"};
  // Fixes the modes of new folders: one created with 0777 would come out as 0755, so an expected
  // 0700 shows that a narrower mode was used.
  UmaskScope umask_{022};
  const std::string bin_ = root_.Join("bin");
  std::string old_cwd_;
  std::vector<std::string> mounts_;
};

// Both fakes would succeed if called, so the missing log at the end shows that no case here ran an
// unmount helper.
TEST_F(MountFolderTest, HealthyFolders) {
  Fake("fusermount3", "exit 0");
  Fake("fusermount", "exit 0");
  const auto env = Env(bin_);
  {
    SCOPED_TRACE("default folder in the home, made owner-only");
    auto got = PrepareMountPoint("", env);
    ASSERT_TRUE(got) << ResultText(got);
    EXPECT_EQ(*got, root_.Join("home/Zumro"));
    EXPECT_EQ(PermissionsOf(*got), 0700);
    EXPECT_EQ(PermissionsOf(root_.Join("home")), 0700);
  }
  {
    SCOPED_TRACE("existing empty folder, kept as it is and named as configured");
    fs::create_directories(root_.Join("open"));
    fs::permissions(root_.Join("open"), fs::perms(0755));
    // The doubled slash, the "." part and the trailing slash must all come back unchanged in the
    // result.
    const std::string configured = root_.path() + "//open/./";
    auto got = PrepareMountPoint(configured, env);
    ASSERT_TRUE(got) << ResultText(got);
    EXPECT_EQ(*got, configured);
    EXPECT_EQ(PermissionsOf(root_.Join("open")), 0755);
  }
  {
    SCOPED_TRACE("a folder holding only a hidden file");
    const std::string folder = root_.Join("hidden");
    fs::create_directories(folder);
    WriteFileOrDie(folder + "/.keep", "");
    auto got = PrepareMountPoint(folder, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "mount folder " + folder +
                                      " is not empty: it holds 1 item(s) (\".keep\") that the "
                                      "drive would hide; move them out of the folder (nothing was "
                                      "deleted or moved), then run `roverevodo mount`");
  }
  {
    SCOPED_TRACE("files left while the drive was stopped: how many, the first three by name");
    const std::string folder = root_.Join("left");
    fs::create_directories(folder + "/sub");
    // Four files and the folder "sub" make 5 items. In sorted order the first three are named,
    // leaving "sub" and "z.bin" as the 2 more, and the escape byte appears as visible text.
    for (const char* name : {"z.bin", "b.txt", "a\x1b[2J.txt", "c.txt"}) {
      WriteFileOrDie(folder + "/" + name, "");
    }
    auto got = PrepareMountPoint(folder, env);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(),
                HasSubstr(" is not empty: it holds 5 item(s) (\"a\\x1b[2J.txt\", \"b.txt\", "
                          "\"c.txt\" and 2 more) "));
    for (const char* name : {"z.bin", "b.txt", "c.txt", "sub"}) {
      EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;  // nothing is moved
    }
  }
  {
    SCOPED_TRACE("a folder locked while the drive was stopped is writable again");
    const std::string folder = root_.Join("locked");
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    LockMountFolder(folder);
    EXPECT_EQ(PermissionsOf(folder), 0555);
    auto got = PrepareMountPoint(folder, env);
    ASSERT_TRUE(got) << ResultText(got);
    EXPECT_EQ(PermissionsOf(folder), 0755);
  }
  {
    SCOPED_TRACE("a file where the folder should be");
    const std::string file = root_.Join("file");
    WriteFileOrDie(file, "x");
    auto got = PrepareMountPoint(file, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "create mount folder " + file + ": mkdir " + file + ": not a directory");
    // The error names the path component that is a file, not the deeper folder that was asked for.
    got = PrepareMountPoint(file + "/sub/mnt", env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "create mount folder " + file + "/sub/mnt: mkdir " + file + ": not a directory");
  }
  EXPECT_FALSE(fs::exists(Calls())) << ReadFileOrEmpty(Calls());
}

TEST_F(MountFolderTest, ReadFailure) {
  const std::string folder = root_.Join("mnt");
  fs::create_directories(folder);
  // Every descriptor number below the limit is in use, so opening the folder fails.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // open returns the lowest free number, so probe is the first one unused. With 0 to 2 open, probe
  // is 3 and a limit of 3 allows only 0 to 2. Lowering just the soft limit lets it be raised again
  // without privileges.
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = PrepareMountPoint(folder, Env(bin_));
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "read mount folder " + folder + ": open " + folder + ": too many open files");
}

TEST_F(MountFolderTest, StaleMountIsCleared) {
  // M in the expected calls stands for the mount path, which is known only once the case runs.
  const struct {
    const char* name;
    std::optional<std::string> fusermount3, fusermount;  // nothing: not on PATH
    std::string calls;
    bool ok;
  } cases[] = {
      {"fusermount3 clears it", RealUnmount(), "exit 0", "fusermount3 -uz -- M\n", true},
      {"fusermount after a failing fusermount3", "exit 1", RealUnmount(),
       "fusermount3 -uz -- M\nfusermount -uz -- M\n", true},
      {"fusermount when there is no fusermount3", std::nullopt, RealUnmount(),
       "fusermount -uz -- M\n", true},
      {"neither clears it", "exit 1", "exit 1", "fusermount3 -uz -- M\nfusermount -uz -- M\n",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Helpers of the previous case must go, or a case without fusermount3 would still find one.
    // Removing a missing file is not an error.
    fs::remove(bin_ + "/fusermount3");
    fs::remove(bin_ + "/fusermount");
    fs::remove(Calls());
    if (c.fusermount3) Fake("fusermount3", *c.fusermount3);
    if (c.fusermount) Fake("fusermount", *c.fusermount);
    // Each case gets its own folder, mnt0 to mnt3, so a mount left by one case cannot affect the
    // next.
    const std::string mnt = root_.Join("mnt") + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(StaleMount(mnt));

    auto got = PrepareMountPoint(mnt, Env(bin_));
    std::string want_calls = c.calls;
    // The match starts at the space, so the M is at the next position and one character is
    // replaced by the path. The loop ends when no placeholder is left.
    for (size_t at; (at = want_calls.find(" M\n")) != std::string::npos;) {
      want_calls.replace(at + 1, 1, mnt);
    }
    EXPECT_EQ(ReadFileOrEmpty(Calls()), want_calls);
    if (c.ok) {
      ASSERT_TRUE(got) << ResultText(got);
      EXPECT_EQ(*got, mnt);
      EXPECT_FALSE(Mounted(mnt));
    } else {
      ASSERT_FALSE(got);
      // The dead mount still occupies the name, so creating the folder fails with "file exists".
      EXPECT_EQ(got.error().Text(),
                "create mount folder " + mnt + ": mkdir " + mnt + ": file exists");
    }
  }
}

// The system's own helpers, and a folder whose name reads like an option.
TEST_F(MountFolderTest, StaleMountClearedBySystemHelpers) {
  // Stored before the change of directory, so TearDown can return even if an assertion fails.
  old_cwd_ = fs::current_path();
  fs::current_path(root_.path());
  // The absolute path keeps rclone from reading the name as an option, and stays valid for
  // TearDown after the working directory changes back.
  ASSERT_NO_FATAL_FAILURE(StaleMount(root_.Join("-mnt")));
  auto got = PrepareMountPoint("-mnt", Env(kSystemPath));
  ASSERT_TRUE(got) << ResultText(got);
  EXPECT_EQ(*got, "-mnt");
  EXPECT_FALSE(Mounted(root_.Join("-mnt")));
  // The plain folder underneath is back, without the file.txt that the mount showed.
  EXPECT_TRUE(fs::is_empty(root_.Join("-mnt")));
}

}  // namespace
}  // namespace zumro::agent
