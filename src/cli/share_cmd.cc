/*
 * Makes, lists and revokes share links for the command line. CmdShare parses the arguments, opens
 * the session, finds the drive's folders if a path was given and passes it all to RunShare, which
 * revokes, lists or makes a link. The expiry and the link password are settled before the item is
 * looked up, so a bad one costs no request for it. On success the link, table or JSON goes to out,
 * and the sentences about a new link go to msg, which keeps out fit for a pipe. With --notify the
 * outcome also reaches the user through NotifyUser.
 */
#include "cli/share_cmd.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <iostream>

#include "apiv2/errors.h"
#include "apiv2/items.h"
#include "base/duration.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/dialog.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "cli/session.h"
#include "clipboard/clipboard.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// Bounds the whole command, time spent at the password prompts included, because CmdShare starts
// the clock before anything is asked.
constexpr base::Duration kShareLimit = std::chrono::seconds(120);
constexpr base::Duration kNotifyLimit = std::chrono::seconds(5);
constexpr std::string_view kTitle = "Zumro Drive";
// Applies to the number as typed, before weeks become days, so 36500w is accepted as well as
// 36500d.
constexpr int64_t kMaxDayCount = 36500;
// Both limits count characters, not bytes.
constexpr size_t kMinLinkPassword = 6;
constexpr size_t kMaxLinkPassword = 256;

// The flags write straight into o through pointers, so o has to stay where it is until parsing is
// done.
void DefineShareFlags(FlagSet& flags, ShareOpts& o) {
  flags.String(&o.expires, "expires", "",
               "link stops working after this long (30m, 12h, 7d, 2w) or at an RFC 3339 time");
  flags.Bool(&o.password, "password", false,
             "protect the link with a password (asked for, never shown)");
  flags.Bool(&o.view_only, "view-only", false, "visitors can view but not download");
  flags.Int(&o.max_downloads, "max-downloads", 0, "downloads allowed in total (0 = no limit)");
  flags.Bool(&o.list, "list", false, "list your shares (of <path>, if given)");
  flags.String(&o.revoke, "revoke", "", "revoke the share with this ID");
  flags.Bool(&o.json, "json", false, "print JSON");
  flags.Bool(&o.copy, "copy", false,
             "copy the link to the clipboard (reusing the item's link unless options are given)");
  flags.Bool(&o.notify, "notify", false,
             "report in a notification or dialog instead of the console (file manager menu)");
}

base::Error ExpiryError(std::string_view text) {
  return base::Error(fmt::format(
      "--expires {}: use a duration like 30m, 12h, 7d or 2w, or a time like 2026-12-31T18:00:00Z",
      base::Quote(text)));
}

// Shows the best name at hand: the item's path, else its name, else the bare id when the share
// came without its item.
std::string ShareItemCell(const apiv2::Share& s) {
  if (!s.item) return s.item_id;
  if (!s.item->path.empty()) return s.item->path;
  return s.item->name;
}

std::string SharesTable(const std::vector<apiv2::Share>& shares) {
  std::string text = "ID\tKIND\tSTATUS\tLINK OR RECIPIENT\tEXPIRES\tDOWNLOADS\tITEM\n";
  for (const apiv2::Share& s : shares) {
    std::string downloads = std::to_string(s.downloads);
    // Three downloads read "3" without a limit and "3/10" with a limit of ten.
    if (s.max_downloads) downloads += "/" + std::to_string(*s.max_downloads);
    text +=
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", Printable(s.id), Printable(s.kind),
                    Printable(s.status), Printable(s.kind == "user" ? s.recipient_email : s.url),
                    s.expires_at ? base::FormatLocalMinute(*s.expires_at) : "never", downloads,
                    Printable(ShareItemCell(s)));
  }
  return AlignColumns(text);
}

base::Status WriteOut(std::ostream& out, std::string_view text) {
  out << text;
  // Flushed before the check, since a buffered write can fail only when it is really carried out.
  out.flush();
  if (!out) return base::Fail("write output: failed");
  return {};
}

}  // namespace

