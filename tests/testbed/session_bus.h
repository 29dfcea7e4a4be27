// A private D-Bus session bus for tests that talk to desktop services, with
// an optional stand-in of the notification service (python3-dbusmock's
// notification_daemon template) whose received calls tests read back.
//
//   testbed::SessionBus bus;
//   ASSERT_TRUE(bus.Start());
//   ASSERT_TRUE(bus.StartNotifications());
//   env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
//   ... auto calls = bus.NotificationCalls(); (*calls)[0]["args"][3] == "Zumro Drive"
//
// The bus can activate no service of its own. Everything is stopped and
// waited for when the object goes.
//
// Its processes get SIGTERM when the thread that started them ends.
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace zumro::testbed {

class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Starts the bus and waits for its address (at most 30 s).
  base::Status Start();
  const std::string& Address() const { return address_; }

  // Starts the notification stand-in and waits until it owns its name.
  base::Status StartNotifications();
  // The calls it received, oldest first: [{"method", "args"}].
  base::Result<base::Json> NotificationCalls() const;
  // The same, once it has received at least `count` calls (Notify,
  // CloseNotification, GetCapabilities, ...); an error when time runs out
  // first.
  base::Result<base::Json> WaitNotificationCalls(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The bus's and the stand-in's processes.
  std::vector<pid_t> Pids() const;

 private:
  std::optional<base::Process> bus_;
  std::optional<base::Process> mock_;
  std::string dir_;
  std::string address_;
};

}  // namespace zumro::testbed
