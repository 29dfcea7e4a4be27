// "roverevodo share": a link to a file or folder of the storage, the list of
// the account's shares, or the end of one; also the back end of the file
// manager's "Copy Zumro link" (share --copy --notify <path>), which copies
// the link and reports in a notification or dialog instead of the console.
//
//   share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N] [--json]
//   share <path> --copy [--notify]
//   share --list [<path>] [--json]
//   share --revoke <share-id>
//
// Text from the service (links, addresses, names, IDs) goes through
// Printable wherever the console shows it; the clipboard and --json keep it
// as it is.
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

#include "apiv2/session.h"
#include "apiv2/shares.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "cli/control.h"
#include "cli/prompt.h"

namespace zumro::cli {

base::Status CmdShare(std::span<const std::string> args);

struct ShareOpts {
  std::string path;
  std::string expires;
  bool password = false;
  bool view_only = false;
  int64_t max_downloads = 0;
  bool list = false;
  std::string revoke;
  bool json = false;
  bool copy = false;
  bool notify = false;
  // Set with --notify: shows a success message outside the console.
  std::function<void(std::string_view message)> report;

  bool HasLinkOptions() const {
    return !expires.empty() || password || view_only || max_downloads > 0;
  }
};

// The usage text from "Usage:" to its last line.
const std::string& ShareUsage();

// The options, or none for a help request (usage and flag list written to
// usage_out). Parser complaints are written there too, with the usage.
base::Result<std::optional<ShareOpts>> ParseShareArgs(std::span<const std::string> args,
                                                      std::ostream& usage_out);

// What RunShare uses besides the session.
struct ShareEnv {
  std::function<base::Status(std::string_view text)> clipboard;  // clipboard::Write
  std::function<base::Time()> now;                               // base::Now
};
ShareEnv DefaultShareEnv();

// The work after parsing: results to out, explanations to msg.
base::Status RunShare(const base::Context& ctx, apiv2::Session& session, Prompter& prompter,
                      const std::vector<std::string>& roots, std::ostream& out,
                      const ShareOpts& opts, std::ostream& msg, const ShareEnv& env = {});

// --expires: a span (30m, 12h, 7d, 2w; at least a minute; at most 36500
// days or weeks, a larger count reading as no span) from now, or an RFC 3339
// time after now.
base::Result<base::Time> ParseExpiry(std::string_view text, const base::Time& now);

// An optional sign and decimal digits, nothing else; counts beyond int64
// saturate.
std::optional<int64_t> SignedCount(std::string_view s);

// The link password, asked for (twice on a terminal), 6 to 256 characters.
base::Result<base::Secret> SharePassword(const base::Context& ctx, Prompter& prompter);

// "Link to <name> copied[ (its existing link)].[ <Notes>.]"
std::string CopiedMessage(std::string_view path, bool existed, const apiv2::Share& share);
// "Anyone with this link can …" and the line with the share's ID.
std::string DescribeLink(std::string_view path, const apiv2::Share& share);

// A share operation's error in words for its Problem code, or unchanged.
base::Error ShareErr(const base::Error& err);

// Shows message outside the console: an error tries a dialog first; then the
// running app's notification (POST /v1/notify, 5 s); then a dialog. Nothing
// is reported back.
void NotifyUser(const base::Context& ctx, std::string_view message, bool is_error,
                const CommandEnv& env = {});

}  // namespace zumro::cli
