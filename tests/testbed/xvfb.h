// A private X server for tests that need a display: Xvfb on a display
// number of its own choosing (-displayfd), without TCP, and never reset, so
// that programs may come and go. It is stopped and waited for when the object
// goes.
//
//   testbed::Xvfb x;
//   ASSERT_TRUE(x.Start()) << ...;
//   env.push_back("DISPLAY=" + x.Display());
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace zumro::testbed {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server and waits until it names its display (at most 30 s).
  base::Status Start();
  // ":<number>".
  const std::string& Display() const { return display_; }

 private:
  std::optional<base::Process> process_;
  std::string display_;
};

}  // namespace zumro::testbed
