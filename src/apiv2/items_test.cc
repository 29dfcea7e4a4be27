/*
 * Checks the path walk by the requests it sends as well as by the items and errors it returns.
 * SplitPath is tested alone from a table; the other tests share a fixture that builds a small tree
 * and a session before each of them. Where one test makes several counted lookups, the recorded
 * requests are cleared in between, so that each count belongs to one lookup. Paging is driven in
 * two ways: by a small page limit on the tree, and by scripted replies whose cursors are chosen by
 * hand.
 */
#include "apiv2/items.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/testing.h"

namespace zumro::apiv2 {
namespace {

using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;

TEST(SplitPathTest, NamesBetweenTheSeparators) {
  using V = std::vector<std::string>;
  // The rows with "..c", "..." and " d " show that only a part that is exactly "." is dropped, and
  // that spaces are kept. Backslashes are doubled for C++, so the row with four of them tests two
  // separators in a row.
  const struct {
    const char* path;
    V want;
  } kCases[] = {
      {"", V{}},
      {"/", V{}},
      {".", V{}},
      {"././/\\.", V{}},
      {"a", V{"a"}},
      {"/a/b/", V{"a", "b"}},
      {"a//b\\\\c", V{"a", "b", "c"}},
      {"\\a\\.\\b\\", V{"a", "b"}},
      {"a/../b", V{"a", "..", "b"}},
      {"./..", V{".."}},
      {"a/.b/..c/ d /...", V{"a", ".b", "..c", " d ", "..."}},
      {"Été/李", V{"Été", "李"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SplitPath(c.path), c.want) << c.path;
  }
}

// A tree at the stand-in:
//   a/            b/            c.txt
//   Été/
//   Docs/  docs/                two names that differ only in case
//   "x/y z"/                    a folder whose id holds a slash and a space
class ResolveTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    root_ = service_.RootID(kEmail);
    a_ = service_.AddFolder(kEmail, root_, "a");
    b_ = service_.AddFolder(kEmail, a_, "b");
    c_ = service_.AddFile(kEmail, b_, "c.txt", 12);
    ete_ = service_.AddFolder(kEmail, root_, "Été");
    service_.AddFolder(kEmail, root_, "Docs");
    service_.AddFolder(kEmail, root_, "docs");
    // The last argument sets the id, so the folder is found by the name "odd" but listed by "x/y
    // z". Unescaped, that slash would split the request path.
    odd_ = service_.AddFolder(kEmail, root_, "odd", "x/y z");
    service_.AddFile(kEmail, odd_, "inside");
    session_ = std::make_unique<Session>(Config());
  }

  // Counts listings of any folder by the end of their path, so further pages of the same folder
  // count too.
  size_t Listings() const {
    size_t n = 0;
    for (const auto& r : service_.Requests()) {
      if (r.path.ends_with("/children")) ++n;
    }
    return n;
  }
  size_t Roots() const { return service_.Count("GET", "/files/root"); }

