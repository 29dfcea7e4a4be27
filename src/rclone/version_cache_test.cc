/*
 * Runs CachedBinaryVersion on small shell scripts in a temporary folder that print a version line.
 * CountingRclone writes such a script, which leaves one byte in a side file per run, so a test can
 * tell an answer out of the cache file from one for which the program ran. The tests also read the
 * cache file itself for its mode, the entry written and the entry dropped.
 */
#include "rclone/version_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/testing.h"

namespace zumro::rclone {
namespace {

using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

// A program that answers "version" as rclone does and counts its runs in
// the file runs.
class CountingRclone {
 public:
  explicit CountingRclone(const TempDir& dir) : dir_(dir) { Write("1.68.2"); }

  // Writes the program in place (the same inode).
  void Write(const std::string& version, const std::string& extra = "") {
    WriteFileOrDie(path_, Script(version, extra));
    ::chmod(path_.c_str(), 0755);
  }
  // Puts a new file in its place (another inode).
  void Replace(const std::string& version) {
    // The new file is made while the old one still exists, so the two cannot share an inode
    // number, and in the same folder, so the rename stays inside one file system.
    const std::string fresh = path_ + ".new";
    WriteFileOrDie(fresh, Script(version, ""));
    ::chmod(fresh.c_str(), 0755);
    ASSERT_EQ(std::rename(fresh.c_str(), path_.c_str()), 0);
  }
  int Runs() const { return static_cast<int>(ReadFileOrEmpty(runs_).size()); }
  const std::string& path() const { return path_; }

 private:
  std::string Script(const std::string& version, const std::string& extra) const {
    // The byte is written before extra, so a script that extra ends early with "exit 3" still
    // counts as a run.
    return "#!/bin/sh\nprintf x >>'" + runs_ + "'\n" + extra + "echo 'rclone v" + version +
           "'\necho '- os/version: debian 12.11 (64 bit)'\n";
  }

  // Stands before path_ and runs_ because their initializers use it, and members are initialized
  // in the order of declaration.
  const TempDir& dir_;
  const std::string path_ = dir_.Join("rclone");
  const std::string runs_ = dir_.Join("runs");
};

TEST(CachedBinaryVersionTest, AsksAgainOnlyWhenTheProgramChanged) {
  struct Case {
    const char* name;
    std::function<void(CountingRclone&)> change;
    const char* want;
    bool asked;
  };
  // The cases move different parts of the key: "1.69.10" is one character longer than "1.68.2" and
  // changes the size, while "1.70.0" is just as long but comes with another inode.
  const Case cases[] = {
      {"unchanged", [](CountingRclone&) {}, "1.68.2", false},
      {"rewritten in place with another size", [](CountingRclone& r) { r.Write("1.69.10"); },
       "1.69.10", true},
      {"replaced by a file of the same size", [](CountingRclone& r) { r.Replace("1.70.0"); },
       "1.70.0", true},
      {"touched",
       [](CountingRclone& r) {
         // Size and inode stay, and the modification time becomes 10^18 in mtime_ns, which still
         // fits an int64_t. The version stays too, so the run count alone shows that the program
         // was asked.
         struct timeval times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimes(r.path().c_str(), times), 0);
       },
       "1.68.2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CountingRclone rclone(dir);
    // The folder "cache" does not exist yet, so the first answer is kept only if writing it
    // creates the folder.
    const std::string cache = dir.Join("cache/rclone-version.json");
    ASSERT_EQ(ResultText(CachedBinaryVersion(base::Context::Background(), rclone.path(), cache)),
              "ok");
    ASSERT_EQ(rclone.Runs(), 1);
    c.change(rclone);
    const int before = rclone.Runs();
    auto version = CachedBinaryVersion(base::Context::Background(), rclone.path(), cache);
    ASSERT_TRUE(version) << ResultText(version);
    EXPECT_EQ(*version, c.want);
    EXPECT_EQ(rclone.Runs() - before, c.asked ? 1 : 0);
    // The new answer is remembered in turn.
    const int after = rclone.Runs();
    EXPECT_EQ(ResultText(CachedBinaryVersion(base::Context::Background(), rclone.path(), cache)),
              "ok");
    EXPECT_EQ(rclone.Runs(), after);
    EXPECT_EQ(PermissionsOf(cache), 0600);
  }
}

TEST(CachedBinaryVersionTest, FailuresAreNotRemembered) {
  TempDir dir;
  CountingRclone rclone(dir);
  const std::string cache = dir.Join("rclone-version.json");
  rclone.Write("1.68.2", "exit 3\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ResultText(CachedBinaryVersion(base::Context::Background(), rclone.path(), cache)),
              "run " + rclone.path() + " version: exit status 3");
  }
  EXPECT_EQ(rclone.Runs(), 2);
  // Remember is called only with a version in hand, so two failures leave no cache file at all.
  EXPECT_EQ(ReadFileOrEmpty(cache), "");

