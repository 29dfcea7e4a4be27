#include "apiv2/devices.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/plans.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using namespace std::chrono_literals;
using testing::kEmail;

class DevicesTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before its Config() is used. The fixed install id and name
    // give the listing known values to compare, whatever machine runs the test.
    StandInTest::SetUp();
    SessionConfig config = Config();
    config.device = ThisDevice("install-1", [] { return base::Result<std::string>("desk"); });
    session_ = std::make_unique<Session>(std::move(config));
  }
  std::unique_ptr<Session> session_;
};

TEST_F(DevicesTest, SessionsMarkThisDeviceCurrent) {
  // Another device signed in a minute earlier.
  const auto other = service_.IssueTokens(kEmail);
  service_.SetLastIP(other.session_id, "203.0.113.9");
  // The minute between the two sign-ins makes their times differ. As session_ signs in during the
  // Sessions call, its created_at is the advanced time and the other's lies 60 s before it.
  clock_.Advance(60s);
  auto devices = Sessions(*session_, ctx_);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 2u);
  const SignedInDevice& theirs = (*devices)[0];
  const SignedInDevice& mine = (*devices)[1];
  EXPECT_EQ(theirs.id, other.session_id);
  EXPECT_FALSE(theirs.current);
  EXPECT_EQ(theirs.last_ip, "203.0.113.9");
  EXPECT_EQ(theirs.created_at, clock_.Now().Add(-60s));
  EXPECT_TRUE(mine.current);
  EXPECT_EQ(mine.device.install_id, "install-1");
  EXPECT_EQ(mine.device.name, "desk");
  EXPECT_EQ(mine.device.platform, "linux");
  EXPECT_EQ(mine.created_at, clock_.Now());
  EXPECT_EQ(service_.SessionIDs(kEmail), (std::vector<std::string>{theirs.id, mine.id}));

  // Pins the exact text, member order included, with nearly everything left at its default: empty
  // strings are written out, not dropped.
  EXPECT_EQ(*base::EncodeJson(ToJson(SignedInDevice{.id = "s", .device = {.name = "n"}})),
            R"({"id":"s","device":{"install_id":"","name":"n","platform":""},)"
            R"("created_at":"0001-01-01T00:00:00Z","last_seen_at":"0001-01-01T00:00:00Z",)"
            R"("last_ip":"","current":false})");
}

TEST_F(DevicesTest, RevokeSessionEndsThatDevicesTokens) {
  const auto other = service_.IssueTokens(kEmail);
  // Signs this device in first, so that two sessions exist when one is revoked and the count of 1
  // below means something.
  ASSERT_TRUE(GetUsage(*session_, ctx_));
  ASSERT_TRUE(RevokeSession(*session_, ctx_, other.session_id));
  EXPECT_FALSE(service_.AccessTokenValid(other.access_token));
  EXPECT_FALSE(service_.RefreshTokenValid(other.refresh_token));
  EXPECT_EQ(service_.ActiveSessions(kEmail), 1u);
  // This device goes on.
  EXPECT_TRUE(GetUsage(*session_, ctx_));
  // Taken before the loop below, which sends the same DELETE again.
  const auto sent = Sent("DELETE", "/auth/sessions/" + other.session_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");

  // Gone already, or never there: the service's "not_found".
  for (const std::string& id : {other.session_id, std::string("a/b c")}) {
    SCOPED_TRACE(id);
    auto st = RevokeSession(*session_, ctx_, id);
    ASSERT_FALSE(st);
    const auto* p = base::As<Problem>(st.error());
    ASSERT_NE(p, nullptr) << st.error().Text();
    EXPECT_EQ(p->status, 404);
    EXPECT_EQ(p->code, "not_found");
  }
  // The id with a slash and a blank must have arrived as one escaped segment.
  EXPECT_EQ(Sent("DELETE", "/auth/sessions/a%2Fb%20c").size(), 1u);
}

// The count covers other sessions of the same account only. With a and b signed in the answer is
// 2: the caller isn't counted, and the stranger, who belongs to another account, keeps a valid
// token.
TEST_F(DevicesTest, RevokeOtherSessionsCounts) {
  // Alone: nobody to sign out.
  auto revoked = RevokeOtherSessions(*session_, ctx_);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ(*revoked, 0);

  const auto a = service_.IssueTokens(kEmail);
  const auto b = service_.IssueTokens(kEmail);
  service_.AddAccount("bo@example.com", "pw-bo");
  const auto stranger = service_.IssueTokens("bo@example.com");
  revoked = RevokeOtherSessions(*session_, ctx_);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ(*revoked, 2);
  EXPECT_FALSE(service_.AccessTokenValid(a.access_token));
  EXPECT_FALSE(service_.AccessTokenValid(b.access_token));
  EXPECT_TRUE(service_.AccessTokenValid(stranger.access_token));
  EXPECT_EQ(service_.ActiveSessions(kEmail), 1u);
  auto devices = Sessions(*session_, ctx_);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(devices->front().current);
}

}  // namespace
}  // namespace zumro::apiv2
