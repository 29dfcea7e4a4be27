/*
 * Checks the search command at three levels: argument parsing alone, the values and the query
 * built from them, and whole runs against an account service used as a test double. Error texts
 * are compared in full, so a change of wording in the command has to be made here too. The first
 * two levels need no session; the runs share a fixture that holds a small file tree and captures
 * both output streams.
 */
#include "cli/search_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/errors.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/testing.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using testing::kEmail;

// Pairs argument lists with the exact message of the first check that fails, which pins both the
// wording and the order of the checks in ParseSearchArgs.
TEST(SearchArgs, TheChecksInOrder) {
  const std::string usage = SearchUsage();
  struct Case {
    Args args;
    std::string error;  // "" when accepted
  };
  // Limits are tested on both sides: 21 extensions fail, while 22 items with only 20 distinct ones
  // pass; 200 characters pass and 201 fail. The last case spreads 11 words over three operands, so
  // it fails only if operands are split. "Name" shows that --sort, unlike --type, minds case.
  const std::vector<Case> cases = {
      {{}, "say what to search for\n\n" + usage},
      {{"--no-shared"}, "say what to search for\n\n" + usage},
      {{"--json", "--all", "--sort", "name"}, "say what to search for\n\n" + usage},
      {{"--trash"}, ""},
      {{"a", "--type", "pics"},
       "--type \"pics\": use photos, videos, audio, documents, archives, folders, other"},
      {{"a", "--ext", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21"},
       "--ext takes at most 20 extensions"},
      {{"a", "--ext", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,.20,20"}, ""},
      {{"a", "--limit", "50", "--all"}, "use either --limit or --all"},
      {{"a", "--limit", "0"}, "--limit must be 1 to 1000 (or use --all)"},
      {{"a", "--limit", "1001"}, "--limit must be 1 to 1000 (or use --all)"},
      {{"a", "--asc", "--desc", "--sort", "name"}, "use either --asc or --desc"},
      {{"a", "--sort", "Name"}, "--sort \"Name\": use relevance, name, modified or size"},
      {{"a", "--asc"},
       "relevance order is always best match first; add --sort name, modified or size to use "
       "--asc or --desc"},
      {{"a", "--desc", "--sort", "relevance"},
       "relevance order is always best match first; add --sort name, modified or size to use "
       "--asc or --desc"},
      {{"a", "--asc", "--sort", "name"}, ""},
      {{"--type", "photos", "--asc"}, ""},
      {{"--type", "photos", "--sort", "relevance"}, "--sort relevance needs words to search for"},
      {{"a", "--no-shared", "--in", "Photos"},
       "--no-shared can't be combined with --in or --trash (they decide whose files are "
       "searched)"},
      {{"a", "--no-shared", "--trash"},
       "--no-shared can't be combined with --in or --trash (they decide whose files are "
       "searched)"},
      {{std::string(201, 'x')}, "search for at most 200 characters"},
      {{std::string(200, 'x')}, ""},
      {{"a b c d e", "f g h i j", "k"}, "search for at most 10 words"},
  };
  for (const Case& c : cases) {
    // Names the failing arguments, since the cases share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto r = ParseSearchArgs(c.args, err);
    if (c.error.empty()) {
      // Asserted rather than expected, because the next line reads through r.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Covers the clean-up of lists and words: operands are collected from both sides of the flags,
// aliases and case fold into one type, and the empty item in ".PDF,pdf,,docx" disappears.
TEST(SearchArgs, WordsTypesExtensionsAndTheLimitAcrossRounds) {
  std::ostringstream err;
  auto r = ParseSearchArgs(Args{"beach  photos", "--type", "Photo,IMAGES,videos", "summer", "--ext",
                                ".PDF,pdf,,docx", "--json"},
                           err);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->words, (std::vector<std::string>{"beach", "photos", "summer"}));
  EXPECT_EQ((*r)->types, (std::vector<std::string>{"photos", "videos"}));
  EXPECT_EQ((*r)->exts, (std::vector<std::string>{"pdf", "docx"}));
  EXPECT_TRUE((*r)->json);
  // The limit is 50 here as well, but by default; only this flag shows that nobody typed it.
  EXPECT_FALSE((*r)->limit_given);

  // --limit in an earlier round than the last still counts.
  auto l = ParseSearchArgs(Args{"--limit", "50", "a", "--all"}, err);
  // The value equals the default, so the conflict can be noticed only through limit_given.
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "use either --limit or --all");

  std::ostringstream help;
  auto h = ParseSearchArgs(Args{"a", "--help"}, help);
  // Help is a success without options, so the outer result holds while the inner optional is
  // empty.
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->has_value());
  EXPECT_THAT(help.str(), ::testing::StartsWith(SearchUsage()));
  EXPECT_THAT(help.str(), HasSubstr("only these types, comma-separated: "
                                    "photos,videos,audio,documents,archives,folders,other"));
  EXPECT_THAT(SearchUsage(), ::testing::StartsWith("Usage:\n  roverevodo search <words"));
}

// Runs ParseSize and ParseWhen over accepted and refused texts, then the comparisons that
// BuildSearchQuery makes between two parsed values.
TEST(SearchValues, SizesAndTimes) {
  struct Size {
    std::string text;
    int64_t bytes;  // -1: refused
  };
  // 4611686018427387904 is 2^62, the largest size accepted. "1PB" and "IB" fail for want of a
  // known unit, "KB" for want of a number, and "0x10", "inf" and "1e3" because strtold would take
  // them but PlainDecimal does not.
  for (const Size& c : std::vector<Size>{{"10MB", 10'000'000},
                                         {"10 mb", 10'000'000},
                                         {"10M", 10'000'000},
                                         {"1KiB", 1024},
                                         {"1kb", 1000},
                                         {"1.5GB", 1'500'000'000},
                                         {"500", 500},
                                         {"500B", 500},
                                         {" 2 TiB ", 2'199'023'255'552},
                                         {"4611686018427387904", 4'611'686'018'427'387'904},
                                         {"4611686018427387905000", -1},
                                         {"1PB", -1},
                                         {"KB", -1},
                                         {"-1", -1},
                                         {"0x10", -1},
                                         {"inf", -1},
                                         {"nan", -1},
                                         {"1e3", -1},
                                         {"1.2.3MB", -1},
                                         {"IB", -1}}) {
    SCOPED_TRACE(c.text);
    auto n = ParseSize(c.text);
    if (c.bytes < 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(),
                "size \"" + c.text + "\": use bytes or a size like 500KB, 10MB or 1.5GB");
    } else {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, c.bytes);
    }
  }

  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // A fixed now makes the relative forms predictable: "7d" must give exactly 1800000000 - 604800
  // seconds.
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  struct When {
    std::string text;
    std::string rfc3339;  // "" when refused
  };
  const std::string err =
      ": use a date like 2026-10-01, a time like 2026-10-01T18:00:00Z, or how long ago like 12h, "
      "7d or 2w";
  // Berlin is two hours ahead of UTC on 2026-10-01, so its local midnight is 22:00 UTC on the day
  // before. "36500w" is the largest count allowed and "36501d" is one above it; the bound is on
  // the count, not on the span.
  for (const When& c : std::vector<When>{
           {"2026-10-01", "2026-09-30T22:00:00Z"},
           {"2026-10-01T18:00:00+02:00", "2026-10-01T16:00:00Z"},
           {"0d", base::FormatRFC3339(now)},
           {"7d", base::FormatRFC3339(base::Time::FromUnix(1'800'000'000 - 7 * 86400, 0))},
           {"2w", base::FormatRFC3339(base::Time::FromUnix(1'800'000'000 - 14 * 86400, 0))},
           {"36500w",
            base::FormatRFC3339(base::Time::FromUnix(1'800'000'000 - 36500LL * 7 * 86400, 0))},
           {"12h", base::FormatRFC3339(base::Time::FromUnix(1'800'000'000 - 12 * 3600, 0))},
           {"2026-02-30", ""},
           {"2026-13-01", ""},
           {"36501d", ""},
           {"-1d", ""},
           {"-5m", ""},
           {"yesterday", ""},
           {"  ", ""}}) {
    SCOPED_TRACE(c.text);
    auto t = ParseWhen("modified-after", c.text, now);
    if (c.rfc3339.empty()) {
      ASSERT_FALSE(t);
      // The message quotes the trimmed text, so the case of two spaces shows as an empty pair of
      // quotes.
      EXPECT_EQ(t.error().Text(),
                "--modified-after \"" + std::string(base::TrimSpace(c.text)) + "\"" + err);
    } else {
      ASSERT_TRUE(t) << t.error().Text();
      // Converted to UTC first, since a parsed time may carry another offset, as the +02:00 case
      // does.
      EXPECT_EQ(base::FormatRFC3339(t->UTC()), c.rfc3339);
    }
  }

  // The query's own checks.
  auto query = [&](Args args) {
    // Goes through the real parser, so the options reach BuildSearchQuery in the form a user's
    // flags would give them.
    std::ostringstream e;
    auto o = ParseSearchArgs(args, e);
    EXPECT_TRUE(o && *o);
    return BuildSearchQuery(now, **o);
  };
  // Both are counted from the same now and come out equal, which leaves no time between them.
  auto q = query({"--modified-after", "7d", "--modified-before", "7d"});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "--modified-after must be earlier than --modified-before");
  // Equal sizes are fine, unlike equal times: a file of exactly 10000000 bytes can match.
  q = query({"--min-size", "10MB", "--max-size", "10MB", "--no-shared", "--desc"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->min_size, 10'000'000);
  EXPECT_EQ(q->include_shared, false);
  EXPECT_EQ(q->order, "desc");
  q = query({"--min-size", "2MB", "--max-size", "1MB"});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "--min-size is bigger than --max-size");
  // The parser lets "big" through, as it keeps sizes as text; the refusal comes from
  // BuildSearchQuery, which puts the flag's name in front.
  q = query({"--min-size", "big"});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(),
            "--min-size: size \"big\": use bytes or a size like 500KB, 10MB or 1.5GB");
}

// Fixture for whole runs. Both files have "beach" in their names, one inside Photos and one at the
// top, so a single word finds two items and a folder filter can be seen to drop one.
class RunSearchTest : public testing::SignedInTest {
 protected:
  RunSearchTest() : SignedInTest(OnFakeClock{}) {}

  void SetUp() override {
    SignedInTest::SetUp();
    root_ = service_.RootID(kEmail);
    photos_ = service_.AddFolder(kEmail, root_, "Photos");
    service_.AddFile(kEmail, photos_, "beach.jpg", 1500);
    service_.AddFile(kEmail, root_, "beach notes.txt", 12);
  }

  // When parsing fails, the expectation records it and default options are returned, so the empty
  // result is never read through.
  SearchOpts Opts(Args args) {
    std::ostringstream err;
    auto r = ParseSearchArgs(args, err);
    EXPECT_TRUE(r && *r) << (r ? "help" : r.error().Text());
    return r && *r ? **r : SearchOpts{};
  }

  // Empties both streams first, so that each check sees the output of the latest run alone. The
  // roots stand for the local drive folders that CmdSearch would look up.
  base::Status Run(Args args, std::vector<std::string> roots = {}) {
    out_.str("");
    msg_.str("");
    return RunSearch(ctx_, *session_, roots, out_, Opts(std::move(args)), msg_);
  }

  // One page as raw JSON with a single item. For "a" the item's id is "xa" and the next cursor
  // "a"; the index is complete, so no warning mixes into the notes.
  static std::string Page(std::string next) {
    return R"({"items":[{"id":"x)" + next +
           R"(","name":"n","path":"n","kind":"file"}],)"
           R"("next_cursor":")" +
           next + R"(","index":{"state":"ready","complete":true}})";
  }

  std::string root_, photos_;
  std::ostringstream out_, msg_;
};

// Follows the two files through the table, JSON and --in. The exact table also fixes the details
// of the cells: "/" for an item at the top, a slash after a folder's name and "-" as its size.
TEST_F(RunSearchTest, TableJSONAndTheFolderFilter) {
  ASSERT_TRUE(Run({"beach"}));
  EXPECT_EQ(out_.str(),
            "NAME             FOLDER  SIZE      MODIFIED          SHARED\n"
            "beach.jpg        Photos  1.5 KB    2023-11-14 22:13  \n"
            "beach notes.txt  /       12 bytes  2023-11-14 22:13  \n");
  ASSERT_TRUE(Run({"photos"}));
  EXPECT_THAT(out_.str(), HasSubstr("Photos/  /       -"));

  ASSERT_TRUE(Run({"beach", "--in", "zumro:Photos", "--json"}));
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  // Only the file inside Photos is left, though the word matches both.
  ASSERT_EQ((*j)["items"].size(), 1u);
  EXPECT_EQ((*j)["items"][0]["name"], "beach.jpg");
  EXPECT_TRUE((*j)["next_cursor"].is_null());

  auto file = Run({"beach", "--in", "zumro:Photos/beach.jpg"});
  // The path exists but is no folder, so the refusal comes from RunSearch itself and repeats --in
  // as typed.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "--in zumro:Photos/beach.jpg is a file; give a folder");

  // The drive's own folder names the whole storage.
  base::testing::TempDir mount;
  ASSERT_TRUE(Run({"beach", "--in", mount.path()}, {mount.path()}));
  // This file lies outside Photos, so finding it shows that no folder filter was sent.
  EXPECT_THAT(out_.str(), HasSubstr("beach notes.txt"));

  ASSERT_TRUE(Run({"nothing-like-it"}));
  EXPECT_EQ(out_.str(), "No matches.\n");
}

// The name holds a tab and an escape sequence that would clear a terminal. The table must replace
// both control characters, while JSON keeps the name exact and escapes them.
TEST_F(RunSearchTest, ControlCharactersInNamesShowAsQuestionMarks) {
  service_.AddFile(kEmail, root_, "tab\there\x1b[2J.txt", 1);
  ASSERT_TRUE(Run({"here"}));
  EXPECT_THAT(out_.str(), HasSubstr("tab?here?[2J.txt"));
  ASSERT_TRUE(Run({"here", "--json"}));
  EXPECT_THAT(out_.str(), HasSubstr(R"("name": "tab\there\u001b[2J.txt")"));
}

// With one item per page the two matches need two pages. A plain run stops after the first, keeps
// its cursor and prints the note; --all joins them, clears the cursor and prints none.
TEST_F(RunSearchTest, PagesMoreResultsAndAllOfThem) {
  service_.SetPageLimit(1);
  ASSERT_TRUE(Run({"beach", "--json"}));
  EXPECT_EQ(msg_.str(), "More results: use --all, or --limit N for up to 1000.\n");
  auto j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["items"].size(), 1u);
  EXPECT_TRUE((*j)["next_cursor"].is_string());

  // Forgets the request of the plain run, so that sent[0] below is the first one made with --all.
  service_.ClearRequests();
  ASSERT_TRUE(Run({"beach", "--all", "--json"}));
  EXPECT_EQ(msg_.str(), "");
  j = base::ParseJson(out_.str());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["items"].size(), 2u);
  EXPECT_TRUE((*j)["next_cursor"].is_null());
  const auto sent = service_.Requests("GET", "/search");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_THAT(sent[0].target, HasSubstr("limit=500"));
}

// The first reply gives cursor a, the second b, the third a again. That one was already sent, so
// reading stops after three requests and the other scripted replies stay unused.
TEST_F(RunSearchTest, ACursorCycleEndsTheReadingAtOnce) {
  for (const char* next : {"a", "b", "a", "b", "a", "b"}) {
    service_.Script("GET", "/search", testbed::Reply::Json(200, Page(next)), 1);
  }
  ASSERT_TRUE(Run({"n", "--all"}));
  EXPECT_EQ(service_.Requests("GET", "/search").size(), 3u);
}

// The scripted reply serves two runs, one as a table and one as JSON. The warning must reach the
// message stream in both, even when nothing was found.
TEST_F(RunSearchTest, AnUnfinishedIndexIsSaid) {
  service_.Script("GET", "/search",
                  testbed::Reply::Json(200, R"({"items":[],"index":{"state":"building",)"
                                            R"("complete":false,"folders_pending":12}})"),
                  2);
  ASSERT_TRUE(Run({"n"}));
  EXPECT_EQ(msg_.str(), "search may be incomplete: still indexing your files (12 folders to go)\n");
  ASSERT_TRUE(Run({"n", "--json"}));
  EXPECT_THAT(msg_.str(), HasSubstr("still indexing"));
  EXPECT_EQ(IndexWarning({.state = "ready", .complete = true}), "");
  // The state "ready" is not enough without complete, and with no folders pending the count in
  // brackets is left out.
  EXPECT_EQ(IndexWarning({.state = "ready"}),
            "search may be incomplete: still indexing your files");
}

// Known codes get a sentence in front of the service's own title, joined by a colon; an unknown
// code leaves the error as it was.
TEST(SearchErrors, ByProblemCode) {
  struct Case {
    std::string code;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"not_found",
            "Zumro couldn't find the --in folder (it may have been moved, deleted, or not uploaded "
            "yet): "},
           {"rate_limited", "too many searches in a short time; wait a minute and try again: "},
           {"session_revoked", "Zumro Drive could not sign in to search: "},
           {"invalid_credentials", "Zumro Drive could not sign in to search: "},
           {"other", ""}}) {
    const base::Error p = apiv2::ProblemError({.status = 400, .code = c.code, .title = "No."});
    EXPECT_EQ(SearchErr(p).Text(), c.prefix + "No.") << c.code;
  }
}

}  // namespace
}  // namespace zumro::cli