const std::string& ShareUsage() {
  static const std::string usage =
      "Usage:\n"
      "  roverevodo share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N] "
      "[--json]\n"
      "  roverevodo share <path> --copy [--notify]\n"
      "  roverevodo share --list [<path>] [--json]\n"
      "  roverevodo share --revoke <share-id>\n"
      "\n"
      "<path> is a file or folder in your Zumro drive (e.g. ~/Zumro/Photos/beach.jpg)\n"
      "or a path in your Zumro storage (e.g. Photos/beach.jpg; prefix with zumro: if\n"
      "it could be mistaken for a local file). The link is printed on its own line.\n"
      "--password asks for the link password without showing it (or reads one line\n"
      "from standard input when that is not a terminal).\n"
      "--copy also puts the link on the clipboard (\"Copy Zumro link\"). Without link\n"
      "options it reuses the item's newest active link, so copying twice gives the\n"
      "same link; with options it always makes a new one. --notify reports the\n"
      "result in a notification (or a dialog) instead of the console; the file\n"
      "manager's \"Copy Zumro link\" menu (File Explorer, GNOME Files) uses it.\n";
  return usage;
}

// Has three outcomes: an error, an empty optional when help was asked for, and options whose
// combination has been checked. RunShare relies on those checks.
base::Result<std::optional<ShareOpts>> ParseShareArgs(Args args, std::ostream& usage_out) {
  ShareOpts o;
  FlagSet flags("share");
  DefineShareFlags(flags, o);
  auto parsed = ParseOwnArgs(flags, args, ShareUsage(), usage_out);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->help) return std::optional<ShareOpts>();
  const auto& operands = parsed->operands;
  if (operands.size() > 1) {
    return base::Fail(
        fmt::format("share one path at a time (got {})\n\n{}", operands.size(), ShareUsage()));
  }
  if (operands.size() == 1) o.path = operands[0];
  // An empty value counts as no --revoke at all, here and in the checks below.
  if (!o.revoke.empty() && (o.list || !o.path.empty())) {
    return base::Fail("--revoke takes only a share ID");
  }
  if (o.revoke.empty() && !o.list && o.path.empty()) {
    return base::Fail("say what to share\n\n" + ShareUsage());
  }
  // Zero passes, because it is the flag's default and means no limit.
  if (o.max_downloads < 0) return base::Fail("--max-downloads must be 1 or more");
  if (o.list && o.HasLinkOptions())
    return base::Fail("--list cannot be combined with link options");
  if ((o.copy || o.notify) && (o.list || !o.revoke.empty())) {
    return base::Fail("--copy and --notify are for making a link, not with --list or --revoke");
  }
  if (o.notify && !o.copy) return base::Fail("--notify needs --copy");
  // The password would have to be typed at a console, which is just what --notify does without.
  if (o.notify && o.password) return base::Fail("--notify cannot ask for a link password");
  return std::optional<ShareOpts>(std::move(o));
}

