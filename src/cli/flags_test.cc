/*
 * Checks parsing, complaints and the printed flag list through FlagSet's public methods, mostly
 * with tables of arguments and exact expected texts. StatusFlags supplies a set bound to its own
 * members, and kUsage is the list that set must print, both from Usage and from Parse.
 * ValuesAndWhereParsingStops and IntegerNotation build a new set for every row, because a target
 * keeps the value of an earlier parse; Complaints and HelpForms look at the outcome and share one
 * set.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Outcome = FlagSet::Outcome;

// A set with a flag of every kind, one-letter and longer names, and defaults
// that are and are not the zero value.
struct StatusFlags {
  // The body runs after the member initializers below, so the defaults written here are what a
  // test sees.
  StatusFlags() {
    flags.Bool(&v, "v", false, "verbose");
    flags.Bool(&json, "json", false, "print JSON");
    flags.Bool(&auto_mount, "auto", true, "mount at once");
    flags.String(&email, "email", "", "the account's e-mail");
    flags.String(&name, "name", "anon", "display name");
    // The line break in the description exercises the indented continuation in the list.
    flags.Int(&n, "n", 3, "how many\nat most");
    flags.Duration(&timeout, "timeout", 30s, "wait this long");
  }
  // The flags hold pointers to the members of this very object; a copy's flags would write to the
  // original.
  StatusFlags(const StatusFlags&) = delete;

  FlagSet flags{"status"};
  bool v = false;
  bool json = false;
  // Starts as false while the flag's default is true, so DefaultsAreSetWhenDefined can tell that
  // defining the flag wrote it.
  bool auto_mount = false;
  std::string email;
  std::string name;
  int64_t n = 0;
  base::Duration timeout{};
};

// Sorted by name, not in the order of definition. "-email" shows no default because an empty
// string is the zero value, and "-v" alone is short enough to keep its description on the same
// line.
constexpr char kUsage[] =
    "Usage of status:\n"
    "  -auto\n"
    "    \tmount at once (default true)\n"
    "  -email string\n"
    "    \tthe account's e-mail\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -n int\n"
    "    \thow many\n"
    "    \tat most (default 3)\n"
    "  -name string\n"
    "    \tdisplay name (default \"anon\")\n"
    "  -timeout duration\n"
    "    \twait this long (default 30s)\n"
    "  -v\tverbose\n";

// Nothing is parsed here: the values must be in place from the definitions alone.
TEST(FlagSet, DefaultsAreSetWhenDefined) {
  StatusFlags f;
  EXPECT_FALSE(f.json);
  EXPECT_TRUE(f.auto_mount);
  EXPECT_EQ(f.name, "anon");
  EXPECT_EQ(f.n, 3);
  EXPECT_EQ(f.timeout, 30s);
}

TEST(FlagSet, ValuesAndWhereParsingStops) {
  // The initializers equal the defaults of StatusFlags, so a row spells out fields just as far as
  // the last one that differs.
  struct Case {
    Args args;
    Args rest;
    bool json = false;
    bool auto_mount = true;
    std::string email{};
    std::string name = "anon";
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-json"}, {}, true},
      {{"--json"}, {}, true},
      {{"-json=true", "-auto=0"}, {}, true, false},
      {{"--auto=F"}, {}, false, false},
      // A boolean takes no separate value: "false" is the first operand.
      {{"-json", "false"}, {"false"}, true},
      {{"-email", "a@x", "op"}, {"op"}, false, true, "a@x"},
      {{"--email=a@x"}, {}, false, true, "a@x"},
      {{"-email=a=b"}, {}, false, true, "a=b"},
      {{"-name="}, {}, false, true, "", ""},
      {{"-name", ""}, {}, false, true, "", ""},
      // The next argument is the value even when it looks like a flag.
      {{"-email", "-json"}, {}, false, true, "-json"},
      {{"op", "-json"}, {"op", "-json"}},
      {{"-json", "-", "-auto=false"}, {"-", "-auto=false"}, true},
      {{"--", "-json"}, {"-json"}},
      {{"-json", "--", "--"}, {"--"}, true},
      {{"", "-json"}, {"", "-json"}},
  };
  for (const Case& c : cases) {
    // A new set for each row, or a json set to true by one row would still be true in the next.
    StatusFlags f;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet::ParseResult r = f.flags.TryParse(c.args);
    // The complaint is added to the failure message, since an unexpected rejection would otherwise
    // show a bare outcome.
    ASSERT_EQ(r.outcome, Outcome::kParsed) << (r.error ? r.error->Text() : "");
    EXPECT_EQ(f.flags.Args(), c.rest);
    EXPECT_EQ(f.json, c.json);
    EXPECT_EQ(f.auto_mount, c.auto_mount);
    EXPECT_EQ(f.email, c.email);
    EXPECT_EQ(f.name, c.name);
  }
}

TEST(FlagSet, Complaints) {
  // Shared by all rows: a complaint depends on the arguments and the definitions, not on values
  // left by the row before.
  StatusFlags f;
  struct Case {
    Args args;
    std::string complaint;
  };
  // The complaint names the flag with one dash however it was written, and an undefined flag's
  // value is left out of it. 9223372036854775808 is 2^63, one more than the largest int64_t.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=secret"}, "flag provided but not defined: -nope"},
      {{"-json", "--nope", "x"}, "flag provided but not defined: -nope"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-email"}, "flag needs an argument: -email"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=\t"}, "invalid value \"\\t\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-timeout=1x"}, "invalid value \"1x\" for flag -timeout: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet::ParseResult r = f.flags.TryParse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kRejected);
    // Must stop here when there is no error, because the next line dereferences it.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.complaint);
  }
}

TEST(FlagSet, HelpForms) {
  StatusFlags f;
  // "-help=1" counts as help because the value is split off before the name is looked up. In the
  // last row parsing ends at "-h", so the undefined "-nope" is never reached.
  for (const Args& args : std::vector<Args>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-json", "-h", "-nope"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FlagSet::ParseResult r = f.flags.TryParse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp);
    EXPECT_FALSE(r.error);
  }
  // After an operand, "-h" is an operand too.
  EXPECT_EQ(f.flags.TryParse(Args{"op", "-h"}).outcome, Outcome::kParsed);
}

TEST(FlagSet, DefinedHelpFlagsAreOrdinaryFlags) {
  FlagSet flags("x");
  bool h = false;
  std::string help;
  flags.Bool(&h, "h", false, "hold");
  flags.String(&help, "help", "", "topic");
  // The set's own definitions win over the built-in help: "-h" is a boolean and takes nothing,
  // while "--help" is a string and takes "sync".
  FlagSet::ParseResult r = flags.TryParse(Args{"-h", "--help", "sync"});
  ASSERT_EQ(r.outcome, Outcome::kParsed);
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "sync");
}

TEST(FlagSet, IntegerNotation) {
  struct Case {
    std::string text;
    int64_t value;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The prefix picks the base: 0x1F is 1 * 16 + 15 = 31, and 017 is 1 * 8 + 7 = 15. In "0_7" the
  // leading zero is both the octal mark and the digit the underscore needs before it. The last row
  // is accepted because the negative range reaches 2^63.
  const std::vector<Case> good = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    FlagSet flags("x");
    int64_t n = -1;
    flags.Int(&n, "n", 0, "");
    // Given as a separate argument, so "-7" also shows that a value may begin with a dash.
    FlagSet::ParseResult r = flags.TryParse(Args{"-n", c.text});
    ASSERT_EQ(r.outcome, Outcome::kParsed) << (r.error ? r.error->Text() : "");
    EXPECT_EQ(n, c.value);
  }

  struct Bad {
    std::string text;
    std::string reason;
  };
  // The range rows fail at different checks in ParseInt: 2^63 at the signed limit,
  // 18446744073709551616 when adding the last digit wraps to 0, and the hexadecimal 2^64 at the
  // cutoff, before it is multiplied.
  const std::vector<Bad> bad = {
      {"", "parse error"},
      {"-", "parse error"},
      {"+", "parse error"},
      {"1e3", "parse error"},
      {"08", "parse error"},
      {"0b", "parse error"},
      {"0x", "parse error"},
      {"0b102", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {" 1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"0x10000000000000000", "value out of range"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    FlagSet flags("x");
    int64_t n = 5;
    flags.Int(&n, "n", 5, "");
    // Written with "=" so that the empty text arrives as an empty value.
    FlagSet::ParseResult r = flags.TryParse(Args{"-n=" + c.text});
    ASSERT_EQ(r.outcome, Outcome::kRejected);
    // Plain quotes match base::Quote as long as no text in the table needs escaping.
    EXPECT_EQ(r.error->Text(), "invalid value \"" + c.text + "\" for flag -n: " + c.reason);
    // A refused value must leave the default in the target.
    EXPECT_EQ(n, 5);
  }
}

TEST(FlagSet, BooleanWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    FlagSet flags("x");
    bool b = false;
    flags.Bool(&b, "b", false, "");
    ASSERT_EQ(flags.TryParse(Args{std::string("-b=") + t}).outcome, Outcome::kParsed) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    FlagSet flags("x");
    // Starts and defaults to true, so the parse has to write false for the check to pass.
    bool b = true;
    flags.Bool(&b, "b", true, "");
    ASSERT_EQ(flags.TryParse(Args{std::string("-b=") + f}).outcome, Outcome::kParsed) << f;
    EXPECT_FALSE(b) << f;
  }
  // "tRUE" shows that case is not folded: the six spellings are matched as they stand.
  for (const char* word : {"yes", "no", "tRUE", "2", "on"}) {
    FlagSet flags("x");
    bool b = false;
    flags.Bool(&b, "b", false, "");
    EXPECT_EQ(flags.TryParse(Args{std::string("-b=") + word}).outcome, Outcome::kRejected) << word;
  }
}

TEST(FlagSet, Durations) {
  FlagSet flags("share");
  base::Duration d{};
  flags.Duration(&d, "expires", 168h, "");
  ASSERT_EQ(flags.TryParse(Args{"--expires", "1h30m"}).outcome, Outcome::kParsed);
  EXPECT_EQ(d, 90min);
  ASSERT_EQ(flags.TryParse(Args{"-expires=750ms"}).outcome, Outcome::kParsed);
  EXPECT_EQ(d, 750ms);
  // Zero needs no unit, unlike the "5" that Complaints expects to be refused.
  ASSERT_EQ(flags.TryParse(Args{"-expires=0"}).outcome, Outcome::kParsed);
  EXPECT_EQ(d, 0s);
}

TEST(FlagSet, IsSetAndArgsFollowTheLastParse) {
  StatusFlags f;
  ASSERT_EQ(f.flags.TryParse(Args{"-json", "-name", "bo", "a"}).outcome, Outcome::kParsed);
  EXPECT_TRUE(f.flags.IsSet("json"));
  EXPECT_TRUE(f.flags.IsSet("name"));
  EXPECT_FALSE(f.flags.IsSet("auto"));
  EXPECT_EQ(f.flags.Args(), Args{"a"});
  // This parse names no flag, so json is no longer reported as set, although the variable behind
  // it is not put back to its default.
  ASSERT_EQ(f.flags.TryParse(Args{"b"}).outcome, Outcome::kParsed);
  EXPECT_FALSE(f.flags.IsSet("json"));
  EXPECT_EQ(f.flags.Args(), Args{"b"});
}

TEST(FlagSet, FlagList) {
  StatusFlags f;
  std::ostringstream out;
  f.flags.Usage(out);
  EXPECT_EQ(out.str(), kUsage);
}

TEST(FlagSet, FlagListOfAnEmptySetAndOfQuotedDefaults) {
  FlagSet none("daemon");
  std::ostringstream out;
  none.Usage(out);
  EXPECT_EQ(out.str(), "Usage of daemon:\n");

  FlagSet flags("x");
  std::string s;
  int64_t i = 0;
  bool b = false;
  // The quotes and the line break in the default must come out escaped, or the entry would spread
  // over two lines.
  flags.String(&s, "path", "a \"b\"\n", "where");
  // The default is shown in decimal, -16, however it was written. With an empty description the
  // blank before "(default" directly follows the tab.
  flags.Int(&i, "i", -0x10, "");
  // Two letters make "  -ab" five bytes, one more than may share a line with the description.
  flags.Bool(&b, "ab", false, "two letters");
  std::ostringstream list;
  flags.PrintDefaults(list);
  EXPECT_EQ(list.str(),
            "  -ab\n    \ttwo letters\n"
            "  -i int\n    \t (default -16)\n"
            "  -path string\n    \twhere (default \"a \\\"b\\\"\\n\")\n");
}

TEST(FlagSet, ParseOfAStandardSet) {
  StatusFlags f;
  {
    std::ostringstream err;
    base::Status st = f.flags.Parse(Args{"-json", "a"}, err);
    EXPECT_TRUE(st);
    EXPECT_EQ(err.str(), "");
  }
  {
    std::ostringstream err;
    base::Status st = f.flags.Parse(Args{"--nope=1"}, err);
    ASSERT_FALSE(st);
    EXPECT_EQ(FlagExitStatus(st.error()), 2);
    EXPECT_EQ(st.error().Text(), "flag provided but not defined: -nope");
    // The earlier parse turned json on, yet the list is the same: it shows the defaults kept at
    // definition, not current values.
    EXPECT_EQ(err.str(), std::string("flag provided but not defined: -nope\n") + kUsage);
  }
  {
    std::ostringstream err;
    base::Status st = f.flags.Parse(Args{"--help"}, err);
    // Help fails as well, but with status 0 and without a complaint above the list.
    ASSERT_FALSE(st);
    EXPECT_EQ(FlagExitStatus(st.error()), 0);
    EXPECT_EQ(err.str(), kUsage);
  }
  // Wrapped on its way out, the status is still found.
  std::ostringstream err;
  base::Status st = f.flags.Parse(Args{"-n"}, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(FlagExitStatus(base::Wrap(st.error(), "login")), 2);
  // An error without the payload yields nothing, which differs from a status of 0.
  EXPECT_EQ(FlagExitStatus(base::Error("other")), std::nullopt);
}

}  // namespace
}  // namespace zumro::cli
