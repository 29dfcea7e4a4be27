#include "update/signature.h"

#include <gtest/gtest.h>

#include "testbed/release_feed.h"
#include "update/checker.h"

namespace zumro::update {
namespace {

TEST(Base64Test, Decodes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9v\r\nYmFy", "foobar"},  // line ends anywhere are skipped
      {"Zm9vYg==\n", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Base64Test, RefusesWhatIsNotStrictStandardBase64) {
  for (const char* in :
       {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v=", "Zg=a", "Zm9v Yg==", "-_-_", "=Zm9"}) {
    EXPECT_FALSE(DecodeBase64(in)) << in;
  }
  EXPECT_EQ(DecodeBase64("Zm9v!mFy").error().Text(), "illegal base64 data at input byte 4");
}

TEST(Ed25519Test, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  const auto key = testbed::SigningKey::Generate();
  const auto other = testbed::SigningKey::Generate();
  const std::string sig = key.Sign("release");
  EXPECT_TRUE(VerifyEd25519(key.Public(), "release", sig));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "releasE", sig));
  EXPECT_FALSE(VerifyEd25519(other.Public(), "release", sig));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "release", sig.substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "release", sig + "x"));
}

TEST(PublicKeysTest, ParsesAndSkipsBadEntries) {
  const auto a = testbed::SigningKey::Generate();
  const auto b = testbed::SigningKey::Generate();
  const auto c = testbed::SigningKey::Generate();
  // 33 bytes, and text that is not Base64, are skipped without a word.
  const std::string too_long = testbed::Base64(std::string(33, 'k'));
  const auto keys =
      ParsePublicKeys(" " + a.PublicBase64() + "\n", b.PublicBase64() + ", not base64 ,," +
                                                         too_long + ",\t" + c.PublicBase64() + " ");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], a.Public());
  EXPECT_EQ(keys[1], b.Public());
  EXPECT_EQ(keys[2], c.Public());

  EXPECT_TRUE(ParsePublicKeys("", "").empty());
  const auto extra_only = ParsePublicKeys("", b.PublicBase64());
  ASSERT_EQ(extra_only.size(), 1u);
  EXPECT_EQ(extra_only[0], b.Public());
}

}  // namespace
}  // namespace zumro::update
