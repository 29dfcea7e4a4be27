#include "app/accessible.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>
#include <memory>

#include "app/testing.h"

namespace zumro::app {
namespace {

class AccessibleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestApp();
    InstallAccessibleFactory();
  }
};

// A scroll area whose page grows and shrinks under a client that counted
// its children: the scroll bar's container goes, and asking for it by its
// old index gives none instead of reading past the list.
TEST_F(AccessibleTest, ScrollAreaChildGoneWithItsScrollBarIsNone) {
  auto area = std::make_unique<QScrollArea>();
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget();
  page->setMinimumHeight(2000);
  area->setWidget(page);
  area->resize(300, 200);
  area->show();
  testing::Settle();
  ASSERT_TRUE(area->verticalScrollBar()->isVisible());

  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(area.get());
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Client);
  ASSERT_EQ(iface->childCount(), 2);  // the viewport and the scroll bar's container
  QAccessibleInterface* viewport = iface->child(0);
  ASSERT_NE(viewport, nullptr);
  EXPECT_EQ(viewport->object(), area->viewport());
  EXPECT_EQ(iface->indexOfChild(viewport), 0);
  QAccessibleInterface* bar = iface->child(1);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->object(), area->verticalScrollBar()->parentWidget());
  EXPECT_EQ(iface->indexOfChild(bar), 1);

  page->setMinimumHeight(10);
  testing::Settle();
  ASSERT_FALSE(area->verticalScrollBar()->isVisible());
  EXPECT_EQ(iface->childCount(), 1);
  EXPECT_EQ(iface->child(1), nullptr);
  EXPECT_EQ(iface->child(-1), nullptr);
  EXPECT_EQ(iface->indexOfChild(bar), -1);
  EXPECT_EQ(iface->child(0), viewport);
}

// Widgets that derive from a scroll area keep the toolkit's own interface.
TEST_F(AccessibleTest, TextBoxKeepsItsOwnInterface) {
  auto edit = std::make_unique<QPlainTextEdit>();
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(edit.get());
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::EditableText);
  EXPECT_NE(iface->textInterface(), nullptr);
}

}  // namespace
}  // namespace zumro::app
