/*
 * Checks Parse with two tables, one of whole texts and one of drive values. The first compares all
 * three fields of the login, or the error when none is expected. The second keeps user and key
 * fixed, so that the drive is the one thing that varies.
 */
#include "legacy/login_file.h"

#include <gtest/gtest.h>

#include <string>

namespace zumro::legacy {
namespace {

struct Case {
  const char* name;
  std::string text;
  // Empty user: the text has no login.
  std::string user, key, drive;
};

TEST(ParseTest, Table) {
  // As long as the parser's line limit, which is private to it, so the two must change together.
  // "note=" takes 5 bytes, so substr(5) leaves 65531 and the line is exactly 65536. With substr(6)
  // the carriage return supplies the last byte. The whole string after "note=" makes 65541, which
  // is over.
  const std::string kLong(64 * 1024, 'x');
  const Case cases[] = {
      {"quotes, CRLF, any order", "drive = e\r\nkey = s3cret\r\nuser = \"ann@example.com\"\r\n",
       "ann@example.com", "s3cret", "E:"},
      {"LF, no final line end", "user=a@b\nkey=k", "a@b", "k", ""},
      {"white space around names and values", "\t user \t=\t a@b  \nkey= k \n", "a@b", "k", ""},
      {"Unicode white space trimmed", "user =\u00a0a@b\u3000\nkey = k", "a@b", "k", ""},
      {"white space and quotes inside the quotes stay", "user = \" a b \"\nkey = \"p\"w\"", " a b ",
       "p\"w", ""},
      {"quotes that do not pair", "user = \"\"a@b\nkey = k\"\"\"", "a@b", "k", ""},
      {"value with =", "user = a@b\nkey = a=b", "a@b", "a=b", ""},
      {"last line wins", "user = old\nkey = k\nuser = new\n", "new", "k", ""},
      {"comments, blank lines and other names skipped",
       "# old app\n\n[login]\nserver = x\n#user = c@d\nuser = a@b\nkey = k\n", "a@b", "k", ""},
      {"a line of exactly 64 KiB still counts", "user = a@b\nnote=" + kLong.substr(5) + "\nkey = k",
       "a@b", "k", ""},
      {"a line of exactly 64 KiB before CR LF",
       "user = a@b\nnote=" + kLong.substr(6) + "\r\nkey = k", "a@b", "k", ""},
      {"a longer line ends the reading", "user = a@b\nkey = k\nnote=" + kLong + "\nkey = other\n",
       "a@b", "k", ""},
      {"keys after a longer line are lost", "user = a@b\nnote=" + kLong + "\nkey = k\n", "", "",
       ""},
      {"no key", "user = a@b\n", "", "", ""},
      {"no user", "key = k\ndrive = e\n", "", "", ""},
      {"key of only quotes", "user = a@b\nkey = \"\"\n", "", "", ""},
      {"user of only quotes", "user = \"\"\"\nkey = k\n", "", "", ""},
      {"names in other cases are not the names", "User = a@b\nKEY = k\nkey = k\n", "", "", ""},
      {"empty text", "", "", "", ""},
      {"a later empty value clears", "user = a@b\nkey = k\nkey =\n", "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    // An empty expected user stands for failure, and the continue keeps the loop from reading a
    // login that got does not hold.
    if (c.user.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().SameAs(kErrNoLegacyLogin)) << c.name;
      EXPECT_EQ(got.error().Text(), "legacy config has no login");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->user, c.user) << c.name;
    EXPECT_EQ(got->key.Reveal(), c.key) << c.name;
    EXPECT_EQ(got->drive, c.drive) << c.name;
  }
}

TEST(ParseTest, DriveForms) {
  // The forms left unchanged fail different tests: "dd" has no colon in second place, "d:x" has no
  // slash in third, and d: with two backslashes is four bytes long. The bytes c3 a9 are one
  // non-ASCII letter, so the first byte already fails.
  const struct {
    std::string value, want;
  } cases[] = {
      {"e", "E:"},    {"E", "E:"},          {"d:", "D:"},     {"D:", "D:"},
      {"d:\\", "D:"}, {"z:/", "Z:"},        {"\"q:\"", "Q:"}, {"dd", "dd"},
      {"1", "1"},     {"1:", "1:"},         {"d;", "d;"},     {"d:\\\\", "d:\\\\"},
      {"d:x", "d:x"}, {"d:\\x", "d:\\x"},   {":", ":"},       {"\xc3\xa9", "\xc3\xa9"},
      {"dd:", "dd:"}, {"/mnt/z", "/mnt/z"}, {"", ""},
  };
  for (const auto& c : cases) {
    // Quotes are trimmed before the drive is normalised, so a quoted q: still becomes Q:.
    auto got = Parse("user = a@b\nkey = k\ndrive = " + c.value + "\n");
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(got->drive, c.want) << c.value;
  }
}

}  // namespace
}  // namespace zumro::legacy
