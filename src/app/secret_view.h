// The one-time view of a new S3 key's secret: a modal dialog with the key's
// name, its access key ID and secret (each with a copy button), its expiry
// and the connection sentence. "Done", Escape and the title bar's close ask
// "Close without copying the secret?" until the secret was copied; however
// the dialog closes, the secret is wiped from its label and from the key
// record (its bytes overwritten), and the view lets go of the key.
//
//   auto* d = new SecretDialog(window, std::move(key));
//   d->show();
//
// Thread-safe: no; main thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string_view>

#include "apiv2/s3keys.h"
#include "base/error.h"

namespace zumro::app {

inline constexpr char kSecretTitle[] = "Your new S3 key";
inline constexpr char kCloseUncopiedTitle[] = "Close without copying the secret?";
inline constexpr char kCloseUncopiedText[] =
    "You won't be able to see this secret key again. If you close now, revoke this key and make "
    "a new one when you need it.";
inline constexpr int kSecretWidth = 560;

class SecretDialog final : public QDialog {
 public:
  // write_sensitive: the clipboard module's sensitive write when null.
  SecretDialog(QWidget* parent, apiv2::NewS3Key key,
               std::function<base::Status(std::string_view)> write_sensitive = {});
  ~SecretDialog() override;

  // Copies the secret (nothing once wiped); an error dialog on failure.
  void CopySecret();
  // "Done": closes when copied, else asks first.
  void AskDone();
  // Clears the secret from the label and the key record.
  void Wipe();

  bool Copied() const { return copied_; }
  // The key while the view holds it.
  const std::optional<apiv2::NewS3Key>& Key() const { return key_; }

  QLabel* secret = nullptr;
  QPushButton* copy_secret = nullptr;
  QPushButton* copy_id = nullptr;
  QPushButton* done_button = nullptr;

  void done(int result) override;
  void reject() override { AskDone(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::optional<apiv2::NewS3Key> key_;
  bool copied_ = false;
  bool closing_ = false;
  std::function<base::Status(std::string_view)> write_sensitive_;
};

}  // namespace zumro::app
