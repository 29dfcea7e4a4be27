/*
 * Checks JSON writing, parsing and typed reading with tables of gtest cases. The writing cases
 * compare whole output strings, so escapes, number spelling, member order and layout cannot drift
 * unnoticed. The parsing cases feed text to ParseJson and look at the value written back or at the
 * error. The reading cases parse first and then let a JsonReader fill a plain struct, whose
 * defaults show which fields were left alone. Failures travel as values, so the cases compare
 * error texts.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zumro::base {
namespace {

// A failed encoding is recorded here and turned into a placeholder, so the caller's comparison
// fails too and nothing reads a missing value.
std::string Compact(const Json& v) {
  Result<std::string> s = EncodeJson(v);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s.value_or("<error>");
}

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonWriteTest, StringEscapes) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"é€😀\u00a0\u2027\u202a", "\"é€😀\u00a0\u2027\u202a\""},
      // Ill-formed UTF-8: every byte of the sequence on its own.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      // A real U+FFFD is an ordinary character.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"ok\xef\xbf\xbd\xff", "\"ok\xef\xbf\xbd\\ufffd\""},
  };
  // Each row takes both paths, the bare append and a full encoding, which have to agree under
  // default options.
  for (const auto& c : cases) {
    std::string got;
    AppendJsonString(got, c.in);
    EXPECT_EQ(got, c.want) << "input " << testing::PrintToString(c.in);
    EXPECT_EQ(Compact(Json(c.in)), c.want);
  }
}

TEST(JsonWriteTest, KeysAreEscapedLikeStrings) {
  Json v = Json::object();
  v["<k>\xff"] = 1;
  EXPECT_EQ(Compact(v), R"({"\u003ck\u003e\ufffd":1})");
}

// Without the HTML escapes only < > & change; everything else is escaped as
// before, in keys too.
TEST(JsonWriteTest, WithoutHTMLEscapes) {
  const StringCase cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")"},
      {"x\u2028y\xff\u00e9", "\"x\\u2028y\\ufffd\u00e9\""},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendJsonString(got, c.in, /*escape_html=*/false);
    EXPECT_EQ(got, c.want) << "input " << testing::PrintToString(c.in);
  }
  Json v = Json::object();
  v["<k>"] = Json::array({"a&b"});
  auto text = EncodeJson(v, {.escape_html = false});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"<k>":["a&b"]})");
}

struct NumberCase {
  // Held as Json, so each row keeps the integer or floating type it was written with.
  Json in;
  std::string want;
};

TEST(JsonWriteTest, Numbers) {
  // Whole doubles lose their fraction, yet -0.0 keeps its sign. Plain notation runs from 1e-6 to
  // below 1e21: 1e20 is a 1 with twenty zeros and 1e21 becomes 1e+21, while 1e-7 stays 1e-7. The
  // value 123456789012345678 has more digits than a double can hold, so it shows that integers do
  // not pass through one.
  const NumberCase cases[] = {
      {0, "0"},
      {-5, "-5"},
      {int64_t{123456789012345678}, "123456789012345678"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {100.0, "100"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.in), c.want) << "value " << c.in.dump();
  }
}

TEST(JsonWriteTest, NonFiniteNumbersAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no spelling for these values. The last two rows hide one inside an array and inside
  // two objects, where it still fails the whole text.
  const std::pair<Json, std::string> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {Json::array({1, -inf}), "json: unsupported value: -Inf"},
      {Json::object({{"a", {{"b", std::nan("")}}}}), "json: unsupported value: NaN"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> s = EncodeJson(in, {.indent = true});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), want);
  }
}

// Built in this order on purpose: the writer keeps it.
Json Nested() {
  // A writer that sorted its keys would put alpha first and x before y, so a lost order shows at
  // both levels.
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, Json::object({{"y", nullptr}, {"x", false}})});
  v["empty_object"] = Json::object();
  v["empty_array"] = Json::array();
  v["null"] = nullptr;
  v["text"] = "a<b";
  return v;
}

TEST(JsonWriteTest, CompactForm) {
  EXPECT_EQ(Compact(Nested()), R"({"zeta":1,"alpha":[true,{"y":null,"x":false}],"empty_object":{},)"
                               R"("empty_array":[],"null":null,"text":"a\u003cb"})");
  Result<std::string> line = EncodeJson(Nested(), {.final_newline = true});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, Compact(Nested()) + "\n");
}

