/*
 * Checks the URL helpers against libcurl itself, with one URL that parses and one that it refuses.
 */
#include "base/curl_url.h"

#include <string>

#include <gtest/gtest.h>

namespace zumro::base {
namespace {

TEST(CurlUrlTest, PartsOfAParsedURLAndEmptyForTheMissingOnes) {
  CurlUrl u = NewCurlUrl();
  ASSERT_TRUE(u);
  ASSERT_EQ(curl_url_set(u.get(), CURLUPART_URL, "https://example.com/a%2Fb?q=1", 0), CURLUE_OK);
  // The port is read twice: the URL names none, so flags 0 give "", while CURLU_DEFAULT_PORT
  // supplies 443 from the https scheme. The path keeps its %2F because no decoding is asked for.
  const struct {
    CURLUPart part;
    unsigned flags;
    const char* want;
  } kCases[] = {
      {CURLUPART_SCHEME, 0, "https"}, {CURLUPART_HOST, 0, "example.com"},
      {CURLUPART_PATH, 0, "/a%2Fb"},  {CURLUPART_QUERY, 0, "q=1"},
      {CURLUPART_PORT, 0, ""},        {CURLUPART_PORT, CURLU_DEFAULT_PORT, "443"},
      {CURLUPART_FRAGMENT, 0, ""},    {CURLUPART_URL, 0, "https://example.com/a%2Fb?q=1"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UrlPart(u.get(), c.part, c.flags), c.want) << c.part << " " << c.flags;
  }
}

TEST(CurlUrlTest, ParseErrorQuotesTheURLAndGivesLibcurlsReason) {
  CurlUrl u = NewCurlUrl();
  ASSERT_TRUE(u);
  const std::string bad = "no scheme here";
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, bad.c_str(), 0);
  ASSERT_NE(rc, CURLUE_OK);
  // The expected reason comes from libcurl too, so its wording may differ between releases.
  EXPECT_EQ(UrlParseError(bad, rc).Text(),
            "parse \"no scheme here\": " + std::string(curl_url_strerror(rc)));
}

}  // namespace
}  // namespace zumro::base
