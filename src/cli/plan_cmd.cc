/*
 * Runs the plan command, from parsed flags to printed text or JSON. CmdPlan parses the arguments
 * before it opens a session, then hands both to RunPlan, which lists the plans, starts an upgrade
 * or shows the summary. An upgrade that waited for its purchase goes on into the summary, so the
 * new plan is printed by the same code as a plain run. Text from the service passes through
 * Printable before it reaches the terminal, and Flushed turns a failed write into the command's
 * error.
 */
#include "cli/plan_cmd.h"

#include <fmt/format.h>

#include <iostream>
#include <thread>

#include "apiv2/changes.h"
#include "apiv2/errors.h"
#include "apiv2/format_bytes.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "cli/prompt.h"
#include "cli/session.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

constexpr base::Duration kPlanLimit = std::chrono::seconds(60);
// Shorter than kWaitCommandLimit by a minute, which leaves the steps before the wait and the
// summary after it some time of their own.
constexpr base::Duration kWaitLimit = std::chrono::minutes(30);
constexpr base::Duration kWaitCommandLimit = std::chrono::minutes(31);
constexpr base::Duration kPoll = std::chrono::seconds(5);
constexpr size_t kUsageColumn = 41;

// An unknown period gives an empty word, so the plan is still listed, with its last column blank.
std::string PeriodWord(std::string_view period) {
  if (period == "month") return "monthly";
  if (period == "year") return "yearly";
  if (period == "free") return "free";
  return "";
}

// Text already as wide as the column comes back unchanged, with no space added. The --upgrade line
// is 48 characters long, so PlanUsage puts its description on the next lines instead.
std::string Padded(std::string_view s) {
  std::string line(s);
  if (line.size() < kUsageColumn) line.append(kUsageColumn - line.size(), ' ');
  return line;
}

// Buffered output may fail only when it is flushed, and a stream keeps its failed state, so this
// one check at the end covers the earlier writes too.
base::Status Flushed(std::ostream& out) {
  out.flush();
  if (!out) return base::Fail("write output: failed");
  return {};
}

}  // namespace

const std::string& PlanUsage() {
  static const std::string usage =
      "Usage:\n" + Padded("  roverevodo plan [--json]") +
      "show your Zumro plan, storage used and renewal\n"
      "  roverevodo plan --upgrade [<plan id>] [--wait]\n" +
      std::string(kUsageColumn, ' ') + "open the upgrade page on " + apiv2::WebSiteName() +
      " in your browser\n" + std::string(kUsageColumn, ' ') +
      "(--wait: wait for the purchase, then show the new plan)\n" +
      Padded("  roverevodo plan --plans") +
      "list the plans\n"
      "\n"
      "--upgrade prints the page's address too (with --no-browser it only prints it).\n"
      "The page asks you to sign in to your Zumro account; your plan changes as soon\n"
      "as the payment goes through.\n";
  return usage;
}

base::Result<std::optional<PlanOpts>> ParsePlanArgs(Args args, std::ostream& usage_out) {
  PlanOpts o;
  FlagSet flags("plan");
  flags.Bool(&o.json, "json", false, "print JSON");
  flags.Bool(&o.upgrade, "upgrade", false, "open the upgrade page");
  flags.Bool(&o.plans, "plans", false, "list the plans");
  flags.Bool(&o.no_browser, "no-browser", false,
             "with --upgrade: print the address, don't open it");
  flags.Bool(&o.wait, "wait", false,
             "with --upgrade: wait (up to 30 minutes) for the purchase, then show the new plan");
  auto parsed = ParseOwnArgs(flags, args, PlanUsage(), usage_out);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->help) return std::optional<PlanOpts>();
  // This check comes first because an operand has a meaning only as the plan to upgrade to: "plus"
  // alone is refused, and so is "--upgrade plus max".
  if (parsed->operands.size() > 1 || (parsed->operands.size() == 1 && !o.upgrade)) {
    return base::Fail("a plan ID goes with --upgrade\n\n" + PlanUsage());
  }
  if (parsed->operands.size() == 1) o.plan_id = parsed->operands[0];
  if (o.upgrade && o.plans) return base::Fail("--upgrade and --plans don't go together");
  if (o.wait && !o.upgrade) return base::Fail("--wait goes with --upgrade");
  return std::optional<PlanOpts>(std::move(o));
}

