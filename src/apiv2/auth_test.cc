/*
 * Checks the device description and the three sign-in calls, password login, second-step code and
 * token refresh. A fixture starts an AccountService for each test, gives it one account with a
 * password alone and one that also needs a code, and builds the client from the service's base
 * URL. Tests then compare both what a call returns and the request body the service recorded, so
 * the exact JSON on the wire is fixed as well. Scripted replies take the place of normal ones
 * where a failure is wanted.
 */
#include "apiv2/auth.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/platform.h"
#include "testbed/account_service.h"
#include "version/version.h"

namespace zumro::apiv2 {
namespace {

using testbed::AccountService;
using testbed::Reply;

// The host name lookup is passed in, so the fallback name can be checked for an empty answer and
// for a failed one without touching the machine's settings.
TEST(ThisDeviceTest, Fields) {
  struct Case {
    const char* name;
    HostnameFunc hostname;
    const char* want;
  };
  const Case cases[] = {
      {"host name", [] { return base::Result<std::string>("box-7"); }, "box-7"},
      {"empty host name", [] { return base::Result<std::string>(""); }, "Zumro Drive"},
      {"cannot be asked", [] { return base::Result<std::string>(base::Fail("no uts")); },
       "Zumro Drive"},
  };
  for (const Case& c : cases) {
    DeviceInfo d = ThisDevice("inst-1", c.hostname);
    EXPECT_EQ(d, (DeviceInfo{.install_id = "inst-1",
                             .name = c.want,
                             .platform = "linux",
                             .model = BuildArch(),
                             .app_version = std::string(version::Version())}))
        << c.name;
  }
  // The default lookup depends on the machine running the test, so only a non-empty name can be
  // expected.
  EXPECT_FALSE(ThisDevice("x").name.empty());
}

// Comparing the whole text also fixes the member order. With an empty DeviceInfo, model and
// app_version disappear while install_id, name and platform stay as empty strings.
TEST(ThisDeviceTest, EncodedWithoutEmptyMembers) {
  DeviceInfo d = ThisDevice("inst-1", [] { return base::Result<std::string>("box"); });
  EXPECT_EQ(*base::EncodeJson(ToJson(d)),
            R"({"install_id":"inst-1","name":"box","platform":"linux","model":")" + BuildArch() +
                R"(","app_version":")" + std::string(version::Version()) + R"("})");
  EXPECT_EQ(*base::EncodeJson(ToJson(DeviceInfo{})),
            R"({"install_id":"","name":"","platform":""})");
}

class SignInCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quote and the angle brackets need escaping in the request body, which the login test
    // compares byte for byte.
    service_.AddAccount("ann@example.com", "p\"w<1>");
    // The third argument is the code the account asks for, which makes Login stop at mfa_required.
    service_.AddAccount("two@example.com", "pw-2", "246810");
    service_.SetExpiresIn(600);
  }
  const base::Context ctx_ = base::Context::Background();
  AccountService service_;
  // Members are initialised in declaration order, so service_ must stay above client_. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  const Client client_ = [this] {
    EXPECT_TRUE(service_.Listen());
    return New(service_.BaseURL());
  }();
  // Without model and app_version, the device encodes to just three members.
  const DeviceInfo device_{.install_id = "i-1", .name = "box", .platform = "linux"};
};

TEST_F(SignInCallsTest, LoginSendsCredentialsAndDevice) {
  auto result = Login(client_, ctx_, "ann@example.com", base::Secret("p\"w<1>"), device_);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->mfa_required);
  EXPECT_TRUE(result->mfa_token.Empty());
  EXPECT_TRUE(service_.AccessTokenValid(result->tokens.access_token.Reveal()));
  EXPECT_TRUE(service_.RefreshTokenValid(result->tokens.refresh_token.Reveal()));
  EXPECT_EQ(result->tokens.expires_in, 600);
  EXPECT_EQ(result->tokens.token_type, "Bearer");

  const auto reqs = service_.Requests("POST", "/auth/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"email":"ann@example.com","password":"p\"w\u003c1\u003e",)"
                          R"("device":{"install_id":"i-1","name":"box","platform":"linux"}})");
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
}

