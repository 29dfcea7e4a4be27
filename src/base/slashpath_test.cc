/*
 * Table tests for the four path functions, each row an input and the exact text wanted. The clean
 * table also feeds every wanted result back in, which must come out unchanged. The join, base and
 * dir tables lean on edge cases where an empty element, a root or a trailing slash changes the
 * answer.
 */
#include "base/slashpath.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zumro::base {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

// The longest row shows the barrier at work: "abc/def/../../../ghi/jkl/../../../mno" shrinks to
// nothing, gains a ".." that has to stay, grows to "../ghi/jkl", shrinks back to "..", gains a
// second ".." and ends as "../../mno".
TEST(CleanSlashPathTest, Table) {
  const PathCase kCases[] = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Trailing slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Repeated slashes.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"//", "/"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"/.", "/"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/../..", "/"},
      // Combinations and names made of dots.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"..abc/.x/x.", "..abc/.x/x."},
      {"a/.../b", "a/.../b"},
      {"a/b/.../..", "a/b"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CleanSlashPath(c.in), c.want) << '"' << c.in << '"';
    // Clean is idempotent.
    EXPECT_EQ(CleanSlashPath(c.want), c.want) << '"' << c.want << '"';
  }
}

// A slash at the start of the second element does not restart at the root: "a" and "/b" become
// "a//b", then "a/b". A ".." in the second element can climb out of the first, as "a" with
// "../../b" gives "../b".
TEST(JoinSlashPathTest, Table) {
  const struct {
    std::string_view a, b, want;
  } kCases[] = {
      {"", "", ""},
      {"a", "b", "a/b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/", "a", "/a"},
      {"/", "", "/"},
      {"", "/", "/"},
      {"a/", "b", "a/b"},
      {"a/", "", "a"},
      {"a", "/b", "a/b"},
      {"/a/", "/b/", "/a/b"},
      {"a", "../b", "b"},
      {"a", "../../b", "../b"},
      {".", "", "."},
      {"", ".", "."},
      {"a//b", "c/./d", "a/b/c/d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JoinSlashPath(c.a, c.b), c.want) << '"' << c.a << "\" \"" << c.b << '"';
  }
}

// Trailing slashes go before the last element is sought, so "/a//" gives "a", and a path of
// slashes alone gives "/".
TEST(SlashBaseTest, Table) {
  const PathCase kCases[] = {
      {"", "."},          {".", "."},     {"/.", "."},        {"/", "/"},       {"////", "/"},
      {"x/", "x"},        {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"}, {"/a//", "a"},  {"a/..", ".."},     {"..", ".."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SlashBase(c.in), c.want) << '"' << c.in << '"';
  }
}

// A trailing slash counts as the end of the folder part, so "x/" gives "x" here and also from
// SlashBase.
TEST(SlashDirTest, Table) {
  const PathCase kCases[] = {
      {"", "."},          {".", "."},
      {"/.", "/"},        {"/", "/"},
      {"////", "/"},      {"/foo", "/"},
      {"x/", "x"},        {"abc", "."},
      {"abc/def", "abc"}, {"abc////def", "abc"},
      {"a/b/.x", "a/b"},  {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"}, {"a/../b", "."},
      {"../a", ".."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SlashDir(c.in), c.want) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace zumro::base
