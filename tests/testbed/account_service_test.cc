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
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
    auto resp = http_.Do(base::Context::Background(), req);
    if (!resp) return {0, resp.error().Text()};
    return {resp->status, resp->body};
  }
  static std::string CodeOf(const std::string& body) {
    auto v = base::ParseJson(body);
    return v && v->is_object() && v->contains("code") ? (*v)["code"].get<std::string>() : "";
  }

  base::FakeClock clock_;
  AccountService service_{clock_};
  base::HttpClient http_;
};

TEST_F(AccountServiceTest, AccessTokensExpireOnTheClock) {
  service_.AddAccount("a@example.com", "pw");
  service_.SetExpiresIn(60);
  const auto issued = service_.IssueTokens("a@example.com");
  EXPECT_EQ(Call("GET", "/me", issued.access_token), std::pair(200, std::string("a@example.com")));
  clock_.Advance(59s);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 200);
  clock_.Advance(1s);
  auto [status, body] = Call("GET", "/me", issued.access_token);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(CodeOf(body), "token_expired");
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
  service_.Script("GET", "/me", Reply::Text(500, "first"), 1);
  service_.Script("GET", "/me", Reply::Text(502, "second"), 2);
  const auto issued = service_.IssueTokens("a@example.com");
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 500);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 502);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 502);
  EXPECT_EQ(Call("GET", "/me", issued.access_token).first, 200);
  EXPECT_EQ(service_.Count("GET", "/me"), 4u);

  auto [status, body] = Call("GET", "/nowhere");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(CodeOf(body), "not_found");
}

}  // namespace
}  // namespace zumro::testbed