  std::string root_, a_, b_, c_, ete_, odd_;
  std::unique_ptr<Session> session_;
};

TEST_F(ResolveTest, EmptyPathsGiveTheTopWithOneRequest) {
  for (const char* path : {"", "/", ".", "./", "\\.\\"}) {
    SCOPED_TRACE(path);
    // Cleared for each path, since the counts below are meant for one lookup.
    service_.ClearRequests();
    auto item = Resolve(*session_, ctx_, path);
    ASSERT_TRUE(item) << item.error().Text();
    EXPECT_EQ(item->id, root_);
    EXPECT_TRUE(item->IsFolder());
    EXPECT_EQ(Roots(), 1u);
    EXPECT_EQ(Listings(), 0u);
  }
}

TEST_F(ResolveTest, TwoDotsAnywhereSendNothing) {
  // The second column is the path as base::Quote writes it: a backslash in the path shows up
  // doubled in the message.
  const struct {
    const char* path;
    const char* quoted;
  } kCases[] = {
      {"..", R"("..")"},         {"a/..", R"("a/..")"},         {"../a", R"("../a")"},
      {"a/../b", R"("a/../b")"}, {"a\\..\\b", R"("a\\..\\b")"}, {"./..", R"("./..")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    service_.ClearRequests();
    auto item = Resolve(*session_, ctx_, c.path);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().Text(),
              std::string(c.quoted) + R"(: ".." is not allowed in a Zumro path)");
    // Not even the top folder was asked for, which holds only while the ".." check comes before
    // the call to Root.
    EXPECT_TRUE(service_.Requests().empty());
  }
}

TEST_F(ResolveTest, OneListingPerPart) {
  // Mixed and doubled separators still give three parts, hence one request for the top folder and
  // three listings.
  auto item = Resolve(*session_, ctx_, "/a\\b//c.txt");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->id, c_);
  EXPECT_EQ(item->parent_id, b_);
  EXPECT_EQ(item->path, "a/b/c.txt");
  EXPECT_EQ(item->size, 12);
  EXPECT_FALSE(item->IsFolder());
  EXPECT_EQ(Roots(), 1u);
  EXPECT_EQ(Listings(), 3u);
  const auto first = Sent("GET", "/files/" + root_ + "/children");
  ASSERT_EQ(first.size(), 1u);
  // The first page carries no cursor, and the parameters are sorted by name.
  EXPECT_EQ(first[0].query, "limit=1000&name=a");
  EXPECT_TRUE(first[0].Header("Authorization").starts_with("Bearer access-"));

  // Identifiers are escaped as one segment, names form-encoded.
  service_.ClearRequests();
  item = Resolve(*session_, ctx_, "odd/inside");
  ASSERT_TRUE(item) << item.error().Text();
  const auto odd = Sent("GET", "/files/x%2Fy%20z/children");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].query, "limit=1000&name=inside");
}

TEST_F(ResolveTest, CaseDecidesOnlyWithoutAnExactMatch) {
  // One near match, in any script, is taken.
  auto item = Resolve(*session_, ctx_, "été");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->id, ete_);
  // Each level is decided on its own: "A" settles on a, and "B" is then looked for under the id of
  // a.
  item = Resolve(*session_, ctx_, "A/B");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->id, b_);
  // An exact match wins over the near one.
  item = Resolve(*session_, ctx_, "docs");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->name, "docs");

  // Two near matches name nothing.
  item = Resolve(*session_, ctx_, "DOCS");
  ASSERT_FALSE(item);
  const auto* nf = base::As<NotFoundError>(item.error());
  ASSERT_NE(nf, nullptr) << item.error().Text();
  EXPECT_EQ(nf->path, "DOCS");
  EXPECT_EQ(nf->missing, "DOCS");
  // The first part failed, so no parts had been walked and the place is empty.
  EXPECT_EQ(nf->in, "");
  EXPECT_EQ(item.error().Text(),
            "\"DOCS\" is not in Zumro: there is no \"DOCS\" at the top of your Zumro storage. If "
            "you just added it, wait for it to upload (`roverevodo uploads --wait`)");

  // The walk stops at the first part it cannot find, so "deeper" is never looked for. The payload
  // still holds the whole path, rejoined without the extra separators.
  item = Resolve(*session_, ctx_, "/a//b/missing/deeper/");
  ASSERT_FALSE(item);
  nf = base::As<NotFoundError>(item.error());
  ASSERT_NE(nf, nullptr) << item.error().Text();
  EXPECT_EQ(nf->path, "a/b/missing/deeper");
  EXPECT_EQ(item.error().Text(),
            "\"a/b/missing/deeper\" is not in Zumro: there is no \"missing\" in a/b. If you just "
            "added it, wait for it to upload (`roverevodo uploads --wait`)");
}

TEST_F(ResolveTest, AFileInTheMiddle) {
  service_.ClearRequests();
  auto item = Resolve(*session_, ctx_, "a/b/c.txt/d/e");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), "\"a/b/c.txt/d/e\": \"a/b/c.txt\" is a file, not a folder");
  // This error carries no NotFoundError, so a caller can tell a file in the way from a name that
  // is missing.
  EXPECT_EQ(base::As<NotFoundError>(item.error()), nullptr);
  // The third listing finds c.txt; the folder test then fails before "d" is asked for.
  EXPECT_EQ(Listings(), 3u);
}

