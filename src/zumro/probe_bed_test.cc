// The storage sign-in against a real Swift through the identity stand-in, the
// older account API's stand-in, and rclone reaching the storage with the
// remote's environment lines.
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/url.h"
#include "testbed/swift_bed.h"
#include "version/version.h"
#include "zumro/legacy_quota.h"
#include "zumro/storage.h"

namespace zumro::zumro {
namespace {

using namespace std::chrono_literals;

class StorageBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bed = testbed::SharedSwiftBed();
    ASSERT_TRUE(bed) << bed.error().Text();
    bed_ = *bed;
    ASSERT_TRUE(bed_->ResetStandIns());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, and bed_ is still
    // null if the bed didn't start.
    if (bed_ != nullptr) {
      EXPECT_TRUE(bed_->ResetStandIns());
    }
  }

  // The user's own container (named by the address) holding `objects`, with
  // a quota when given.
  void PrepareContainer(const testbed::BedUser& user, std::optional<int64_t> quota,
                        std::vector<std::pair<std::string, std::string>> objects) {
    auto s = bed_->SignIn(user);
    ASSERT_TRUE(s) << s.error().Text();
    // Deleting first removes what an earlier test left under the same address, so usage counts
    // start from nothing.
    ASSERT_TRUE(bed_->DeleteContainer(*s, base::EscapePath(user.email)));
    // With neither a quota nor objects the container stays absent. That is how a test asks for the
    // missing-container case.
    if (!quota && objects.empty()) return;
    ASSERT_TRUE(bed_->CreateContainer(*s, base::EscapePath(user.email), quota));
    for (const auto& [name, body] : objects) {
      auto r = bed_->PutObject(*s, base::EscapePath(user.email), name, body);
      ASSERT_TRUE(r && r->status == 201) << (r ? std::to_string(r->status) : r.error().Text());
    }
  }

  static Account AccountOf(const testbed::BedUser& u) {
    return {u.email, base::Secret(u.password)};
  }

  testbed::SwiftBed* bed_ = nullptr;
};

TEST_F(StorageBedTest, ProbeReadsTheContainersUsage) {
  PrepareContainer(testbed::kAlice, 1000, {{"six.txt", "hello!"}});
  auto info = Probe(base::Context::Background(), bed_->AuthUrl(), AccountOf(testbed::kAlice));
  ASSERT_TRUE(info) << info.error().Text();
  // The fields are used bytes, quota and objects: "hello!" is 6 bytes in one object, under a quota
  // of 1000.
  EXPECT_EQ(*info, (Info{6, 1000, 1}));

  // One POST per probe, with exactly these headers and body.
  auto log = bed_->IdentityLog();
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_EQ(log->size(), 1u) << log->dump();
  const base::Json& post = (*log)[0];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/v2.0/tokens");
  // The body is compared as text, so the order of the members counts too. It follows the order in
  // which Keystone fills its JSON objects.
  EXPECT_EQ(
      post["body"],
      R"({"auth":{"passwordCredentials":{"username":"alice@example.com","password":"alice-pw-1"},"tenantName":"storage"}})");
  // Header names are matched without regard to case. An absent header gives an empty string, which
  // fails the comparisons below.
  auto header = [&](const std::string& name) -> std::string {
    for (const auto& [k, v] : post["headers"].items()) {
      if (base::HeaderNameEqual(k, name)) return v.get<std::string>();
    }
    return "";
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("User-Agent"), version::UserAgent());
}

TEST_F(StorageBedTest, ProbeOfAMissingContainerOrQuota) {
  PrepareContainer(testbed::kUnderscore, std::nullopt, {});
  auto info = Probe(base::Context::Background(), bed_->AuthUrl(), AccountOf(testbed::kUnderscore));
  ASSERT_TRUE(info) << info.error().Text();
  // The store answers 404 for the absent container, and Probe turns that into a zero Info instead
  // of an error.
  EXPECT_EQ(*info, Info{});

  PrepareContainer(testbed::kUnderscore, std::nullopt, {{"a", "abc"}, {"b", "de"}});
  info =
      Probe(base::Context::Background(), bed_->AuthUrl() + "//", AccountOf(testbed::kUnderscore));
  ASSERT_TRUE(info) << info.error().Text();
  // "abc" and "de" make 3 + 2 = 5 bytes in 2 objects; the quota is 0 because the container was
  // created without one.
  EXPECT_EQ(*info, (Info{5, 0, 2}));
  auto log = bed_->IdentityLog();
  // Two probes give two entries, so the sign-ins that PrepareContainer makes are not part of this
  // log.
  ASSERT_TRUE(log && log->size() == 2);
  EXPECT_EQ((*log)[1]["path"], "/v2.0/tokens");  // trailing slashes dropped
}

TEST_F(StorageBedTest, WrongPasswordIsBadCredentials) {
  for (int status : {401, 403}) {
    Account wrong{testbed::kAlice.email, base::Secret("not-the-password")};
    if (status == 403) {
      ASSERT_TRUE(bed_->SetIdentity({{"status", 403}}));
    }
    auto info = Probe(base::Context::Background(), bed_->AuthUrl(), wrong);
    ASSERT_FALSE(info);
    EXPECT_TRUE(base::Is(info.error(), kErrBadCredentials)) << info.error().Text();
    EXPECT_EQ(info.error().Text(), "Zumro did not accept that email and password");
  }
}

