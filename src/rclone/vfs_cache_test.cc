/*
 * Feeds JSON records through temporary files to ReadCacheMeta and VfsCachedWhole, and plain
 * strings to FolderOfRemote, SplitRemote and MetaFolderOf. The first test shows which damage fails
 * the reading and which costs only the ranges; the second shows what either does to the answer
 * whether a file is whole. The string functions touch no disk, so the paths given to them need not
 * exist.
 */
#include "rclone/vfs_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"

namespace zumro::rclone {
namespace {

using base::testing::TempDir;
using base::testing::WriteFileOrDie;

TEST(ReadCacheMetaTest, ReadsTheRecordAsRcloneDoes) {
  struct Case {
    const char* name;
    const char* meta;
    // Whether the record can be read at all; want is compared only when it can.
    bool ok;
    CacheMeta want;
  };
  const std::vector<CacheRange> one{{.pos = 0, .size = 3}};
  // A want without size or ranges expects none, not 0 or an empty list: {"Fingerprint":"f"} reads
  // well and has no size. "Rs":[{}] gives one range whose pos and size are both -1.
  const Case cases[] = {
      {"as rclone writes it",
       R"({"ModTime":"2024-05-01T10:00:00Z","Size":3,"Rs":[{"Pos":0,"Size":3}],"Dirty":true})",
       true,
       {.size = 3, .dirty = true, .ranges = one}},
      {"keys in any case",
       R"({"size":3,"DIRTY":true,"rs":[{"pos":0,"size":3}]})",
       true,
       {.size = 3, .dirty = true, .ranges = one}},
      {"nothing but unknown keys", R"({"Fingerprint":"f"})", true, {}},
      {"a range without its keys",
       R"({"Size":3,"Rs":[{}]})",
       true,
       {.size = 3, .ranges = std::vector<CacheRange>{{}}}},
      // A damaged list of ranges must not hide a file that waits to upload.
      {"damaged ranges",
       R"({"Size":3,"Dirty":true,"Rs":[{"Pos":"0"}]})",
       true,
       {.size = 3, .dirty = true}},
      {"ranges of the wrong kind",
       R"({"Size":3,"Dirty":true,"Rs":{}})",
       true,
       {.size = 3, .dirty = true}},
      {"size of the wrong kind", R"({"Size":"3","Dirty":true})", false, {}},
      {"a fractional size", R"({"Size":3.5})", false, {}},
      {"dirty of the wrong kind", R"({"Size":3,"Dirty":"yes"})", false, {}},
      {"not an object", R"([1,2])", false, {}},
      {"null", "null", false, {}},
      {"damaged", R"({"Size":3,)", false, {}},
  };
  TempDir dir("rclone-vfsmeta-");
  for (const Case& c : cases) {
    const std::string path = dir.Join(c.name);
    WriteFileOrDie(path, c.meta);
    auto got = ReadCacheMeta(path);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(ReadCacheMeta(dir.Join("missing")));
}

TEST(VfsCachedWholeTest, OnlyOneRangeFromTheStartOrADirtyFileIsWhole) {
  struct Case {
    const char* name;
    const char* meta;  // nullptr: no record file
    // The size asked about, which may differ from the record's "Size".
    int64_t size;
    bool whole;
  };
  // "not an object" and "no metadata" ask for size 0, which needs no ranges to be whole, so the no
  // must come from the failed reading. In "range of the wrong kind" the reading succeeds, but
  // without ranges and without "Dirty" nothing shows the bytes as cached.
  const Case cases[] = {
      {"one range covering it", R"({"Size":100,"Rs":[{"Pos":0,"Size":100}]})", 100, true},
      {"a range longer than the file", R"({"Size":100,"Rs":[{"Pos":0,"Size":4096}]})", 100, true},
      {"another size", R"({"Size":100,"Rs":[{"Pos":0,"Size":100}]})", 101, false},
      {"two ranges covering it", R"({"Size":100,"Rs":[{"Pos":0,"Size":50},{"Pos":50,"Size":50}]})",
       100, false},
      {"a range starting later", R"({"Size":100,"Rs":[{"Pos":1,"Size":100}]})", 100, false},
      {"a range ending early", R"({"Size":100,"Rs":[{"Pos":0,"Size":99}]})", 100, false},
      {"no ranges", R"({"Size":100,"Rs":[]})", 100, false},
      {"no range key", R"({"Size":100})", 100, false},
      {"dirty without ranges", R"({"Size":100,"Dirty":true})", 100, true},
      {"dirty but another size", R"({"Size":100,"Dirty":true})", 99, false},
      {"empty file", R"({"Size":0})", 0, true},
      {"other keys ignored",
       R"({"Size":3,"ATime":"x","Rs":[{"Pos":0,"Size":3}],"Fingerprint":"f"})", 3, true},
      {"damaged", R"({"Size":100,"Rs":[{"Pos":0,)", 100, false},
      {"size of the wrong kind", R"({"Size":"100","Dirty":true})", 100, false},
      {"range of the wrong kind", R"({"Size":100,"Rs":[{"Pos":"0","Size":100}]})", 100, false},
      {"not an object", R"([1,2])", 0, false},
      {"no metadata", nullptr, 0, false},
  };
  TempDir dir("agent-vfsmeta-");
  for (const Case& c : cases) {
    // Names must differ here: "no metadata" relies on no earlier case having written its file.
    const std::string path = dir.Join(c.name);
    if (c.meta != nullptr) WriteFileOrDie(path, c.meta);
    EXPECT_EQ(VfsCachedWhole(path, c.size), c.whole) << c.name;
  }
}

TEST(VfsCacheLayoutTest, FoldersOfARemote) {
  struct Case {
    const char* folder;
    const char* name;
    bool belongs;
  };
  // A shared beginning is not enough: "zumro2" has no "{" after the name, and "zumro{_CPSF" lacks
  // the closing "}".
  const Case cases[] = {
      {"zumro", "zumro", true},        {"zumro{_CPSF}", "zumro", true},  {"zumro2", "zumro", false},
      {"zumro{_CPSF", "zumro", false}, {"other{_CPSF}", "zumro", false}, {"anything", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderOfRemote(c.folder, c.name), c.belongs) << c.folder << " of " << c.name;
  }

  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitRemote("zumro:alice@example.com"), Split("zumro", "alice@example.com"));
  // Slashes go from both ends of the path: "//c//" becomes "c".
  EXPECT_EQ(SplitRemote("zumro://c//"), Split("zumro", "c"));
  // Without a name the path is dropped too, not returned alone.
  EXPECT_EQ(SplitRemote(":c"), Split());
  EXPECT_EQ(SplitRemote("zumro"), Split());

  EXPECT_EQ(MetaFolderOf("/c/cache", "/c/cache/vfsMeta/zumro{x}/alice"), "zumro{x}");
  // The doubled and the trailing "/" are cleaned away before the prefix is compared.
  EXPECT_EQ(MetaFolderOf("/c/cache", "/c/cache//vfsMeta/zumro/"), "zumro");
  EXPECT_EQ(MetaFolderOf("/c/cache", "/elsewhere/vfsMeta/zumro/alice"), "");
}

}  // namespace
}  // namespace zumro::rclone
