#include "app/accessible.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QWidget>

namespace zumro::app {
namespace {

class ScrollAreaAccessible final : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QAbstractScrollArea* area)
      : QAccessibleWidget(area, QAccessible::Client) {}

  int childCount() const override { return static_cast<int>(Children().size()); }

  QAccessibleInterface* child(int index) const override {
    const QWidgetList children = Children();
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->object() == nullptr || !child->object()->isWidgetType()) {
      return -1;
    }
    return static_cast<int>(Children().indexOf(static_cast<QWidget*>(child->object())));
  }

 private:
  QAbstractScrollArea* Area() const { return static_cast<QAbstractScrollArea*>(widget()); }

  // As the toolkit lists them: the viewport, the containers of the scroll
  // bars that show, and a corner widget that shows.
  QWidgetList Children() const {
    QWidgetList out;
    QAbstractScrollArea* area = Area();
    if (area == nullptr) return out;
    if (QWidget* viewport = area->viewport()) out.append(viewport);
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      if (bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr) {
        out.append(bar->parentWidget());
      }
    }
    if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible()) {
      out.append(corner);
    }
    return out;
  }
};

// Asked with each class name of an object, most derived first: only the
// toolkit's own scroll-area classes get ours, so that text boxes and lists,
// which derive from them, keep their own.
QAccessibleInterface* Factory(const QString& key, QObject* object) {
  if (key != QLatin1String("QScrollArea") && key != QLatin1String("QAbstractScrollArea")) {
    return nullptr;
  }
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area != nullptr ? NewScrollAreaAccessible(area) : nullptr;
}

}  // namespace

void InstallAccessibleFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(Factory);
    return true;
  }();
  (void)installed;
}

QAccessibleInterface* NewScrollAreaAccessible(QAbstractScrollArea* area) {
  return new ScrollAreaAccessible(area);
}

}  // namespace zumro::app
