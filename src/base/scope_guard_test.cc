#include "base/scope_guard.h"

#include <string>

#include <gtest/gtest.h>

namespace zumro::base {
namespace {

// Appends to log at the end of its scope, leaving early when asked.
void Steps(std::string& log, bool leave_early, bool dismiss) {
  ScopeGuard first([&log] { log += "1"; });
  ScopeGuard second([&log] { log += "2"; });
  if (dismiss) second.Dismiss();
  if (leave_early) return;
  log += "body,";
}

TEST(ScopeGuardTest, RunsAtEveryEndInReverseOrderUnlessDismissed) {
  const struct {
    bool leave_early;
    bool dismiss;
    const char* want;
  } kCases[] = {
      {false, false, "body,21"},
      {true, false, "21"},
      {false, true, "body,1"},
      {true, true, "1"},
  };
  for (const auto& c : kCases) {
    std::string log;
    Steps(log, c.leave_early, c.dismiss);
    EXPECT_EQ(log, c.want) << c.leave_early << c.dismiss;
  }
}

}  // namespace
}  // namespace zumro::base
