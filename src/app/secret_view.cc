/*
 * Shows a new key's secret and wipes it when the dialog closes. The secret sits in key_ and in its
 * label, and Wipe clears both. Done, Escape (through reject) and the title bar (through
 * closeEvent) all lead to AskDone, which calls done() directly once copied_ is set and asks first
 * otherwise. done() sets closing_, which ends the asking, and then wipes.
 */
#include "app/secret_view.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

#include "app/copy.h"
#include "app/qt_util.h"
#include "app/s3_texts.h"

namespace zumro::app {
namespace {

constexpr char kWarningStyle[] = "color: #b26a00;";

QLabel* Mono(const std::string& text) {
  QLabel* label = PlainLabel(text, false);
  label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The centre widget takes all the spare width and the margins are zero, so the row lines up with
// the form's plain labels. The row has no parent until the form layout takes it in.
QWidget* WithButton(QWidget* centre, QWidget* right) {
  auto* row = new QWidget();
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(centre, 1);
  box->addWidget(right);
  return row;
}

}  // namespace

SecretDialog::SecretDialog(QWidget* parent, apiv2::NewS3Key key,
                           std::function<base::Status(std::string_view)> write_sensitive)
    : QDialog(parent), key_(std::move(key)), write_sensitive_(std::move(write_sensitive)) {
  setWindowTitle(kSecretTitle);
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedWidth(kSecretWidth);

  auto* box = new QVBoxLayout(this);
  QLabel* warning = PlainLabel(
      "Copy the secret key now. You won't see it again: Zumro doesn't keep it. If you lose it, "
      "revoke this key and make a new one.");
  warning->setStyleSheet(kWarningStyle);
  box->addWidget(warning);

  auto* form = new QFormLayout();
  form->addRow("Name", PlainLabel(key_->name));
  copy_id = CopyButton(key_->access_key_id);
  form->addRow("Access key ID", WithButton(Mono(key_->access_key_id), copy_id));
  secret = Mono(key_->secret_access_key.Reveal());
  // Built by hand rather than with CopyButton, which is handed its text up front: CopySecret reads
  // key_ at the press, so the button copies nothing after a wipe.
  copy_secret = new QPushButton(QIcon::fromTheme("edit-copy"), "Copy");
  form->addRow("Secret access key", WithButton(secret, copy_secret));
  form->addRow("Expires", PlainLabel(key_->StatusText()));
  box->addLayout(form);
  box->addWidget(PlainLabel(SecretEndpointText(key_->connection)));

  done_button = new QPushButton("Done");
  done_button->setDefault(true);
  box->addWidget(done_button, 0, Qt::AlignRight);

  QObject::connect(copy_secret, &QPushButton::clicked, this, [this] { CopySecret(); });
  QObject::connect(done_button, &QPushButton::clicked, this, [this] { AskDone(); });
}

// Covers a dialog destroyed without done(), for instance along with its parent. The label is a
// child widget, deleted only later by the base destructor, so Wipe can still reach it.
SecretDialog::~SecretDialog() { Wipe(); }

void SecretDialog::CopySecret() {
  if (!key_ || key_->secret_access_key.Empty()) return;
  // A failed write returns before copied_ is set, so closing still asks.
  if (auto st = CopySensitive(key_->secret_access_key.Reveal(), write_sensitive_); !st) {
    auto* box = new QMessageBox(QMessageBox::Critical, "Zumro Drive",
                                Q("could not copy the secret key: " + st.error().Text()),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return;
  }
  copied_ = true;
  FlashCopied(copy_secret);
}

void SecretDialog::AskDone() {
  if (closing_) return;
  if (copied_) {
    done(QDialog::Accepted);
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Question, kCloseUncopiedTitle, kCloseUncopiedText,
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setTextFormat(Qt::PlainText);
  // Enter or Escape on the question must not lose the secret, so No is the default.
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<SecretDialog> self(this);
  QObject::connect(box, &QMessageBox::finished, this, [self](int answer) {
    if (self && answer == QMessageBox::Yes) self->done(QDialog::Rejected);
  });
  // open() returns at once; the answer arrives later in the handler above, which is why that
  // checks the dialog still exists.
  box->open();
}

void SecretDialog::done(int result) {
  // Set before the base call, so a close event or reject() arriving meanwhile doesn't ask again.
  closing_ = true;
  QDialog::done(result);
  // Wiping comes last, so slots called directly by the base's finished signal can still read
  // Key(). WA_DeleteOnClose deletes through the event loop, so the members are still valid here.
  Wipe();
}

void SecretDialog::closeEvent(QCloseEvent* event) {
  if (closing_) {
    QDialog::closeEvent(event);
    return;
  }
  // Refuses the close for now; if the secret was copied or the user answers Yes, done() closes the
  // dialog instead.
  event->ignore();
  AskDone();
}

void SecretDialog::Wipe() {
  if (secret != nullptr) secret->clear();
  if (key_) {
    // Clear() runs before the reset so that the secret is overwritten, not just released. The
    // empty key_ then makes a second call, such as the destructor's after done(), skip this part.
    key_->Clear();
    key_.reset();
  }
}

}  // namespace zumro::app
