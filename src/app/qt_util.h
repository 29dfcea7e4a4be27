// Small helpers between the program's own types and the toolkit's.
//
// Thread-safe: as the toolkit; widgets only on the main thread.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <string_view>

namespace zumro::app {

inline QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string S(const QString& s) { return s.toStdString(); }

// The looks of labels and buttons: danger and errors, low importance, high
// importance.
inline constexpr char kErrorColour[] = "color: #c62828;";
inline constexpr char kSubduedColour[] = "color: #757575;";
inline constexpr char kPrimaryStyle[] = "font-weight: bold;";

// A custom dialog on parent (the app window), without the toolkit's own
// buttons, deleted once closed.
inline QDialog* NewDialog(QWidget* parent, const QString& title) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return dialog;
}

// A label that shows its text as it is: never as markup, whatever it holds.
inline QLabel* PlainLabel(std::string_view text, bool wrap = true) {
  auto* label = new QLabel(Q(text));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

// Calls fn each time target is hidden (however that happens), for as long
// as target lives.
class HideWatcher final : public QObject {
 public:
  HideWatcher(QObject* target, std::function<void()> fn) : QObject(target), fn_(std::move(fn)) {
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && watched == parent() && fn_) fn_();
    return false;
  }

 private:
  std::function<void()> fn_;
};
inline void OnHide(QObject* target, std::function<void()> fn) {
  new HideWatcher(target, std::move(fn));
}

}  // namespace zumro::app
