/*
 * Exercises the account service over HTTP and through its direct accessors, with time under the
 * test's control. Each test gets a fixture of its own: a fake clock, a service built on it and an
 * HTTP client; SetUp starts the service and adds a signed-in route that echoes the caller's email.
 * The tests arrange state by direct calls, IssueTokens standing in for a login, then send requests
 * through Call and compare the status, the body or the "code" that CodeOf takes out of it.
 */
#include "testbed/account_service.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/http.h"

namespace zumro::testbed {
namespace {

using namespace std::chrono_literals;

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test sends requests to a
    // service that is not listening.
    ASSERT_TRUE(service_.Listen());
    service_.AddSignedInRoute("GET", "/me", [](const Request&, const std::string& email) {
      return Reply::Json(200, email);
    });
  }

  // status and body of one request.
  std::pair<int, std::string> Call(std::string method, std::string path, std::string token = "",
                                   std::string body = "") {
    base::HttpRequest req{
        .method = std::move(method), .url = service_.BaseURL() + path, .body = std::move(body)};
    // An empty token sends no Authorization header at all; the signed-out cases rely on that.
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
    auto resp = http_.Do(base::Context::Background(), req);
    // Status 0 marks a request that got no reply; the error text takes the place of the body, so a
    // failed comparison of the pair prints the reason.
    if (!resp) return {0, resp.error().Text()};
    return {resp->status, resp->body};
  }
  // Gives "" for a body that is not JSON, is no object or has no "code", so a wrong reply shows up
  // as a failed comparison.
  static std::string CodeOf(const std::string& body) {
    auto v = base::ParseJson(body);
    return v && v->is_object() && v->contains("code") ? (*v)["code"].get<std::string>() : "";
  }

  // Declared before service_, which is built from it: members are destroyed in reverse order, so
  // the clock outlives the service.
  base::FakeClock clock_;
  AccountService service_{clock_};
  base::HttpClient http_;
};

TEST_F(AccountServiceTest, AccessTokensExpireOnTheClock) {
  service_.AddAccount("a@example.com", "pw");
  service_.SetExpiresIn(60);
  const auto issued = service_.IssueTokens("a@example.com");
  EXPECT_EQ(Call("GET", "/me", issued.access_token), std::pair(200, std::string("a@example.com")));
  // The end of the lifetime is exclusive: 59 s into 60 the token still works, at exactly 60 s it
  // has expired.
  clock_.Advance(59s);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 200);
  clock_.Advance(1s);
  auto [status, body] = Call("GET", "/me", issued.access_token);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(CodeOf(body), "token_expired");
  // An unknown token and a missing one share a code, distinct from that of a token that was issued
  // and ran out.
  EXPECT_EQ(CodeOf(Call("GET", "/me", "made-up").second), "token_invalid");
  EXPECT_EQ(CodeOf(Call("GET", "/me").second), "token_invalid");
  // Without a lifetime the token lasts 900 s.
  service_.SetExpiresIn(0);
  const auto later = service_.IssueTokens("a@example.com");
  clock_.Advance(899s);
  EXPECT_TRUE(service_.AccessTokenValid(later.access_token));
  clock_.Advance(1s);
  EXPECT_FALSE(service_.AccessTokenValid(later.access_token));
}

TEST_F(AccountServiceTest, LogoutEndsTheDeviceSession) {
  service_.AddAccount("a@example.com", "pw");
  // Two calls for one account make two sessions; logging out with the first one's access token
  // must end both of its tokens and leave the second session alone.
  const auto one = service_.IssueTokens("a@example.com");
  const auto two = service_.IssueTokens("a@example.com");
  EXPECT_EQ(Call("POST", "/auth/logout", one.access_token).first, 204);
  EXPECT_FALSE(service_.AccessTokenValid(one.access_token));
  EXPECT_FALSE(service_.RefreshTokenValid(one.refresh_token));
  EXPECT_TRUE(service_.AccessTokenValid(two.access_token));
  EXPECT_EQ(service_.ActiveSessions("a@example.com"), 1u);
  EXPECT_EQ(CodeOf(Call("POST", "/auth/refresh", "",
                        R"({"refresh_token":")" + one.refresh_token + R"("})")
                       .second),
            "invalid_refresh_token");
}

TEST_F(AccountServiceTest, ScriptsQueueAheadOfTheRoute) {
  // The last argument is how many requests a script answers, and scripts are used up in the order
  // added: 500 once, 502 twice, then the fourth request reaches the real route.
  service_.Script("GET", "/me", Reply::Text(500, "first"), 1);
  service_.Script("GET", "/me", Reply::Text(502, "second"), 2);
  const auto issued = service_.IssueTokens("a@example.com");
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 500);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 502);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 502);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 200);
  // Scripted replies count too: 1 + 2 + 1 = 4.
  EXPECT_EQ(service_.Count("GET", "/me"), 4u);

  auto [status, body] = Call("GET", "/nowhere");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(CodeOf(body), "not_found");
}

