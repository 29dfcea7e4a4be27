// The toolkit app of a test program (on the offscreen platform ctest sets),
// made once on the main thread, and a way to let its layouts settle.
#pragma once

#include <QApplication>
#include <QCoreApplication>

namespace zumro::app::testing {

inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "zumro_app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the events posted so far, layout requests included.
inline void Settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace zumro::app::testing
