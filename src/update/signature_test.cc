/*
 * Checks the path from Base64 text to a verified signature: decoding, Ed25519 verification, the
 * parsing of key lists, and the refusal of unsuitable public keys. Good signatures come from key
 * pairs generated in each test, while the refused keys are fixed point encodings written as
 * hexadecimal. Those keys are tried at several levels, directly with SigningKeyProblem, through
 * ParsePublicKeys, and through VerifyEd25519 and Verify, so that each entry point is seen to
 * refuse them.
 */
#include "update/signature.h"

#include <gtest/gtest.h>

#include "testbed/release_feed.h"
#include "update/checker.h"
#include "update/key_check.h"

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
    // want is a C string, so a row cannot expect a decoded zero byte.
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The rows fail at different points: "Zg" ends inside a group, "Z===" pads from the second place,
// "Zm9v=" pads at the start of a group, and "Zg==Zg==" goes on after the padding.
TEST(Base64Test, RefusesWhatIsNotStrictStandardBase64) {
  for (const char* in :
       {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v=", "Zg=a", "Zm9v Yg==", "-_-_", "=Zm9"}) {
    EXPECT_FALSE(DecodeBase64(in)) << in;
  }
  // Offsets count from zero: the group "Zm9v" fills 0 to 3, so the "!" is at 4.
  EXPECT_EQ(DecodeBase64("Zm9v!mFy").error().Text(), "illegal base64 data at input byte 4");
}

TEST(Ed25519Test, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  const auto key = testbed::SigningKey::Generate();
  const auto other = testbed::SigningKey::Generate();
  const std::string sig = key.Sign("release");
  EXPECT_TRUE(VerifyEd25519(key.Public(), "release", sig));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "releasE", sig));
  EXPECT_FALSE(VerifyEd25519(other.Public(), "release", sig));
  // Signatures of 63 and 65 bytes are refused by their length alone, before the key is looked at.
  EXPECT_FALSE(VerifyEd25519(key.Public(), "release", sig.substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(key.Public(), "release", sig + "x"));
}

TEST(PublicKeysTest, ParsesAndSkipsBadEntries) {
  const auto a = testbed::SigningKey::Generate();
  const auto b = testbed::SigningKey::Generate();
  const auto c = testbed::SigningKey::Generate();
  // 33 bytes, and text that is not Base64, are skipped without a word.
  const std::string too_long = testbed::Base64(std::string(33, 'k'));
  // The first argument's key comes first, then those of the comma-separated second one in their
  // order. Spaces, tabs and line ends around an entry, and the empty entry between two commas,
  // must do no harm.
  const auto keys =
      ParsePublicKeys(" " + a.PublicBase64() + "\n", b.PublicBase64() + ", not base64 ,," +
                                                         too_long + ",\t" + c.PublicBase64() + " ");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], a.Public());
  EXPECT_EQ(keys[1], b.Public());
  EXPECT_EQ(keys[2], c.Public());

  // No keys at all gives an empty list, not an error.
  EXPECT_TRUE(ParsePublicKeys("", "").empty());
  const auto extra_only = ParsePublicKeys("", b.PublicBase64());
  ASSERT_EQ(extra_only.size(), 1u);
  EXPECT_EQ(extra_only[0], b.Public());
}

}  // namespace
}  // namespace zumro::update