TEST_F(ResolveTest, AnExactMatchOnALaterPageWins) {
  const std::string p = service_.AddFolder(kEmail, root_, "p");
  const std::string near = service_.AddFile(kEmail, p, "Report");
  const std::string exact = service_.AddFile(kEmail, p, "report");
  // One item a page puts "Report" and "report" on separate pages, although the client asks for
  // 1000. The near match comes first, so taking it at once would give the wrong item.
  service_.SetPageLimit(1);

  service_.ClearRequests();
  auto item = Resolve(*session_, ctx_, "p/report");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->id, exact);
  const auto pages = Sent("GET", "/files/" + p + "/children");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].query, "limit=1000&name=report");
  EXPECT_EQ(pages[1].query, "cursor=p1&limit=1000&name=report");

  // An exact match on the first page ends the walk there.
  service_.ClearRequests();
  item = Resolve(*session_, ctx_, "p/Report");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->id, near);
  EXPECT_EQ(Sent("GET", "/files/" + p + "/children").size(), 1u);
}

TEST_F(ResolveTest, RepeatedAndCycledCursorsEndTheWalk) {
  const std::string path = "/files/" + root_ + "/children";
  // The argument next is pasted in as raw JSON, so a cursor has to bring its own quotes and null
  // can be passed as it is.
  auto page = [](const char* items, const char* next) {
    return Reply::Json(200,
                       std::string(R"({"items":[)") + items + R"(],"next_cursor":)" + next + "}");
  };
  // "Notes" differs from the wanted "notes" only in case. An exact match would return before the
  // cursor was looked at, and the cases would test nothing.
  const std::string kNear = R"({"id":"n1","name":"Notes","kind":"folder"})";
  // The last field is the number of requests after which the walk must stop. For answers A, B, C,
  // B the fourth request sends C; by then A, B and C have all been sent, so the second B ends it
  // at 4.
  const struct {
    const char* name;
    std::vector<Reply> pages;
    size_t requests;
  } kCases[] = {
      {"repeated at once", {page("", R"("A")"), page(kNear.c_str(), R"("A")")}, 2},
      {"alternating", {page("", R"("A")"), page(kNear.c_str(), R"("B")"), page("", R"("A")")}, 3},
      {"back to an earlier one",
       {page("", R"("A")"), page("", R"("B")"), page(kNear.c_str(), R"("C")"), page("", R"("B")")},
       4},
      {"empty", {page(kNear.c_str(), R"("")")}, 1},
      {"null", {page(kNear.c_str(), "null")}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replies left from the case before, such as its unused "more" page, could otherwise answer
    // this one.
    service_.ClearScripts();
    service_.ClearRequests();
    for (const Reply& r : c.pages) service_.Script("GET", path, r, 1);
    // Whatever comes after the cycle would keep the walk going.
    service_.Script("GET", path, page("", R"("more")"));
    // Child is called directly, so the scripted listing is the only path involved.
    auto item = Child(*session_, ctx_, root_, "notes");
    ASSERT_TRUE(item) << item.error().Text();
    // The near match found on the way decides.
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->id, "n1");
    // The count shows that the cursor ended the walk, since the "more" page would have added
    // requests.
    EXPECT_EQ(Sent("GET", path).size(), c.requests);
  }
}

TEST_F(ResolveTest, AFailingListingIsTheError) {
  // The top folder's listing still works and finds a; only the second level fails, so the error
  // has to pass out through both Child and Resolve.
  service_.Script("GET", "/files/" + a_ + "/children",
                  AccountService::ProblemReply(403, "forbidden", "Not yours"), 1);
  auto item = Resolve(*session_, ctx_, "a/b");
  ASSERT_FALSE(item);
  EXPECT_TRUE(IsCode(item.error(), "forbidden")) << item.error().Text();
  // Here the very first request fails. A 500 with plain text is expected as Unreachable, not as an
  // error with a service code.
  service_.Script("GET", "/files/root", Reply::Text(500, "down"), 1);
  item = Resolve(*session_, ctx_, "a");
  ASSERT_FALSE(item);
  EXPECT_NE(base::As<Unreachable>(item.error()), nullptr) << item.error().Text();
}

}  // namespace
}  // namespace zumro::apiv2