  // stat fails for this path, so there is no key, and the cache is neither read nor written.
  const std::string missing = dir.Join("missing");
  EXPECT_EQ(ResultText(CachedBinaryVersion(base::Context::Background(), missing, cache)),
            "run " + missing + " version: fork/exec " + missing + ": no such file or directory");
}

TEST(CachedBinaryVersionTest, ABrokenOrForeignFileCountsAsEmpty) {
  // ReadEntries drops the first two whole. The last two are objects, but their entry is no object
  // or has a size that is no number, so Remembered finds nothing and "9.9.9" is not returned.
  const char* const contents[] = {
      "not json",
      "[]",
      R"({"PATH": "1.68.2"})",
      R"({"PATH": {"size": "x", "mtime_ns": 0, "inode": 0, "version": "9.9.9"}})",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    CountingRclone rclone(dir);
    const std::string cache = dir.Join("rclone-version.json");
    std::string text = content;
    if (auto at = text.find("PATH"); at != std::string::npos) text.replace(at, 4, rclone.path());
    WriteFileOrDie(cache, text);
    auto version = CachedBinaryVersion(base::Context::Background(), rclone.path(), cache);
    ASSERT_TRUE(version) << ResultText(version);
    EXPECT_EQ(*version, "1.68.2");
    EXPECT_EQ(rclone.Runs(), 1);
    auto parsed = base::ParseJson(ReadFileOrEmpty(cache));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[rclone.path()]["version"], "1.68.2");
  }
}

TEST(CachedBinaryVersionTest, WithoutACacheFileEveryCallAsks) {
  TempDir dir;
  CountingRclone rclone(dir);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ResultText(CachedBinaryVersion(base::Context::Background(), rclone.path(), "")),
              "ok");
  }
  EXPECT_EQ(rclone.Runs(), 2);
}

TEST(CachedBinaryVersionTest, KeepsTheNewestEntries) {
  TempDir dir;
  const std::string cache = dir.Join("rclone-version.json");
  std::vector<std::string> programs;
  // Runs one program more than the limit: with 16 entries kept, the 17th answer drops that of
  // rclone-0 before it is added, which leaves 16 again.
  for (size_t i = 0; i <= kVersionCacheEntries; ++i) {
    programs.push_back(dir.Join("rclone-" + std::to_string(i)));
    WriteFileOrDie(programs.back(), "#!/bin/sh\necho 'rclone v1.68." + std::to_string(i) + "'\n");
    ::chmod(programs.back().c_str(), 0755);
    ASSERT_EQ(ResultText(CachedBinaryVersion(base::Context::Background(), programs.back(), cache)),
              "ok");
  }
  auto parsed = base::ParseJson(ReadFileOrEmpty(cache));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), kVersionCacheEntries);
  EXPECT_FALSE(parsed->contains(programs.front())) << "the oldest answer goes first";
  EXPECT_TRUE(parsed->contains(programs.back()));
}

}  // namespace
}  // namespace zumro::rclone
