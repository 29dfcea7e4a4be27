#include "apiv2/shares.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"
#include "logging/logger.h"
#include "logging/memory_writer.h"

namespace zumro::apiv2 {
namespace {

using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;
using testing::Repeat;

// Each test starts with one account that has two files in its root folder, and a session for it.
// Two files are needed to tell a listing for one item from a listing of all.
class SharesTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    // Comes first because the lines after it use the service and configuration of the base
    // fixture.
    StandInTest::SetUp();
    root_ = service_.RootID(kEmail);
    file_ = service_.AddFile(kEmail, root_, "a.txt", 5);
    other_ = service_.AddFile(kEmail, root_, "b.txt", 6);
    session_ = std::make_unique<Session>(Config());
  }

  std::string root_, file_, other_;
  std::unique_ptr<Session> session_;
};

TEST_F(SharesTest, CreateShareSendsTheRequestAndReadsTheShare) {
  // No kind is given here, so the "link" expected below, in the share and in the body sent, comes
  // from CreateShare's default.
  auto share = CreateShare(*session_, ctx_, {.item_id = file_});
  ASSERT_TRUE(share) << share.error().Text();
  EXPECT_EQ(share->kind, "link");
  EXPECT_EQ(share->status, "active");
  EXPECT_EQ(share->item_id, file_);
  EXPECT_TRUE(share->url.starts_with("https://share.zumro.invalid/s/")) << share->url;
  ASSERT_TRUE(share->item);
  EXPECT_EQ(share->item->name, "a.txt");
  EXPECT_TRUE(share->item->shared);
  EXPECT_EQ(share->created_at, clock_.Now());
  EXPECT_FALSE(share->expires_at);
  EXPECT_FALSE(share->max_downloads);

  // The same instant is checked twice: as a time read back from the answer, and as text in the
  // request body.
  const base::Time expires = *base::ParseRFC3339("2026-05-01T12:00:00Z");
  share = CreateShare(*session_, ctx_,
                      {.item_id = other_,
                       .kind = "link",
                       .allow_download = false,
                       .password = base::Secret("secret-1"),
                       .expires_at = expires,
                       .max_downloads = 3,
                       .message = "for you"});
  ASSERT_TRUE(share) << share.error().Text();
  EXPECT_TRUE(share->has_password);
  EXPECT_FALSE(share->allow_download);
  EXPECT_EQ(share->expires_at, expires);
  EXPECT_EQ(share->max_downloads, 3);
  EXPECT_EQ(service_.SharePassword(share->id), "secret-1");

  const auto sent = Sent("POST", "/shares");
  ASSERT_EQ(sent.size(), 2u);
  // Bodies are compared as whole strings, so the order of members counts, and so does the absence
  // of the unset ones. The second body shows that allow_download is sent even when it is false.
  EXPECT_EQ(sent[0].body, R"({"item_id":")" + file_ + R"(","kind":"link"})");
  EXPECT_EQ(sent[1].body, R"({"item_id":")" + other_ +
                              R"(","kind":"link","allow_download":false,"password":"secret-1",)"
                              R"("expires_at":"2026-05-01T12:00:00Z","max_downloads":3,)"
                              R"("message":"for you"})");

  // The service's refusal is its Problem.
  share = CreateShare(*session_, ctx_, {.item_id = "nope"});
  ASSERT_FALSE(share);
  EXPECT_TRUE(IsCode(share.error(), "not_found")) << share.error().Text();
}

