// "roverevodo badges": the badges the account has earned (with the date, a
// "NEW" mark for those not yet seen and the progress towards the next
// level), then the badges still to earn; --all adds every level of every
// badge; --json passes the service's answers on as they came.
//
//   badges [--all] [--json]
//
// The catalog comes through the on-disk cache in the cache root's "badges"
// folder (apiv2::BadgeCache), shared with the desktop app and the badge
// watcher. Service texts go through Printable in the text output.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apiv2/badge_cache.h"
#include "apiv2/badge_views.h"
#include "apiv2/badges.h"
#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"

namespace zumro::cli {

base::Status CmdBadges(std::span<const std::string> args);

struct BadgesOpts {
  bool all = false;
  bool json = false;
};

// The usage text from "Usage:" to its last line.
const std::string& BadgesUsage();

// The options, or none for a help request (usage and flag list written to
// usage_out, as are the parser's complaints).
base::Result<std::optional<BadgesOpts>> ParseBadgesArgs(std::span<const std::string> args,
                                                        std::ostream& usage_out);

// The catalog cache in the cache root's "badges" folder, fetching with
// client; fails only when the directories cannot be found.
base::Result<std::unique_ptr<apiv2::BadgeCache>> BadgeCache(const apiv2::Client& client);

// The account's badges and the catalog of their edition.
struct LoadedBadges {
  apiv2::BadgesResponse account;
  apiv2::Catalog catalog;
};
base::Result<LoadedBadges> LoadBadges(const base::Context& ctx, apiv2::Session& session,
                                      apiv2::BadgeCache& cache);

// --json alone: the account's answer (the catalog not read); --json --all:
// {"account", "catalog"}; otherwise WriteBadges of the views. Service errors
// through PlanErr.
base::Status RunBadges(const base::Context& ctx, apiv2::Session& session, apiv2::BadgeCache& cache,
                       const BadgesOpts& opts, std::ostream& out);

// The earned badges, then those still to earn, as aligned text.
void WriteBadges(std::ostream& out, const std::vector<apiv2::BadgeView>& views, bool all);

// The level lines of one badge ("    [x] <label>\t<text>\t\n" each), none for
// a badge with fewer than two levels; text for the column writer.
std::string WriteLevels(const apiv2::BadgeView& view);

// "[#####-----]  50%": tenths rounded to the nearest, the whole percentage
// rounded down. fraction is in 0..1.
std::string ProgressBar(double fraction);

}  // namespace zumro::cli