TEST_F(AccountServiceTest, ChangeFeedPagesAndCursors) {
  service_.AddAccount("a@example.com", "pw");
  const std::string token = service_.IssueTokens("a@example.com").access_token;
  service_.SetChangesPageSize(2);
  for (const char* kind : {"one", "two", "three"}) service_.AppendChange("a@example.com", kind);
  // Feeds are per account.
  service_.AppendChange("b@example.com", "other");

  // The cursor of the feed's end. It stops at 3, so the change appended for the other account is
  // not counted.
  EXPECT_EQ(Call("GET", "/changes/cursor", token),
            std::pair(200, std::string(R"({"cursor":"c1-3"})")));
  // An empty cursor reads from the start. With three changes and pages of two, the page ends at
  // c1-2 and has_more is true.
  EXPECT_EQ(Call("GET", "/changes?cursor=", token),
            std::pair(200, std::string(R"({"changes":[{"kind":"one"},{"kind":"two"}],)"
                                       R"("cursor":"c1-2","has_more":true})")));
  // The cursor is read form-decoded.
  EXPECT_EQ(Call("GET", "/changes?x=1&cursor=c1%2D2", token),
            std::pair(200, std::string(R"({"changes":[{"kind":"three"}],"cursor":"c1-3",)"
                                       R"("has_more":false})")));
  // A cursor at the very end is still valid: it gives an empty page and itself again.
  EXPECT_EQ(Call("GET", "/changes?cursor=c1-3", token),
            std::pair(200, std::string(R"({"changes":[],"cursor":"c1-3","has_more":false})")));
  // In turn: past the end, a first number not in use yet, no position, trailing text, no first
  // number, a wrong prefix, and no numbers at all.
  for (const char* bad : {"c1-4", "c2-0", "c1-", "c1-1x", "c-1", "x1-0", "c"}) {
    auto [status, body] = Call("GET", std::string("/changes?cursor=") + bad, token);
    EXPECT_EQ(status, 410) << bad;
    EXPECT_EQ(CodeOf(body), "cursor_expired") << bad;
  }

  // Expiring raises the first number from 1 to 2 and keeps the position, so c1-3 is refused while
  // c2-3 now names the end.
  service_.ExpireCursors("a@example.com");
  EXPECT_EQ(CodeOf(Call("GET", "/changes?cursor=c1-3", token).second), "cursor_expired");
  EXPECT_EQ(Call("GET", "/changes/cursor", token).second, R"({"cursor":"c2-3"})");
  EXPECT_EQ(Call("GET", "/changes?cursor=c2-3", token).first, 200);
  EXPECT_EQ(CodeOf(Call("GET", "/changes?cursor=c2-3").second), "token_invalid");
}

TEST_F(AccountServiceTest, IdentifiersAreOneDecodedSegment) {
  service_.AddAccount("a@example.com", "pw");
  const std::string token = service_.IssueTokens("a@example.com").access_token;
  const std::string root = service_.RootID("a@example.com");
  // The folder's identifier contains a slash, so a request has to send it as %2F to keep it one
  // path segment.
  service_.AddFolder("a@example.com", root, "x", "a/b");
  service_.AddFile("a@example.com", "a/b", "in", 1, "f1");
  auto [status, body] = Call("GET", "/files/a%2Fb/children", token);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.contains(R"("id":"f1")")) << body;
  // Two segments, an empty one, and a file are no folder.
  EXPECT_EQ(Call("GET", "/files/a/b/children", token).first, 404);
  EXPECT_EQ(Call("GET", "/files//children", token).first, 404);
  EXPECT_EQ(CodeOf(Call("GET", "/files/f1/children", token).second), "not_found");
  // A script still answers the route first, by the path as sent.
  service_.Script("GET", "/files/a%2Fb/children", Reply::Text(500, "scripted"), 1);
  EXPECT_EQ(Call("GET", "/files/a%2Fb/children", token).first, 500);
  EXPECT_EQ(Call("GET", "/files/a%2Fb/children", token).first, 200);
  // Routes without an identifier win over a pattern.
  service_.AddSignedInRoute(
      "GET", "/files/special/children",
      [](const Request&, const std::string&) { return Reply::Json(200, "{}"); });
  EXPECT_EQ(Call("GET", "/files/special/children", token).second, "{}");
  // Other accounts' items are not found.
  service_.AddAccount("b@example.com", "pw");
  const std::string other = service_.IssueTokens("b@example.com").access_token;
  EXPECT_EQ(Call("GET", "/files/a%2Fb/children", other).first, 404);
}

TEST_F(AccountServiceTest, TermsSwitchHoldsSignedInRoutes) {
  service_.AddAccount("a@example.com", "pw");
  // Issued before the switch is turned on, which shows that the terms hold back existing tokens as
  // well.
  const std::string token = service_.IssueTokens("a@example.com").access_token;
  service_.RequireTerms(true);
  EXPECT_EQ(CodeOf(Call("GET", "/account/usage", token).second), "terms_required");
  EXPECT_EQ(CodeOf(Call("GET", "/me", token).second), "terms_required");
  EXPECT_EQ(Call("GET", "/legal/documents").first, 200);
  // Both versions must match the current documents: an outdated privacy version alone gives 409,
  // and the matching pair below lifts the hold.
  EXPECT_EQ(Call("POST", "/account/terms", token,
                 R"({"terms_version":"2026-01","privacy_version":"2026-01"})")
                .first,
            409);
  EXPECT_EQ(Call("POST", "/account/terms", token,
                 R"({"terms_version":"2026-01","privacy_version":"2026-02"})")
                .first,
            204);
  EXPECT_EQ(Call("GET", "/account/usage", token).first, 200);
  service_.RequireTerms(false);
  service_.SetLegal(base::Json::object());
  EXPECT_EQ(Call("GET", "/account/usage", token).first, 200);
}

}  // namespace
}  // namespace zumro::testbed
