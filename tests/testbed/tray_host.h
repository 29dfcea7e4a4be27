// A tray for tests: a StatusNotifierWatcher and a registered host on a
// private session bus (tray_host.py), so that an application's
// QSystemTrayIcon registers its status-notifier item and exports its menu
// over com.canonical.dbusmenu, and the test reads and clicks what a user
// would see in the panel.
//
//   testbed::TrayHost tray;
//   ASSERT_TRUE(tray.Start(bus.Address()));
//   ... start the application with DBUS_SESSION_BUS_ADDRESS=bus.Address() ...
//   ASSERT_TRUE(tray.WaitItem());
//   auto menu = tray.WaitForMenu([](const TrayMenuEntry& m) { return m.Find("Quit"); });
//   ASSERT_TRUE(tray.Click("Quit"));
//
// Labels: a menu entry's `label` is the text the application sent, its
// `shown` text what a dbusmenu host shows: a single "_" marks the next
// character as the access key and is not shown, "__" shows as "_". Click and
// Find take the shown text, as a user reads it.
//
// Waits follow the item's signals: LayoutUpdated and ItemsPropertiesUpdated
// move the layout revision, NewTitle, NewIcon, NewToolTip, NewStatus and the
// like the item revision. The item is the one registered last; an item whose
// owner leaves the bus is unregistered.
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "testbed/line_helper.h"

namespace zumro::testbed {

// One entry of a dbusmenu layout; the root is the menu itself (id 0).
struct TrayMenuEntry {
  int id = 0;
  std::string type;   // "standard" or "separator"
  std::string label;  // as sent
  std::string shown;  // as a host shows it
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "", "checkmark" or "radio"
  int toggle_state = -1;    // 0 off, 1 on, -1 none
  std::string icon_name;
  bool submenu = false;
  std::vector<TrayMenuEntry> children;

  // The first visible entry, depth first, shown as `shown` (separators never
  // match), or nullptr.
  const TrayMenuEntry* Find(std::string_view shown) const;
  // The shown texts of the visible entries at this level, a separator as "-".
  std::vector<std::string> Shown() const;
};

struct TrayIconImage {
  int width = 0;
  int height = 0;
  std::string sha256;  // of the ARGB32 bytes
};

// The item's org.kde.StatusNotifierItem properties.
struct TrayItemProperties {
  std::string id;
  std::string title;
  std::string status;  // "Active", "Passive", "NeedsAttention"
  std::string category;
  std::string icon_name;
  std::vector<TrayIconImage> icon_pixmap;
  std::string tooltip_title;
  std::string tooltip_text;
  std::string menu;  // object path of the dbusmenu
  base::Json all;    // every property as read
};

class TrayHost {
 public:
  struct Options {
    // Register a host with the watcher. Without one the watcher answers
    // IsStatusNotifierHostRegistered false, as in a session whose panel shows
    // no status-notifier items.
    bool host = true;
  };

  TrayHost() = default;
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Starts the watcher on the bus at bus_address; returns once it owns its
  // names.
  base::Status Start(const std::string& bus_address, Options options);
  base::Status Start(const std::string& bus_address) { return Start(bus_address, Options{}); }
  void Stop() { helper_.Stop(); }
  pid_t Pid() const { return helper_.Pid(); }

  // Until an item is registered / until none is.
  base::Status WaitItem(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  base::Status WaitNoItem(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // "<bus name><object path>" of every registered item.
  base::Result<std::vector<std::string>> Items();

  base::Result<TrayItemProperties> Properties();
  base::Result<TrayMenuEntry> Layout();
  // What a host calls when it opens the menu (id 0) or a submenu.
  base::Status AboutToShow(int id = 0);
  // Event "clicked" on the first visible, enabled entry shown as `shown`.
  base::Status Click(std::string_view shown);

  struct Revisions {
    int layout = 0;
    int item = 0;
  };
  base::Result<Revisions> Revision();
  // Until the layout (item) revision passes `after`.
  base::Status WaitLayoutChange(int after,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  base::Status WaitItemChange(int after,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Reads the layout (the properties) until `done` holds for it, reading
  // again after each change; the last one read when time is up is in the
  // error's text.
  base::Result<TrayMenuEntry> WaitForMenu(
      std::function<bool(const TrayMenuEntry&)> done,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  base::Result<TrayItemProperties> WaitForProperties(
      std::function<bool(const TrayItemProperties&)> done,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  base::Status WaitRevision(const char* kind, int after, std::chrono::milliseconds timeout);

  LineHelper helper_;
};

// The menu as indented lines, for failure messages.
std::string Describe(const TrayMenuEntry& menu);

}  // namespace zumro::testbed
