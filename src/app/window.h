// The app's one window and the pages it shows one at a time: each page is
// wrapped in a vertical scroll area, and the window is sized to the page's
// height or to the room the screen offers, whichever is smaller, centred,
// shown and focused; when a page grows or shrinks later the window is
// fitted again on the main thread, unless another page came meanwhile.
//
//   PageWindow win({.room = ScreenRoom, .run_later = post_to_main});
//   win.Present("Zumro Drive — Sign In", page, 460);
//   win.PresentModal(dialog, content, 420);
//
// Thread-safe: no; every call runs on the toolkit's main thread.
#pragma once

#include <QDialog>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <memory>

namespace zumro::app {

// The layout of the container inside a page's scroll area: places its one
// child over the whole area and calls changed when the child's minimum
// height differs from the last measurement (never at the first).
class WatchLayout final : public QLayout {
 public:
  explicit WatchLayout(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~WatchLayout() override;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override { return item_ != nullptr ? 1 : 0; }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

  // The child's minimum height at the width it was last laid out at.
  float Last() const { return last_; }

 private:
  // Measures the child and reports a change.
  int Measure(int width) const;

  QLayoutItem* item_ = nullptr;
  std::function<void()> changed_;
  mutable float last_ = 0;
  mutable int width_ = 0;
};

// The minimum height of a page at a width: what its height-for-width needs,
// at least its minimum size hint.
int MinHeightAt(QWidget* content, int width);

// The window's close button: hides the window, or what a modal question
// asks for.
class AppWindow final : public QWidget {
 public:
  AppWindow();
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

class PageWindow {
 public:
  struct Options {
    // The room on the screen for the window (0: unknown).
    std::function<float(QWidget* window)> room;
    // Runs a function on the main thread after the current layout pass.
    std::function<void(std::function<void()>)> run_later;
    // Told each fit: the screen's room and the window's size.
    std::function<void(float room, int width, int height)> fitted;
  };

  explicit PageWindow(Options options);
  ~PageWindow();

  AppWindow* Window() const { return win_; }
  // The theme's padding p.
  int Padding() const { return padding_; }
  // The page generation: raised by every presentation.
  uint64_t Presented() const { return presented_; }
  // The page now shown (the content passed to Present), or null.
  QWidget* Page() const { return page_; }
  QScrollArea* Scroll() const { return scroll_; }

  void Present(const QString& title, QWidget* page, int width);
  // Shows dialog (parent: the window) over a blank page of its size.
  void PresentModal(QDialog* dialog, QWidget* content, int width);
  // Sizes and centres the window for the current page.
  void Fit(int width);
  // The window's content height for a room; sets the scroll area's height.
  int Size(float room, int width);
  // Closing the window hides it (the default), or runs what a modal question
  // set.
  void ResetCloseRequest();

 private:
  Options options_;
  AppWindow* win_;
  int padding_;
  uint64_t presented_ = 0;
  QPointer<QWidget> body_;
  QPointer<QScrollArea> scroll_;
  QPointer<QWidget> page_;
};

}  // namespace zumro::app
