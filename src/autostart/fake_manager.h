// A start-at-login manager for other modules' tests: it keeps a flag like
// Noop, counts its calls and fails on request.
//
//   auto unit = std::make_shared<autostart::FakeManager>();
//   unit->disable_result = base::Fail("systemctl disable: exit status 1");
//   ... unit->disables ...
//
// Not thread-safe, like every Manager.
#pragma once

#include "autostart/manager.h"

namespace zumro::autostart {

struct FakeManager final : Manager {
  bool on = false;
  int enables = 0;
  int disables = 0;
  // What Enable and Disable answer; a failure leaves `on` as it was.
  base::Status enable_result{};
  base::Status disable_result{};

  base::Status Disable() override {
    ++disables;
    if (disable_result) on = false;
    return disable_result;
  }
  base::Status Enable() override {
    ++enables;
    if (enable_result) on = true;
    return enable_result;
  }
  base::Result<bool> Enabled() override { return on; }
};

}  // namespace zumro::autostart
