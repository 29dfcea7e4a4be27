/*
 * Builds and sizes the window around one page at a time. Present nests the page in a WatchLayout,
 * a scroll area and a padded body, swaps that body for the old one and fits the window before
 * showing it. Heights run from MinHeightAt through Size to Fit, which fixes and centres the
 * window. When a later layout pass measures another height, WatchLayout queues a new Fit through
 * run_later, and the presentation number drops it if another page has come. PresentModal reuses
 * this path with a blank page and borrows the close button until its dialog is hidden.
 */
#include "app/window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "app/fit.h"
#include "app/qt_util.h"

namespace zumro::app {

// A QLayout subclass owns its items and must delete them itself; the page widget belongs to the
// container.
WatchLayout::~WatchLayout() { delete item_; }

void WatchLayout::addItem(QLayoutItem* item) {
  delete item_;
  item_ = item;
}

QLayoutItem* WatchLayout::itemAt(int index) const { return index == 0 ? item_ : nullptr; }

// Ownership passes to the caller, so item_ is cleared to keep the destructor from deleting it
// again. Null tells callers that take items in a loop to stop.
QLayoutItem* WatchLayout::takeAt(int index) {
  if (index != 0 || item_ == nullptr) return nullptr;
  QLayoutItem* item = item_;
  item_ = nullptr;
  return item;
}

int WatchLayout::Measure(int width) const {
  if (item_ == nullptr || item_->widget() == nullptr) return 0;
  const int h = MinHeightAt(item_->widget(), width);
  // A last_ of 0 means nothing measured yet. Going from 200 to 300 calls changed_ once, and 300
  // again is silent. changed_ runs inside a layout pass and before last_ is stored, so it must
  // queue its work, not resize at once.
  if (last_ != 0 && static_cast<float>(h) != last_ && changed_) changed_();
  last_ = static_cast<float>(h);
  return h;
}

QSize WatchLayout::minimumSize() const {
  if (item_ == nullptr) return {0, 0};
  // Until the first setGeometry there is no width, so the item's own minimum width stands in.
  const int w = width_ > 0 ? width_ : item_->minimumSize().width();
  return {item_->minimumSize().width(), Measure(w)};
}

QSize WatchLayout::sizeHint() const { return minimumSize(); }

bool WatchLayout::hasHeightForWidth() const {
  return item_ != nullptr && item_->hasHeightForWidth();
}

int WatchLayout::heightForWidth(int width) const { return Measure(width); }

void WatchLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  width_ = rect.width();
  // The child is placed from the container's origin, with the whole size given.
  if (item_ != nullptr) item_->setGeometry(QRect(QPoint(0, 0), rect.size()));
}

int MinHeightAt(QWidget* content, int width) {
  int h = content->minimumSizeHint().height();
  if (content->hasHeightForWidth()) h = content->heightForWidth(width);
  // A bare widget reports a hint of -1, so its set minimum counts: -1 and 300 give 300, and with
  // no minimum the result is 0.
  return std::max({h, content->minimumHeight(), 0});
}

AppWindow::AppWindow() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void AppWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps Qt from closing the window itself; what happens is decided below.
  event->ignore();
  if (on_close) {
    // A copy: hiding a question's dialog resets on_close while it runs.
    const std::function<void()> request = on_close;
    request();
  } else {
    hide();
  }
}

PageWindow::PageWindow(Options options)
    : options_(std::move(options)),
      win_(new AppWindow()),
      padding_(win_->style()->pixelMetric(QStyle::PM_LayoutLeftMargin)) {}

PageWindow::~PageWindow() { delete win_; }

void PageWindow::ResetCloseRequest() { win_->on_close = nullptr; }

void PageWindow::Present(const QString& title, QWidget* page, int width) {
  win_->setWindowTitle(title);
  const uint64_t g = ++presented_;

  auto* layout = new WatchLayout([this, g, width] {
    if (!options_.run_later) return;
    options_.run_later([this, g, width] {
      // g is this page's number; a re-fit queued for an older page would apply that page's width
      // to the new one.
      if (presented_ == g) Fit(width);
    });
  });
  auto* container = new QWidget();
  container->setLayout(layout);
  layout->addWidget(page);
  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(container);
  auto* body = new QWidget();
  auto* padded = new QVBoxLayout(body);
  padded->setContentsMargins(padding_, padding_, padding_, padding_);
  padded->addWidget(scroll);

  if (body_) {
    win_->layout()->removeWidget(body_);
    body_->hide();
    // Deleted later, since a widget on the old page may be the one whose signal led here.
    body_->deleteLater();
  }
  body_ = body;
  scroll_ = scroll;
  page_ = page;
  win_->layout()->addWidget(body);

  Fit(width);
  win_->show();
  win_->raise();
  win_->activateWindow();
}

int PageWindow::Size(float room, int width) {
  const int content_width = std::max(width - 2 * padding_, 0);
  const int h = page_ ? MinHeightAt(page_, content_width) : 0;
  const PageHeights heights = PageHeight(h, room, padding_);
  if (scroll_) {
    scroll_->setMinimumSize(0, heights.scroll);
    scroll_->update();
  }
  return heights.content;
}

void PageWindow::Fit(int width) {
  const float screen_room = options_.room ? options_.room(win_) : 0;
  float room = screen_room;
  // An unknown room stays 0, which sets no limit; known room gives up both paddings.
  if (room > 0) room -= static_cast<float>(2 * padding_);
  const int height = Size(room, width);
  win_->setFixedSize(width, height);
  if (options_.fitted) options_.fitted(screen_room, width, height);
  QScreen* screen = win_->screen() != nullptr ? win_->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect area = screen->availableGeometry();
    win_->move(area.center() - QPoint(width / 2, height / 2));
  }
}

void PageWindow::PresentModal(QDialog* dialog, QWidget* content, int width) {
  content->resize(width, MinHeightAt(content, width));
  const int h = MinHeightAt(content, width);
  auto* blank = new QWidget();
  // The window's 4 paddings + width, less the body's 2, leave exactly this width.
  blank->setMinimumSize(2 * padding_ + width, 110 + h);
  Present("Zumro Drive", blank, 4 * padding_ + width);
  dialog->resize(width, 110 + h - padding_);
  // The dialog may be deleted before the window is closed, so the close request checks a guarded
  // pointer.
  QPointer<QDialog> guarded(dialog);
  win_->on_close = [this, guarded] {
    if (guarded) guarded->hide();
    win_->hide();
  };
  OnHide(dialog, [this] { ResetCloseRequest(); });
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
}

}  // namespace zumro::app