namespace zumro::update {
namespace {

// Turns hexadecimal text into key bytes, first pair first. hex must have 64 digits, two for each
// of the 32 bytes.
PublicKey KeyFromHex(std::string_view hex) {
  PublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

// Pads head and tail with fill to 64 digits: ("ec", 'f', "7f") gives ec, sixty f digits, then 7f.
// Point encodings are little-endian, so head is the lowest byte of y, and tail the highest, whose
// top bit is the sign of x.
std::string Hex(std::string_view head, char fill, std::string_view tail) {
  std::string s(head);
  while (s.size() + tail.size() < 64) s += fill;
  return s + std::string(tail);
}

// The eight points of order dividing 8, non-canonical encodings of them and
// of other points, and encodings that are not points at all.
TEST(SigningKeyTest, SmallOrderAndMalformedPointsAreRefused) {
  // These must match the texts of SigningKeyProblem exactly, as the loop compares them whole.
  constexpr std::string_view kSmall = "a point of small order";
  constexpr std::string_view kNotCanonical = "not a canonical point encoding";
  constexpr std::string_view kNotOnCurve = "not a point on the curve";
  // The rows with a negative x set the top bit of the last byte of these two: 05 becomes 85, and
  // 7a becomes fa.
  const std::string order8a = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
  const std::string order8b = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
  struct Case {
    std::string name;
    std::string hex;
    std::string_view why;
  } cases[] = {
      {"identity (order 1)", Hex("01", '0', ""), kSmall},
      {"order 2", Hex("ec", 'f', "7f"), kSmall},
      {"order 4, all zero", Hex("", '0', ""), kSmall},
      {"order 4, x negative", Hex("", '0', "80"), kSmall},
      {"order 8", order8a, kSmall},
      {"order 8, x negative", order8a.substr(0, 62) + "85", kSmall},
      {"order 8, other y", order8b, kSmall},
      {"order 8, other y, x negative", order8b.substr(0, 62) + "fa", kSmall},
      {"identity with a negative zero x", Hex("01", '0', "80"), kNotCanonical},
      {"order 2 with a negative zero x", Hex("ec", 'f', "ff"), kNotCanonical},
      {"identity as y = p + 1", Hex("ee", 'f', "7f"), kNotCanonical},
      {"identity as y = p + 1, x negative", Hex("ee", 'f', "ff"), kNotCanonical},
      {"order 4 as y = p", Hex("ed", 'f', "7f"), kNotCanonical},
      {"order 4 as y = p, x negative", Hex("ed", 'f', "ff"), kNotCanonical},
      {"y = 2^255 - 1", Hex("", 'f', "7f"), kNotCanonical},
      {"y = 2, off the curve", Hex("02", '0', ""), kNotOnCurve},
      // RFC 8032, 7.1, test 1: a real key.
      {"a real key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
  };
  for (const Case& c : cases) {
    const PublicKey key = KeyFromHex(c.hex);
    EXPECT_EQ(SigningKeyProblem(key), c.why) << c.name;
    const auto parsed = ParsePublicKeys(testbed::Base64(std::string(key.begin(), key.end())), "");
    // An empty why marks a usable key, which the parser must keep; with any reason given the list
    // must come out empty.
    EXPECT_EQ(parsed.size(), c.why.empty() ? 1u : 0u) << c.name;
  }
  const auto a = testbed::SigningKey::Generate();
  EXPECT_EQ(SigningKeyProblem(a.Public()), "");
  // Refused keys among good ones are dropped; the rest keep their order.
  const auto keys =
      ParsePublicKeys(testbed::Base64(std::string(32, '\0')),
                      "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=," + a.PublicBase64());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], a.Public());
}

// With the identity as the public key, R = identity and S = 0 "verify" any
// message: [0]B = R + [k]A. So do forgeries under the all-zero key.
TEST(SigningKeyTest, ForgeriesUnderSmallOrderKeysDoNotVerify) {
  const PublicKey identity = KeyFromHex(Hex("01", '0', ""));
  // The byte 01 and 31 zeros are R, the identity; the other 32 zeros are S. That makes the full 64
  // bytes, so the length check cannot be what refuses it.
  const std::string forged = std::string("\x01", 1) + std::string(63, '\0');
  const std::string manifest =
      R"({"product":"roverevodo","channel":"stable","version":"99.0.0","artifacts":{}})";
  EXPECT_FALSE(VerifyEd25519(identity, manifest, forged));
  // The identity is handed to Verify directly, without ParsePublicKeys to drop it first, so the
  // refusal has to come from the signature check itself.
  auto m = Verify(manifest, testbed::Base64(forged), {identity});
  EXPECT_FALSE(m) << "a v99.0.0 manifest signed by nobody";
  // EXPECT_FALSE does not end the test, so the error is read only when there is one.
  if (!m) {
    EXPECT_TRUE(base::Is(m.error(), kErrBadSignature));
  }

  // The all-zero key A is a point of order 4: with S = 0 and R one of the
  // points of A's subgroup, about one message in four "verifies".
  const PublicKey zero{};
  for (const std::string& r :
       {Hex("01", '0', ""), Hex("", '0', ""), Hex("ec", 'f', "7f"), Hex("", '0', "80")}) {
    const PublicKey r_bytes = KeyFromHex(r);
    const std::string sig = std::string(r_bytes.begin(), r_bytes.end()) + std::string(32, '\0');
    // Messages of 0 to 15 bytes. As only about one in four would verify, a single message could
    // pass by luck; sixteen for each R make a lost key check show.
    for (int i = 0; i < 16; ++i) {
      EXPECT_FALSE(VerifyEd25519(zero, std::string(i, 'x'), sig)) << r << " " << i;
    }
  }
}

}  // namespace
}  // namespace zumro::update
