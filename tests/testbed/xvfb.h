// A private X server for tests that need a display: Xvfb on a display
// number of its own choosing (-displayfd), without TCP, and never reset, so
// that programs may come and go. It is stopped and waited for when the object
// goes.
//
//   testbed::Xvfb x;
//   ASSERT_TRUE(x.Start({.width = 1920, .height = 1440})) << ...;
//   ASSERT_TRUE(x.SetWorkArea(0, 32, 1920, 1408));
//   env.push_back("DISPLAY=" + x.Display());
//
// What a desktop announces (ewmh.py): SetWorkArea announces an EWMH window
// manager (a supporting-WM check window, _NET_SUPPORTED) with that work area,
// which GLFW's glfwGetMonitorWorkarea and Qt's available geometry report;
// SetScale sets Xft.dpi to 96 x scale, from which Qt takes the device pixel
// ratio (1.25 at Xft.dpi 120) of programs started afterwards.
//
// Its processes get SIGTERM when the thread that started them ends.
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace zumro::testbed {

struct XvfbOptions {
  int width = 1280;
  int height = 1024;
  int depth = 24;
  // Xft.dpi / 96; 1 leaves Xft.dpi unset.
  double scale = 1;
};

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server and waits until it names its display (at most 30 s).
  base::Status Start(const XvfbOptions& options);
  base::Status Start() { return Start(XvfbOptions{}); }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  base::Status SetWorkArea(int x, int y, int width, int height);
  base::Status SetScale(double scale);
  // ":<number>".
  const std::string& Display() const { return display_; }

 private:
  base::Status Announce(const std::vector<std::string>& args);

  std::optional<base::Process> process_;
  std::string display_;
};

}  // namespace zumro::testbed