TEST(JsonWriteTest, IndentedForm) {
  // Each level adds two spaces. Empty containers stay on one line, and no newline follows the last
  // brace unless final_newline asks for it.
  const std::string want = R"({
  "zeta": 1,
  "alpha": [
    true,
    {
      "y": null,
      "x": false
    }
  ],
  "empty_object": {},
  "empty_array": [],
  "null": null,
  "text": "a\u003cb"
})";
  Result<std::string> s = EncodeJson(Nested(), {.indent = true});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, want);
  s = EncodeJson(Nested(), {.indent = true, .final_newline = true});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, want + "\n");
}

TEST(JsonWriteTest, TopLevelValues) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "{}"}, {Json::array(), "[]"}, {nullptr, "null"},
      {"s", R"("s")"},        {false, "false"},      {Json::array({Json::array()}), "[\n  []\n]"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> s = EncodeJson(in, {.indent = true});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, want);
  }
  EXPECT_EQ(EncodeJson(Json::array(), {.final_newline = true}).value_or(""), "[]\n");
}

TEST(JsonWriteTest, LeftOutWhenEmpty) {
  Json v = Json::object();
  SetIfNotEmpty(v, "a", "");
  SetIfNotEmpty(v, "b", "x");
  SetIfNotZero(v, "c", 0);
  SetIfNotZero(v, "d", -3);
  EXPECT_EQ(Compact(v), R"({"b":"x","d":-3})");

  // A default-constructed Json is null, so the helper has to turn it into an object when it stores
  // the first member.
  Json null_start;
  SetIfNotEmpty(null_start, "k", "v");
  EXPECT_EQ(Compact(null_start), R"({"k":"v"})");
}

TEST(JsonParseTest, ParsesAndKeepsOrder) {
  Result<Json> v = ParseJson(R"( {"b": [1, 2.5, "x"], "a": null} )");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(Compact(*v), R"({"b":[1,2.5,"x"],"a":null})");
}

TEST(JsonParseTest, ErrorsAreValues) {
  // The rows break in different places: no text, an unclosed object, a trailing comma, a second
  // value, a cut-off literal, a missing colon, and a well-formed number beyond the range of a
  // double.
  for (std::string_view text : {"", "{", "[1,]", "1 2", "nul", "{\"a\" 1}", "1e400"}) {
    Result<Json> v = ParseJson(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_FALSE(v.error().Text().empty());
    EXPECT_FALSE(v.error().Text().starts_with("[json.exception")) << v.error().Text();
  }
  EXPECT_NE(ParseJson("nul").error().Text().find("line 1, column"), std::string::npos);
}

// A depth of 2 with square brackets gives [[]]. This overloads the parameterless Nested() above,
// which returns a Json value.
std::string Nested(size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(JsonParseTest, NestingDeeperThanTheLimitIsRefused) {
  struct Case {
    std::string name;
    std::string text;
    // Worked out for a limit of 512. In the objects row the first five bytes hold level 1, so the
    // 512th array, at byte 6 + 511 = 517, is level 513. In the last row six bytes with one bracket
    // come before the arrays, which gives 6 + 512 = 518. Two sibling runs of 511 inside one array
    // reach 512 each and parse.
    size_t too_deep_at;  // byte (from 1) of the refused bracket; 0: parses
  } cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth, '[', ']'), 0},
      {"one array more", Nested(kMaxJsonDepth + 1, '[', ']'), kMaxJsonDepth + 1},
      {"100,000 arrays", Nested(100000, '[', ']'), kMaxJsonDepth + 1},
      {"100,000 arrays, never closed", std::string(100000, '['), kMaxJsonDepth + 1},
      {"objects", "{\"a\":" + Nested(kMaxJsonDepth, '[', ']') + "}", 6 + kMaxJsonDepth - 1},
      {"levels closed on the way count once",
       "[" + Nested(kMaxJsonDepth - 1, '[', ']') + "," + Nested(kMaxJsonDepth - 1, '[', ']') + "]",
       0},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{\"]", 0},
      {"a string ending in an escaped backslash",
       "[\"\\\\\"," + Nested(kMaxJsonDepth, '[', ']') + "]", kMaxJsonDepth + 6},
  };
  for (const Case& c : cases) {
    Result<Json> v = ParseJson(c.text);
    if (c.too_deep_at == 0) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().Text();
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(Is(v.error(), kErrJsonTooDeep)) << c.name;
    EXPECT_EQ(v.error().Text(), "parse error at byte " + std::to_string(c.too_deep_at) +
                                    ": JSON nested deeper than 512 levels")
        << c.name;
  }
  // Brackets in a string that never closes are not levels either: the text
  // is refused for what it is.
  Result<Json> open = ParseJson("[\"" + std::string(1000, '['));
  ASSERT_FALSE(open);
  EXPECT_FALSE(Is(open.error(), kErrJsonTooDeep)) << open.error().Text();
}

