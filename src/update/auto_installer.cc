/*
 * Waits for a suitable moment to install an update, warns the user and then has the host install
 * it; the rest words the notice and the outcome. Run asks the host whether updates are on and a
 * target exists, then whether it is busy, then how long the user has been idle. After the notice
 * it sleeps for the lead time and asks again about everything but idleness, since the answers may
 * have changed meanwhile. Its waits go through the clock with ctx, so the end of the context also
 * ends a wait.
 */
#include "update/auto_installer.h"

#include <fmt/format.h>

namespace zumro::update {
namespace {

// d in whole units, halves away from zero.
int64_t RoundTo(base::Duration d, base::Duration unit) {
  // Both counts are in ticks of base::Duration. Half a unit is added before the truncating
  // division, so 90 s in minutes is (90 + 30) / 60 = 2; a negative d is negated first to round the
  // same way.
  const int64_t n = d.count();
  const int64_t u = unit.count();
  return n >= 0 ? (n + u / 2) / u : -((-n + u / 2) / u);
}

}  // namespace

AutoPolicy DefaultAutoPolicy() { return AutoPolicy{}; }

std::string_view AutoOutcomeString(AutoOutcome outcome) {
  switch (outcome) {
    case AutoOutcome::kInstalled:
      return "installed";
    case AutoOutcome::kManual:
      return "manual";
    case AutoOutcome::kFailed:
      return "failed";
    case AutoOutcome::kCancelled:
      return "cancelled";
  }
  // The cases cover every enumerator, so only a value cast from some other number gets here.
  return "unknown";
}

std::string HumanDuration(base::Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (d <= base::Duration::zero()) return "a moment";
  int64_t count;
  std::string_view unit;
  if (d < minutes(1)) {
    count = RoundTo(d, seconds(1));
    unit = "second";
  } else if (d >= hours(1)) {
    count = RoundTo(d, hours(1));
    unit = "hour";
  } else {
    count = RoundTo(d, minutes(1));
    unit = "minute";
  }
  // Only a count of 1 is singular: 400 ms rounds to 0 and reads "0 seconds".
  if (count == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", count, unit);
}

std::string AutoNotice(std::string_view version, bool rollback, bool restart, base::Duration lead,
                       std::string_view os) {
  const std::string when = "in " + HumanDuration(lead);
  std::string text;
  // Tested first, so a restart wins when rollback is set too. Only this branch has words for an
  // empty version; the others insert it as it is.
  if (restart) {
    text = fmt::format(
        "Zumro Drive was updated to {} by your system's software updater. It will restart {} to "
        "finish.",
        version.empty() ? std::string_view("a new version") : version, when);
  } else if (rollback) {
    text = fmt::format("Zumro has withdrawn this version. Zumro Drive will go back to {} {}.",
                       version, when);
  } else {
    text = fmt::format("Zumro Drive will update to {} {}.", version, when);
  }
  text += " Your files stay safe and it starts again by itself.";
  if (restart) return text;
  if (os == "windows") {
    text += " Windows will ask for permission once.";
  } else if (os == "darwin") {
    text += " macOS Installer will ask for an administrator.";
  }
  return text;
}

std::pair<AutoOutcome, base::Status> AutoInstaller::Run(const base::Context& ctx) const {
  base::Clock& clk = clock != nullptr ? *clock : base::SystemClock();
  if (env == nullptr) return {AutoOutcome::kManual, {}};
  const auto cancelled = [&ctx]() -> std::pair<AutoOutcome, base::Status> {
    // The fallback makes sure that a cancelled outcome carries an error even when ctx reports
    // none.
    return {AutoOutcome::kCancelled, base::Fail(ctx.Err().value_or(base::kErrCanceled))};
  };
  // Whether nothing uploads or transfers now.
  const auto ready = [&]() {
    base::Result<update::Busy> busy = env->Busy(ctx);
    if (!busy) {
      log.Info("automatic update waits: could not check uploads", {{"err", busy.error()}});
      return false;
    }
    if (!busy->Any()) return true;
    log.Info("automatic update waits for transfers to finish",
             {{"pending_files", busy->pending_files},
              {"pending_bytes", busy->pending_bytes},
              {"transfers", busy->transfers}});
    return false;
  };

  // Taken once, outside the loop, so time spent busy counts towards max_idle_wait: after five
  // hours of uploads a four-hour limit leaves no waiting for idleness.
  const base::Time start = clk.Now();
  for (;;) {
    if (ctx.Done()) return cancelled();
    if (!env->Enabled() || !env->Target()) return {AutoOutcome::kManual, {}};
    if (!ready()) {
      if (!clk.Sleep(ctx, policy.retry)) return cancelled();
      continue;
    }
    // An unknown idle time skips this wait, and an idle time equal to the threshold is enough.
    if (std::optional<base::Duration> idle = env->Idle();
        idle && *idle < policy.idle_threshold && clk.Now().Sub(start) < policy.max_idle_wait) {
      log.Info("automatic update waits for the computer to be idle",
               {{"idle", std::chrono::seconds(RoundTo(*idle, std::chrono::seconds(1)))}});
      if (!clk.Sleep(ctx, policy.retry)) return cancelled();
      continue;
    }
    const std::optional<AutoTarget> target = env->Target();
    if (!target) return {AutoOutcome::kManual, {}};
    env->Notify(AutoNotice(target->version, target->rollback, target->restart, policy.notice_lead,
                           policy.os));
    if (!clk.Sleep(ctx, policy.notice_lead)) return cancelled();
    // Idleness is not asked again here: a user who comes back during the notice does not stop the
    // install.
    if (!env->Enabled()) return {AutoOutcome::kManual, {}};
    if (ready()) {
      if (!env->Target()) return {AutoOutcome::kManual, {}};
      log.Info("installing update automatically", {{"version", target->version},
                                                   {"rollback", target->rollback},
                                                   {"restart", target->restart}});
      base::Status st = env->Install(ctx);
      if (st) return {AutoOutcome::kInstalled, {}};
      // Decided by the error alone, so an install that was cancelled while ctx is still live also
      // counts as cancelled.
      if (base::Is(st.error(), base::kErrCanceled)) return {AutoOutcome::kCancelled, st};
      return {AutoOutcome::kFailed, st};
    }
    // Busy again during the notice: start over, with a new notice.
    if (!clk.Sleep(ctx, policy.retry)) return cancelled();
  }
}

}  // namespace zumro::update
