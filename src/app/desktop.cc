// What the app asks of the desktop outside the toolkit: the tray host on
// the session bus, the screen's work area through GLFW, and the icon.
#include <GLFW/glfw3.h>
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QIcon>
#include <QPixmap>
#include <QWidget>
#include <atomic>

#include "app/fit.h"
#include "app/ui.h"

// Stands outside the namespace because Q_INIT_RESOURCE declares a global function and can't be
// used inside one.
static void InitIconResource() { Q_INIT_RESOURCE(app_icon); }

namespace zumro::app {
namespace {

// GLFW's errors since the last look; any error means the room cannot be
// told.
std::atomic<bool> glfw_failed{false};

// Drops the code and text and keeps only the fact; ScreenRoom resets the flag before its queries
// and reads it after them.
void OnGLFWError(int, const char*) { glfw_failed.store(true); }

}  // namespace

// An empty result means no problem was found. A platform such as "offscreen" needs no X display
// and ends the check at once; unset, empty or exactly "xcb" goes on to try a connection.
std::string DisplayProblem() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string_view(platform) != "xcb") return "";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "DISPLAY is not set";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
  // object must be released in both cases.
  const bool failed = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  if (failed) return "cannot connect to the display " + std::string(display);
  return "";
}

bool TrayHostPresent() {
  static std::atomic<int> serial{0};
  // connectToBus hands back an existing connection for a name in use, so the serial gives each
  // probe its own.
  const QString name = QString("zumro-tray-probe-%1").arg(serial.fetch_add(1));
  bool present = false;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (bus.isConnected()) {
      QDBusMessage get =
          QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                         "org.freedesktop.DBus.Properties", "Get");
      get << QString("org.kde.StatusNotifierWatcher") << QString("IsStatusNotifierHostRegistered");
      // Blocks the caller for up to 3 seconds; a timeout or a missing service comes back as an
      // error message and leaves present false.
      const QDBusMessage reply = bus.call(get, QDBus::Block, 3000);
      if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
        // A property Get wraps its value in a D-Bus variant, hence the unwrapping before the type
        // check.
        const QVariant v = reply.arguments()[0].value<QDBusVariant>().variant();
        if (v.metaType().id() == QMetaType::Bool) present = v.toBool();
      }
    }
  }
  // Comes after the inner block, so the local QDBusConnection is gone and no longer holds the
  // connection open.
  QDBusConnection::disconnectFromBus(name);
  return present;
}

// Returns 0 when the room can't be told. GLFW is initialised at the first call only, and a failure
// is remembered, so later calls return 0 without trying again.
float ScreenRoom(QWidget* window) {
  static bool initialised = false;
  static bool usable = false;
  if (!initialised) {
    initialised = true;
    glfwSetErrorCallback(OnGLFWError);
    usable = glfwInit() == GLFW_TRUE;
  }
  if (!usable) return 0;
  glfw_failed.store(false);
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return 0;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  if (mode == nullptr) return 0;
  int mx = 0, my = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  int ax = 0, ay = 0, aw = 0, ah = 0;
  glfwGetMonitorWorkarea(monitor, &ax, &ay, &aw, &ah);
  // The position and work area calls return nothing, so the flag is the only sign that one of them
  // failed.
  if (glfw_failed.load()) return 0;
  float scale = window != nullptr ? static_cast<float>(window->devicePixelRatioF()) : 1.0f;
  if (scale <= 0) scale = 1;
  // Turns 48 units into pixels, like the other heights passed on: a scale of 1.5 gives 72.
  const int reserve_top = static_cast<int>(48 * scale);
  return RoomUnits(my, my + mode->height, ay, ay + ah, reserve_top, 0, scale);
}

QIcon AppIcon() {
  // Runs once, and before the pixmap below looks the image up in the resource.
  static const bool loaded = [] {
    InitIconResource();
    return true;
  }();
  (void)loaded;
  return QIcon(QPixmap(":/roverevodo.png"));
}

}  // namespace zumro::app
