// Applications' widgets driven over the accessibility bus, as a screen
// reader would: at-spi2-core's bus launcher and registry on a private session
// bus (AccessibilityBus), and a driver (Accessibility, a11y.py on pyatspi)
// that finds a window by its title, a widget in it by role and name, reads
// its text and states, sets an entry's text and runs a button's action.
//
//   testbed::AccessibilityBus a11y_bus;
//   ASSERT_TRUE(a11y_bus.Start(bus.Address(), dir));
//   testbed::Accessibility a11y;
//   ASSERT_TRUE(a11y.Start(a11y_bus));
//   ... start the application on bus.Address() (Qt turns its bridge on
//       because org.a11y.Status IsEnabled is true) ...
//   const testbed::A11yTarget email{.window = "Sign In", .role = "text", .name = "Email"};
//   ASSERT_TRUE(a11y.WaitFor(email));
//   ASSERT_TRUE(a11y.SetText(email, "ann@example.com"));
//   ASSERT_TRUE(a11y.Press({.window = "Sign In", .role = "push button", .name = "Sign In"}));
//
// Roles are AT-SPI's role names: Qt shows a QLineEdit as "text" ("password
// text" in password mode), a QPushButton as "push button", a QLabel as
// "label", a QCheckBox as "check box", a QMessageBox as an "alert" window, a
// plain top-level QWidget as a "filler". A widget's name is its accessible
// name, or else its text. Qt's labels have no Text: a label's text is its
// name, and a label given an accessible name shows no text at all. Qt presses a button a moment
// after the action returns (animateClick): wait for the press's effect, not for the call.
//
// The application finds the accessibility bus through the session bus: never
// give it AT_SPI_BUS_ADDRESS, with which Qt 6.4 exposes no widgets at all.
//
// Waits re-read the tree until it holds what they wait for (at most their
// timeout); the driver's own calls to the application are synchronous.
//
// Thread-safe: no; one test's main thread uses them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "testbed/line_helper.h"
#include "testbed/reap.h"

namespace zumro::testbed {

// at-spi-bus-launcher on a session bus, with its own accessibility bus and
// at-spi2-registryd on it, and accessibility turned on. The registry is
// started here before any application can have the bus start one of its own,
// so that everything ends with the object: registry, launcher, then the
// launcher's bus.
class AccessibilityBus {
 public:
  AccessibilityBus() = default;
  ~AccessibilityBus() { Stop(); }
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // dir: an owner-only folder of the test's for the launcher's home and
  // runtime folders (the bus's socket).
  base::Status Start(const std::string& session_bus_address, const std::string& dir);
  void Stop();

  // The accessibility bus's address.
  const std::string& Address() const { return address_; }
  const std::string& SessionBusAddress() const { return session_; }
  // The processes it runs: launcher, registry, the launcher's children.
  std::vector<pid_t> Pids() const;

 private:
  std::optional<base::Process> launcher_;
  std::optional<base::Process> registry_;
  std::vector<ForeignProcess> launched_;
  std::string session_;
  std::string address_;
};

// A widget (or a window) as the accessibility bus shows it.
struct A11yWidget {
  std::string role;
  std::string name;
  std::string text;                         // its Text, if it has one
  std::vector<std::string> states;          // "showing", "focused", "enabled", "checked", ...
  std::vector<std::string> actions;         // "Press", "SetFocus", "Toggle", ...
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  std::string app;                          // Windows() only: the application's name

  bool Has(std::string_view state) const;
};

// A window by its title, and in it the index-th widget (depth first) with
// this role and name; without role and name, the window itself.
struct A11yTarget {
  std::string window;
  std::optional<std::string> role{};
  std::optional<std::string> name{};
  int index = 0;
  // Windows that are not showing count too.
  bool hidden = false;
};

// What WaitFor waits for beyond the widget being there.
struct A11yCondition {
  std::optional<std::string> text{};   // its text (or name, when it has no text)
  std::vector<std::string> states{};   // states it has
  std::vector<std::string> without{};  // states it has not
};

class Accessibility {
 public:
  Accessibility() = default;
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  base::Status Start(const AccessibilityBus& bus);
  void Stop() { helper_.Stop(); }
  pid_t Pid() const { return helper_.Pid(); }

  // Every top-level window of every application, showing or not.
  base::Result<std::vector<A11yWidget>> Windows();
  base::Result<A11yWidget> Get(const A11yTarget& target);
  // Every widget that matches (index ignored), in tree order.
  base::Result<std::vector<A11yWidget>> All(const A11yTarget& target);
  base::Result<A11yWidget> WaitFor(const A11yTarget& target, const A11yCondition& condition = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  base::Status WaitGone(const A11yTarget& target,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Replaces an entry's whole text.
  base::Status SetText(const A11yTarget& target, std::string_view text);
  base::Status Press(const A11yTarget& target) { return Action(target, "Press"); }
  base::Status Action(const A11yTarget& target, std::string_view action);
  // The window's tree, one line a widget, for failure messages.
  base::Result<std::string> Dump(std::string_view window);

 private:
  LineHelper helper_;
};

}  // namespace zumro::testbed
