// The app's own accessibility interfaces, where the toolkit's need mending.
//
//   QApplication qapp(argc, argv);
//   InstallAccessibleFactory();
//
// Scroll areas: Qt 6.4's interface for a scroll area lists the viewport and
// the scroll bars that are showing, and hands out the child at an index
// without looking at the list's end. A screen reader (or any client of the
// accessibility bus) that counted the children and then asks for the last
// one after a scroll bar was hidden, as happens when a page fits itself
// anew, makes the app read past the list and crash. The interface installed
// here lists the same children and answers an index past the end with none.
//
// Thread-safe: no; main thread only, once a QApplication exists.
#pragma once

class QAbstractScrollArea;
class QAccessibleInterface;

namespace zumro::app {

// Installs the factory of the app's interfaces (once; later calls do
// nothing). Toolkit interfaces made before the call stay as they are.
void InstallAccessibleFactory();

// The interface the factory makes for a scroll area.
QAccessibleInterface* NewScrollAreaAccessible(QAbstractScrollArea* area);

}  // namespace zumro::app