// Apart from t, the defaults are not zero or empty, so a reader that cleared a field on null or
// absence would be caught.
struct Record {
  std::string s = "default";
  bool b = true;
  int64_t i64 = 7;
  int i = 7;
  uint64_t u = 7;
  double d = 0.5;
  Time t;
  std::vector<std::string> list = {"x"};
  bool operator==(const Record&) const = default;
};

// Parse and read errors leave through the same Status. The reads need no checks in between because
// the reader stops at its first error; r may then be partly filled.
Status ReadRecord(std::string_view text, Record& r, JsonReadOptions options = {}) {
  Result<Json> v = ParseJson(text);
  if (!v) return Fail(v.error());
  JsonReader reader(*v, options);
  reader.Read("s", r.s)
      .Read("b", r.b)
      .Read("i64", r.i64)
      .Read("i", r.i)
      .Read("u", r.u)
      .Read("d", r.d)
      .Read("t", r.t)
      .Read("list", r.list);
  return reader.status();
}

TEST(JsonReaderTest, ReadsEveryFieldType) {
  Record r;
  Status st = ReadRecord(R"({"s":"hi","b":false,"i64":-9223372036854775808,"i":-2147483648,
      "u":18446744073709551615,"d":3,"t":"2024-03-05T07:08:09.5+02:00","list":["p","q"]})",
                         r);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(r.s, "hi");
  EXPECT_FALSE(r.b);
  EXPECT_EQ(r.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.i, std::numeric_limits<int>::min());
  EXPECT_EQ(r.u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.d, 3.0);
  // 07:08:09.5 at +02:00 is 05:08:09.5 UTC, the instant given here; the offset of 7200 seconds is
  // kept beside it.
  EXPECT_EQ(r.t, Time::FromUnix(1709615289, 500'000'000));
  EXPECT_EQ(r.t.OffsetSeconds(), 7200);
  EXPECT_EQ(r.list, (std::vector<std::string>{"p", "q"}));
}

TEST(JsonReaderTest, IntegerBounds) {
  Record r;
  ASSERT_TRUE(ReadRecord(R"({"i64":9223372036854775807,"i":2147483647,"u":0})", r));
  EXPECT_EQ(r.i64, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.i, std::numeric_limits<int>::max());
  EXPECT_EQ(r.u, 0u);
  ASSERT_TRUE(ReadRecord(R"({"i64":-0,"d":1e-3})", r));
  EXPECT_EQ(r.i64, 0);
  EXPECT_EQ(r.d, 0.001);
}

TEST(JsonReaderTest, WrongValuesNameTheKey) {
  // Integer fields refuse numbers written with a fraction or exponent even when they are whole:
  // 1e3 and 2.0 fail, and are shown as 1000 and 2. Two rows lie one above the maximum of int64_t
  // and int. Element indexes count from 0, and an array at the top has no key to name.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"i64":"8"})", R"(field "i64": cannot unmarshal string into int64)"},
      {R"({"i64":1.5})", R"(field "i64": cannot unmarshal number 1.5 into int64)"},
      {R"({"i64":1e3})", R"(field "i64": cannot unmarshal number 1000 into int64)"},
      {R"({"i64":2.0})", R"(field "i64": cannot unmarshal number 2 into int64)"},
      {R"({"i64":9223372036854775808})",
       R"(field "i64": cannot unmarshal number 9223372036854775808 into int64)"},
      {R"({"i":2147483648})", R"(field "i": cannot unmarshal number 2147483648 into int)"},
      {R"({"u":-1})", R"(field "u": cannot unmarshal number -1 into uint64)"},
      {R"({"b":1})", R"(field "b": cannot unmarshal number into bool)"},
      {R"({"s":["x"]})", R"(field "s": cannot unmarshal array into string)"},
      {R"({"d":"0.5"})", R"(field "d": cannot unmarshal string into double)"},
      {R"({"t":5})", R"(field "t": cannot unmarshal number into time)"},
      {R"({"list":{}})", R"(field "list": cannot unmarshal object into array)"},
      {R"({"list":["a",2]})", R"(field "list": element 1: cannot unmarshal number into string)"},
      {R"([1])", "cannot unmarshal array into object"},
  };
  for (const auto& [text, want] : cases) {
    Record r;
    Status st = ReadRecord(text, r);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().Text(), want);
  }
  Record r;
  Status st = ReadRecord(R"({"t":"yesterday"})", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with(R"(field "t": cannot unmarshal string into time: )"))
      << st.error().Text();
}

