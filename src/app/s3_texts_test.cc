/*
 * Pins the exact wording of the S3 page's sentences, mostly by whole-string comparison, so a
 * changed word in s3_texts.cc or in the apiv2 texts it embeds fails here. Lists and keys are built
 * by hand with just the fields a case needs, and the rest keep their defaults. The status and
 * revocation rules run through tables of input and expected text.
 */
#include "app/s3_texts.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"

namespace zumro::app {
namespace {

using apiv2::S3Key;
using apiv2::S3KeyAccess;
using apiv2::S3KeyList;

TEST(S3TextsTest, Help) {
  S3KeyList list;
  EXPECT_EQ(S3Help(list),
            "S3 keys let backup tools and other S3 apps (rclone, Cyberduck, the AWS CLI) use your "
            "Zumro storage.\n"
            "\u2022 Each key reaches all of your Zumro storage, read and write.\n"
            "\u2022 Make one key per app, so you can revoke one without touching the others.\n"
            "\u2022 If a key leaks, revoke it at once.\n"
            "\u2022 S3 apps must use path-style addressing.");
  // The flag swaps the first help line for one that mentions restricted keys. The search text
  // starts and ends with a newline, so it must be a line of its own with another after it.
  list.restricted_available = true;
  EXPECT_NE(S3Help(list).find("\n\u2022 A normal key reaches all of your Zumro storage, read and "
                              "write. Advanced has keys that reach less.\n"),
            std::string::npos);
}

TEST(S3TextsTest, StatusSentences) {
  const std::string none =
      "You have no active S3 keys. Make one for each app that should reach your Zumro storage.";
  const S3Key active{.status = "active"};
  const S3Key revoked{.status = "revoked"};
  // The reported count is set by hand in each case because nothing here derives it from the keys.
  // With no limit set the text is "1 active key."; two active keys under a limit of 5 give "2 of 5
  // active keys."; a count of 1 with a limit of 1 is at the limit and adds the plan's sentence.
  const struct {
    S3KeyList list;
    std::string want;
  } kCases[] = {
      {{}, none},
      // Whether keys are active follows the keys, not the reported count.
      {{.keys = {revoked}, .active_count = 1}, none},
      {{.keys = {active, revoked}, .active_count = 1}, "1 active key."},
      {{.keys = {active, active}, .limit = 5, .active_count = 2}, "2 of 5 active keys."},
      {{.keys = {active}, .limit = 1, .active_count = 1},
       "1 of 1 active key. Your plan allows no more. Revoke a key you no longer use, or upgrade "
       "your plan for more."},
  };
  for (const auto& c : kCases) EXPECT_EQ(S3StatusText(c.list), c.want);
}

TEST(S3TextsTest, RevokedWhenAndRevokeQuestions) {
  const S3Key plain{.name = "NAS", .access_key_id = "AK1", .status = "active"};
  // Having an access rule is what makes this key restricted; it is otherwise an active key like
  // the plain one.
  const S3Key restricted{.name = "Cam",
                         .access_key_id = "AK2",
                         .status = "active",
                         .access = S3KeyAccess{.allow = {"write"}}};
  // Restricted but no longer active, so it must not bring in the five-minute delay, alone or
  // beside a plain key.
  const S3Key revoked_restricted{.status = "revoked", .access = S3KeyAccess{.allow = {"read"}}};
  // Covers the empty list, each condition without the other, and both on one key; the last case
  // shows that a single such key slows the answer for the whole list.
  const struct {
    std::vector<S3Key> keys;
    const char* want;
  } kCases[] = {
      {{}, "at once"},
      {{plain}, "at once"},
      {{revoked_restricted}, "at once"},
      {{plain, revoked_restricted}, "at once"},
      {{restricted}, "within 5 minutes"},
      {{plain, restricted}, "within 5 minutes"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RevokedWhen(c.keys), c.want);

  EXPECT_EQ(RevokeTitle(plain), "Revoke \"NAS\"?");
  EXPECT_EQ(RevokeText(plain),
            "Apps using this key (AK1) stop reaching your Zumro storage at once. This can't be "
            "undone; you can make a new key.");
  EXPECT_EQ(RevokeText(restricted),
            "Apps using this key (AK2) stop reaching your Zumro storage within 5 minutes. This "
            "can't be undone; you can make a new key.");
  EXPECT_EQ(RevokeAllTitle(1), "Revoke your S3 key?");
  // Zero has no wording of its own and takes the plural form.
  EXPECT_EQ(RevokeAllTitle(0), "Revoke all 0 S3 keys?");
  EXPECT_EQ(RevokeAllTitle(3), "Revoke all 3 S3 keys?");
  // The restricted key sets the delay for both; without it, the next check gets "at once".
  EXPECT_EQ(RevokeAllText({.keys = {plain, restricted}}),
            "Every app using an S3 key stops reaching your Zumro storage within 5 minutes. This "
            "can't be undone; you can make new keys.");
  EXPECT_EQ(RevokeAllText({.keys = {plain}}),
            "Every app using an S3 key stops reaching your Zumro storage at once. This can't be "
            "undone; you can make new keys.");
}

TEST(S3TextsTest, SecretEndpointIsAlwaysPathStyle) {
  // The sentence ignores the connection's addressing field: empty, "path" and "virtual" all read
  // the same.
  for (const char* addressing : {"", "path", "virtual"}) {
    EXPECT_EQ(SecretEndpointText({.endpoint = "https://s3.example",
                                  .region = "eu-1",
                                  .bucket = "ann",
                                  .addressing = addressing}),
              "In your S3 app use endpoint https://s3.example, region eu-1, bucket ann, and "
              "path-style addressing.");
  }
}

TEST(S3TextsTest, FailedActionAndLoad) {
  // This error's own text is expected to come through S3KeyErrorText unchanged, so both sentences
  // below end in it.
  const base::Error err = apiv2::InvalidInputError("Choose a date after today.");
  EXPECT_EQ(S3ActionFailedText("Could not revoke the key", err),
            "Could not revoke the key: Choose a date after today.");
  EXPECT_EQ(S3LoadFailedText(err),
            "Your S3 keys can't be shown right now. Choose a date after today.");
  EXPECT_EQ(ExpiryQuestion({.name = "NAS"}),
            "When should \"NAS\" stop working? Apps using it are refused from then on.");
}

}  // namespace
}  // namespace zumro::app
