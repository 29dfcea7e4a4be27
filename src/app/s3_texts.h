// The S3 keys page's words: the help text, the status sentences, the revoke
// questions and the one-time secret view's endpoint sentence. Pure
// functions, so that the page only shows them.
//
//   help->setText(Q(S3Help(list)));
//   status->setText(Q(S3StatusText(list)));
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <vector>

#include "apiv2/s3keys.h"

namespace zumro::app {

// The opening sentence and, a line each, "• " and the list's help lines.
std::string S3Help(const apiv2::S3KeyList& list);
// The key list's status: no active key, or the count with the limit's
// sentence when the list is at its limit.
std::string S3StatusText(const apiv2::S3KeyList& list);
// "Your S3 keys can't be shown right now. " and the error's sentence.
std::string S3LoadFailedText(const base::Error& err);
// "within 5 minutes" when any of keys is active and restricted, else "at once".
std::string RevokedWhen(const std::vector<apiv2::S3Key>& keys);
// Revoking one key: the question's title and message.
std::string RevokeTitle(const apiv2::S3Key& key);
std::string RevokeText(const apiv2::S3Key& key);
// Revoking every key: the title by the active count, and the message.
std::string RevokeAllTitle(int64_t active_count);
std::string RevokeAllText(const apiv2::S3KeyList& list);
// "<phrase>: <the error's sentence>" of a failed row or page action.
std::string S3ActionFailedText(const std::string& phrase, const base::Error& err);
// The expiry dialog's question about the key.
std::string ExpiryQuestion(const apiv2::S3Key& key);
// The secret view's sentence on the connection, always path-style.
std::string SecretEndpointText(const apiv2::S3Connection& c);
// A restricted key's edit dialog title.
std::string EditTitle(const apiv2::S3Key& key);

}  // namespace zumro::app
