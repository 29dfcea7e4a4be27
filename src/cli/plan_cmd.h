// "roverevodo plan": the account's plan, the storage used with a fullness
// warning, the subscription's status and where to manage it; the plans on
// offer; and the upgrade through the service's web checkout, optionally
// waiting for the purchase to arrive in the account's change feed.
//
//   plan [--json]
//   plan --upgrade [<plan id>] [--no-browser] [--wait] [--json]
//   plan --plans [--json]
//
// PlanSummary and LoadPlanSummary are shared with the desktop app; PlanErr
// with the activity and badges commands.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/plans.h"
#include "apiv2/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "storagelevel/level.h"

namespace zumro::cli {

base::Status CmdPlan(std::span<const std::string> args);

struct PlanOpts {
  bool json = false;
  bool upgrade = false;
  bool plans = false;
  bool no_browser = false;
  bool wait = false;
  std::string plan_id;
};

// The usage text from "Usage:" to its last line.
const std::string& PlanUsage();

// The options, or none for a help request (usage and flag list written to
// usage_out). Parser complaints go there too.
base::Result<std::optional<PlanOpts>> ParsePlanArgs(std::span<const std::string> args,
                                                    std::ostream& usage_out);

// One account's plan as shown.
struct PlanSummary {
  // As the service answered, its quota filled in from the usage when it has
  // none.
  apiv2::Subscription subscription;
  int64_t used_bytes = 0;
  bool usage_known = false;
  // "ok" … "full"; empty without a level.
  std::string storage_level;

  storagelevel::Level Level() const;
  std::vector<std::string> Lines() const;
  base::Json ToJson() const;
};

// The subscription (its failure is the error), then the usage (a failure
// there leaves usage_known false).
base::Result<PlanSummary> LoadPlanSummary(apiv2::Session& session, const base::Context& ctx);

// A plan, activity or badges error in words for its Problem code, or
// unchanged.
base::Error PlanErr(const base::Error& err);

// Starts xdg-open with url as its one argument, streams on /dev/null, and
// does not wait for it (it is reaped when it ends). The error of starting it.
base::Status OpenBrowser(std::string_view url);

// What RunPlan uses besides the session and the options.
struct PlanEnv {
  std::function<base::Status(std::string_view url)> open;  // OpenBrowser
  base::Duration wait_for{};                               // 0: 30 minutes
  base::Duration poll{};                                   // 0: 5 s
  base::Clock* clock = nullptr;                            // the wall clock
};

base::Status RunPlan(const base::Context& ctx, apiv2::Session& session, std::ostream& out,
                     const PlanOpts& opts, const PlanEnv& env = {});

}  // namespace zumro::cli
