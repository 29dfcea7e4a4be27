// The app's words for errors and for the uploads that wait when the user
// quits or logs out: pure functions, so that the dialogs only show them.
//
//   label->setText(Q(Friendly(err)));
//   if (auto pending = PendingErr(items)) AskPending(*pending, PendingAction::kQuit);
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "base/error.h"
#include "rclone/records.h"

namespace zumro::app {

// An error in words for people: the bad-credentials sentence, the text of a
// pending-uploads error alone, the terms sentence, the too-slow sentence, or
// the error's own text.
std::string Friendly(const base::Error& err);

// The uploads of a queue as a pending-uploads error: none for an empty
// queue, else its items and the sum of their sizes.
std::optional<base::Error> PendingErr(const std::vector<rclone::QueueItem>& items);

// What waits for the uploads.
enum class PendingAction { kQuit = 0, kLogout = 1, kInstallUpdate = 2 };
// "quit", "log out", "install the update".
std::string Phrase(PendingAction action);

// The pending-uploads question: its text and its buttons, top to bottom.
struct PendingQuestion {
  std::string text;
  std::string upload_first;
  // "Quit now, upload later", or for logging out "Discard them and log out…".
  std::string second;
  std::string cancel = "Cancel";
};
PendingQuestion AskPendingTexts(const agent::PendingUploads& pending, PendingAction action);

// The second question before discarding waiting files.
inline constexpr char kDiscardTitle[] = "Discard unsaved files?";
std::string DiscardText(int64_t files);

}  // namespace zumro::app