// Without a known usage, used_bytes is just its default 0, which would read as an almost empty
// account, so no level is given.
storagelevel::Level PlanSummary::Level() const {
  if (!usage_known) return storagelevel::Level::kNone;
  return storagelevel::Of(used_bytes, subscription.quota_bytes);
}

// The order is plan, storage, warning, status, manage link. The storage line is left out without a
// quota, and shows the quota alone when the usage is unknown.
std::vector<std::string> PlanSummary::Lines() const {
  std::vector<std::string> lines;
  const int64_t quota = subscription.quota_bytes;
  // A plan without a name is shown by its size instead.
  std::string plan =
      "Plan: " + (subscription.plan.name.empty() ? apiv2::FormatBytes(quota)
                                                 : Printable(subscription.plan.name));
  if (const std::string store = subscription.SourceText();
      !store.empty() && subscription.status != "free") {
    plan += " (bought on " + Printable(store) + ")";
  }
  lines.push_back(std::move(plan));
  if (usage_known && quota > 0) {
    // The percentage as the level reads it: never negative, never overflowing.
    lines.push_back(fmt::format("Storage: {} of {} used ({}%)", apiv2::FormatBytes(used_bytes),
                                apiv2::FormatBytes(quota),
                                storagelevel::Percent(used_bytes, quota)));
  } else if (quota > 0) {
    lines.push_back("Storage: " + apiv2::FormatBytes(quota));
  }
  switch (Level()) {
    case storagelevel::Level::kFull:
      lines.push_back(
          "Your Zumro storage is full: new uploads are paused. Free up space or get more "
          "storage.");
      break;
    case storagelevel::Level::kWarn95:
      lines.push_back(
          "Your Zumro is 95% full: you're almost out of space. Get more space now to keep your "
          "uploads going.");
      break;
    case storagelevel::Level::kWarn90:
      lines.push_back("Your Zumro is 90% full. Get more space or tidy up anytime.");
      break;
    case storagelevel::Level::kWarn80:
      lines.push_back("Your Zumro is 80% full. Get more space or tidy up anytime.");
      break;
    default:
      break;
  }
  lines.push_back("Status: " + Printable(subscription.StatusText()));
  if (subscription.manage_url && subscription.status != "free") {
    lines.push_back("Manage: " + Printable(*subscription.manage_url));
  }
  return lines;
}

// used_bytes is written even when the usage is unknown, so a reader has to look at usage_known
// before trusting a 0. storage_level is left out rather than written empty.
base::Json PlanSummary::ToJson() const {
  base::Json v = base::Json::object();
  v["subscription"] = apiv2::ToJson(subscription);
  v["used_bytes"] = used_bytes;
  v["usage_known"] = usage_known;
  if (!storage_level.empty()) v["storage_level"] = storage_level;
  return v;
}

base::Result<PlanSummary> LoadPlanSummary(apiv2::Session& session, const base::Context& ctx) {
  auto sub = apiv2::GetSubscription(session, ctx);
  if (!sub) return base::Fail(sub.error());
  PlanSummary s{.subscription = std::move(*sub)};
  auto usage = apiv2::GetUsage(session, ctx);
  if (!usage) return s;
  s.used_bytes = usage->used_bytes;
  s.usage_known = true;
  // Must come before Level() below, which measures the usage against the subscription's quota.
  if (s.subscription.quota_bytes == 0) s.subscription.quota_bytes = usage->quota_bytes;
  s.storage_level = storagelevel::String(s.Level());
  return s;
}

// The words for the code go in front of the service's own text: "billing_disabled" titled "No."
// reads "upgrades are paused right now; try again later: No."
base::Error PlanErr(const base::Error& err) {
  return apiv2::WrapByCode(err,
                           {{"billing_disabled", "upgrades are paused right now; try again later"},
                            {"session_revoked", "Zumro Drive could not sign in"},
                            {"invalid_credentials", "Zumro Drive could not sign in"}});
}

// Success means only that xdg-open was started. Its exit status is dropped by the detached thread,
// so a browser that fails later goes unnoticed here.
base::Status OpenBrowser(std::string_view url) {
  auto bin = base::LookPath("xdg-open", base::Getenv("PATH"));
  if (!bin) return base::Fail(bin.error());
  auto child = base::Spawn(base::SpawnOptions{
      .argv = {"xdg-open", std::string(url)}, .path = *bin, .env = base::ProcessEnvironment()});
  if (!child) return base::Fail(child.error());
  // Not waited for here; reaped when it ends, so that no zombie stays through
  // a long wait for the purchase.
  std::thread([p = std::make_shared<base::Process>(std::move(*child))] {
    (void)p->Wait();
  }).detach();
  return {};
}

