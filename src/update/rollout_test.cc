#include "update/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/testing.h"
#include "base/text.h"
#include "update/manifest.h"

namespace zumro::update {
namespace {

using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

bool IsLowerHexId(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

TEST(InstallIDTest, MakesOneAndKeepsIt) {
  TempDir tmp;
  const std::string folder = tmp.Join("config/deeper");
  auto id = InstallID(folder);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(IsLowerHexId(*id)) << *id;
  EXPECT_EQ(ReadFileOrEmpty(folder + "/install-id"), *id + "\n");
  EXPECT_EQ(PermissionsOf(folder + "/install-id"), 0600);
  EXPECT_EQ(PermissionsOf(folder), 0700);

  auto again = InstallID(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST(InstallIDTest, ExistingContent) {
  const std::string good = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string content;
    bool kept;  // returned as it is (trimmed) and the file left alone
  } cases[] = {
      {good + "\n", true},
      {"  \n" + good + " \r\n\t", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},  // upper case stays upper case
      {"", false},
      {good.substr(1), false},        // 31 characters
      {good + "0", false},            // 33
      {good.substr(1) + "g", false},  // 32, one not hexadecimal
      {"0123456789abcdef 0123456789abcde", false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string file = tmp.Join("install-id");
    WriteFileOrDie(file, c.content);
    auto id = InstallID(tmp.path());
    ASSERT_TRUE(id) << c.content << ": " << id.error().Text();
    if (c.kept) {
      EXPECT_EQ(*id, std::string(base::TrimSpace(c.content))) << c.content;
      EXPECT_EQ(ReadFileOrEmpty(file), c.content) << c.content;
    } else {
      EXPECT_TRUE(IsLowerHexId(*id)) << c.content << " -> " << *id;
      EXPECT_EQ(ReadFileOrEmpty(file), *id + "\n") << c.content;
    }
  }
}

TEST(InstallIDTest, ReadAndWriteFailuresAreErrors) {
  TempDir tmp;
  // A folder where the file belongs: reading fails (not as a missing file),
  // and nothing is made.
  ASSERT_EQ(::mkdir(tmp.Join("install-id").c_str(), 0700), 0);
  auto id = InstallID(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_FALSE(base::IsNotExist(id.error())) << id.error().Text();

  // A configuration folder through a file: cannot be made.
  WriteFileOrDie(tmp.Join("file"), "x");
  EXPECT_FALSE(InstallID(tmp.Join("file/config")));
}

TEST(RolloutTest, BucketMatchesItsDefinition) {
  // Values computed apart: SHA-256(seed || 0x00 || id), first 8 bytes big
  // endian, modulo 100.
  struct Case {
    const char* seed;
    const char* id;
    int bucket;
  } cases[] = {
      {"3.2.4", "0123456789abcdef0123456789abcdef", 30},
      {"june", "0123456789abcdef0123456789abcdef", 0},
      {"abc", "def", 43},
      {"ab", "cdef", 77},  // the zero byte keeps "ab|cdef" apart from "abc|def"
      {"3.2.4", "0000000000000000000000000000000b", 0},
      {"3.2.4", "0000000000000000000000000000002a", 49},
      {"3.2.4", "00000000000000000000000000000010", 50},
      {"3.2.4", "00000000000000000000000000000013", 99},
  };
  for (const Case& c : cases) EXPECT_EQ(Bucket(c.seed, c.id), c.bucket) << c.seed << "/" << c.id;
}

TEST(RolloutTest, Percent) {
  struct Case {
    std::optional<int64_t> rollout;
    int percent;
  } cases[] = {{std::nullopt, 100}, {100, 100}, {150, 100}, {50, 50}, {0, 0}, {-5, 0}, {1, 1}};
  for (const Case& c : cases) {
    Manifest m{.rollout = c.rollout};
    EXPECT_EQ(m.RolloutPercent(), c.percent) << c.rollout.value_or(-999);
  }
}

TEST(RolloutTest, InRollout) {
  const std::string b49 = "0000000000000000000000000000002a";  // bucket 49 for seed 3.2.4
  const std::string b50 = "00000000000000000000000000000010";  // bucket 50 for seed 3.2.4
  const std::string b0 = "0000000000000000000000000000000b";   // bucket 0 for seed 3.2.4
  struct Case {
    std::optional<int64_t> rollout;
    std::string salt;
    std::string id;
    bool in;
  } cases[] = {
      {std::nullopt, "", "", true},  // every installation, without an id too
      {100, "", "", true},
      {150, "", b50, true},
      {0, "", b0, false},
      {-1, "", b0, false},
      {50, "", b49, true},
      {50, "", b50, false},
      {1, "", b0, true},
      {99, "", "", false},  // no id: no partial roll-out
      // The salt replaces the version as the seed: bucket 0 for "june".
      {1, "june", "0123456789abcdef0123456789abcdef", true},
      {30, "", "0123456789abcdef0123456789abcdef", false},
      {31, "", "0123456789abcdef0123456789abcdef", true},
  };
  for (const Case& c : cases) {
    Manifest m{.version = "3.2.4", .rollout = c.rollout, .rollout_salt = c.salt};
    EXPECT_EQ(m.InRollout(c.id), c.in)
        << c.rollout.value_or(-999) << " salt=" << c.salt << " id=" << c.id;
  }
}

}  // namespace
}  // namespace zumro::update