TEST(JsonReaderTest, FirstErrorStopsLaterReads) {
  Record r;
  // Reads run in the order ReadRecord asks for them: s is stored, b fails, and i64 keeps its 7
  // although the text holds a usable 1.
  EXPECT_FALSE(ReadRecord(R"({"s":"read","b":"no","i64":1})", r));
  EXPECT_EQ(r.s, "read");
  EXPECT_EQ(r.i64, 7);
}

TEST(JsonReaderTest, NullAndAbsentKeepDefaultsUnknownIgnored) {
  Record r;
  ASSERT_TRUE(ReadRecord(R"({"s":null,"b":null,"i64":null,"i":null,"u":null,"d":null,
      "t":null,"list":null,"unknown":{"deep":[1,2]},"S":"other case"})",
                         r));
  EXPECT_EQ(r, Record{});
  // A top-level null acts like an empty object: no error, and no field touched.
  ASSERT_TRUE(ReadRecord("null", r));
  ASSERT_TRUE(ReadRecord("{}", r));
  EXPECT_EQ(r, Record{});
}

TEST(JsonReaderTest, FoldedKeys) {
  struct Case {
    std::string text;
    bool fold;
    std::string want;
  };
  // An exact key beats a folded one whichever comes first in the text. Even an exact null does: it
  // keeps the default, and the folded value is no fallback.
  const Case cases[] = {
      {R"({"S":"upper"})", true, "upper"},
      {R"({"S":"upper"})", false, "default"},
      {R"({"s":"exact","S":"folded"})", true, "exact"},
      {R"({"S":"folded","s":"exact"})", true, "exact"},
      {R"({"s":null,"S":"folded"})", true, "default"},
  };
  for (const auto& c : cases) {
    Record r;
    ASSERT_TRUE(ReadRecord(c.text, r, {.fold_case = c.fold})) << c.text;
    EXPECT_EQ(r.s, c.want) << c.text << " fold " << c.fold;
  }
}

struct Item {
  std::string name;
  int64_t size = 0;
};

Status ReadItem(const Json& v, Item& it, JsonReadOptions options) {
  JsonReader r(v, options);
  return r.Read("name", it.name).Read("size", it.size).status();
}

TEST(JsonReaderTest, NestedObjectsAndArrays) {
  Result<Json> v =
      ParseJson(R"({"Owner":{"NAME":"o","size":1},"items":[{"name":"a"},{"size":2}]})");
  ASSERT_TRUE(v.has_value());
  Item owner;
  std::vector<Item> items;
  // Folding reaches the nested readers only through r.options(); without it NAME would not match
  // name and the owner would stay unnamed.
  JsonReader r(*v, {.fold_case = true});
  r.ReadWith("owner", [&](const Json& o) {
     return ReadItem(o, owner, r.options());
   }).ReadWith("items", [&](const Json& a) {
    return DecodeJsonArray(a, items,
                           [&](const Json& e, Item& it) { return ReadItem(e, it, r.options()); });
  });
  ASSERT_TRUE(r.status().has_value()) << r.status().error().Text();
  EXPECT_EQ(owner.name, "o");
  EXPECT_EQ(owner.size, 1);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[1].size, 2);

  v = ParseJson(R"({"items":[{"size":1},{"size":"big"}]})");
  ASSERT_TRUE(v.has_value());
  JsonReader bad(*v);
  bad.ReadWith("items", [&](const Json& a) {
    return DecodeJsonArray(a, items, [](const Json& e, Item& it) { return ReadItem(e, it, {}); });
  });
  ASSERT_FALSE(bad.status().has_value());
  // Each layer puts its prefix in front as the error travels outwards: the inner reader names
  // size, the array adds the element, and the outer reader adds items.
  EXPECT_EQ(bad.status().error().Text(),
            R"(field "items": element 1: field "size": cannot unmarshal string into int64)");
  EXPECT_EQ(items.size(), 2u);  // left as it was
}

}  // namespace
}  // namespace zumro::base

namespace zumro::base {
namespace {

TEST(ParseJsonTest, SyntaxErrorsDoNotQuoteTheText) {
  // The error follows a complete string value, so a message that quoted nearby input would show
  // that value or the stray word.
  auto v = ParseJson(R"({"k": "s3cret" oops})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text().find("s3cret"), std::string::npos) << v.error().Text();
  EXPECT_EQ(v.error().Text().find("oops"), std::string::npos) << v.error().Text();
  EXPECT_NE(v.error().Text().find("syntax error"), std::string::npos) << v.error().Text();
}

}  // namespace
}  // namespace zumro::base