base::Status RunPlan(const base::Context& ctx, apiv2::Session& session, std::ostream& out,
                     const PlanOpts& opts, const PlanEnv& env) {
  if (opts.plans) {
    auto plans = apiv2::Plans(session.client(), ctx);
    if (!plans) return base::Fail(PlanErr(plans.error()));
    if (opts.json) {
      base::Json list = base::Json::array();
      for (const auto& p : *plans) list.push_back(apiv2::ToJson(p));
      return WriteJSONOut(out, list);
    }
    for (const auto& p : *plans) {
      // Longer values push the columns to the right and are not cut.
      out << fmt::format("{:<12} {:<8} {}\n", Printable(p.id), Printable(p.name),
                         PeriodWord(p.period));
    }
    return Flushed(out);
  }

  bool changed = false;
  if (opts.upgrade) {
    std::string cursor;
    // The cursor is taken before the checkout exists, so a purchase made the moment the page opens
    // still counts as new, while earlier ones don't.
    if (opts.wait) {
      auto c = apiv2::ChangesCursor(session, ctx);
      if (!c) return base::Fail(PlanErr(c.error()));
      cursor = std::move(*c);
    }
    auto checkout = apiv2::WebCheckout(session, ctx, opts.plan_id);
    if (!checkout) return base::Fail(PlanErr(checkout.error()));
    // Returns before the browser and the wait, even with --wait, so that the output is one JSON
    // value and nothing else.
    if (opts.json) return WriteJSONOut(out, apiv2::ToJson(*checkout));
    // Printed before the browser is tried, so the user has the address whatever happens next.
    out << Printable(checkout->url) << "\n";
    if (!opts.no_browser) {
      const auto open = env.open ? env.open : OpenBrowser;
      // A browser that can't be started is no error: the user can open the address by hand, and
      // the wait still follows.
      if (!open(checkout->url)) {
        out << "Open that address in your browser to upgrade (it works for 15 minutes).\n";
      }
    }
    if (!opts.wait) return Flushed(out);
    out << "Waiting for your purchase to go through\u2026\n";
    // Without this the address could sit in the buffer through the whole wait when the output is a
    // pipe.
    out.flush();
    auto [wctx, cancel] =
        base::WithTimeout(ctx, env.wait_for > base::Duration::zero() ? env.wait_for : kWaitLimit);
    const base::Duration poll = env.poll > base::Duration::zero() ? env.poll : kPoll;
    auto st = apiv2::WaitEntitlementChange(session, wctx, cursor, poll,
                                           env.clock != nullptr ? *env.clock : base::SystemClock());
    if (!st) {
      if (base::Is(st.error(), base::kErrDeadlineExceeded)) {
        return base::Fail(
            "no purchase arrived in 30 minutes; run `roverevodo plan` later to check");
      }
      return base::Fail(PlanErr(st.error()));
    }
    out << "Your plan changed:\n";
    changed = true;
  }

  // Uses ctx and not wctx, whose time the wait may have nearly used up.
  auto summary = LoadPlanSummary(session, ctx);
  if (!summary) return base::Fail(PlanErr(summary.error()));
  if (opts.json && !changed) return WriteJSONOut(out, summary->ToJson());
  for (const std::string& line : summary->Lines()) out << line << "\n";
  // The cast comparison relies on the levels being declared in order of fullness, with kNone and
  // kOk below kWarn80. Free accounts get the hint at any level.
  if (summary->subscription.status == "free" ||
      static_cast<int>(summary->Level()) >= static_cast<int>(storagelevel::Level::kWarn80)) {
    out << "More space: roverevodo plan --upgrade\n";
  }
  return Flushed(out);
}

base::Status CmdPlan(Args args) {
  auto parsed = ParsePlanArgs(args, std::cerr);
  if (!parsed) return base::Fail(parsed.error());
  // A help request ends here successfully, without a session being opened.
  if (!*parsed) return {};
  const PlanOpts opts = **parsed;
  // The time starts before ApiSession, so whatever that takes counts against the limit.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), opts.wait ? kWaitCommandLimit : kPlanLimit);
  auto session = ApiSession(StdPrompter());
  if (!session) return base::Fail(session.error());
  return RunPlan(ctx, **session, std::cout, opts);
}

}  // namespace zumro::cli
