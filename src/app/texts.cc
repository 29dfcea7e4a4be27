/*
 * Turns errors and waiting uploads into the sentences and button labels that dialogs show.
 * Friendly tests an error against rules in a fixed order and falls back to the error's own text.
 * The pending-upload functions form a path: a queue becomes an error with a file count and byte
 * total, and those numbers become a question worded for the action that is waiting.
 */
#include "app/texts.h"

#include <fmt/format.h>

#include "agent/status.h"
#include "apiv2/errors.h"
#include "zumro/storage.h"

namespace zumro::app {
namespace {

// The first error of the chain (depth first) that carries a T itself.
template <class T>
const base::Error* CarrierOf(const base::Error& err) {
  // The error itself is tried first, then its cause, then its joined errors. The pointer returned
  // points into err's own tree, so it must not outlive err.
  if (err.Payload<T>() != nullptr) return &err;
  if (const base::Error* c = err.Cause()) {
    if (const base::Error* found = CarrierOf<T>(*c)) return found;
  }
  for (const base::Error& j : err.Joined()) {
    if (const base::Error* found = CarrierOf<T>(j)) return found;
  }
  return nullptr;
}

}  // namespace

std::string Friendly(const base::Error& err) {
  if (base::Is(err, zumro::kErrBadCredentials)) {
    return "That email and password don't match a Zumro account. Check them and try again. If "
           "you just created your account, open the confirmation email first.";
  }
  // Uses the carrier's text, not err's: a pending error wrapped with "log out" is shown without
  // that prefix.
  if (const base::Error* pending = CarrierOf<agent::PendingUploads>(err)) return pending->Text();
  // A problem with another code falls through, so a deadline beneath it still gets its own
  // sentence below.
  if (const auto* problem = base::As<apiv2::Problem>(err);
      problem != nullptr && problem->code == "terms_required") {
    return "accept Zumro's Terms of Service and Privacy Policy first: Settings > Review terms";
  }
  if (base::Is(err, base::kErrDeadlineExceeded)) {
    return "Zumro took too long to answer. Check your internet connection and try again.";
  }
  return err.Text();
}

std::optional<base::Error> PendingErr(const std::vector<rclone::QueueItem>& items) {
  if (items.empty()) return std::nullopt;
  int64_t bytes = 0;
  // Sizes of 1, 2 and 3 give 3 files and 6 bytes.
  for (const rclone::QueueItem& item : items) bytes += item.size;
  return agent::PendingUploadsError(static_cast<int64_t>(items.size()), bytes);
}

std::string Phrase(PendingAction action) {
  switch (action) {
    case PendingAction::kQuit:
      return "quit";
    case PendingAction::kLogout:
      return "log out";
    case PendingAction::kInstallUpdate:
      return "install the update";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

PendingQuestion AskPendingTexts(const agent::PendingUploads& pending, PendingAction action) {
  const std::string phrase = Phrase(action);
  PendingQuestion q;
  q.text = fmt::format("{} file(s) ({}) haven't finished uploading to Zumro yet.", pending.files,
                       agent::HumanBytes(pending.bytes));
  q.upload_first = "Upload now, then " + phrase;
  // Logging out is the one action that loses the files, so its warning and second button differ;
  // the other two share the wording below.
  if (action == PendingAction::kLogout) {
    q.text +=
        "\n\nLogging out removes this account's cached files from this computer, so files that "
        "haven't uploaded would be lost.";
    q.second = "Discard them and log out…";
  } else {
    q.text += "\n\nIf you " + phrase +
              " now, nothing is lost: they stay on this computer and finish uploading "
              "automatically the next time Zumro Drive starts.";
    std::string upper = phrase;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // "install the update" becomes "Install the update now, upload later".
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    q.second = upper + " now, upload later";
  }
  return q;
}

std::string DiscardText(int64_t files) {
  return fmt::format("{} file(s) will be permanently lost. This cannot be undone.", files);
}

}  // namespace zumro::app
