/*
 * Runs a separate AT-SPI accessibility bus with its own registry daemon, and reads and drives the
 * widgets on it through a Python helper. AccessibilityBus owns the processes and learns the bus
 * address while starting; Accessibility passes that address to its helper, so the bus has to be up
 * first. After that, requests travel as JSON objects with an "op" key, and widgets in the answers
 * are turned into A11yWidget values. Failures come back as base::Fail results for the caller to
 * check.
 */
#include "testbed/a11y.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/text.h"

namespace zumro::testbed {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Limits the calls that carry no timeout of their own; WaitFor and WaitGone pass the caller's
// instead.
constexpr milliseconds kCallTimeout{15000};
// Given to each process anew, and twice to a launched one whose first StopOrKill returns false, so
// Stop as a whole can take longer than this.
constexpr milliseconds kStopGrace{5000};

// Reads from fd until a line holds `want` (at most until deadline).
bool ReadUntil(int fd, std::string_view want, Clock::time_point deadline, std::string& got) {
  // The search covers everything gathered so far, so a phrase split across two reads is still
  // found, and text already in `got` counts without a read.
  while (got.find(want) == std::string::npos) {
    // The cast drops fractions: with 0.6 ms left this is 0 and counts as expired.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal only restarts the loop, which works out the remaining time again, so interruptions
    // don't extend the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    // Zero means the writer closed its end: no more text can come, so waiting out the deadline
    // would be pointless. What arrived before stays in `got` for the caller's error message.
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return true;
}

base::Json TargetJson(const A11yTarget& t) {
  base::Json j = {{"window", t.window}, {"index", t.index}, {"hidden", t.hidden}};
  // Role and name are sent only when set, which keeps "not given" distinct from an empty string.
  if (t.role) j["role"] = *t.role;
  if (t.name) j["name"] = *t.name;
  return j;
}

// Absent keys are tolerated: strings become empty, and lists and extents keep the defaults of
// A11yWidget.
A11yWidget WidgetOf(const base::Json& j) {
  A11yWidget w;
  w.role = j.value("role", std::string());
  w.name = j.value("name", std::string());
  w.text = j.value("text", std::string());
  w.app = j.value("app", std::string());
  if (auto s = j.find("states"); s != j.end()) w.states = s->get<std::vector<std::string>>();
  if (auto a = j.find("actions"); a != j.end()) w.actions = a->get<std::vector<std::string>>();
  // Only a full set of four is taken: [10, 20, 300, 40] gives x 10, y 20, width 300 and height 40.
  if (auto e = j.find("extents"); e != j.end() && e->size() == 4) {
    w.x = (*e)[0];
    w.y = (*e)[1];
    w.width = (*e)[2];
    w.height = (*e)[3];
  }
  return w;
}

}  // namespace

// Matches the whole state name, including case; a part of a name doesn't count.
bool A11yWidget::Has(std::string_view state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The order matters: the launcher first, then the setup run that prints the address, then the
// registry, which needs that address in its environment. A failure after the launcher has started
// leaves launcher_ set, so Stop must come before another Start.
base::Status AccessibilityBus::Start(const std::string& session_bus_address,
                                     const std::string& dir) {
  if (launcher_) return base::Fail("the accessibility bus runs already");
  session_ = session_bus_address;
  const std::string home = dir + "/a11y";
  std::error_code ec;
  std::filesystem::create_directories(home + "/run", ec);
  if (ec) return base::Fail("create " + home + "/run: " + ec.message());
  ::chmod(home.c_str(), 0700);
  ::chmod((home + "/run").c_str(), 0700);
  // Its own home and runtime folder: the bus's socket is made there, and
  // settings stay in memory.
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=" + session_,
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + home + "/run",
      "XDG_CONFIG_HOME=" + home,
      "XDG_CACHE_HOME=" + home,
      "GSETTINGS_BACKEND=memory",
      "NO_AT_BRIDGE=1",
  };
  auto launcher = base::Spawn(base::SpawnOptions{
      .argv = {"at-spi-bus-launcher", "--launch-immediately"},
      .path = "/usr/libexec/at-spi-bus-launcher",
      .env = env,
      .stderr_io = base::Stdio::Fd(STDERR_FILENO),
      .parent_death_signal = SIGTERM,
  });
  if (!launcher) return base::Fail(launcher.error());
  launcher_.emplace(std::move(*launcher));
  auto setup = base::Run(base::Context::Background(), PythonHelper("a11y.py", {"setup"}), env);
  if (!setup) return base::Fail(setup.error());
  if (!setup->status.Success()) return base::Fail("a11y.py setup: " + setup->stderr_data);
  // The helper's output is the address itself; trimming removes the line end, which would
  // otherwise end up in the environment and the dbus-send argument.
  address_ = std::string(base::TrimSpace(setup->stdout_data));
  // The launcher's bus is running now: hold it, to see it end.
  launched_ = ChildrenOf(launcher_->Pid());

  std::vector<std::string> registry_env = env;
  registry_env.push_back("AT_SPI_BUS_ADDRESS=" + address_);
  // Stdout is a pipe because the readiness message is read from it below.
  auto registry = base::Spawn(base::SpawnOptions{
      .argv = {"at-spi2-registryd"},
      .path = "/usr/libexec/at-spi2-registryd",
      .env = registry_env,
      .stdout_io = base::Stdio::Pipe(),
      .stderr_io = base::Stdio::Fd(STDERR_FILENO),
      .parent_death_signal = SIGTERM,
  });
  if (!registry) return base::Fail(registry.error());
  registry_.emplace(std::move(*registry));
  // It says so once it owns its name on the bus.
  std::string said;
  if (!ReadUntil(registry_->StdoutPipe(), "is running", Clock::now() + std::chrono::seconds(30),
                 said)) {
    return base::Fail("at-spi2-registryd did not start: " + said);
  }
  // And the name is its own, not one the bus started.
  auto owner = base::Run(
      base::Context::Background(),
      {"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply=literal",
       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.a11y.atspi.Registry"},
      {"PATH=/usr/bin:/bin"});
  if (!owner || !owner->status.Success())
    return base::Fail("the accessibility registry has no owner");
  // For a registry with pid 4242 the reply must read "uint32 4242" once trimmed. Comparing the
  // whole text keeps pid 424 from matching 4242.
  const std::string expected = "uint32 " + std::to_string(registry_->Pid());
  if (base::TrimSpace(owner->stdout_data) != expected) {
    return base::Fail("the accessibility registry is another process's: " + owner->stdout_data);
  }
  return {};
}

// Ends the registry before the bus it is connected to, and the launcher before the processes
// recorded in launched_. Also cleans up after a Start that failed halfway, and a second call finds
// nothing left to do.
void AccessibilityBus::Stop() {
  if (registry_) {
    StopChild(*registry_, kStopGrace, SIGTERM);
    registry_.reset();
  }
  if (launcher_) {
    StopChild(*launcher_, kStopGrace, SIGTERM);
    launcher_.reset();
  }
  // The launcher ends its bus; one still there after a while is ended here.
  for (const auto& p : launched_) p.StopOrKill(kStopGrace, 0) || p.StopOrKill(kStopGrace, SIGTERM);
  launched_.clear();
}

// Lists whatever is held at the moment, so a partly started bus gives fewer entries and a stopped
// one none.
std::vector<pid_t> AccessibilityBus::Pids() const {
  std::vector<pid_t> out;
  if (launcher_) out.push_back(launcher_->Pid());
  if (registry_) out.push_back(registry_->Pid());
  for (const auto& p : launched_) out.push_back(p.Pid());
  return out;
}

// The addresses are handed over as environment strings, so a helper started earlier doesn't learn
// of a bus that was restarted at another address.
base::Status Accessibility::Start(const AccessibilityBus& bus) {
  return helper_.Start(PythonHelper("a11y.py"),
                       {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus.SessionBusAddress(),
                        "AT_SPI_BUS_ADDRESS=" + bus.Address(), "NO_AT_BRIDGE=1"});
}

base::Result<std::vector<A11yWidget>> Accessibility::Windows() {
  auto r = helper_.Call({{"op", "windows"}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  std::vector<A11yWidget> out;
  for (const auto& w : (*r)["windows"]) out.push_back(WidgetOf(w));
  return out;
}

base::Result<A11yWidget> Accessibility::Get(const A11yTarget& target) {
  auto r = helper_.Call({{"op", "get"}, {"target", TargetJson(target)}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return WidgetOf((*r)["widget"]);
}

base::Result<std::vector<A11yWidget>> Accessibility::All(const A11yTarget& target) {
  auto r = helper_.Call({{"op", "all"}, {"target", TargetJson(target)}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  std::vector<A11yWidget> out;
  for (const auto& w : (*r)["widgets"]) out.push_back(WidgetOf(w));
  return out;
}

// The helper does the waiting: the timeout goes into the request as milliseconds and also bounds
// the call itself.
base::Result<A11yWidget> Accessibility::WaitFor(const A11yTarget& target,
                                                const A11yCondition& condition,
                                                milliseconds timeout) {
  base::Json req = {{"op", "wait"},
                    {"target", TargetJson(target)},
                    {"timeout_ms", timeout.count()},
                    {"states", condition.states},
                    {"without", condition.without}};
  // Sent only when set, so waiting for empty text differs from not checking the text.
  if (condition.text) req["text"] = *condition.text;
  auto r = helper_.Call(req, timeout);
  if (!r) return base::Fail(r.error());
  return WidgetOf((*r)["widget"]);
}

// Uses the same "wait" operation as WaitFor, with "gone" in place of states and text; no widget is
// read from the answer.
base::Status Accessibility::WaitGone(const A11yTarget& target, milliseconds timeout) {
  auto r = helper_.Call({{"op", "wait"},
                         {"target", TargetJson(target)},
                         {"timeout_ms", timeout.count()},
                         {"gone", true}},
                        timeout);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status Accessibility::SetText(const A11yTarget& target, std::string_view text) {
  auto r = helper_.Call(
      {{"op", "set_text"}, {"target", TargetJson(target)}, {"text", std::string(text)}},
      kCallTimeout);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status Accessibility::Action(const A11yTarget& target, std::string_view action) {
  // The outer "name" is the action; the widget's own name, if given, sits inside "target".
  auto r = helper_.Call(
      {{"op", "action"}, {"target", TargetJson(target)}, {"name", std::string(action)}},
      kCallTimeout);
  if (!r) return base::Fail(r.error());
  return {};
}

// Takes a window name rather than a target, and returns the helper's "tree" text unchanged.
base::Result<std::string> Accessibility::Dump(std::string_view window) {
  auto r = helper_.Call({{"op", "dump"}, {"window", std::string(window)}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return (*r)["tree"].get<std::string>();
}

}  // namespace zumro::testbed
