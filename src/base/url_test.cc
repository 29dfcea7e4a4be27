/*
 * Checks the escapers against one table of inputs, then the joining of form fields and the lenient
 * decoding of query text, including malformed escapes and a round trip.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace zumro::base {
namespace {

// The row "q?;," tells a segment from a path: both escape '?', but only the segment escapes ';'
// and ','.
TEST(UrlTest, EscapingTable) {
  struct Case {
    std::string in, segment, path, query;
  };
  const Case cases[] = {
      {"a.b-c_d~e", "a.b-c_d~e", "a.b-c_d~e", "a.b-c_d~e"},
      {"ann+box@mail.example", "ann+box@mail.example", "ann+box@mail.example",
       "ann%2Bbox%40mail.example"},
      {"a/b", "a%2Fb", "a/b", "a%2Fb"},
      {"x y", "x%20y", "x%20y", "x+y"},
      {"q?;,", "q%3F%3B%2C", "q%3F;,", "q%3F%3B%2C"},
      {"$&=:", "$&=:", "$&=:", "%24%26%3D%3A"},
      {"100%", "100%25", "100%25", "100%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeQuery(c.in), c.query) << c.in;
  }
}

TEST(UrlTest, FormEncodeKeepsOrder) {
  EXPECT_EQ(FormEncode({{"email", "a+b@x.example"}, {"password", "p w&d"}}),
            "email=a%2Bb%40x.example&password=p+w%26d");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(UrlTest, UnescapeQuery) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"p+w%26d", "p w&d"}, {"a%2Bb%40x", "a+b@x"}, {"%2f%2F", "//"},       {"100%", "100%"},
      {"%4", "%4"},         {"%zz1", "%zz1"},       {"%C3%A9", "\xc3\xa9"}, {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(UnescapeQuery(c.in), c.want) << c.in;
  // The '+' survives because it is escaped as %2B, which leaves a bare '+' to stand for the space
  // alone.
  EXPECT_EQ(UnescapeQuery(EscapeQuery("a b+c/&=?%")), "a b+c/&=?%");
}

}  // namespace
}  // namespace zumro::base