TEST_F(StorageBedTest, SignInFaults) {
  struct Case {
    base::Json settings;
    std::string error;
  };
  // The texts are compared as prefixes, because the unreadable reply's error goes on with the
  // parser's own words. A catalog without a matching storage entry and a reply with an empty token
  // end in the same message.
  const Case cases[] = {
      {{{"status", 500}}, "contact Zumro: sign-in service returned HTTP 500"},
      {{{"status", 200}, {"body", "not json"}}, "contact Zumro: unreadable sign-in response: "},
      {{{"catalog", "wrong_type_case"}}, "contact Zumro: sign-in response has no storage endpoint"},
      {{{"catalog", "empty_token"}}, "contact Zumro: sign-in response has no storage endpoint"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(bed_->SetIdentity(c.settings)) << c.settings.dump();
    auto info = Probe(base::Context::Background(), bed_->AuthUrl(), AccountOf(testbed::kAlice));
    ASSERT_FALSE(info) << c.settings.dump();
    EXPECT_TRUE(info.error().Text().starts_with(c.error)) << info.error().Text();
    // Without the reset, one case's settings could still be in force during the next.
    ASSERT_TRUE(bed_->ResetStandIns());
  }

  // An entry with no endpoints first: the next object store serves.
  PrepareContainer(testbed::kAlice, 1000, {{"six.txt", "hello!"}});
  ASSERT_TRUE(bed_->SetIdentity({{"catalog", "empty_endpoints_first"}}));
  auto info = Probe(base::Context::Background(), bed_->AuthUrl(), AccountOf(testbed::kAlice));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->objects, 1);

  // An empty storage address is used as it comes, and fails at the store.
  ASSERT_TRUE(bed_->SetIdentity({{"catalog", "empty_public_url"}}));
  // With an empty storage address the request goes to just "/" and the container name, which names
  // no host. The "read Zumro storage info" prefix shows that the sign-in itself had passed.
  info = Probe(base::Context::Background(), bed_->AuthUrl(), AccountOf(testbed::kAlice));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Text().starts_with("read Zumro storage info: ")) << info.error().Text();

  // A slow sign-in meets its limit.
  ASSERT_TRUE(bed_->SetIdentity({{"delay_ms", 3000}}));
  info = Probe(base::Context::Background(), bed_->AuthUrl(), AccountOf(testbed::kAlice),
               ProbeLimits{.sign_in = 200ms});
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::kErrDeadlineExceeded)) << info.error().Text();
}

TEST_F(StorageBedTest, LegacyQuotaThroughItsStandIn) {
  // The setting holds raw JSON text, so the inner quotes are part of it and make the quota a
  // string rather than a number.
  ASSERT_TRUE(bed_->SetLegacy({{"quota_raw", "\"20 GB\""}}));
  const testbed::BedUser& u = testbed::kUnderscore;
  auto quota = LegacyQuota(base::Context::Background(), bed_->LegacyUrl(), u.email,
                           base::Secret(u.password));
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(*quota, "20G");

  auto log = bed_->LegacyLog();
  ASSERT_TRUE(log && log->size() == 2) << (log ? log->dump() : log.error().Text());
  // The logged path includes the query, so it shows the escaping as sent: the plus in the address
  // must arrive as %2B, not as a bare plus that reads as a space.
  EXPECT_EQ((*log)[0]["method"], "POST");
  EXPECT_EQ((*log)[0]["path"],
            "/users/tokens?email=under_score%2Btag%40example.com&password=p%25w%26d%3D1%2B2");
  EXPECT_EQ((*log)[1]["method"], "GET");

  quota =
      LegacyQuota(base::Context::Background(), bed_->LegacyUrl(), u.email, base::Secret("wrong"));
  ASSERT_FALSE(quota);
  EXPECT_TRUE(quota.error().Text().starts_with("Zumro API token: HTTP ")) << quota.error().Text();
}

TEST_F(StorageBedTest, RcloneListsTheStorageWithTheEnvironmentLines) {
  PrepareContainer(testbed::kAlice, 1000, {{"six.txt", "hello!"}});
  std::string home = bed_->Dir() + "/rclone-home";
  std::vector<std::string> env = AccountOf(testbed::kAlice).RcloneEnv(bed_->AuthUrl());
  env.push_back("HOME=" + home);
  env.push_back("PATH=/usr/bin:/bin");
  // Names a config file that this test never writes, so the remote "zumro" can come only from the
  // RCLONE_CONFIG_ZUMRO_ lines.
  env.push_back("RCLONE_CONFIG=" + home + "/none.conf");
  // The account given here has no password, as Remote() needs just the address. The password
  // reaches rclone through the environment and stays off its command line.
  auto out =
      base::Run(base::Context::Background(),
                {"/usr/bin/rclone", "lsf", Account{testbed::kAlice.email, {}}.Remote()}, env);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->status.Success()) << out->stderr_data;
  EXPECT_EQ(out->stdout_data, "six.txt\n");
}

}  // namespace
}  // namespace zumro::zumro
