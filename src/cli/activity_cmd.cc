/*
 * Turns the command's arguments into one checked set of options, opens a session and runs the
 * single action those options choose. Results come from the account service as records, which are
 * written either as JSON or as tab-separated text that AlignColumns lays out. Parsing finishes
 * before a session is made, so wrong arguments and help requests never reach the service. Each
 * branch loads its whole answer before it writes, so a failed request leaves the output empty.
 */
#include "cli/activity_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "apiv2/devices.h"
#include "apiv2/errors.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "cli/plan_cmd.h"
#include "cli/session.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// One deadline for the whole run: all pages of a long listing share these 120 seconds.
constexpr base::Duration kActivityLimit = std::chrono::seconds(120);
// The flag's help text, the range error and the tests spell this number out, so they have to
// change with it.
constexpr int64_t kMaxLimit = 5000;
constexpr int64_t kPageLimit = 1000;
constexpr size_t kUsageIndent = 34;
// The values --category accepts, in the order that the help and the error message list them. The
// usage text names them separately.
constexpr std::string_view kCategories[] = {"security", "sharing", "billing", "files"};

std::string CategoryList() {
  std::string out;
  for (std::string_view c : kCategories) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Flushing before the check makes a write error that buffering would hide show up here, so the
// command fails instead of reporting success.
base::Status WriteOut(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  if (!out) return base::Fail("write output: failed");
  return {};
}

// Each row, like the header, ends in a tab, which makes the address a closed cell that is padded
// as the others are. Service texts pass through Printable one by one, before the tabs are added,
// so that only the tabs written here separate cells.
std::string DevicesTable(const std::vector<apiv2::SignedInDevice>& devices) {
  std::string text = "ID\tDEVICE\tLAST ACTIVE\tADDRESS\t\n";
  for (const apiv2::SignedInDevice& d : devices) {
    std::string device = Printable(d.device.name);
    if (d.current) device += " (this device)";
    if (!d.device.platform.empty()) device += " \u00b7 " + Printable(d.device.platform);
    text += fmt::format("{}\t{}\t{}\t{}\t\n", Printable(d.id), device,
                        base::FormatLocalMinute(d.last_seen_at), Printable(d.last_ip));
  }
  return AlignColumns(text);
}

// No tab follows the detail, so that last column is not padded. Rows keep the order of events;
// nothing is sorted here.
std::string ActivityTable(const std::vector<apiv2::ActivityEvent>& events) {
  std::string text;
  for (const apiv2::ActivityEvent& e : events) {
    std::string what = Printable(e.Label());
    // With no place to name, the dash is left out too.
    if (const std::string where = e.Where(); !where.empty()) {
      what += " \u2014 " + Printable(where);
    }
    text += fmt::format("{}\t{}\t{}\n", base::FormatLocalMinute(e.at), what, Printable(e.detail));
  }
  return AlignColumns(text);
}

}  // namespace

const std::string& ActivityUsage() {
  // Built before usage, which uses it; both are made once, on the first call, and the returned
  // reference stays valid.
  static const std::string indent(kUsageIndent, ' ');
  static const std::string usage =
      "Usage:\n"
      "  roverevodo activity [--category security|sharing|billing|files] [--limit N] [--json]\n" +
      indent +
      "show your account's recent activity, newest first\n"
      "  roverevodo activity --devices [--json]\n" +
      indent +
      "list the devices signed in to your account\n"
      "  roverevodo activity --sign-out <device id>\n"
      "  roverevodo activity --sign-out-others\n" +
      indent +
      "sign out one device, or every device except this one\n"
      "\n"
      "Zumro keeps your account's activity for one year. Sign-ins show the device,\n"
      "its address and whether a two-step code was used.\n";
  return usage;
}

base::Result<std::optional<ActivityOpts>> ParseActivityArgs(Args args, std::ostream& usage_out) {
  ActivityOpts o;
  FlagSet flags("activity");
  flags.String(&o.category, "category", "", "only this kind of activity: " + CategoryList());
  flags.Int(&o.limit, "limit", 30, "how many entries to show (at most 5000)");
  flags.Bool(&o.devices, "devices", false, "list signed-in devices");
  flags.String(&o.sign_out, "sign-out", "", "sign out the device with this ID (from --devices)");
  flags.Bool(&o.sign_out_others, "sign-out-others", false, "sign out every device except this one");
  flags.Bool(&o.json, "json", false, "print JSON");
  auto parsed = ParseOwnArgs(flags, args, ActivityUsage(), usage_out);
  if (!parsed) return base::Fail(parsed.error());
  // An empty optional inside a successful result means help was asked for, which callers must tell
  // apart from an error.
  if (parsed->help) return std::optional<ActivityOpts>();
  if (!parsed->operands.empty()) {
    return base::Fail(
        fmt::format("unexpected {}\n\n{}", base::Quote(parsed->operands[0]), ActivityUsage()));
  }
  // The match is exact, so "Security" is refused. An empty category skips the check and stands for
  // all of them.
  if (!o.category.empty() && std::find(std::begin(kCategories), std::end(kCategories),
                                       o.category) == std::end(kCategories)) {
    return base::Fail("--category must be one of " + CategoryList());
  }
  if (o.limit < 1 || o.limit > kMaxLimit) {
    return base::Fail("--limit must be between 1 and 5000");
  }
  // Counts the chosen actions; two or more is an error, none means the activity listing. --json,
  // --category and --limit are not counted and may accompany any action.
  if (int(o.devices) + int(!o.sign_out.empty()) + int(o.sign_out_others) > 1) {
    return base::Fail("--devices, --sign-out and --sign-out-others don't go together");
  }
  return std::optional<ActivityOpts>(std::move(o));
}

