/*
 * Fetches an account's badges, joins them with the badge catalog and prints them as aligned text
 * or JSON. CmdBadges parses the flags, opens the session and the catalog cache, and hands all of
 * it to RunBadges. RunBadges either writes the account's answer at once or goes through
 * LoadBadges, where the account has to come first because it names the catalog version to read.
 * For text, WriteBadges composes tab-separated lines with the small formatters here and aligns
 * them in one pass at the end.
 */
#include "cli/badges_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "base/text.h"
#include "base/timefmt.h"
#include "cli/command_table.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "cli/plan_cmd.h"
#include "cli/session.h"
#include "paths/dirs.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

constexpr base::Duration kBadgesLimit = std::chrono::seconds(60);

// "7 Mar 2025", local.
std::string AwardDate(const base::Time& t) {
  // Day, month and year are all taken after the conversion, so an award made shortly before
  // midnight UTC shows the next day's date east of Greenwich.
  const base::LocalTime l = base::ToLocal(t);
  return fmt::format("{} {} {}", l.day, base::MonthAbbrev(l.month), l.year);
}

// The text of the level the progress aims at, else the badge's description.
std::string AimText(const apiv2::BadgeView& v) {
  // A next level that the catalog lacks, or whose text is empty, falls through to the description,
  // as does a badge without progress.
  if (v.progress) {
    for (const apiv2::BadgeLevel& l : v.badge.levels) {
      if (l.level == v.progress->next_level && !l.text.empty()) return l.text;
    }
  }
  return v.badge.description;
}

}  // namespace

const std::string& BadgesUsage() {
  static const std::string usage =
      "Usage:\n" + UsageLines("badges") +
      "\n"
      "Zumro awards the badges; the same ones show on the web, on your phone and here.\n"
      "--all also lists every level of every badge. --json prints what the account\n"
      "API answered (with --all, the badge catalog too).\n";
  return usage;
}

base::Result<std::optional<BadgesOpts>> ParseBadgesArgs(Args args, std::ostream& usage_out) {
  BadgesOpts o;
  FlagSet flags("badges");
  flags.Bool(&o.all, "all", false, "list every level of every badge");
  flags.Bool(&o.json, "json", false, "print JSON");
  auto parsed = ParseOwnArgs(flags, args, BadgesUsage(), usage_out);
  if (!parsed) return base::Fail(parsed.error());
  // Help is tested before the operands; the empty optional in a successful result lets CmdBadges
  // end without an error.
  if (parsed->help) return std::optional<BadgesOpts>();
  if (!parsed->operands.empty()) {
    return base::Fail(
        fmt::format("unexpected {}\n\n{}", base::Quote(parsed->operands[0]), BadgesUsage()));
  }
  return std::optional<BadgesOpts>(o);
}

base::Result<std::unique_ptr<apiv2::BadgeCache>> BadgeCache(const apiv2::Client& client) {
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  return std::make_unique<apiv2::BadgeCache>(client, dirs->BadgesCache());
}

base::Result<LoadedBadges> LoadBadges(const base::Context& ctx, apiv2::Session& session,
                                      apiv2::BadgeCache& cache) {
  // Errors leave here unchanged; RunBadges puts them through PlanErr.
  LoadedBadges out;
  if (auto st = apiv2::Badges(session, ctx, out.account); !st) return base::Fail(st.error());
  auto catalog = cache.Catalog(ctx, out.account.catalog_version);
  if (!catalog) return base::Fail(catalog.error());
  out.catalog = std::move(*catalog);
  return out;
}

std::string ProgressBar(double fraction) {
  // Adding 0.5 before the cut to int rounds the tenths, while the percentage is simply cut: 0.25
  // gives 3 marks and 25%, 0.96 gives 10 marks and 96%. A full bar therefore does not mean 100%.
  const double x = std::clamp(fraction, 0.0, 1.0);
  const int n = std::clamp(static_cast<int>(10 * x + 0.5), 0, 10);
  return fmt::format("[{}{}] {:>3}%", std::string(n, '#'), std::string(10 - n, '-'),
                     static_cast<int>(100 * x));
}