// Reads a whole number with an optional sign, and gives nothing only for text that is no number. A
// number too large for 64 bits is cut to the nearest limit, so that the caller refuses it by range
// and not as a misspelling. "+7" gives 7, "-" gives nothing, and "99999999999999999999" gives
// INT64_MAX.
std::optional<int64_t> SignedCount(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars takes a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Reading s[0] is in bounds here: at least one digit was found above.
  if (ec == std::errc::result_out_of_range) return s[0] == '-' ? INT64_MIN : INT64_MAX;
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Tries a full time first, then days or weeks, then an ordinary duration. With "2w" the result is
// now plus 2 * 7 * 86400 = 1209600 seconds.
base::Result<base::Time> ParseExpiry(std::string_view text_in, const base::Time& now) {
  const std::string_view text = base::TrimSpace(text_in);
  if (text.empty()) return base::Fail(ExpiryError(text));
  if (auto t = base::ParseRFC3339(text)) {
    // The time must be later than now; one equal to now counts as past.
    if (*t > now) return *t;
    return base::Fail(fmt::format("--expires {} is in the past", base::Quote(text)));
  }
  const auto too_short = [&] {
    return base::Fail(fmt::format("--expires {}: give at least one minute", base::Quote(text)));
  };
  const char unit = text.back();
  // The last letter decides, and all before it must be a single number. "1w2d" therefore fails as
  // malformed, because "1w2" is no count. Units other than these two are left to ParseDuration.
  if (unit == 'd' || unit == 'w') {
    auto count = SignedCount(text.substr(0, text.size() - 1));
    if (!count) return base::Fail(ExpiryError(text));
    if (*count < 1 || *count > kMaxDayCount) return too_short();
    // Whole days in seconds: 36500 weeks are far beyond a nanosecond count,
    // but not beyond the seconds of a time.
    const int64_t days = *count * (unit == 'w' ? 7 : 1);
    // A day is a flat 86400 seconds, so across a daylight saving change the local hour of the
    // expiry can shift.
    return base::Time::FromUnix(now.UnixSeconds() + days * 86400, now.Nanos(), now.OffsetSeconds());
  }
  auto span = base::ParseDuration(text);
  if (!span) return base::Fail(ExpiryError(text));
  if (*span < std::chrono::minutes(1)) return too_short();
  return now.Add(*span);
}

base::Result<base::Secret> SharePassword(const base::Context& ctx, Prompter& prompter) {
  auto first = prompter.Password(ctx, "Link password: ");
  if (!first) return base::Fail(first.error());
  // Checked before the repeat, so that an empty first answer ends at once without a second
  // question.
  if (first->Reveal().empty()) return base::Fail("no password entered");
  // Only typing needs a second look. Input from a pipe is read once, so a script supplies a single
  // line.
  if (prompter.terminal) {
    auto again = prompter.Password(ctx, "Repeat the link password: ");
    if (!again) return base::Fail(again.error());
    if (again->Reveal() != first->Reveal()) return base::Fail("the two passwords don't match");
  }
  // Six accented letters are long enough, even though they take more than six bytes in UTF-8.
  const size_t n = base::RuneCount(first->Reveal());
  if (n < kMinLinkPassword || n > kMaxLinkPassword) {
    return base::Fail(fmt::format("a link password needs {} to {} characters", kMinLinkPassword,
                                  kMaxLinkPassword));
  }
  return first;
}

// Builds the sentence for a notification or the console. For "Photos/beach.jpg", an existing link
// with a password and no downloads, it reads "Link to beach.jpg copied (its existing link). It
// needs the link's password; it is view-only."
std::string CopiedMessage(std::string_view path, bool existed, const apiv2::Share& share) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string sentence =
      "Link to " + std::string(name) + (existed ? " copied (its existing link)." : " copied.");
  std::vector<std::string> notes;
  if (share.has_password) notes.push_back("It needs the link's password");
  if (!share.allow_download) notes.push_back("it is view-only");
  if (share.expires_at) notes.push_back("it expires " + base::FormatLocalMinute(*share.expires_at));
  if (notes.empty()) return sentence;
  std::string joined;
  for (const std::string& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  // Whichever note comes first opens the sentence, so its first letter is raised here; joined
  // cannot be empty, as there is at least one note. The cast matters because std::toupper is
  // undefined for a negative char.
  joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
  return sentence + " " + joined + ".";
}

// Says who can do what, then the limits in brackets, as in "Anyone with this link can view and
// download Photos/beach.jpg (password protected, 5 download(s) allowed)." The share's ID follows
// on a second line, ready for revoking.
std::string DescribeLink(std::string_view path, const apiv2::Share& share) {
  std::string line =
      "Anyone with this link can " +
      std::string(share.allow_download ? "view and download" : "view (not download)") + " " +
      std::string(path);
  std::vector<std::string> extras;
  if (share.has_password) extras.push_back("password protected");
  if (share.expires_at) {
    extras.push_back("expires " + base::FormatLocalMinute(*share.expires_at) + " " +
                     base::ToLocal(*share.expires_at).zone);
  }
  if (share.max_downloads)
    extras.push_back(fmt::format("{} download(s) allowed", *share.max_downloads));
  if (!extras.empty()) {
    std::string joined;
    for (const std::string& e : extras) joined += (joined.empty() ? "" : ", ") + e;
    line += " (" + joined + ")";
  }
  return line +
         fmt::format(".\nShare ID {0}; revoke with `roverevodo share --revoke {0}`.", share.id);
}

// Puts the service's error codes into words that fit sharing. The last two codes share a sentence,
// since for the user both come down to a failed sign-in.
base::Error ShareErr(const base::Error& err) {
  return apiv2::WrapByCode(
      err, {{"not_found",
             "Zumro couldn't find that file or folder (it may have been moved, deleted, or not "
             "uploaded yet)"},
            {"rate_limited", "too many links created in a short time; wait a minute and try again"},
            {"sharing_disabled", "sharing is switched off for this Zumro account right now"},
            {"session_revoked", "Zumro Drive could not sign in to share"},
            {"invalid_credentials", "Zumro Drive could not sign in to share"}});
}

ShareEnv DefaultShareEnv() {
  return ShareEnv{.clipboard = [](std::string_view t) { return clipboard::Write(t); },
                  .now = [] { return base::Now(); }};
}

// Expects options that ParseShareArgs has accepted: with no path, no list and no revoke, the
// request would go out with an empty item id. Revoking returns first, and listing skips the link
// options altogether.
base::Status RunShare(const base::Context& ctx, apiv2::Session& session, Prompter& prompter,
                      const std::vector<std::string>& roots, std::ostream& out,
                      const ShareOpts& opts, std::ostream& msg, const ShareEnv& env_in) {
  const ShareEnv defaults = DefaultShareEnv();
  // Each field falls back by itself, so a caller may replace the clock and keep the real
  // clipboard, or the other way round.
  const ShareEnv env{.clipboard = env_in.clipboard ? env_in.clipboard : defaults.clipboard,
                     .now = env_in.now ? env_in.now : defaults.now};

  if (!opts.revoke.empty()) {
    if (auto st = apiv2::RevokeShare(session, ctx, opts.revoke); !st) {
      // Handled before ShareErr, whose sentence for this code speaks of a missing file, while here
      // it is the share ID that was not found.
      if (apiv2::IsCode(st.error(), "not_found")) {
        return base::Fail(
            fmt::format("you have no share with ID {} (see `roverevodo share --list`)",
                        Printable(opts.revoke)));
      }
      return base::Fail(ShareErr(st.error()));
    }
    return WriteOut(
        out, fmt::format("Revoked share {}; its link no longer works.\n", Printable(opts.revoke)));
  }

  apiv2::ShareCreate request{.kind = "link"};
  if (!opts.list) {
    if (!opts.expires.empty()) {
      auto at = ParseExpiry(opts.expires, env.now());
      if (!at) return base::Fail(at.error());
      // Drops the fraction of a second and the offset but keeps the moment: 18:00:00.9 at +02:00
      // is sent as 16:00:00 UTC.
      request.expires_at = base::Time::FromUnix(at->UnixSeconds(), 0, 0);
    }
    // Left unset for 0, which is how the request says that there is no limit.
    if (opts.max_downloads > 0) request.max_downloads = opts.max_downloads;
    if (opts.view_only) request.allow_download = false;
    if (opts.password) {
      auto pw = SharePassword(ctx, prompter);
      if (!pw) return base::Fail(pw.error());
      request.password = std::move(*pw);
    }
  }

  std::string path;
  std::string item_id;
  if (!opts.path.empty()) {
    auto p = ZumroPath(opts.path, roots);
    if (!p) return base::Fail(p.error());
    path = *p;
    // An empty result stands for the top folder, which can be listed but not shared.
    if (path.empty() && !opts.list) {
      return base::Fail("your top Zumro folder can't be shared; share a file or folder inside it");
    }
    auto item = apiv2::Resolve(session, ctx, path);
    if (!item) return base::Fail(ShareErr(item.error()));
    item_id = item->id;
  }

  if (opts.list) {
    // Without a path item_id is still empty, and the list then covers all shares rather than those
    // of one item.
    auto shares = apiv2::ListShares(session, ctx, item_id);
    if (!shares) return base::Fail(ShareErr(shares.error()));
    // Comes before the check for an empty list, so JSON readers get an empty array and not a
    // sentence.
    if (opts.json) {
      base::Json list = base::Json::array();
      for (const auto& s : *shares) list.push_back(apiv2::ToJson(s));
      return WriteJSONOut(out, list);
    }
    if (shares->empty()) return WriteOut(out, "No active shares.\n");
    return WriteOut(out, SharesTable(*shares));
  }

  apiv2::Share share;
  bool existed = false;
  // An existing link is good enough only when no options were given, since it may lack the expiry,
  // password or limits asked for. With options a new share is made.
  if (opts.copy && !opts.HasLinkOptions()) {
    auto link = apiv2::LinkForItem(session, ctx, item_id);
    if (!link) return base::Fail(ShareErr(link.error()));
    share = std::move(link->share);
    existed = link->existed;
  } else {
    request.item_id = item_id;
    auto made = apiv2::CreateShare(session, ctx, std::move(request));
    if (!made) return base::Fail(ShareErr(made.error()));
    share = std::move(*made);
  }
  const std::string copied = CopiedMessage(path, existed, share);
  if (opts.copy) {
    if (auto st = env.clipboard(share.url); !st) {
      // The link already exists by now, so it is still printed and also named in the error. The
      // user can copy it by hand although the command fails.
      out << Printable(share.url) << "\n";
      return base::Fail(base::Wrap(
          st.error(), fmt::format("the link is {}, but it could not be copied to the clipboard",
                                  Printable(share.url))));
    }
    if (opts.report) opts.report(copied);
  }
  // Returns before the sentences below, so with --json nothing is written to msg.
  if (opts.json) return WriteJSONOut(out, apiv2::ToJson(share));
  // The link stands alone on its line. The file manager runs the command
  // with its output closed: a write that fails there is no failure of it.
  out << Printable(share.url) << "\n";
  out.flush();
  if (opts.copy) msg << Printable(copied) << "\n";
  msg << Printable(DescribeLink(path, share)) << "\n";
  return {};
}

// An error tries a dialog first, and anything else a notification through the running app. The
// dialog at the end is the last resort for both, when the app cannot be reached or refuses.
void NotifyUser(const base::Context& ctx, std::string_view message, bool is_error,
                const CommandEnv& env) {
  if (is_error && ShowDialog(kTitle, message, true)) return;
  if (auto client = Dial(env)) {
    // Derived from ctx, so less than the limit may be left. If the command has already timed out,
    // an error can still show, because ShowDialog takes no context.
    auto [nctx, cancel] = base::WithTimeout(ctx, kNotifyLimit);
    if (client->Notify(nctx, message)) return;
  }
  ShowDialog(kTitle, message, is_error);
}

base::Status CmdShare(Args args) {
  auto parsed = ParseShareArgs(args, std::cerr);
  if (!parsed) return base::Fail(parsed.error());
  // Help was asked for, which counts as success.
  if (!*parsed) return {};
  ShareOpts opts = std::move(**parsed);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShareLimit);
  const CommandEnv env;
  if (opts.notify) {
    // Holds ctx by reference, which works because opts and ctx both live until this function
    // returns. RunShare calls it once the link is on the clipboard.
    opts.report = [&ctx](std::string_view m) { NotifyUser(ctx, m, false); };
  }
  // Wrapped in a lambda so that each early return, from the session to the share itself, passes
  // through the one error report below.
  auto run = [&]() -> base::Status {
    std::shared_ptr<Prompter> prompter = StdPrompter();
    auto session = ApiSession(prompter);
    if (!session) return base::Fail(session.error());
    std::vector<std::string> roots;
    // Only a path has to be matched against the drive's folders, so revoking or listing everything
    // does without asking for them.
    if (!opts.path.empty()) roots = DriveRoots(ctx, env);
    return RunShare(ctx, **session, *prompter, roots, std::cout, opts, std::cerr);
  };
  base::Status result = run();
  if (!result && opts.notify) {
    // Replaces the result itself, so the caller is given the same error text that the user sees in
    // the dialog.
    result = TermsHint(result);
    NotifyUser(ctx, "Couldn't copy the Zumro link: " + result.error().Text(), true);
  }
  return result;
}

}  // namespace zumro::cli
