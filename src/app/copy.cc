/*
 * Puts text on the toolkit's clipboard in two ways. Plain values go there directly from a button's
 * click, which then flashes "Copied" on that button. Secrets go through CopySensitive, which falls
 * back to the one SecretClipboard object when the module's write is unsupported. That object
 * remembers the data it offered and clears the clipboard on a timer or at quit, but only while
 * that same data is still there. The application object must exist before SecretClipboard is first
 * used.
 */
#include "app/copy.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QVariant>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "app/qt_util.h"
#include "clipboard/clipboard.h"
#include "version/endpoints.h"

namespace zumro::app {

void FlashCopied(QPushButton* button, std::chrono::milliseconds period) {
  // The zumroCopied property marks a running flash. With 2000 ms, presses at 0 and 1500 ms still
  // bring "Copy" back at 2000 ms, as the second starts no timer.
  if (button == nullptr || button->property("zumroCopied").toBool()) return;
  button->setProperty("zumroCopied", true);
  button->setText("Copied");
  button->update();
  QPointer<QPushButton> guard(button);
  // With the button as context, the call is dropped if the button is deleted first.
  QTimer::singleShot(period, button, [guard] {
    if (!guard) return;
    guard->setProperty("zumroCopied", false);
    guard->setText("Copy");
    guard->update();
  });
}

QPushButton* CopyButton(const std::string& text) {
  auto* button = new QPushButton(QIcon::fromTheme("edit-copy"), "Copy");
  const QString value = Q(text);
  QObject::connect(button, &QPushButton::clicked, button, [button, value] {
    QGuiApplication::clipboard()->setText(value);
    FlashCopied(button);
  });
  return button;
}

QWidget* CopyRow(const std::string& text) {
  auto* row = new QWidget();
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  QLabel* value = PlainLabel(text, false);
  value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The stretch of 1 gives spare width to the text, so the button stays at the right edge.
  box->addWidget(value, 1);
  box->addWidget(CopyButton(text));
  return row;
}

SecretClipboard& SecretClipboard::Get() {
  // The object is a child of the application and dies with it; the QPointer then turns null, and
  // the next Get makes a new one for the next application.
  static QPointer<SecretClipboard> one;
  if (!one) one = new SecretClipboard();
  return *one;
}

SecretClipboard::SecretClipboard() : QObject(QCoreApplication::instance()) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { ClearIfOurs(); });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                   [this] { ClearIfOurs(); });
  if (version::DevEndpoints()) {
    if (const char* ms = std::getenv("ROVEREVODO_DEV_SECRET_CLIPBOARD_MS"); ms != nullptr) {
      long long value = 0;
      const char* end = ms + std::strlen(ms);
      // The whole value must be a positive number: "5000" gives 5 seconds, while "5s", "0", "-1"
      // or an overflowing number keep the default.
      if (auto [p, ec] = std::from_chars(ms, end, value);
          ec == std::errc() && p == end && value > 0) {
        period_ = std::chrono::milliseconds(value);
      }
    }
  }
}

void SecretClipboard::Offer(std::string_view text) {
  auto* data = new QMimeData();
  data->setText(Q(text));
  data->setData(kPasswordHintType, kPasswordHintSecret);
  // The clipboard owns the data from here; it deletes it when the content
  // is replaced, here or by another program.
  QGuiApplication::clipboard()->setMimeData(data);
  offered_ = data;
  // Starting a running timer restarts it: with 120 s, copies at 0 and 100 s clear at 220 s.
  timer_.start(period_);
}

bool SecretClipboard::Holds() const {
  // Compares the object, not the text, so equal text copied elsewhere doesn't count as ours. The
  // first test keeps a deleted offer from matching a clipboard that has no data.
  return offered_ && QGuiApplication::clipboard()->mimeData() == offered_.data();
}

void SecretClipboard::ClearIfOurs() {
  timer_.stop();
  if (Holds()) QGuiApplication::clipboard()->clear();
  offered_ = nullptr;
}

base::Status CopySensitive(std::string_view text,
                           const std::function<base::Status(std::string_view)>& write_sensitive) {
  base::Status st = write_sensitive ? write_sensitive(text) : clipboard::WriteSensitive(text);
  if (st) return st;
  if (!base::Is(st.error(), clipboard::kErrSensitiveUnsupported)) return st;
  // Offer reports no result, so this path returns success.
  SecretClipboard::Get().Offer(text);
  return {};
}

}  // namespace zumro::app
