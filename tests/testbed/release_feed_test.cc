/*
 * Drives a listening feed through real HTTP requests and checks what comes back. One test covers
 * paths, signatures, files and the request count, the other the order in which scripts and content
 * answer.
 */
#include "testbed/release_feed.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http.h"

namespace zumro::testbed {
namespace {

class ReleaseFeedTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test's body, so no case runs against a feed that
  // does not listen.
  void SetUp() override { ASSERT_TRUE(feed_.Listen()); }

  // The status and body of a GET of path.
  std::pair<int, std::string> Get(const std::string& path) {
    auto resp = base::HttpClient().Do(base::Context::Background(),
                                      {.method = "GET", .url = feed_.BaseURL() + path});
    EXPECT_TRUE(resp) << resp.error().Text();
    // A failed request yields status 0 and an empty body, so the caller's comparison fails without
    // touching a missing response.
    return resp ? std::pair(resp->status, resp->body) : std::pair(0, std::string());
  }

  ReleaseFeed feed_;
};

TEST_F(ReleaseFeedTest, ServesManifestSignatureAndFiles) {
  EXPECT_EQ(ReleaseFeed::ManifestPath("be ta"), "/Releases/RoverEvodo/be%20ta/manifest.json");
  EXPECT_EQ(feed_.FeedURL(), feed_.BaseURL() + "/Releases/RoverEvodo");
  const SigningKey key = SigningKey::Generate();
  feed_.Publish("stable", "{}", key);
  feed_.SetFile("/pkg", "bytes");
  EXPECT_EQ(Get(ReleaseFeed::ManifestPath("stable")), std::pair(200, std::string("{}")));
  // Ed25519 signatures are deterministic, so signing the same bytes again gives the same text.
  EXPECT_EQ(Get(ReleaseFeed::ManifestPath("stable") + ".sig").second, key.SignBase64("{}"));
  EXPECT_EQ(key.SignBase64("{}").size(), 88u);
  EXPECT_EQ(key.PublicBase64().size(), 44u);
  EXPECT_EQ(Get("/pkg").second, "bytes");
  EXPECT_EQ(Get("/other").first, 404);
  feed_.RemoveFile("/pkg");
  EXPECT_EQ(Get("/pkg").first, 404);
  // The five are the manifest, its signature, /pkg, /other and /pkg after its removal; requests
  // answered with 404 count too.
  EXPECT_EQ(feed_.RequestCount(), 5u);
}

TEST_F(ReleaseFeedTest, ScriptsQueueAheadOfTheContent) {
  feed_.SetFile("/pkg", "bytes");
  feed_.Script("/pkg", Reply::Text(503, "a"), 2);
  feed_.Script("/pkg", Reply::Text(500, "b"), 1);
  EXPECT_EQ(Get("/pkg").first, 503);
  EXPECT_EQ(Get("/pkg").first, 503);
  EXPECT_EQ(Get("/pkg").first, 500);
  EXPECT_EQ(Get("/pkg").first, 200);

  feed_.Script("/pkg", Reply::Text(404, ""), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/pkg").first, 404);
  feed_.ClearScripts("/pkg");
  EXPECT_EQ(Get("/pkg").first, 200);
}

}  // namespace
}  // namespace zumro::testbed
