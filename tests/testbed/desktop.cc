/*
 * Starts and ends the parts of a private test desktop around a fresh temporary directory. Start
 * goes in order of need: the X server, the session bus, then the tray and the accessibility parts,
 * which are given the bus's address. It returns at the first failure and leaves what already runs
 * to Stop, which the destructor also calls. Env reads the X server and the bus without a check, so
 * it needs a successful Start.
 */
#include "testbed/desktop.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zumro::testbed {

base::Status Desktop::Start(const DesktopOptions& options) {
  // Also true after a Start that failed from the X server on; Stop has to come before another try.
  if (xvfb_) return base::Fail("the desktop runs already");
  std::string tmpl = "/tmp/zumro-desktop-XXXXXX";
  // Fills in the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("mkdtemp failed");
  dir_ = tmpl;

  // xdg-open that only writes down what it was asked to open.
  bin_ = dir_ + "/bin";
  ::mkdir(bin_.c_str(), 0700);
  ::mkdir(RuntimeDir().c_str(), 0700);
  {
    // Each call appends its first argument as one line to the log that XdgOpened reads. The scope
    // closes the script before anything can run it.
    std::ofstream out(bin_ + "/xdg-open", std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << dir_ << "/xdg-open.log'\n";
    if (!out.flush()) return base::Fail("write " + bin_ + "/xdg-open failed");
  }
  ::chmod((bin_ + "/xdg-open").c_str(), 0700);

  xvfb_.emplace();
  if (auto s = xvfb_->Start(options.screen); !s) return base::Fail("Xvfb: " + s.error().Text());
  if (!options.no_window_manager) {
    const WorkArea area =
        options.work_area.value_or(WorkArea{0, 0, options.screen.width, options.screen.height});
    if (auto s = xvfb_->SetWorkArea(area.x, area.y, area.width, area.height); !s) {
      return base::Fail(s.error());
    }
  }
  bus_.emplace();
  if (auto s = bus_->Start(); !s) return base::Fail("session bus: " + s.error().Text());
  if (options.notifications) {
    if (auto s = bus_->StartNotifications(); !s) {
      return base::Fail("notification stand-in: " + s.error().Text());
    }
  }
  if (options.tray != DesktopOptions::Tray::kNone) {
    tray_.emplace();
    if (auto s =
            tray_->Start(bus_->Address(), {.host = options.tray == DesktopOptions::Tray::kHost});
        !s) {
      return base::Fail("tray host: " + s.error().Text());
    }
  }
  if (options.accessibility) {
    a11y_bus_.emplace();
    if (auto s = a11y_bus_->Start(bus_->Address(), dir_); !s) {
      return base::Fail("accessibility bus: " + s.error().Text());
    }
    a11y_.emplace();
    if (auto s = a11y_->Start(*a11y_bus_); !s) {
      return base::Fail("accessibility driver: " + s.error().Text());
    }
  }
  return {};
}

void Desktop::Stop() {
  a11y_.reset();
  a11y_bus_.reset();
  tray_.reset();
  bus_.reset();
  xvfb_.reset();
  if (!dir_.empty()) {
    // With an error code remove_all reports failures instead of throwing, which matters because
    // the destructor runs this.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::vector<std::string> Desktop::Env() const {
  return {"DISPLAY=" + xvfb_->Display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address()};
}

std::vector<std::string> Desktop::XdgOpened() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/xdg-open.log");
  // Without a log file, when nothing was opened, the first getline fails and the list stays empty.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<pid_t> Desktop::Pids() const {
  std::vector<pid_t> out;
  if (xvfb_) out.push_back(xvfb_->Pid());
  if (bus_) {
    for (pid_t p : bus_->Pids()) out.push_back(p);
  }
  if (tray_) out.push_back(tray_->Pid());
  if (a11y_bus_) {
    for (pid_t p : a11y_bus_->Pids()) out.push_back(p);
  }
  if (a11y_) out.push_back(a11y_->Pid());
  return out;
}

}  // namespace zumro::testbed
