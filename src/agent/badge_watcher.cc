/*
 * Step decides under mu_ whether a check is due and stamps its start; Check then fetches the
 * awards, keeps those not announced yet, shows one notice for them and marks them seen. What was
 * announced goes into notified_ before the notice is shown, so a failure to mark awards seen does
 * not repeat it. Both methods hold mu_ only around the shared state, and Check looks at the
 * account again after its fetch.
 */
#include "agent/badge_watcher.h"

#include <fmt/format.h>

#include <utility>

#include "apiv2/badge_views.h"

namespace zumro::agent {

BadgeNoticeText BadgeNotice(const std::vector<apiv2::EarnedBadge>& awards,
                            const apiv2::Catalog& catalog) {
  auto title = [&catalog](const apiv2::EarnedBadge& award) {
    const apiv2::Badge* badge = catalog.FindBadge(award.id);
    const apiv2::BadgeView view{.badge = badge != nullptr ? *badge : apiv2::Badge{.id = award.id},
                                .earned = award};
    return view.Title();
  };
  if (awards.size() == 1) {
    return {"New Zumro badge",
            fmt::format("You earned the {} badge. See it in Zumro Drive \u2192 Badges.",
                        title(awards.front()))};
  }
  std::vector<std::string> items;
  for (size_t i = 0; i < awards.size() && i < 3; ++i) items.push_back(title(awards[i]));
  // With five awards the body lists three titles and "and 2 more"; with exactly three there is no
  // tail.
  if (awards.size() > 3) items.push_back(fmt::format("and {} more", awards.size() - 3));
  return {"New Zumro badges",
          fmt::format("You earned {} new badges: {}.", awards.size(), fmt::join(items, ", "))};
}

BadgeWatcher::BadgeWatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

base::Clock& BadgeWatcher::Clock() const {
  return hooks_.clock != nullptr ? *hooks_.clock : base::SystemClock();
}

base::Duration BadgeWatcher::Interval() const {
  return hooks_.interval > base::Duration::zero() ? hooks_.interval : kDefaultInterval;
}

void BadgeWatcher::Run(const base::Context& ctx) {
  while (!ctx.Err()) {
    Step(ctx);
    // The deadline counts from the end of the step, so a slow check pushes the next look back.
    kick_.WaitUntil(ctx, Clock(), Clock().Now().Add(kLook));
  }
}

bool BadgeWatcher::Step(const base::Context& ctx) {
  const std::string account = hooks_.account ? hooks_.account() : "";
  const bool enabled = hooks_.enabled ? hooks_.enabled() : true;
  {
    std::lock_guard lock(mu_);
    if (account != account_) {
      account_ = account;
      // A zero time makes the account due at once. Signing out and in again also passes here, so
      // an award still unseen can be announced twice.
      last_ = base::Time();
      notified_.clear();
    }
    const base::Time now = Clock().Now();
    // With 30 minutes and a check begun at 10:00, 10:29 is not due, 10:30 is, and so is 9:59.
    const bool due = !account.empty() && enabled &&
                     (last_.IsZero() || now.Sub(last_) >= Interval() || now < last_);
    if (!due) return false;
    last_ = now;
  }
  Check(ctx, account);
  return true;
}

void BadgeWatcher::Check(const base::Context& parent, const std::string& account) {
  // One limit covers the fetch, the catalog and the marking together.
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckLimit);
  auto badges = hooks_.fetch(ctx);
  if (!badges) {
    hooks_.log.Warn("badges: could not check", {{"err", badges.error()}});
    return;
  }
  std::vector<apiv2::EarnedBadge> fresh;
  {
    std::lock_guard lock(mu_);
    // The account changed while the fetch ran: the result is not its.
    if (account_ != account) return;
    for (const apiv2::EarnedBadge& award : badges->Unseen()) {
      // An existing entry stays untouched by try_emplace, so it->second is the level announced
      // before: 1 lets 2 through, 2 stops 1.
      auto [it, added] = notified_.try_emplace({award.id, award.period.value_or("")}, award.level);
      if (!added) {
        if (it->second >= award.level) continue;
        it->second = award.level;
      }
      fresh.push_back(award);
    }
  }
  if (fresh.empty()) return;

  apiv2::Catalog catalog;
  if (hooks_.catalog) {
    if (auto c = hooks_.catalog(ctx, badges->catalog_version); c) catalog = std::move(*c);
  }
  const BadgeNoticeText notice = BadgeNotice(fresh, catalog);
  if (hooks_.notify) hooks_.notify(notice.title, notice.body);

  std::vector<std::string> ids;
  for (const apiv2::EarnedBadge& award : fresh) ids.push_back(award.id);
  if (hooks_.mark_seen) {
    if (auto st = hooks_.mark_seen(ctx, ids); !st) {
      hooks_.log.Warn("badges: could not mark seen", {{"err", st.error()}});
    }
  }
  const std::string joined = fmt::format("{}", fmt::join(ids, ","));
  hooks_.log.Info("badges: new", {{"ids", joined}});
}

}  // namespace zumro::agent
