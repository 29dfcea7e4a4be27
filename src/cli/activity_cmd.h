// "roverevodo activity": the account's recent activity as the account
// service records it (sign-ins, sharing, billing, file events), the devices
// signed in to the account, and signing one device, or every other one, out.
//
//   activity [--category security|sharing|billing|files] [--limit N] [--json]
//   activity --devices [--json]
//   activity --sign-out <device id>
//   activity --sign-out-others
//
// Tables go through AlignColumns with service texts through Printable; JSON
// passes the service's records on as they came.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/activity.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"

namespace zumro::cli {

base::Status CmdActivity(std::span<const std::string> args);

struct ActivityOpts {
  std::string category;
  std::string sign_out;
  int64_t limit = 30;
  bool devices = false;
  bool sign_out_others = false;
  bool json = false;
};

// The usage text from "Usage:" to its last line.
const std::string& ActivityUsage();

// The options, or none for a help request (usage and flag list written to
// usage_out, as are the parser's complaints).
base::Result<std::optional<ActivityOpts>> ParseActivityArgs(std::span<const std::string> args,
                                                            std::ostream& usage_out);

// The first branch that applies: sign out the others, sign out one device,
// the devices, the activity. Service errors through PlanErr.
base::Status RunActivity(const base::Context& ctx, apiv2::Session& session, std::ostream& out,
                         const ActivityOpts& opts);

// Up to limit entries of the category ("" for all), page after page, each
// page asked for the smaller of 1000 and what is still wanted, until a page
// is empty or has no next cursor. An error drops what was read.
base::Result<std::vector<apiv2::ActivityEvent>> LoadActivity(const base::Context& ctx,
                                                             apiv2::Session& session,
                                                             std::string_view category,
                                                             int64_t limit);

}  // namespace zumro::cli
