// A desktop of a test's own: an X server (Xvfb) with an EWMH work area, a
// private session bus with the notification service's stand-in and a tray
// (StatusNotifierWatcher and host), the accessibility bus with accessibility
// on and a driver for it, and a recording xdg-open. Everything runs on
// loopback and the test's own display, and ends with the object, in the
// order that lets each part see the next one go: the accessibility driver,
// the accessibility bus, the tray, the notification stand-in, the session
// bus, the X server.
//
//   testbed::Desktop desktop;
//   ASSERT_TRUE(desktop.Start({.screen = {.width = 1920, .height = 1440}}));
//   std::vector<std::string> env = desktop.Env();   // DISPLAY, DBUS_SESSION_BUS_ADDRESS
//   env.push_back("PATH=" + desktop.Path());        // the recording xdg-open first
//   env.push_back("XDG_RUNTIME_DIR=" + desktop.RuntimeDir());
//   ... start the application with env, drive it with desktop.Tray() and
//       desktop.A11y(), read desktop.Bus().NotificationCalls() ...
//   ... stop the application before the desktop goes ...
//
// Every process is started with a parent-death signal (SIGTERM), so a test
// program that dies takes its desktop with it: start the desktop from the
// thread that lives as long as it (the test's main thread).
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/a11y.h"
#include "testbed/session_bus.h"
#include "testbed/tray_host.h"
#include "testbed/xvfb.h"

namespace zumro::testbed {

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

struct DesktopOptions {
  XvfbOptions screen{};
  // The work area a window manager announces; nothing: the whole screen.
  std::optional<WorkArea> work_area{};
  // Announce no window manager at all (GLFW then reports the whole monitor).
  bool no_window_manager = false;
  enum class Tray {
    kHost,         // a watcher with a host registered: items show
    kWatcherOnly,  // a watcher, but no host: the panel shows no items
    kNone,         // no watcher at all
  };
  Tray tray = Tray::kHost;
  bool notifications = true;
  bool accessibility = true;
};

class Desktop {
 public:
  Desktop() = default;
  ~Desktop() { Stop(); }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  base::Status Start(const DesktopOptions& options);
  base::Status Start() { return Start(DesktopOptions{}); }
  void Stop();

  // DISPLAY and DBUS_SESSION_BUS_ADDRESS of this desktop.
  std::vector<std::string> Env() const;
  // A PATH with the recording xdg-open first, then /usr/bin:/bin.
  std::string Path() const { return bin_ + ":/usr/bin:/bin"; }
  const std::string& Display() const { return xvfb_->Display(); }
  // An owner-only folder of the desktop's, removed with it.
  const std::string& Dir() const { return dir_; }
  // An owner-only folder in it, for XDG_RUNTIME_DIR.
  std::string RuntimeDir() const { return dir_ + "/run"; }
  // The argument of each xdg-open call, oldest first.
  std::vector<std::string> XdgOpened() const;

  Xvfb& X() { return *xvfb_; }
  SessionBus& Bus() { return *bus_; }
  // Only with a tray (not Tray::kNone).
  TrayHost& Tray() { return *tray_; }
  // Only with accessibility.
  AccessibilityBus& A11yBus() { return *a11y_bus_; }
  Accessibility& A11y() { return *a11y_; }

  // Every process the desktop runs now.
  std::vector<pid_t> Pids() const;

 private:
  std::string dir_;
  std::string bin_;
  std::optional<Xvfb> xvfb_;
  std::optional<SessionBus> bus_;
  std::optional<TrayHost> tray_;
  std::optional<AccessibilityBus> a11y_bus_;
  std::optional<Accessibility> a11y_;
};

}  // namespace zumro::testbed
