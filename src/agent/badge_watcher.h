// The badge watcher: checks the signed-in account's badge awards in the
// background, tells the user about new ones in one notice that names them,
// and marks them seen on the account service so that no other place
// announces them again.
//
// It knows nothing of sessions, settings or notices itself: the host fills
// the hooks, runs Run on a thread of its own and calls Kick from a status
// listener whenever the watched account changes:
//
//   auto watcher = std::make_shared<agent::BadgeWatcher>(agent::BadgeWatcher::Hooks{
//       .account = [&] { ... the signed-in e-mail, "" when none ... },
//       .enabled = [&] { return settings.badge_notifications; },
//       .fetch = [&](const base::Context& ctx) { ... apiv2::Badges ... },
//       .catalog = [&](const base::Context& ctx, const std::string& edition) {
//         return cache.Catalog(ctx, edition);
//       },
//       .mark_seen = [&](const base::Context& ctx, const std::vector<std::string>& ids) {
//         return apiv2::MarkBadgesSeen(session, ctx, ids);
//       },
//       .notify = [&](const std::string& title, const std::string& body) { ... },
//       .log = log,
//   });
//   std::jthread t([&](std::stop_token) { watcher->Run(ctx); });
//
// The loop looks every 60 s and at every kick, and checks at once for a
// newly watched account, then every interval (30 min). An award is new when
// the service reports it unseen and this process has not announced that
// badge in that period (no period: the empty one) at that level or higher;
// the memory belongs to one account and goes when the account changes.
//
// Thread-safe: Kick from any thread, never blocking; Run, Step and the
// hooks on the watcher's thread. No lock is held while a hook runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiv2/badges.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "logging/logger.h"

namespace zumro::agent {

struct BadgeNoticeText {
  std::string title;
  std::string body;
  friend bool operator==(const BadgeNoticeText&, const BadgeNoticeText&) = default;
};

// The notice for new awards (never an empty list), each named by the Title
// of its view (the catalog's badge, or one with only its id):
//   one:   "New Zumro badge", "You earned the <title> badge. See it in Zumro
//          Drive → Badges."
//   more:  "New Zumro badges", "You earned <n> new badges: <t1>, <t2>, <t3>,
//          and <n-3> more." (the last item only beyond three)
BadgeNoticeText BadgeNotice(const std::vector<apiv2::EarnedBadge>& awards,
                            const apiv2::Catalog& catalog);

class BadgeWatcher {
 public:
  // How often the loop looks, and how long one check may take.
  static constexpr base::Duration kLook = std::chrono::seconds(60);
  static constexpr base::Duration kCheckLimit = std::chrono::seconds(60);
  static constexpr base::Duration kDefaultInterval = std::chrono::minutes(30);

  struct Hooks {
    // The account to watch, "" when none; unset: none.
    std::function<std::string()> account{};
    // Whether badge notices are wanted; unset: yes.
    std::function<bool()> enabled{};
    // The account's awards and progress. Required.
    std::function<base::Result<apiv2::BadgesResponse>(const base::Context&)> fetch{};
    // The catalog of an edition, for naming awards; unset or failing: they
    // are named by their ids.
    std::function<base::Result<apiv2::Catalog>(const base::Context&, const std::string& edition)>
        catalog{};
    // Marks awards seen on the service; never called with an empty list.
    std::function<base::Status(const base::Context&, const std::vector<std::string>& ids)>
        mark_seen{};
    // Shows a notice.
    std::function<void(const std::string& title, const std::string& body)> notify{};
    logging::Logger log{};
    // The clock of checks and waits; the wall clock when null.
    base::Clock* clock = nullptr;
    // Between checks; 0 or less: kDefaultInterval.
    base::Duration interval{0};
  };

  explicit BadgeWatcher(Hooks hooks);
  BadgeWatcher(const BadgeWatcher&) = delete;
  BadgeWatcher& operator=(const BadgeWatcher&) = delete;

  // Steps until ctx ends, waiting between steps for a kick, kLook or ctx.
  void Run(const base::Context& ctx);
  // Wakes the loop (repeated kicks collapse into one); whether a check runs
  // is still Step's decision.
  void Kick() { kick_.Notify(); }
  // Checks when one is due: an account is watched, notices are wanted, and
  // no check has begun for it yet, the interval has passed since the last
  // one began, or the clock was set back before it. True when it checked.
  bool Step(const base::Context& ctx);

 private:
  base::Clock& Clock() const;
  base::Duration Interval() const;
  void Check(const base::Context& ctx, const std::string& account);

  const Hooks hooks_;
  base::WakeSignal kick_;

  // State below is protected by mu_.
  std::mutex mu_;
  // The account whose memory this is, when its latest check began (zero:
  // none), and the highest level announced per badge and period.
  std::string account_;
  base::Time last_;
  std::map<std::pair<std::string, std::string>, int> notified_;
};

}  // namespace zumro::agent