std::string WriteLevels(const apiv2::BadgeView& view) {
  const apiv2::Badge& b = view.badge;
  if (b.levels.size() < 2) return "";
  std::string text;
  for (const apiv2::BadgeLevel& l : b.levels) {
    // Levels are cumulative: an account that earned level 3 has levels 1, 2 and 3 ticked.
    const bool got = view.earned && view.earned->level >= l.level;
    text += fmt::format("    [{}] {}\t{}\t\n", got ? "x" : " ", Printable(b.LevelLabel(l.level)),
                        Printable(l.text));
  }
  return text;
}

void WriteBadges(std::ostream& out, const std::vector<apiv2::BadgeView>& views, bool all) {
  // Sorted into two lists first because each heading shows its count; the order of views is kept
  // within both. The pointers lead into views, which must stay unchanged until the text is built.
  std::vector<const apiv2::BadgeView*> earned, open;
  for (const apiv2::BadgeView& v : views) (v.earned ? earned : open).push_back(&v);
  std::string text;
  if (!earned.empty()) {
    text += fmt::format("Earned ({})\n", earned.size());
    for (const apiv2::BadgeView* v : earned) {
      text += fmt::format("  {}\t{}\t{}\n", Printable(v->Title()), AwardDate(v->earned->earned_at),
                          v->earned->seen ? "" : "NEW");
      // The closing tab adds an empty third cell, so this line has as many cells as the badge's
      // own line.
      if (v->progress) {
        text += fmt::format("    next: {}\t{}\t\n", ProgressBar(v->Fraction()),
                            Printable(v->ProgressText()));
      }
      if (all) text += WriteLevels(*v);
    }
  } else {
    text += "No badges yet. Keep using Zumro: your first ones are close.\n";
  }
  if (!open.empty()) {
    text += fmt::format("\nStill to earn ({})\n", open.size());
    for (const apiv2::BadgeView* v : open) {
      const std::string progress =
          v->progress ? ProgressBar(v->Fraction()) + "  " + Printable(v->ProgressText()) : "";
      text +=
          fmt::format("  {}\t{}\t{}\n", Printable(v->Title()), Printable(AimText(*v)), progress);
      if (all) text += WriteLevels(*v);
    }
  }
  // Aligned as one text, so that both sections are laid out together.
  out << AlignColumns(text);
  out.flush();
}

base::Status RunBadges(const base::Context& ctx, apiv2::Session& session, apiv2::BadgeCache& cache,
                       const BadgesOpts& opts, std::ostream& out) {
  // Decided before LoadBadges, so that plain --json neither fetches the catalog nor touches its
  // cache.
  if (opts.json && !opts.all) {
    apiv2::BadgesResponse account;
    if (auto st = apiv2::Badges(session, ctx, account); !st) return base::Fail(PlanErr(st.error()));
    return WriteJSONOut(out, apiv2::ToJson(account));
  }
  auto loaded = LoadBadges(ctx, session, cache);
  if (!loaded) return base::Fail(PlanErr(loaded.error()));
  if (opts.json) {
    base::Json v = base::Json::object();
    v["account"] = apiv2::ToJson(loaded->account);
    v["catalog"] = apiv2::ToJson(loaded->catalog);
    return WriteJSONOut(out, v);
  }
  // Writing errors are not reported.
  WriteBadges(out, apiv2::Views(loaded->catalog, loaded->account), opts.all);
  return {};
}

base::Status CmdBadges(Args args) {
  auto parsed = ParseBadgesArgs(args, std::cerr);
  if (!parsed) return base::Fail(parsed.error());
  if (!*parsed) return {};
  // The limit starts before the session is opened, so the time ApiSession takes counts towards it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBadgesLimit);
  auto session = ApiSession(StdPrompter());
  if (!session) return base::Fail(session.error());
  auto cache = BadgeCache((*session)->client());
  if (!cache) return base::Fail(cache.error());
  return RunBadges(ctx, **session, **cache, **parsed, std::cout);
}

}  // namespace zumro::cli
