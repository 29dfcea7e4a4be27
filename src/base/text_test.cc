/*
 * Checks the text helpers with tables of inputs and wanted results, and with sweeps over the whole
 * range of code points. The tables sit on the edges: the first and last value of each UTF-8
 * length, overlong and cut-off sequences, surrogates and values above U+10FFFF. The sweeps compare
 * IsPrintable and ToLower with the system's Unicode data, IsSpace with a written list, and
 * AppendRune with DecodeRune. The tests share no state beyond the QuoteCase type, so they can run
 * in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zumro::base {
namespace {

using namespace std::string_view_literals;

// An input and its wanted result, used for quoting, unquoting, trimming and lower-casing alike. An
// input with a NUL in it needs the sv suffix: a plain literal would convert by strlen and end at
// the first NUL.
struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, Table) {
  const QuoteCase kCases[] = {
      {""sv, R"("")"},
      {"abc"sv, R"("abc")"},
      {"a b"sv, R"("a b")"},
      {"it's"sv, R"("it's")"},
      {"a\"b\\c"sv, R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"},
      // Other control bytes and DEL.
      {"\x00\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"},
      {"\x1b[0m"sv, R"("\x1b[0m")"},
      // Ill-formed sequences, byte by byte.
      {"\x80"sv, R"("\x80")"},
      {"\xff\xfe"sv, R"("\xff\xfe")"},
      {"\xc0\xaf"sv, R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"},          // overlong, 3 bytes
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82"sv, R"("\xe2\x82")"},                  // cut short at the end
      {"\xe2\x82"
       "A"sv,
       R"("\xe2\x82A")"},  // cut short before a letter
      {"a\xffz"sv, R"("a\xffz")"},
      // Printable: letters, marks, numbers, punctuation, symbols.
      {"café"sv, R"("café")"},
      {"e\u0301"sv, "\"e\u0301\""},  // combining mark
      {"日本語.txt"sv, R"("日本語.txt")"},
      {"€½§"sv, R"("€½§")"},
      {"\U00010400"sv, "\"\U00010400\""},  // letter above U+FFFF
      {"\U0001F600"sv, "\"\U0001F600\""},  // symbol above U+FFFF
      {"\uFFFD"sv, "\"\uFFFD\""},          // a real U+FFFD is printable
      // Spaces other than U+0020, format and other non-printable characters.
      {"\u00a0"sv, R"("\u00a0")"},
      {"\u0085"sv, R"("\u0085")"},
      {"\u0080\u009f"sv, R"("\u0080\u009f")"},
      {"\u00ad"sv, R"("\u00ad")"},
      {"a\u200bb"sv, R"("a\u200bb")"},
      {"\ufeffx"sv, R"("\ufeffx")"},
      {"\u2028\u2029"sv, R"("\u2028\u2029")"},
      {"\u3000"sv, R"("\u3000")"},
      {"\ue000"sv, R"("\ue000")"},          // private use
      {"\U000F0000"sv, R"("\U000f0000")"},  // private use above U+FFFF
      {"\U000E0001"sv, R"("\U000e0001")"},  // format above U+FFFF
      {"\U0002FFFE"sv, R"("\U0002fffe")"},  // unassigned
      {"\U0010FFFF"sv, R"("\U0010ffff")"},
  };
  for (const auto& c : kCases) {
    // PrintToString shows NULs and ill-formed bytes as escapes, so a failure names its input
    // readably.
    EXPECT_EQ(Quote(c.in), c.want) << "input " << testing::PrintToString(std::string(c.in));
  }
}

// Includes forms that Quote does not write: \', octal, and upper-case hexadecimal digits. \101 is
// 1 * 64 + 0 * 8 + 1 = 65, the letter A, and \000 must give a NUL inside the result rather than
// end it.
TEST(UnquoteTest, Accepts) {
  const QuoteCase kCases[] = {
      // {quoted, want}
      {R"("")", ""sv},
      {R"("abc")", "abc"sv},
      {R"("a\"b\\c")", "a\"b\\c"sv},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"sv},
      {R"("\'")", "'"sv},
      {R"("it's")", "it's"sv},
      {R"("\x41\x7f\xff")", "A\x7f\xff"sv},
      {R"("\x4A\x4a")", "JJ"sv},
      {R"("\101\000\377")", "A\0\xff"sv},
      {R"("\u00e9\u00A0")", "é\u00a0"sv},
      {R"("\U0001f600")", "\U0001F600"sv},
      {R"("\U0010ffff")", "\U0010FFFF"sv},
      {"\"tab\there\""sv, "tab\there"sv},  // a raw tab
      {"\"\xff\""sv, "\xff"sv},            // raw bytes are kept
      {R"("日本語")", "日本語"sv},
  };
  for (const auto& c : kCases) {
    auto got = Unquote(c.in);
    // Stops the test before the dereference below, which needs a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Missing or wrong outer quotes, a stray quote or raw newline inside, and escapes that are
// unknown, too short or out of range. In "\128" the 8 is no octal digit, and in "\U0000123" one of
// eight digits is missing.
TEST(UnquoteTest, Rejects) {
  const std::string_view kCases[] = {
      ""sv,
      R"(")"sv,
      R"(abc)"sv,
      R"("abc)"sv,
      R"(abc")"sv,
      R"('abc')"sv,
      R"(`abc`)"sv,
      R"("a"b")"sv,
      R"("\")"sv,
      R"("\q")"sv,
      R"("\x4")"sv,
      R"("\x4g")"sv,
      R"("\u12")"sv,
      R"("\u123g")"sv,
      R"("\U0000123")"sv,
      R"("\ud800")"sv,
      R"("\udfff")"sv,
      R"("\U00110000")"sv,
      R"("\12")"sv,
      R"("\128")"sv,
      R"("\400")"sv,
      "\"a\nb\""sv,
      R"("abc" )"sv,
  };
  for (std::string_view c : kCases) {
    auto got = Unquote(c);
    // The streamed part runs only when the expectation fails, that is when got holds a value, so
    // the dereference is valid there.
    EXPECT_FALSE(got.has_value()) << c << " gave " << testing::PrintToString(*got);
  }
  // The message quotes the whole input, outer quotes included, so each of its quote marks and its
  // backslash appears escaped.
  EXPECT_EQ(Unquote(R"("\q")").error().Text(), R"(invalid quoted text "\"\\q\"")");
}

// Quote must lose nothing, whatever the bytes: Unquote has to give back the same name, NULs and
// ill-formed sequences included.
TEST(UnquoteTest, RoundTripsOddNames) {
  const std::string_view kNames[] = {
      ""sv,
      "plain.txt"sv,
      "with space and \"quotes\" and \\back\\slashes"sv,
      "\x00\x01\x02\x1f\x7f\t\n\r"sv,
      "bad\xff\xfe bytes \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82"sv,
      "\u00a0nbsp\u200bzwsp\ufeffbom\u2028"sv,
      "\U00010400\U0001F600\U000F0000\U0010FFFF"sv,
      "ünïcödé 日本 🎉"sv,
      "'single' `back`"sv,
      "\uFFFD real replacement"sv,
  };
  for (std::string_view name : kNames) {
    auto got = Unquote(Quote(name));
    ASSERT_TRUE(got.has_value()) << Quote(name);
    EXPECT_EQ(*got, name) << Quote(name);
  }
}

// Samples of the printable categories, then controls, spaces, format characters, surrogates,
// private use and unassigned values. The last two lie beyond U+10FFFF, which the sweep over the
// Unicode data does not reach.
TEST(IsPrintableTest, Categories) {
  struct Case {
    char32_t c;
    bool want;
  };
  const Case kCases[] = {
      {U' ', true},     {U'a', true},      {U'~', true},      {U'0', true},        {0x00E9, true},
      {0x0301, true},   {0x20AC, true},    {0x3042, true},    {0x10400, true},     {0x1F600, true},
      {0xFFFD, true},   {0x00, false},     {0x09, false},     {0x7F, false},       {0x85, false},
      {0xA0, false},    {0xAD, false},     {0x2000, false},   {0x200B, false},     {0x2028, false},
      {0x3000, false},  {0xFEFF, false},   {0xD800, false},   {0xE000, false},     {0xF0000, false},
      {0xE0001, false}, {0x10FFFF, false}, {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : kCases) {
    // The cast gives a number in hexadecimal; C++20 deletes operator<< for char32_t on a char
    // stream.
    EXPECT_EQ(IsPrintable(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

// Every code point against the Unicode Character Database's own file, which
// the tables were made from (scripts/gen-unicode-tables).
TEST(UnicodeTablesTest, MatchUnicodeData) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  // Without the data file the test counts as skipped, not failed.
  if (!in) GTEST_SKIP() << "no /usr/share/unicode/UnicodeData.txt (scripts/setup installs it)";
  std::map<char32_t, std::pair<char, char32_t>> data;  // category letter, lowercase
  std::string line;
  char32_t first = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // Splits the line at semicolons and keeps empty fields, since fields are found by position. At
    // the last field semi is npos, and substr cuts the huge count down to the rest of the line.
    for (size_t at = 0;;) {
      size_t semi = line.find(';', at);
      f.push_back(line.substr(at, semi - at));
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    // Field 13, the simple lower-case mapping, is read below and must exist.
    ASSERT_GE(f.size(), 14u) << line;
    const auto cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    // An empty field means that the code point maps to itself.
    const char32_t lower =
        f[13].empty() ? cp : static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
    // Large blocks have only two lines, one for the first and one for the last code point. The
    // first is remembered until the last arrives, and then the whole block is filled in.
    if (f[1].ends_with(", First>")) {
      first = cp;
    } else if (f[1].ends_with(", Last>")) {
      // Each member is entered as its own lower case.
      for (char32_t c = first; c <= cp; ++c) data[c] = {f[2][0], c};
    } else {
      data[cp] = {f[2][0], lower};
    }
  }
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = data.find(c);
    // A code point absent from the data is unassigned and so not printable. Of those present, the
    // first category letter decides: L, M, N, P and S are printable, while Z and C are not, apart
    // from U+0020.
    const bool printable =
        c == ' ' || (it != data.end() &&
                     std::string_view("LMNPS").find(it->second.first) != std::string_view::npos);
    // ASSERT ends the test at the first mismatch; a table that is off could otherwise report a
    // flood of failures.
    ASSERT_EQ(IsPrintable(c), printable) << std::hex << static_cast<uint32_t>(c);
    // Surrogates stop here, after the IsPrintable check: AppendRune would write U+FFFD for them,
    // so ToLower would never see them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string rune, lower;
    AppendRune(rune, c);
    AppendRune(lower, it != data.end() ? it->second.second : c);
    ASSERT_EQ(ToLower(rune), lower) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(IsSpaceTest, MatchesUnicodeWhiteSpace) {
  // White_Space of PropList.txt.
  const std::set<char32_t> white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  // Checks both directions: each listed value is a space and no other code point is.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(IsSpace(c), white_space.contains(c)) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_TRUE(IsSpace(0x0085));
  EXPECT_TRUE(IsSpace(0x00A0));
  EXPECT_TRUE(IsSpace(0x200A));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace(0xFEFF));
  // Beyond the end of the sweep above, so it is checked on its own.
  EXPECT_FALSE(IsSpace(0x110000));
}

// Here want is the trimmed text. White space inside stays, and U+200B and U+FEFF are not white
// space, so they stay even at the ends.
TEST(TrimSpaceTest, Table) {
  const QuoteCase kCases[] = {
      {""sv, ""sv},
      {" \t\n\v\f\r"sv, ""sv},
      {"  a b \t\n"sv, "a b"sv},
      {"abc"sv, "abc"sv},
      {"\u00a0x\u3000"sv, "x"sv},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx y\u205f"sv, "x y"sv},
      {"\u200bx\u200b"sv, "\u200bx\u200b"sv},
      {"\ufeffx\ufeff"sv, "\ufeffx\ufeff"sv},
      {"\x85x\x85"sv, "\x85x\x85"sv},  // lone bytes, not U+0085
      {" \xe2\x80 "sv, "\xe2\x80"sv},  // U+2000 cut short is no space
      {"\xff \xff"sv, "\xff \xff"sv},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

// Ill-formed bytes count singly: E2 82 is 2, but with AC behind it the three bytes are one code
// point. ED A0 80 is 3, because ED refuses A0 as its second byte, and neither A0 nor 80 can start
// a sequence.
TEST(RuneCountTest, Table) {
  struct Case {
    std::string_view s;
    size_t want;
  };
  const Case kCases[] = {
      {""sv, 0},
      {"abc"sv, 3},
      {"é"sv, 1},
      {"日本語"sv, 3},
      {"\U0001F600"sv, 1},
      {"\uFFFD"sv, 1},
      {"\xff"sv, 1},
      {"\xe2\x82"sv, 2},
      {"\xe2\x82\xac"sv, 1},
      {"\xed\xa0\x80"sv, 3},
      {"\xf0\x9f\x98"sv, 3},
      {"\xc0\xaf"sv, 2},
      {"a\x00"
       "b"sv,
       3},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RuneCount(c.s), c.want) << testing::PrintToString(std::string(c.s));
  }
}

// The mapping takes no notice of neighbours, and results may be shorter than the input: U+1E9E has
// three bytes, U+00DF two. Ill-formed bytes must pass through while the A between them is still
// lowered.
TEST(ToLowerTest, Table) {
  const QuoteCase kCases[] = {
      {""sv, ""sv},
      {"ABC xyz 123"sv, "abc xyz 123"sv},
      {"ÉCOLE"sv, "école"sv},
      {"ΑΒΓ ΣΑΣ"sv, "αβγ σασ"sv},  // simple mapping: no final sigma
      {"\u0130"sv, "i"sv},         // İ
      {"\u1E9E"sv, "\u00DF"sv},    // ẞ
      {"\U00010400"sv, "\U00010428"sv},
      {"\xff"
       "A\xc0\xaf"sv,
       "\xff"
       "a\xc0\xaf"sv},
      {"日本"sv, "日本"sv},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ToLower(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

// Rejects the shortcut of ignoring bit 0x20, which would make "@" equal "`" and "[" equal "{". In
// UTF-8, U+00C9 and U+00E9 differ in their second byte, 89 against A9, and must stay different.
TEST(EqualFoldAsciiTest, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case kCases[] = {
      {""sv, ""sv, true},
      {"Content-Type"sv, "content-TYPE"sv, true},
      {"Content-Type"sv, "Content-Typ"sv, false},
      {"abc"sv, "abd"sv, false},
      // Bytes that differ from a letter by 0x20 but are not letters.
      {"@"sv, "`"sv, false},
      {"["sv, "{"sv, false},
      {"_"sv, "\x7f"sv, false},
      {"1"sv, "\x11"sv, false},
      // Only ASCII folds: other bytes must match exactly.
      {"\u00C9"sv, "\u00E9"sv, false},
      {"\xc3\x89"
       "A"sv,
       "\xc3\x89"
       "a"sv,
       true},
      {"a\0b"sv, "A\0B"sv, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << testing::PrintToString(std::string(c.a)) << " "
                                                << testing::PrintToString(std::string(c.b));
    // Each argument is folded by its own statement, so both orders are tried.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want) << "swapped";
  }
}

// The valid rows hold the lowest and highest value of the two-, three- and four-byte forms and
// both neighbours of the surrogates. The ill-formed rows step just past those limits, such as E0
// 9F BF below E0 A0 80, and must give U+FFFD with length 1 however many bytes follow.
TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string_view s;
    char32_t want;
    size_t len;
    bool valid;
  };
  const Case kCases[] = {
      {"A"sv, U'A', 1, true},
      {"\x00"sv, 0, 1, true},
      {"\x7f"sv, 0x7F, 1, true},
      {"\xc2\x80"sv, 0x80, 2, true},
      {"\xdf\xbf"sv, 0x7FF, 2, true},
      {"\xe0\xa0\x80"sv, 0x800, 3, true},
      {"\xed\x9f\xbf"sv, 0xD7FF, 3, true},
      {"\xee\x80\x80"sv, 0xE000, 3, true},
      {"\xef\xbf\xbd"sv, 0xFFFD, 3, true},
      {"\xef\xbf\xbf"sv, 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80"sv, 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4, true},
      // Ill-formed: one byte, U+FFFD.
      {"\x80"sv, 0xFFFD, 1, false},
      {"\xbf"sv, 0xFFFD, 1, false},
      {"\xc0\x80"sv, 0xFFFD, 1, false},
      {"\xc1\xbf"sv, 0xFFFD, 1, false},
      {"\xc2"sv, 0xFFFD, 1, false},
      {"\xc2"
       "A"sv,
       0xFFFD, 1, false},
      {"\xe0\x9f\xbf"sv, 0xFFFD, 1, false},
      {"\xe2\x82"sv, 0xFFFD, 1, false},
      {"\xe2\x82"
       "A"sv,
       0xFFFD, 1, false},
      {"\xed\xa0\x80"sv, 0xFFFD, 1, false},
      {"\xed\xbf\xbf"sv, 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf"sv, 0xFFFD, 1, false},
      {"\xf0\x9f\x98"sv, 0xFFFD, 1, false},
      {"\xf4\x90\x80\x80"sv, 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80"sv, 0xFFFD, 1, false},
      {"\xf8\x88\x80\x80\x80"sv, 0xFFFD, 1, false},
      {"\xff"sv, 0xFFFD, 1, false},
  };
  for (const auto& c : kCases) {
    // Adds the input to each failure in this round of the loop.
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)));
    // No decoding has this length, so a DecodeRune that left len unset would fail the check below.
    size_t len = 99;
    EXPECT_EQ(static_cast<uint32_t>(DecodeRune(c.s, 0, len)), static_cast<uint32_t>(c.want));
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(RuneValid(c.s, 0), c.valid);
  }
  // An offset into the text.
  size_t len;
  // Index 2 is the byte C3: 0x03 shifted by six bits plus 0x29 gives 0xE9.
  EXPECT_EQ(static_cast<uint32_t>(DecodeRune("ab\xc3\xa9"sv, 2, len)), 0xE9u);
  EXPECT_EQ(len, 2u);
}

// Values on both sides of the step from two to three bytes and from three to four. Surrogates and
// values above U+10FFFF must come out as EF BF BD, the encoding of U+FFFD.
TEST(AppendRuneTest, EncodingsAndReplacement) {
  const struct {
    char32_t c;
    std::string_view want;
  } kCases[] = {
      {U'A', "A"sv},
      {0, "\x00"sv},
      {0x7FF, "\xdf\xbf"sv},
      {0x800, "\xe0\xa0\x80"sv},
      {0xFFFF, "\xef\xbf\xbf"sv},
      {0x10000, "\xf0\x90\x80\x80"sv},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"sv},
      {0xD800, "\xef\xbf\xbd"sv},
      {0xDFFF, "\xef\xbf\xbd"sv},
      {0x110000, "\xef\xbf\xbd"sv},
      {0xFFFFFFFF, "\xef\xbf\xbd"sv},
  };
  for (const auto& c : kCases) {
    // The text is not empty at the start, so that overwriting instead of appending would show.
    std::string out = "x";
    AppendRune(out, c.c);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(AppendRuneTest, DecodeRoundTripsEveryCodePoint) {
  std::string buf;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates cannot make the round trip, since AppendRune replaces them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    buf.clear();
    AppendRune(buf, c);
    size_t len;
    ASSERT_EQ(static_cast<uint32_t>(DecodeRune(buf, 0, len)), static_cast<uint32_t>(c));
    // Decoding must use up all the bytes written. This also tells the real U+FFFD, with length 3,
    // from the error result of length 1.
    ASSERT_EQ(len, buf.size());
  }
}

}  // namespace
}  // namespace zumro::base
