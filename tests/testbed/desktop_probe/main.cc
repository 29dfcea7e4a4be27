// A tiny desktop program for the desktop test bed's tests.
//
//   zumro-desktop-probe [--title TITLE]   the tray icon and the window
//   zumro-desktop-probe --workarea        prints the primary monitor's work
//                                         area as GLFW reports it and the
//                                         window's device pixel ratio, then exits
//
// It writes one line to standard output for each thing that happened
// ("ready tray=1", "clicked Show Window", "sent Ann", "answered Second"), so
// that a test sees its drive arrive.
#include <GLFW/glfw3.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Flushes after each line: standard output to a pipe is buffered in blocks, and a test waiting for
// a line would otherwise not see it in time.
void Say(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Needs a QApplication to exist already, as QPixmap does.
QIcon Square(const QColor& color) {
  QPixmap p(22, 22);
  p.fill(color);
  return QIcon(p);
}

void Notify(const QString& summary, const QString& body) {
  QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify");
  // The argument types must match the Notify signature, hence 0u and the typed empty values. The 0
  // replaces no earlier notification, and -1 leaves the expiry to the server.
  m << QString("Probe") << 0u << QString() << summary << body << QStringList() << QVariantMap()
    << -1;
  // Waits for the reply, at most 5000 ms, so the call is over before the caller prints its own
  // line.
  QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

int WorkArea(int argc, char** argv) {
  // Set before glfwInit, so that errors of the initialization are printed too.
  glfwSetErrorCallback(
      [](int code, const char* text) { Say(QString("glfw-error %1 %2").arg(code).arg(text)); });
  if (glfwInit() != GLFW_TRUE) {
    Say("workarea none");
  } else {
    int x = 0, y = 0, w = 0, h = 0;
    // Without a primary monitor the zeros stay, and the line reads "workarea 0 0 0 0".
    if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorWorkarea(m, &x, &y, &w, &h);
    Say(QString("workarea %1 %2 %3 %4").arg(x).arg(y).arg(w).arg(h));
    glfwTerminate();
  }
  QApplication app(argc, argv);
  QWidget window;
  window.resize(200, 100);
  window.show();
  // Qt gives the geometry in device-independent pixels: a screen 1920 pixels wide at a ratio of 2
  // prints 960.
  const QRect s = window.screen()->geometry();
  Say(QString("screen %1 %2 dpr %3")
          .arg(s.width())
          .arg(s.height())
          .arg(window.devicePixelRatioF()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QString title = "Probe Window";
  for (int i = 1; i < argc; ++i) {
    // Leaves before the QApplication below is made, because WorkArea makes its own and a process
    // may have only one at a time.
    if (std::strcmp(argv[i], "--workarea") == 0) return WorkArea(argc, argv);
    if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) title = QString::fromUtf8(argv[++i]);
  }
  QApplication app(argc, argv);
  // Closing the window leaves the program running in the tray; the Quit entry ends it.
  app.setQuitOnLastWindowClosed(false);

  QWidget window;
  window.setWindowTitle(title);
  auto* name = new QLineEdit;
  name->setAccessibleName("Name");
  auto* send = new QPushButton("Send");
  auto* ask = new QPushButton("Ask");
  auto* hide = new QPushButton("Hide");
  QObject::connect(hide, &QPushButton::clicked, &window, &QWidget::hide);
  // No accessible name: a label's name is then its text.
  auto* greeting = new QLabel("Nobody yet");
  // Typed text that looks like markup is then shown as it is.
  greeting->setTextFormat(Qt::PlainText);
  auto* row = new QHBoxLayout;
  row->addWidget(name);
  row->addWidget(send);
  row->addWidget(ask);
  row->addWidget(hide);
  // The layout hands the widgets to the window as their parent, which deletes them; that is why
  // they are created with new and never deleted here.
  auto* column = new QVBoxLayout(&window);
  column->addLayout(row);
  column->addWidget(greeting);
  window.resize(420, 120);

  QSystemTrayIcon tray(Square(Qt::blue));
  tray.setToolTip("Probe idle");
  QMenu menu;
  // Reads the text when the entry is triggered, not when it is added: once "Ann" was sent, the
  // last entry prints "clicked Last: Ann".
  auto add = [&](const QString& text) {
    QAction* a = menu.addAction(text);
    QObject::connect(a, &QAction::triggered, [a] { Say("clicked " + a->text()); });
    return a;
  };
  QObject::connect(add("Show Window"), &QAction::triggered, [&] {
    window.show();
    window.raise();
    window.activateWindow();
  });
  add("first_last@example.com");
  // Qt shows "&&" as a single "&", but text() keeps both, so the printed line is "clicked Tom &&
  // Jerry".
  add("Tom && Jerry");
  add("Disabled Entry")->setEnabled(false);
  menu.addSeparator();
  QAction* pinned = add("Pinned");
  pinned->setCheckable(true);
  pinned->setChecked(true);
  add("Hidden Entry")->setVisible(false);
  QMenu* more = menu.addMenu("More");
  // Sits in the submenu, while add puts entries in the top menu only, so it needs a connection of
  // its own.
  QAction* inner = more->addAction("Inner");
  QObject::connect(inner, &QAction::triggered, [] { Say("clicked Inner"); });
  QAction* last = add("Last: nobody");
  // Queued, so the quit waits for the event loop, after add's direct connection has printed
  // "clicked Quit".
  QObject::connect(add("Quit"), &QAction::triggered, &app, &QApplication::quit,
                   Qt::QueuedConnection);
  tray.setContextMenu(&menu);

  QObject::connect(send, &QPushButton::clicked, [&] {
    const QString who = name->text();
    greeting->setText("Hello, " + who);
    last->setText("Last: " + who);
    tray.setToolTip("Sent " + who);
    tray.setIcon(Square(Qt::green));
    Notify("Sent", who);
    // Printed last: a test that reads "sent Ann" finds the label, the menu entry, the tool tip and
    // the icon already changed.
    Say("sent " + who);
  });
  QObject::connect(ask, &QPushButton::clicked, [&] {
    auto* box = new QMessageBox(QMessageBox::Question, "Probe Question", "Which one?",
                                QMessageBox::NoButton, &window);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    for (const char* text : {"First", "Second", "Third"}) {
      box->addButton(text, QMessageBox::ActionRole);
    }
    QObject::connect(box, &QMessageBox::buttonClicked,
                     [](QAbstractButton* b) { Say("answered " + b->text()); });
    // Returns at once, unlike exec(), so the main event loop goes on; the answer arrives through
    // buttonClicked, and the box deletes itself when closed.
    box->open();
  });

  tray.show();
  window.show();
  window.activateWindow();
  // A timer of 0 ms fires only once exec() runs the event loop, so "ready" means that the program
  // handles events. The value is 1 with a tray available and 0 without.
  QTimer::singleShot(
      0, [&] { Say(QString("ready tray=%1").arg(QSystemTrayIcon::isSystemTrayAvailable())); });
  return app.exec();
}
