/*
 * Builds the sentences of the S3 keys page from a key list, a key, a connection or an error.
 * Nothing is kept between calls, so they need no order. The count, help lines and error wording
 * come from apiv2, and these functions put the page's own words around them. Both revoke messages
 * take their delay from RevokedWhen, so one key and a whole list follow the same rule.
 */
#include "app/s3_texts.h"

#include <fmt/format.h>

#include <algorithm>

namespace zumro::app {

std::string S3Help(const apiv2::S3KeyList& list) {
  std::string text =
      "S3 keys let backup tools and other S3 apps (rclone, Cyberduck, the AWS CLI) use your "
      "Zumro storage.";
  // The newline goes before each line, so the text never ends in one added here.
  for (const std::string& line : list.HelpLines()) text += "\n\u2022 " + line;
  return text;
}

std::string S3StatusText(const apiv2::S3KeyList& list) {
  // Looks at the keys' own state, not at the list's reported count: a single revoked key with a
  // count of 1 still gets the "no active S3 keys" text.
  const bool any_active =
      std::any_of(list.keys.begin(), list.keys.end(), [](const auto& k) { return k.Active(); });
  if (!any_active) {
    return "You have no active S3 keys. Make one for each app that should reach your Zumro "
           "storage.";
  }
  std::string text = list.CountText() + ".";
  if (list.AtLimit()) {
    text +=
        " Your plan allows no more. Revoke a key you no longer use, or upgrade your plan for more.";
  }
  return text;
}

std::string S3LoadFailedText(const base::Error& err) {
  return "Your S3 keys can't be shown right now. " + apiv2::S3KeyErrorText(err);
}

std::string RevokedWhen(const std::vector<apiv2::S3Key>& keys) {
  // One key must be both active and restricted to count; a revoked restricted key beside an active
  // plain one gives "at once", as does an empty vector.
  const bool delayed = std::any_of(keys.begin(), keys.end(),
                                   [](const auto& k) { return k.Active() && k.Restricted(); });
  return delayed ? "within 5 minutes" : "at once";
}

std::string RevokeTitle(const apiv2::S3Key& key) { return "Revoke \"" + key.name + "\"?"; }

std::string RevokeText(const apiv2::S3Key& key) {
  return "Apps using this key (" + key.access_key_id + ") stop reaching your Zumro storage " +
         RevokedWhen({key}) + ". This can't be undone; you can make a new key.";
}

std::string RevokeAllTitle(int64_t active_count) {
  // Only 1 has its own wording; 0 falls through to "Revoke all 0 S3 keys?".
  if (active_count == 1) return "Revoke your S3 key?";
  return fmt::format("Revoke all {} S3 keys?", active_count);
}

std::string RevokeAllText(const apiv2::S3KeyList& list) {
  return "Every app using an S3 key stops reaching your Zumro storage " + RevokedWhen(list.keys) +
         ". This can't be undone; you can make new keys.";
}

std::string S3ActionFailedText(const std::string& phrase, const base::Error& err) {
  return fmt::format("{}: {}", phrase, apiv2::S3KeyErrorText(err));
}

std::string ExpiryQuestion(const apiv2::S3Key& key) {
  return "When should \"" + key.name + "\" stop working? Apps using it are refused from then on.";
}

std::string SecretEndpointText(const apiv2::S3Connection& c) {
  return fmt::format(
      "In your S3 app use endpoint {}, region {}, bucket {}, and path-style addressing.",
      c.endpoint, c.region, c.bucket);
}

std::string EditTitle(const apiv2::S3Key& key) { return "Edit \"" + key.name + "\""; }

}  // namespace zumro::app
