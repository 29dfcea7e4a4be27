/*
 * Drives a PageWindow on a made-up screen: the fixture's room member is the space offered, and
 * later collects the re-fits that the main thread would run. Tests present a page of known height
 * and compare the window with it in units of the style's padding, so they hold under different
 * styles. Re-fits happen when a test calls RunLater, which makes the moment between a page's
 * growth and the window's answer visible.
 */
#include "app/window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>
#include <functional>
#include <vector>

#include "app/testing.h"

namespace zumro::app {
namespace {

// A page of a fixed minimum height that can grow by a line.
QWidget* Page(int height) {
  auto* page = new QWidget();
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 0);
  auto* block = new QWidget();
  // The height sits on an inner block, not on the page, so widgets added to the page's layout
  // later change its minimum height. Without margins the page is exactly this tall.
  block->setMinimumHeight(height);
  box->addWidget(block);
  return page;
}

class PageWindowTest : public ::testing::Test {
 protected:
  // Widgets need the application object to exist first.
  void SetUp() override { testing::TestApp(); }

  PageWindow::Options Options() {
    // room is read at each fit, so a test sets it before presenting. fitted stays unset, which Fit
    // allows.
    return {.room = [this](QWidget*) { return room; },
            .run_later = [this](std::function<void()> fn) { later.push_back(std::move(fn)); }};
  }
  // Runs what was handed to run_later, as the main thread's queue would.
  void RunLater() {
    // Moved out first, because a re-fit can queue another one and would otherwise grow the vector
    // being walked.
    auto fns = std::move(later);
    later.clear();
    for (auto& fn : fns) fn();
  }

  float room = 0;
  std::vector<std::function<void()>> later;
};

// With 900 to spare the page decides: 300 and a padding above and below.
TEST_F(PageWindowTest, ShortPageGetsAWindowJustTallEnough) {
  room = 900;
  PageWindow win(Options());
  const int p = win.Padding();
  win.Present("Zumro Drive — Sign In", Page(300), 460);
  EXPECT_EQ(win.Window()->windowTitle(), "Zumro Drive — Sign In");
  EXPECT_EQ(win.Window()->height(), 300 + 2 * p);
  EXPECT_EQ(win.Window()->width(), 460);
  EXPECT_TRUE(win.Window()->isVisible());
  EXPECT_EQ(win.Presented(), 1u);
}

TEST_F(PageWindowTest, TallPageScrollsInARoomMinusTwoPaddingsWindow) {
  room = 600;
  PageWindow win(Options());
  const int p = win.Padding();
  win.Present("Zumro Drive — Settings", Page(2000), 520);
  // Fit takes two paddings off the room and the body's own take two more from the scroll area.
  // With a padding of 10 that is a window of 580 and a scroll area of 560.
  EXPECT_EQ(win.Window()->height(), 600 - 2 * p);
  EXPECT_EQ(win.Scroll()->minimumHeight(), 600 - 4 * p);
  EXPECT_EQ(win.Scroll()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // The scroll bar gets its range from the layout pass, which has to run first.
  testing::Settle();
  EXPECT_GT(win.Scroll()->verticalScrollBar()->maximum(), 0);
}

TEST_F(PageWindowTest, NoRoomTakesThePageFullHeight) {
  room = 0;
  PageWindow win(Options());
  win.Present("Zumro Drive", Page(2000), 520);
  EXPECT_EQ(win.Window()->height(), 2000 + 2 * win.Padding());
}

TEST_F(PageWindowTest, RoomSmallerThanThePaddingNeverGoesNegative) {
  PageWindow win(Options());
  win.Present("Zumro Drive", Page(2000), 520);
  const int p = win.Padding();
  // A room of one padding less the two around the scroll area would be negative; the scroll height
  // stops at 0 and the paddings alone remain.
  EXPECT_EQ(win.Size(static_cast<float>(p), 520), 2 * p);
  EXPECT_EQ(win.Scroll()->minimumHeight(), 0);
}

TEST_F(PageWindowTest, GrownPageIsFittedAgainAndAStaleReFitDoesNothing) {
  room = 900;
  PageWindow win(Options());
  const int p = win.Padding();
  QWidget* page = Page(200);
  win.Present("Zumro Drive — Sign In", page, 460);
  testing::Settle();
  RunLater();  // whatever the first layout pass queued
  EXPECT_EQ(win.Window()->height(), 200 + 2 * p);

  // An error line added: the layout notices, the re-fit comes through run_later.
  auto* line = new QWidget();
  line->setMinimumHeight(100);
  page->layout()->addWidget(line);
  testing::Settle();
  ASSERT_FALSE(later.empty());
  // The page has grown but the window has not: the change is merely queued until RunLater.
  EXPECT_EQ(win.Window()->height(), 200 + 2 * p) << "re-fitted inside the layout pass";
  RunLater();
  // The box layout puts its spacing between the block and the new line, so that counts as well.
  EXPECT_EQ(win.Window()->height(), 200 + 100 + page->layout()->spacing() + 2 * p);

  // Shrinks back.
  delete line;
  testing::Settle();
  RunLater();
  EXPECT_EQ(win.Window()->height(), 200 + 2 * p);

  // A grown page whose re-fit is still queued when the next page comes.
  auto* more = new QWidget();
  more->setMinimumHeight(300);
  page->layout()->addWidget(more);
  testing::Settle();
  ASSERT_FALSE(later.empty());
  // Taken out of later so that what Present queues for the new page is not run with the old
  // re-fits.
  auto stale = std::move(later);
  later.clear();
  win.Present("Zumro Drive", Page(50), 420);
  const int height = win.Window()->height();
  EXPECT_EQ(height, 50 + 2 * p);
  for (auto& fn : stale) fn();
  EXPECT_EQ(win.Window()->height(), height);
  // A stale re-fit would have brought back the first page's width of 460.
  EXPECT_EQ(win.Window()->width(), 420);
}

TEST_F(PageWindowTest, ModalQuestionSitsOnABlankPageOfItsSize) {
  room = 0;
  PageWindow win(Options());
  const int p = win.Padding();
  auto* box = new QMessageBox(win.Window());
  auto* content = new QLabel(QString("word ").repeated(200));
  content->setWordWrap(true);
  win.PresentModal(box, content, 420);
  const int wrapped = content->heightForWidth(420);
  EXPECT_GT(wrapped, content->fontMetrics().height() * 3) << "the text wraps at the width";
  EXPECT_EQ(win.Window()->windowTitle(), "Zumro Drive");
  EXPECT_EQ(win.Window()->width(), 4 * p + 420);
  // The blank page is as tall as the wrapped text plus the same 110 the dialog gets, so the window
  // has room for the question.
  EXPECT_EQ(win.Page()->minimumHeight(), 110 + wrapped);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(win.Presented(), 1u);

  // Closing the window while the question is open hides both.
  win.Window()->close();
  EXPECT_FALSE(box->isVisible());
  EXPECT_FALSE(win.Window()->isVisible());

  // Once answered, closing only hides the window.
  auto* second = new QMessageBox(win.Window());
  win.PresentModal(second, new QLabel("Log out?"), 420);
  // Hiding the dialog stands for an answer and gives the close button back its default.
  second->hide();
  win.Window()->show();
  // A second window of the same parent shows that closing now hides the main window and leaves
  // others alone.
  auto* other = new QWidget(win.Window(), Qt::Window);
  other->show();
  win.Window()->close();
  EXPECT_FALSE(win.Window()->isVisible());
  EXPECT_TRUE(other->isVisible());
  // The label was never given a parent, so the test frees it.
  delete content;
}

}  // namespace
}  // namespace zumro::app
