#include "apiv2/search.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using testbed::Reply;
using testing::kEmail;
using testing::Repeat;
using testing::T;

class SearchTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // Comes after the base SetUp, since Config() belongs to that fixture.
    session_ = std::make_unique<Session>(Config());
  }
  std::unique_ptr<Session> session_;
};

// Runs each query of the table and expects either exactly one search request or an InvalidInput
// with the given sentence and no request at all, not even a sign-in.
TEST_F(SearchTest, RefusalsSendNothing) {
  const std::string kNothing = "Give words to search for, or a filter such as a type or a size.";
  const std::string kTooLong = "Search for at most 200 characters.";
  // The limit counts characters, not bytes: 200 times "é" is 400 bytes in UTF-8 and still passes.
  // It is applied before trimming, so 199 letters with a space on either side count as 201 and are
  // refused. A minimum size of 0 is a filter because it is set, while the folder "root" alone
  // narrows nothing.
  const struct {
    const char* name;
    SearchQuery query;
    std::string want;  // "" for a search that is sent
  } kCases[] = {
      {"empty", {}, kNothing},
      {"blank text", {.text = " \t\u00a0 "}, kNothing},
      {"include_shared alone", {.include_shared = true}, kNothing},
      {"sort and order alone", {.sort = "name", .order = "asc"}, kNothing},
      {"cursor and limit alone", {.cursor = "c", .limit = 5}, kNothing},
      {"root alone", {.folder_id = "root"}, kNothing},
      {"200 characters", {.text = Repeat("é", 200)}, ""},
      {"201 characters", {.text = Repeat("é", 201)}, kTooLong},
      {"199 with two surrounding spaces", {.text = " " + Repeat("x", 199) + " "}, kTooLong},
      {"another folder alone", {.folder_id = "f1"}, ""},
      {"a type alone", {.types = {"photos"}}, ""},
      {"an extension alone", {.exts = {"pdf"}}, ""},
      {"a time alone", {.modified_before = T("2026-01-01T00:00:00Z")}, ""},
      {"a size of 0 alone", {.min_size = 0}, ""},
      {"a maximum size alone", {.max_size = 10}, ""},
      {"the trash alone", {.trashed = true}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The service answers every search that is sent with an empty page.
    service_.Script("GET", "/search", Reply::Json(200, R"({"items":[]})"), 1);
    // Drops what earlier cases sent, so that the counts below belong to this case.
    service_.ClearRequests();
    auto page = Search(*session_, ctx_, c.query);
    if (c.want.empty()) {
      ASSERT_TRUE(page) << page.error().Text();
      EXPECT_EQ(service_.Count("GET", "/search"), 1u);
      continue;
    }
    // A refused search leaves its scripted reply unused; without this it would still be waiting
    // when the next case runs.
    service_.ClearScripts();
    ASSERT_FALSE(page);
    const auto* in = base::As<InvalidInput>(page.error());
    ASSERT_NE(in, nullptr) << page.error().Text();
    EXPECT_EQ(in->sentence, c.want);
    EXPECT_TRUE(service_.Requests().empty());
  }
}

TEST_F(SearchTest, EveryFieldBecomesOneSortedParameter) {
  // Sets every parameter the expected string names, with values that need care: outer spaces, a
  // slash and a plus sign to escape, a zero and a false that must still be sent, and a time with
  // an offset and a fraction.
  const SearchQuery query{
      .text = "  tax report 2026 ",
      .types = {"document", "pdf"},
      .exts = {"pdf", "docx"},
      .folder_id = "f/1",
      .modified_after = T("2026-03-05T10:20:30.75+02:00"),
      .modified_before = T("2026-04-01T00:00:00Z"),
      .min_size = 0,
      .max_size = 1'000'000,
      .trashed = true,
      .include_shared = false,
      .sort = "modified",
      .order = "desc",
      .cursor = "c/2+3",
      .limit = 25,
  };
  // The time 10:20:30.75+02:00 becomes 08:20:30Z: moved to UTC, with the fraction cut off. Lists
  // are joined by an escaped comma, and spaces inside the text become plus signs.
  const std::string want =
      "cursor=c%2F2%2B3&ext=pdf%2Cdocx&folder=f%2F1&include_shared=false&limit=25&"
      "max_size=1000000&min_size=0&modified_after=2026-03-05T08%3A20%3A30Z&"
      "modified_before=2026-04-01T00%3A00%3A00Z&order=desc&q=tax+report+2026&sort=modified&"
      "trashed=true&type=document%2Cpdf";
  EXPECT_EQ(SearchParameters(query), want);
  // The empty object also shows that an answer without items or index is accepted.
  service_.Script("GET", "/search", Reply::Json(200, "{}"), 1);
  ASSERT_TRUE(Search(*session_, ctx_, query));
  const auto sent = Sent("GET", "/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, want);
  EXPECT_EQ(sent[0].body, "");

  // Fields that are not set are left out; "root" is sent as it is.
  EXPECT_EQ(SearchParameters({.text = "x", .folder_id = "root", .include_shared = true}),
            "folder=root&include_shared=true&q=x");
  // An empty type and a negative limit yield no parameter. Building the string refuses nothing;
  // that is left to Search.
  EXPECT_EQ(SearchParameters({.types = {""}, .limit = -1}), "");
}

// Three names match "report" whatever their case, so a limit of 2 gives a page of two and then a
// page of one.
TEST_F(SearchTest, PagesOfTheStandIn) {
  const std::string root = service_.RootID(kEmail);
  const std::string docs = service_.AddFolder(kEmail, root, "Docs");
  service_.AddFile(kEmail, docs, "Report 1.pdf", 10);
  service_.AddFile(kEmail, docs, "report 2.pdf", 20);
  service_.AddFile(kEmail, root, "REPORT 3.pdf", 30);

  auto page = Search(*session_, ctx_, {.text = "report", .limit = 2});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].name, "Report 1.pdf");
  EXPECT_EQ(page->items[0].path, "Docs/Report 1.pdf");
  EXPECT_EQ(page->items[1].size, 20);
  ASSERT_TRUE(page->next_cursor);
  EXPECT_TRUE(page->index.Done());
  // The two folders are the root and Docs.
  EXPECT_EQ(page->index.folders_indexed, 2);
  EXPECT_EQ(page->index.updated_at, clock_.Now());

  // The cursor goes back with the same text and limit, and the last page carries none.
  page = Search(*session_, ctx_, {.text = "report", .cursor = *page->next_cursor, .limit = 2});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].name, "REPORT 3.pdf");
  EXPECT_FALSE(page->next_cursor);

  // Below one folder only.
  page = Search(*session_, ctx_, {.text = "report", .folder_id = docs});
  ASSERT_TRUE(page) << page.error().Text();
  // REPORT 3.pdf lies in the root, outside Docs, which leaves two of the three.
  EXPECT_EQ(page->items.size(), 2u);

  // The JSON form keeps a missing cursor and index time as null.
  const SearchPage empty{};
  EXPECT_EQ(*base::EncodeJson(ToJson(empty)),
            R"({"items":[],"next_cursor":null,"index":{"state":"","complete":false,)"
            R"("folders_indexed":0,"folders_pending":0,"updated_at":null}})");
}

// The extra parentheses keep the commas inside the braces from being read as separate macro
// arguments.
TEST(SearchIndexTest, DoneOnlyWhenCompleteAndReady) {
  EXPECT_TRUE((SearchIndex{.state = "ready", .complete = true}.Done()));
  EXPECT_FALSE((SearchIndex{.state = "ready", .complete = false}.Done()));
  EXPECT_FALSE((SearchIndex{.state = "indexing", .complete = true}.Done()));
}

}  // namespace
}  // namespace zumro::apiv2
