// Copy buttons and the clipboard for secrets.
//
// CopyButton puts a plain value (an endpoint, an access key ID) on the
// toolkit's clipboard and shows "Copied" on itself for a moment.
// CopySensitive puts a secret there: first through the clipboard module's
// sensitive write, then, when that cannot mark it, as the toolkit's
// clipboard content with the clipboard managers' hint to keep it out of
// their history (x-kde-passwordManagerHint "secret"). A secret offered so is
// cleared again a while after the last copy and when the app quits, each
// time only while the clipboard still holds that offer.
//
//   layout->addWidget(CopyRow(endpoint));
//   if (auto st = CopySensitive(secret); !st) ...
//
// Thread-safe: no; main thread only.
#pragma once

#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::app {

// How long "Copied" shows on a button.
inline constexpr std::chrono::milliseconds kCopiedFor{2000};
// How long a secret stays on the clipboard after the last copy.
inline constexpr std::chrono::milliseconds kSecretClipboardFor{120000};
// The mime type and value with which clipboard managers recognise a secret.
inline constexpr char kPasswordHintType[] = "x-kde-passwordManagerHint";
inline constexpr char kPasswordHintSecret[] = "secret";

// Shows "Copied" on button for `period` from the first press (later presses
// within it change nothing), then "Copy" again.
void FlashCopied(QPushButton* button, std::chrono::milliseconds period = kCopiedFor);
// A "Copy" button with the theme's copy icon that puts text on the clipboard.
QPushButton* CopyButton(const std::string& text);
// The text in monospace with a CopyButton at its right.
QWidget* CopyRow(const std::string& text);

// The app's offer of a secret on the toolkit's clipboard, and its clearing.
class SecretClipboard final : public QObject {
 public:
  // The one of this toolkit app, made at the first call.
  static SecretClipboard& Get();

  // Puts text on the clipboard with the secret hint and (re)starts the
  // clearing period.
  void Offer(std::string_view text);
  // Empties the clipboard when it still holds the last offer.
  void ClearIfOurs();
  // Whether the clipboard still holds the last offer.
  bool Holds() const;
  // The period after the last copy (tests; a development build reads
  // ROVEREVODO_DEV_SECRET_CLIPBOARD_MS at the first Get).
  void SetPeriod(std::chrono::milliseconds period) { period_ = period; }

 private:
  SecretClipboard();

  QPointer<QMimeData> offered_;
  QTimer timer_;
  std::chrono::milliseconds period_ = kSecretClipboardFor;
};

// The clipboard module's sensitive write; on kErrSensitiveUnsupported the
// SecretClipboard's offer. Any other error of the write is returned.
base::Status CopySensitive(
    std::string_view text,
    const std::function<base::Status(std::string_view)>& write_sensitive = {});

}  // namespace zumro::app