base::Result<std::vector<apiv2::ActivityEvent>> LoadActivity(const base::Context& ctx,
                                                             apiv2::Session& session,
                                                             std::string_view category,
                                                             int64_t limit) {
  std::vector<apiv2::ActivityEvent> events;
  std::string cursor;
  while (static_cast<int64_t>(events.size()) < limit) {
    // A limit of 2500 asks for 1000, 1000 and then 500, if each page comes back full.
    const int64_t want = std::min(kPageLimit, limit - static_cast<int64_t>(events.size()));
    auto page = apiv2::Activity(session, ctx, category, cursor, want);
    if (!page) return base::Fail(page.error());
    const bool empty = page->events.empty();
    for (auto& e : page->events) events.push_back(std::move(e));
    // A page shorter than asked does not end the loop while it has a cursor. Stopping on an empty
    // page keeps a cursor that leads to no more events from looping until the deadline.
    if (empty || !page->next_cursor) break;
    cursor = *page->next_cursor;
  }
  return events;
}

base::Status RunActivity(const base::Context& ctx, apiv2::Session& session, std::ostream& out,
                         const ActivityOpts& opts) {
  // Signing out answers with a sentence even under --json, since these two branches never look at
  // that option.
  if (opts.sign_out_others) {
    auto n = apiv2::RevokeOtherSessions(session, ctx);
    if (!n) return base::Fail(PlanErr(n.error()));
    if (*n == 0) return WriteOut(out, "No other devices were signed in.\n");
    if (*n == 1) return WriteOut(out, "Signed out 1 other device.\n");
    return WriteOut(out, fmt::format("Signed out {} other devices.\n", *n));
  }
  if (!opts.sign_out.empty()) {
    if (auto st = apiv2::RevokeSession(session, ctx, opts.sign_out); !st) {
      // Only this code gets a message of its own, because the user can mend a mistyped ID by
      // listing the devices; other errors go through PlanErr.
      if (apiv2::IsCode(st.error(), "not_found")) {
        return base::Fail(
            fmt::format("no signed-in device has ID {} (see `roverevodo activity --devices`)",
                        base::Quote(opts.sign_out)));
      }
      return base::Fail(PlanErr(st.error()));
    }
    return WriteOut(out, "Signed out.\n");
  }
  if (opts.devices) {
    auto devices = apiv2::Sessions(session, ctx);
    if (!devices) return base::Fail(PlanErr(devices.error()));
    if (opts.json) {
      base::Json list = base::Json::array();
      for (const auto& d : *devices) list.push_back(apiv2::ToJson(d));
      return WriteJSONOut(out, list);
    }
    return WriteOut(out, DevicesTable(*devices));
  }
  auto events = LoadActivity(ctx, session, opts.category, opts.limit);
  if (!events) return base::Fail(PlanErr(events.error()));
  if (opts.json) {
    // An empty activity list is written as null, while an empty device list above is written as
    // [].
    if (events->empty()) return WriteJSONOut(out, base::Json(nullptr));
    base::Json list = base::Json::array();
    for (const auto& e : *events) list.push_back(apiv2::ToJson(e));
    return WriteJSONOut(out, list);
  }
  if (events->empty()) return WriteOut(out, "No activity yet.\n");
  return WriteOut(out, ActivityTable(*events));
}

base::Status CmdActivity(Args args) {
  auto parsed = ParseActivityArgs(args, std::cerr);
  if (!parsed) return base::Fail(parsed.error());
  // Help has already been written, so the command succeeds without opening a session.
  if (!*parsed) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kActivityLimit);
  auto session = ApiSession(StdPrompter());
  if (!session) return base::Fail(session.error());
  // The first star of each pair unwraps the result; the second reaches the session behind the
  // pointer and the options in the optional.
  return RunActivity(ctx, **session, std::cout, **parsed);
}

}  // namespace zumro::cli