// Tries both sides of each bound, and a password that is set but empty. "ü" takes two bytes in
// UTF-8, so a count of bytes would fail here: 5 of them are 10 bytes yet must be refused, and 256
// are 512 bytes yet must pass.
TEST_F(SharesTest, LinkPasswordsCountCharacters) {
  const struct {
    size_t n;
    bool accepted;
  } kCases[] = {{5, false}, {6, true}, {256, true}, {257, false}, {0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    // Drops the requests of the case before, so the check for no requests speaks of this case
    // alone.
    service_.ClearRequests();
    const std::string password = Repeat("ü", c.n);
    auto share =
        CreateShare(*session_, ctx_, {.item_id = file_, .password = base::Secret(password)});
    if (c.accepted) {
      ASSERT_TRUE(share) << share.error().Text();
      EXPECT_EQ(service_.SharePassword(share->id), password);
      continue;
    }
    ASSERT_FALSE(share);
    const auto* in = base::As<InvalidInput>(share.error());
    ASSERT_NE(in, nullptr) << share.error().Text();
    EXPECT_EQ(in->sentence, "A link password needs 6 to 256 characters.");
    EXPECT_TRUE(service_.Requests().empty());
  }
}

// The first three answers lack an id or a link's address and must fail although their status is
// 201. The share with a person has no address either, but is usable because its kind is not
// "link".
TEST_F(SharesTest, AnswersWithoutALink) {
  const struct {
    const char* answer;
    bool usable;
  } kCases[] = {
      {R"({"kind":"link","url":"https://s/1"})", false},
      {R"({"id":"s1","kind":"link","url":""})", false},
      {R"({"id":"s1","kind":"link"})", false},
      {R"({"id":"s1","kind":"user","recipient_email":"bo@example.com"})", true},
      {R"({"id":"s1","kind":"link","url":"https://s/1"})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    service_.Script("POST", "/shares", Reply::Json(201, c.answer), 1);
    auto share = CreateShare(*session_, ctx_, {.item_id = file_});
    if (c.usable) {
      EXPECT_TRUE(share) << share.error().Text();
      continue;
    }
    ASSERT_FALSE(share);
    const auto* u = base::As<Unreachable>(share.error());
    ASSERT_NE(u, nullptr) << share.error().Text();
    EXPECT_EQ(u->err.Text(), "the share was answered without a link");
    EXPECT_EQ(u->fallback, HomePage());
  }
}

TEST_F(SharesTest, ListSharesFollowsThePages) {
  std::vector<std::string> ids;
  // file_ is shared twice, so its own listing further down must hold two of the three shares.
  for (const std::string& item : {file_, other_, file_}) {
    auto share = CreateShare(*session_, ctx_, {.item_id = item});
    ASSERT_TRUE(share) << share.error().Text();
    ids.push_back(share->id);
  }
  // One share a page, whatever limit is asked for: three shares take three requests, the first
  // without a cursor and the others with h1 and h2.
  service_.SetPageLimit(1);
  service_.ClearRequests();
  auto shares = ListShares(*session_, ctx_, "");
  ASSERT_TRUE(shares) << shares.error().Text();
  ASSERT_EQ(shares->size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*shares)[i].id, ids[i]);
  std::vector<std::string> queries;
  for (const auto& r : Sent("GET", "/shares")) queries.push_back(r.query);
  EXPECT_EQ(queries,
            (std::vector<std::string>{"limit=200", "cursor=h1&limit=200", "cursor=h2&limit=200"}));

  // One item's shares.
  service_.ClearRequests();
  shares = ListShares(*session_, ctx_, file_);
  ASSERT_TRUE(shares) << shares.error().Text();
  ASSERT_EQ(shares->size(), 2u);
  // The item's id must be in the query itself; the right number of shares alone would not show who
  // did the filtering.
  EXPECT_EQ(Sent("GET", "/shares").at(0).query, "item_id=" + file_ + "&limit=200");

  // A failing second page fails it all.
  service_.Script("GET", "/shares",
                  Reply::Json(200, R"({"shares":[{"id":"x"}],"next_cursor":"n"})"), 1);
  // Answers the second request, after the first page has given a share and the cursor "n". The
  // share "x" already gathered must not come back as a partial result.
  service_.Script("GET", "/shares", AccountService::ProblemReply(410, "cursor_expired"), 1);
  shares = ListShares(*session_, ctx_, "");
  ASSERT_FALSE(shares);
  EXPECT_TRUE(IsCode(shares.error(), "cursor_expired")) << shares.error().Text();
}

TEST_F(SharesTest, RepeatedAndCycledCursorsEndTheList) {
  // next is pasted in as raw JSON, so a case can pass a quoted cursor or a bare null.
  auto page = [](const char* id, const char* next) {
    return Reply::Json(
        200, std::string(R"({"shares":[{"id":")") + id + R"("}],"next_cursor":)" + next + "}");
  };
  // In "repeated at once" the second page, fetched with A, names A again, so two requests are
  // made. In "alternating" the third page goes back to A, which a comparison with only the latest
  // cursor, B, would miss.
  const struct {
    const char* name;
    std::vector<Reply> pages;
    std::vector<std::string> ids;
  } kCases[] = {
      {"repeated at once", {page("1", R"("A")"), page("2", R"("A")")}, {"1", "2"}},
      {"alternating",
       {page("1", R"("A")"), page("2", R"("B")"), page("3", R"("A")")},
       {"1", "2", "3"}},
      {"last page", {page("1", R"("A")"), page("2", "null")}, {"1", "2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.ClearScripts();
    service_.ClearRequests();
    for (const Reply& r : c.pages) service_.Script("GET", "/shares", r, 1);
    // Waits behind the pages of the case: one request too many would get it, adding the id "more"
    // and raising the request count, and both checks below would fail.
    service_.Script("GET", "/shares", page("more", R"("more")"));
    auto shares = ListShares(*session_, ctx_, "");
    ASSERT_TRUE(shares) << shares.error().Text();
    std::vector<std::string> ids;
    for (const Share& s : *shares) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(service_.Count("GET", "/shares"), c.pages.size());
  }
}

// Runs through the life of one link: made, reused, revoked, replaced. Requests are not cleared on
// the way, so the POST counts add up over the whole test.
TEST_F(SharesTest, LinkForItemReusesOnlyALiveLink) {
  // A revoked link, a link without an address, a share with a person and a
  // link of another item do not count.
  const std::string listing = R"({"shares":[
      {"id":"r","kind":"link","status":"revoked","item_id":")" +
                              file_ + R"(","url":"https://s/r"},
      {"id":"n","kind":"link","status":"active","item_id":")" +
                              file_ + R"(","url":""},
      {"id":"u","kind":"user","status":"active","item_id":")" +
                              file_ + R"(","url":"https://s/u"},
      {"id":"o","kind":"link","status":"active","item_id":")" +
                              other_ + R"(","url":"https://s/o"}
      ],"next_cursor":null})";
  service_.Script("GET", "/shares", Reply::Json(200, listing), 1);
  auto link = LinkForItem(*session_, ctx_, file_);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_FALSE(link->existed);
  EXPECT_EQ(link->share.item_id, file_);
  EXPECT_EQ(Sent("POST", "/shares").size(), 1u);
  // The new link is asked for with the item and kind alone, so the service decides the rest.
  EXPECT_EQ(Sent("POST", "/shares").at(0).body, R"({"item_id":")" + file_ + R"(","kind":"link"})");

  // Now the item has a live link: it is reused.
  auto again = LinkForItem(*session_, ctx_, file_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->share.id, link->share.id);
  EXPECT_EQ(again->share.url, link->share.url);
  // Still the one POST from before: reusing a link sends only the listing.
  EXPECT_EQ(Sent("POST", "/shares").size(), 1u);

  // Once revoked at the stand-in, a new one is made.
  ASSERT_TRUE(RevokeShare(*session_, ctx_, link->share.id));
  // The revoked share is passed over because its status is neither "" nor "active".
  auto fresh = LinkForItem(*session_, ctx_, file_);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_FALSE(fresh->existed);
  EXPECT_NE(fresh->share.id, link->share.id);

  // A listing that fails is the error, and nothing is made.
  service_.Script("GET", "/shares", Reply::Text(500, "down"), 1);
  auto failed = LinkForItem(*session_, ctx_, file_);
  ASSERT_FALSE(failed);
  EXPECT_NE(base::As<Unreachable>(failed.error()), nullptr);
  // Two POSTs, for the first link and its replacement. The failed listing adds none: taking it for
  // an empty list would create a second live link.
  EXPECT_EQ(Sent("POST", "/shares").size(), 2u);
}

TEST_F(SharesTest, RevokeShare) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto st = RevokeShare(*session_, ctx_, blank);
    ASSERT_FALSE(st);
    const auto* in = base::As<InvalidInput>(st.error());
    ASSERT_NE(in, nullptr) << st.error().Text();
    EXPECT_EQ(in->sentence, "Give the ID of the share to revoke (see `roverevodo share --list`).");
  }
  // Checked once after the loop, so it covers all three blank ids.
  EXPECT_TRUE(service_.Requests().empty());

  auto share = CreateShare(*session_, ctx_, {.item_id = file_});
  ASSERT_TRUE(share);
  ASSERT_TRUE(RevokeShare(*session_, ctx_, share->id));
  // The share is still in the service's list after the DELETE, with its status changed. That is
  // why LinkForItem has to look at the status.
  EXPECT_EQ(service_.SharesOf(kEmail).at(0)["status"], "revoked");

  // Sent as it is, escaped as one segment; unknown at the service.
  auto st = RevokeShare(*session_, ctx_, " a/b ");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCode(st.error(), "not_found")) << st.error().Text();
  // The spaces and the slash arrive as %20 and %2F: the id is not trimmed, and its slash does not
  // split the path.
  EXPECT_EQ(Sent("DELETE", "/shares/%20a%2Fb%20").size(), 1u);
}