TEST_F(SignInCallsTest, TwoStepThenCode) {
  auto first = Login(client_, ctx_, "two@example.com", base::Secret("pw-2"), device_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->mfa_required);
  ASSERT_FALSE(first->mfa_token.Empty());
  EXPECT_TRUE(first->tokens.access_token.Empty());

  auto wrong = CompleteMFA(client_, ctx_, first->mfa_token, base::Secret("000000"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsCode(wrong.error(), "mfa_invalid"));

  // The same mfa_token is used again after the wrong code, so one failed attempt must not use it
  // up.
  auto done = CompleteMFA(client_, ctx_, first->mfa_token, base::Secret("246810"));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(done->mfa_required);
  EXPECT_TRUE(service_.AccessTokenValid(done->tokens.access_token.Reveal()));
  EXPECT_EQ(service_.Requests("POST", "/auth/mfa").back().body,
            R"({"mfa_token":")" + first->mfa_token.Reveal() + R"(","code":"246810"})");
}

// A refresh hands out a new pair and ends the old refresh token, so a caller must store the new
// one or lose the session.
TEST_F(SignInCallsTest, RefreshRotates) {
  const auto issued = service_.IssueTokens("ann@example.com");
  auto tokens = RefreshTokens(client_, ctx_, base::Secret(issued.refresh_token));
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(service_.Requests("POST", "/auth/refresh").at(0).body,
            R"({"refresh_token":")" + issued.refresh_token + R"("})");
  EXPECT_TRUE(service_.AccessTokenValid(tokens->access_token.Reveal()));
  EXPECT_NE(tokens->refresh_token.Reveal(), issued.refresh_token);
  EXPECT_FALSE(service_.RefreshTokenValid(issued.refresh_token));

  // Using the spent token again is an answer from the service, hence a Problem and not
  // Unreachable. Callers can tell an ended session from an outage by this.
  auto again = RefreshTokens(client_, ctx_, base::Secret(issued.refresh_token));
  ASSERT_FALSE(again);
  EXPECT_NE(base::As<Problem>(again.error()), nullptr);
  EXPECT_EQ(base::As<Unreachable>(again.error()), nullptr);
}

TEST_F(SignInCallsTest, FailuresNameTheHomePage) {
  // This runs before the scripts below, which replace the login reply with a dropped connection.
  auto refused = Login(client_, ctx_, "ann@example.com", base::Secret("nope"), device_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Wrong email or password. Check them and try again.");
  EXPECT_TRUE(IsCode(refused.error(), "invalid_credentials"));

  // Three ways of getting no usable answer: no reply at all, a 503, and a 200 whose body is not
  // JSON. All of them must come out as Unreachable.
  service_.Script("POST", "/auth/login", Reply{.drop = true});
  service_.Script("POST", "/auth/mfa", Reply::Json(503, R"({"code":"unavailable"})"));
  service_.Script("POST", "/auth/refresh", Reply::Json(200, "<html>"));
  // RefreshTokens returns another result type than Login, so each result is reduced to a Status to
  // fit one array.
  auto status = [](const auto& result) -> base::Status {
    if (result) return {};
    return base::Fail(result.error());
  };
  const base::Status failures[] = {
      status(Login(client_, ctx_, "ann@example.com", base::Secret("p"), device_)),
      status(CompleteMFA(client_, ctx_, base::Secret("m"), base::Secret("1"))),
      status(RefreshTokens(client_, ctx_, base::Secret("r"))),
  };
  for (const base::Status& st : failures) {
    ASSERT_FALSE(st);
    const Unreachable* u = base::As<Unreachable>(st.error());
    ASSERT_NE(u, nullptr) << st.error().Text();
    EXPECT_EQ(u->fallback, HomePage());
  }
}

}  // namespace
}  // namespace zumro::apiv2
