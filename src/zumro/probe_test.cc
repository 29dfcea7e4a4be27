// Probe against a scripted server standing in for both the identity endpoint
// and the object store, for what the real ones cannot be made to do.
#include <gtest/gtest.h>

#include "testbed/http_server.h"
#include "version/version.h"
#include "zumro/storage.h"

namespace zumro::zumro {
namespace {

using namespace std::chrono_literals;
using testbed::Reply;

// One server plays both parts: the sign-in reply from Grant names this same server as the object
// store, so a test scripts the POST and the HEAD side by side and reads both back from one request
// list.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening comes first, because auth_url_ and Grant build on the address the server has once
    // it listens.
    ASSERT_TRUE(server_.ListenTcp());
    auth_url_ = server_.Url() + "/v2.0";
  }

  // A sign-in reply whose object store is this same server.
  std::string Grant(const std::string& token = "tok-1") {
    return R"({"access":{"token":{"id":")" + token +
           R"("},"serviceCatalog":[{"type":"object-store","endpoints":[{"publicURL":")" +
           server_.Url() + R"(/v1/AUTH_storage"}]}]}})";
  }

  testbed::HttpServer server_;
  std::string auth_url_;
  Account account_{"ann+box@mail.example", base::Secret("pw")};
};

TEST_F(ProbeTest, HeadCarriesTokenAndEscapedContainer) {
  server_.Answer("POST", "/v2.0/tokens", Reply::Json(200, Grant()));
  Reply head{.status = 204};
  head.headers.Add("X-Container-Bytes-Used", "6");
  head.headers.Add("X-Container-Object-Count", "1");
  head.headers.Add("X-Container-Meta-Quota-Bytes", "1000");
  server_.AnswerPrefix("HEAD", "/v1/AUTH_storage/", head);

  // The address holds a space, # and ?. Unescaped, the # would start a fragment and the ? a query,
  // and the request would name another container.
  Account odd{"a b#c?d@x.example", base::Secret("pw")};
  auto info = Probe(base::Context::Background(), auth_url_, odd);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, (Info{6, 1000, 1}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "HEAD");
  // The @ may stand in a path as it is; the space, # and ? become %20, %23 and %3F.
  EXPECT_EQ(reqs[1].target, "/v1/AUTH_storage/a%20b%23c%3Fd@x.example");
  EXPECT_EQ(reqs[1].Header("X-Auth-Token"), "tok-1");
  EXPECT_EQ(reqs[1].Header("User-Agent"), version::UserAgent());
}

TEST_F(ProbeTest, ContainerReplies) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Info> want;
    const char* error;
  };
  // The byte and object counts are required, so a missing or unreadable one fails the probe. The
  // quota is optional: "10G" is not a plain number and counts as no quota, giving 0. A 404 is a
  // success with a zero Info.
  const Case cases[] = {
      {"missing container", 404, {}, Info{}, nullptr},
      {"no quota header",
       204,
       {{"X-Container-Bytes-Used", "12"}, {"X-Container-Object-Count", "3"}},
       Info{12, 0, 3},
       nullptr},
      {"quota not a number",
       204,
       {{"X-Container-Bytes-Used", "12"},
        {"X-Container-Object-Count", "3"},
        {"X-Container-Meta-Quota-Bytes", "10G"}},
       Info{12, 0, 3},
       nullptr},
      {"no byte count",
       204,
       {{"X-Container-Object-Count", "3"}},
       std::nullopt,
       "read Zumro storage info: no readable X-Container-Bytes-Used header"},
      {"unreadable object count",
       204,
       {{"X-Container-Bytes-Used", "1"}, {"X-Container-Object-Count", "many"}},
       std::nullopt,
       "read Zumro storage info: no readable X-Container-Object-Count header"},
      {"refused token",
       401,
       {},
       std::nullopt,
       "read Zumro storage info: object store answered HTTP 401"},
  };
  server_.Answer("POST", "/v2.0/tokens", Reply::Json(200, Grant()));
  for (const Case& c : cases) {
    Reply head{.status = c.status};
    for (const auto& [k, v] : c.headers) head.headers.Add(k, v);
    // Each round scripts the HEAD reply anew for the same prefix, while the sign-in reply set
    // before the loop serves all the cases.
    server_.AnswerPrefix("HEAD", "/v1/AUTH_storage/", head);
    auto info = Probe(base::Context::Background(), auth_url_, account_);
    if (c.want) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().Text();
      EXPECT_EQ(*info, *c.want) << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(ProbeTest, OversizedSignInReplyIsUnreadable) {
  std::string big = Grant();
  // Inserts the padding just before the closing brace, so the text stays valid JSON. The 1 << 20
  // padding bytes plus the grant exceed the 1 MiB limit, which leaves the size as the one reason
  // to fail.
  big.insert(big.size() - 1, R"(,"pad":")" + std::string(1 << 20, 'x') + R"(")");
  server_.Answer("POST", "/v2.0/tokens", Reply::Json(200, big));
  auto info = Probe(base::Context::Background(), auth_url_, account_);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Text().starts_with("contact Zumro: unreadable sign-in response: "))
      << info.error().Text();
}

TEST_F(ProbeTest, LimitsAndCancellation) {
  server_.Answer("POST", "/v2.0/tokens", Reply{.status = 200, .delay = 5s});
  auto start = std::chrono::steady_clock::now();
  auto info =
      Probe(base::Context::Background(), auth_url_, account_, ProbeLimits{.sign_in = 100ms});
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::kErrDeadlineExceeded)) << info.error().Text();
  EXPECT_TRUE(info.error().Text().starts_with("contact Zumro: ")) << info.error().Text();
  // The reply would take 5 seconds; ending in under 2 shows that the call stopped at its limit
  // instead of waiting the reply out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A slow container reply is bounded by its own limit.
  server_.Answer("POST", "/v2.0/tokens", Reply::Json(200, Grant()));
  server_.AnswerPrefix("HEAD", "/v1/AUTH_storage/", Reply{.status = 204, .delay = 5s});
  // Just the reply limit is shortened, so the sign-in keeps its default 30 seconds. The "read
  // Zumro storage info" prefix shows that the second exchange was the one that ran out of time.
  info = Probe(base::Context::Background(), auth_url_, account_, ProbeLimits{.reply = 100ms});
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::kErrDeadlineExceeded));
  EXPECT_TRUE(info.error().Text().starts_with("read Zumro storage info: ")) << info.error().Text();

  // The context is canceled before Probe starts, so the error must be the cancellation and not a
  // deadline.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  info = Probe(ctx, auth_url_, account_);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::kErrCanceled));
}

// A 307 asks a client to repeat the same POST, body and password included, at the new address. The
// expected error names status 307 itself, which shows that the sign-in ended at the first reply.
TEST_F(ProbeTest, SignInIsNotRedirected) {
  Reply moved{.status = 307};
  moved.headers.Add("Location", "http://127.0.0.1:1/elsewhere");
  server_.Answer("POST", "/v2.0/tokens", moved);
  auto info = Probe(base::Context::Background(), auth_url_, account_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "contact Zumro: sign-in service returned HTTP 307");
}

}  // namespace
}  // namespace zumro::zumro