// Checks each way a request can be turned into text: String, {fmt}, a stream and a log line. All
// must give only whether a password is set.
TEST(ShareCreateTest, PrintedFormsNeverShowThePassword) {
  const ShareCreate request{.item_id = "i1",
                            .kind = "link",
                            .password = base::Secret("hunter22-secret"),
                            .message = "note"};
  const std::string want = "ShareCreate{item i1, kind link, password true}";
  EXPECT_EQ(request.String(), want);
  EXPECT_EQ(fmt::format("{}", request), want);
  std::ostringstream os;
  os << request;
  EXPECT_EQ(os.str(), want);
  // The kind prints as empty because String shows the record as it stands; "link" is filled in
  // only by CreateShare.
  EXPECT_EQ((ShareCreate{.item_id = "i2"}).String(), "ShareCreate{item i2, kind , password false}");

  auto out = std::make_shared<logging::MemoryWriter>();
  logging::Logger log(out, logging::Level::kDebug);
  // Logs the password as a field of its own too, as a Secret, so the logger's handling of that
  // type is tested along with String.
  log.Info("creating share", {{"request", request.String()}, {"password", *request.password}});
  EXPECT_FALSE(out->Text().contains("hunter22")) << out->Text();
  EXPECT_TRUE(out->Text().contains("password true")) << out->Text();

  // Only the request body carries it.
  EXPECT_EQ(ToJson(request).at("password"), "hunter22-secret");
}

}  // namespace
}  // namespace zumro::apiv2
