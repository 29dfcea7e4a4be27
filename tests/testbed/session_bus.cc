/*
 * Runs a private dbus-daemon in a temporary directory and, on request, a python3-dbusmock
 * notification service on that bus. Start has to succeed first, because it sets the directory and
 * the address that the later calls pass on in their environments. The received notification calls
 * are read by running the notifications.py helper, which prints them as JSON. The destructor ends
 * the processes and removes the directory.
 */
#include "testbed/session_bus.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "testbed/line_helper.h"

namespace zumro::testbed {
namespace {

// A bus that lets every peer talk to every other and activates nothing.
constexpr std::string_view kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Waiting after the signal reaps the process. An empty optional is skipped, so a bus that was not
// started, or only partly, can be stopped as well.
void Stop(std::optional<base::Process>& p) {
  if (!p) return;
  (void)p->Signal(SIGTERM);
  (void)p->Wait();
  p.reset();
}

}  // namespace

SessionBus::~SessionBus() {
  Stop(mock_);
  Stop(bus_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Status SessionBus::Start() {
  std::string tmpl = "/tmp/zumro-bus-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string. dir_ is
  // set only once the directory exists, and the destructor then removes it even if a later step
  // fails.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("mkdtemp failed");
  dir_ = tmpl;
  std::string config(kConfig);
  // 5 is the length of "@DIR@". With dir_ "/tmp/zumro-bus-a1b2c3" the bus listens on
  // unix:path=/tmp/zumro-bus-a1b2c3/bus.
  config.replace(config.find("@DIR@"), 5, dir_);
  {
    std::ofstream out(dir_ + "/bus.conf", std::ios::binary | std::ios::trunc);
    out << config;
    // The flush brings out write errors here, and the end of the block closes the file before the
    // daemon reads it.
    if (!out.flush()) return base::Fail("write " + dir_ + "/bus.conf failed");
  }
  // --nofork keeps the daemon in the spawned process, so its pid and signals are the right ones;
  // --print-address=1 writes the address to the stdout pipe.
  auto bus = base::Spawn(base::SpawnOptions{
      .argv = {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
               "--print-address=1"},
      .path = "/usr/bin/dbus-daemon",
      .env = {"PATH=/usr/bin:/bin"},
      .stdout_io = base::Stdio::Pipe(),
      .parent_death_signal = SIGTERM,
  });
  if (!bus) return base::Fail(bus.error());
  // Stored before the wait for the address, so the destructor stops the daemon if that wait fails.
  bus_.emplace(std::move(*bus));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The address may arrive in pieces. The deadline is fixed before the loop, so each poll gets
  // just the time that is left; a timeout, an error or the end of the pipe leaves the loop.
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{bus_->StdoutPipe(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(bus_->StdoutPipe(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  address_ = std::string(base::TrimSpace(got));
  if (address_.empty()) return base::Fail("dbus-daemon did not print its address");
  return {};
}

base::Status SessionBus::StartNotifications() {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + dir_};
  auto mock = base::Spawn(base::SpawnOptions{
      .argv = {"python3", "-m", "dbusmock", "--template", "notification_daemon"},
      .path = "/usr/bin/python3",
      .env = env,
      .parent_death_signal = SIGTERM,
  });
  if (!mock) return base::Fail(mock.error());
  // Stored before the helper runs, so a failed wait still leaves the process to the destructor.
  mock_.emplace(std::move(*mock));
  auto ran =
      base::Run(base::Context::Background(), PythonHelper("notifications.py", {"wait"}), env);
  if (!ran) return base::Fail(ran.error());
  if (!ran->status.Success()) return base::Fail(ran->stderr_data);
  return {};
}

base::Result<base::Json> SessionBus::NotificationCalls() const {
  auto ran = base::Run(base::Context::Background(), PythonHelper("notifications.py", {"calls"}),
                       {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (!ran) return base::Fail(ran.error());
  if (!ran->status.Success()) return base::Fail("notifications.py calls: " + ran->stderr_data);
  return base::ParseJson(ran->stdout_data);
}

}  // namespace zumro::testbed

namespace zumro::testbed {

base::Result<base::Json> SessionBus::WaitNotificationCalls(
    size_t count, std::chrono::milliseconds timeout) const {
  // The time limit goes to the helper in milliseconds, the default 30 s as "30000", and the helper
  // reports running out of time by a failed exit.
  auto ran = base::Run(base::Context::Background(),
                       PythonHelper("notifications.py", {"calls", std::to_string(count),
                                                         std::to_string(timeout.count())}),
                       {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (!ran) return base::Fail(ran.error());
  if (!ran->status.Success()) {
    // The helper's stdout is added so that the message shows which calls did arrive.
    return base::Fail(std::string(base::TrimSpace(ran->stderr_data)) + "; they are " +
                      ran->stdout_data);
  }
  return base::ParseJson(ran->stdout_data);
}

std::vector<pid_t> SessionBus::Pids() const {
  std::vector<pid_t> out;
  // The list holds the processes started so far, the bus first.
  if (bus_) out.push_back(bus_->Pid());
  if (mock_) out.push_back(mock_->Pid());
  return out;
}

}  // namespace zumro::testbed
