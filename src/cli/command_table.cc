/*
 * Holds the rows that describe the program's commands and derives the usage texts and usage errors
 * from them. FormLines lays out one row; BuildUsage joins the visible rows into the full text, and
 * UsageLines joins the rows of a single command for its own help. CommandRows hands the rows to
 * the code that builds the dispatch tables, so the order and content of the rows decide both what
 * users read and what runs.
 */
#include "cli/command_table.h"

#include <cassert>

#include "base/text.h"
#include "cli/commands.h"

namespace zumro::cli {
namespace {

// Where a description stands on the synopsis's line, and the indent of one
// on a line of its own.
constexpr size_t kDescriptionColumn = 34;

// Short names that keep the rows below readable; the two bools stand for Form's own_line and
// Command's hidden.
constexpr Runs kFrontDoor = Runs::kFrontDoor;
constexpr Runs kExecutable = Runs::kExecutable;
constexpr Runs kEngine = Runs::kEngine;
constexpr bool kOwnLine = true;
constexpr bool kHidden = true;

// Order matters: the usage text follows it, and FindCommand takes the first row of a name, so a
// command's main form must precede its further ones, as with the two plan rows. A kExecutable row
// needs a handler, because LightCommands enters it without testing it and a call to an unset
// CommandFunc goes through a null pointer. A row without a handler that sets hidden writes {} in
// the handler's place.
constexpr Command kCommands[] = {
    {"", kFrontDoor, {"roverevodo", "start the Zumro Drive app (desktop builds)"}},
    {"daemon", kEngine, {"roverevodo daemon", "run headless in the foreground (servers, systemd)"}},
    {"login", kEngine, {"roverevodo login [--email E] [--mount PATH|X:] [--password-stdin]"}},
    {"signup",
     kEngine,
     {"roverevodo signup [--email E] [--name N] [--password-stdin] [--accept-terms] "
      "[--marketing]"}},
    {"password",
     kEngine,
     {"roverevodo password forgot [--email E]", "email a link to choose a new password"}},
    {"logout", kEngine, {"roverevodo logout [--discard-pending]"}},
    {"mount", kExecutable, {"roverevodo mount"}, CmdMount},
    {"unmount", kExecutable, {"roverevodo unmount [--force]"}, CmdUnmount},
    {"status", kExecutable, {"roverevodo status [--json]"}, CmdStatus},
    {"uploads", kExecutable, {"roverevodo uploads [--now] [--wait]"}, CmdUploads},
    {"refresh", kExecutable, {"roverevodo refresh"}, CmdRefresh},
    {"share",
     kEngine,
     {"roverevodo share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N]",
      "create a link to a file or folder and print it", kOwnLine}},
    {"share",
     kEngine,
     {"roverevodo share <path> --copy",
      "\"Copy Zumro link\": the item's link (or a new one) on the clipboard"}},
    {"share", kEngine, {"roverevodo share --list [<path>] | --revoke <share-id>"}},
    {"search",
     kEngine,
     {"roverevodo search <words\u2026> [--type photos] [--in <path>] [--all] [--json]",
      "find files and folders by name (`roverevodo search --help` lists every filter)", kOwnLine}},
    {"pin",
     kExecutable,
     {"roverevodo pin <path>...", "always keep files or folders on this computer (also offline)"},
     CmdPin},
    {"unpin",
     kExecutable,
     {"roverevodo unpin <path>...", "stop keeping them (copies are freed when space is needed)"},
     CmdUnpin},
    {"pinned",
     kExecutable,
     {"roverevodo pinned [--json]",
      "list the items held on this computer and whether each is complete"},
     CmdPinned},
    {"plan", kEngine, {"roverevodo plan [--json]", "show your plan, storage used and renewal"}},
    {"activity",
     kEngine,
     {"roverevodo activity [--category C] [--devices] [--sign-out-others]",
      "your account's sign-ins and other activity; signed-in devices", kOwnLine}},
    {"plan",
     kEngine,
     {"roverevodo plan --upgrade [<plan id>]", "open the upgrade page in your browser"}},
    {"terms",
     kEngine,
     {"roverevodo terms [--accept]",
      "read and accept Zumro's Terms of Service and Privacy Policy"}},
    {"badges",
     kEngine,
     {"roverevodo badges [--all] [--json]",
      "the badges you have earned and how close you are to the rest", kOwnLine}},
    {"mode",
     kExecutable,
     {"roverevodo mode [drive|native]",
      "show or change how Zumro is presented (native: an Explorer folder on Windows)"},
     CmdMode},
    {"quit", kExecutable, {"roverevodo quit [--force]"}, CmdQuit},
    {"autostart", kEngine, {"roverevodo autostart enable|disable|status [--headless]"}},
    {"update", kEngine, {"roverevodo update check"}},
    {"uninstall",
     kEngine,
     {"roverevodo uninstall [--keep-data|--remove-data] [--discard-pending] [--yes]"}},
    {"mcp",
     kEngine,
     {"roverevodo mcp [--allow-write]",
      "serve Zumro to AI assistants (Model Context Protocol, stdio)"}},
    {"doctor", kEngine, {"roverevodo doctor"}},
    {"version", kFrontDoor, {"roverevodo version"}},
    // Hidden: a Windows shortcut helper, and the steps of an uninstall that
    // the uninstall command runs.
    {"shortcut-appid", kEngine, {"roverevodo shortcut-appid <shortcut.lnk>"}, {}, kHidden},
    {"uninstall-user", kEngine, {}, {}, kHidden},
    {"uninstall-all-users", kEngine, {}, {}, kHidden},
    {"uninstall-sweep", kEngine, {}, {}, kHidden},
};

// The usage text's line(s) of one form.
std::string FormLines(const Form& f) {
  // The two leading blanks count towards the description column.
  std::string line = "  " + std::string(f.synopsis);
  // Without a description own_line has no effect.
  if (f.description.empty()) return line + "\n";
  if (f.own_line) {
    return line + "\n" + std::string(kDescriptionColumn, ' ') + std::string(f.description) + "\n";
  }
  // Counted in characters, not bytes: an ellipsis takes three bytes in UTF-8 but fills one column.
  const size_t width = base::RuneCount(line);
  // "  roverevodo pin <path>..." is 26 wide and gets 8 blanks, which puts the description at
  // column 34. The form of "password forgot" is 40 wide, so its description follows after 2 blanks
  // and stands further right. The comparison also keeps the unsigned subtraction from wrapping.
  line += std::string(width + 2 <= kDescriptionColumn ? kDescriptionColumn - width : 2, ' ');
  return line + std::string(f.description) + "\n";
}

std::string BuildUsage() {
  std::string out =
      "Zumro Drive keeps your Zumro cloud storage mounted as a drive.\n"
      "\n"
      "Usage:\n";
  for (const Command& c : kCommands) {
    // Both tests are needed: shortcut-appid is hidden but has a synopsis for its usage error.
    if (!c.hidden && !c.form.synopsis.empty()) out += FormLines(c.form);
  }
  return out;
}

}  // namespace

// The span and the strings it leads to are static, so callers may keep them for the whole run.
std::span<const Command> CommandRows() { return kCommands; }

// The match is exact and case-sensitive. An empty name finds the app's row, the first in the
// table.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool IsHelpWord(std::string_view name) {
  return name == "-h" || name == "--help" || name == "help";
}

// The version row is kFrontDoor and so not in LightCommands; RunCommand and RunsInExecutable test
// this word separately.
bool IsVersionWord(std::string_view name) {
  return name == "-v" || name == "--version" || name == "version";
}

const std::string& UsageText() {
  // Built on the first call and kept, so the reference stays valid.
  static const std::string usage = BuildUsage();
  return usage;
}

std::string UsageLines(std::string_view command) {
  std::string out;
  for (const Command& c : kCommands) {
    // Hidden rows are not left out here, unlike in the full text. For share this gives all three
    // forms in table order; an unknown command gives an empty string.
    if (c.name == command && !c.form.synopsis.empty()) out += FormLines(c.form);
  }
  return out;
}

base::Error UsageError(std::string_view command) {
  const Command* c = FindCommand(command);
  // The command must have a row, and its first row a synopsis, which uninstall-user, for one,
  // lacks. The assert checks this only in builds without NDEBUG.
  assert(c != nullptr && !c->form.synopsis.empty());
  // Only the first form is shown: for plan that is "usage: roverevodo plan [--json]", without the
  // --upgrade form.
  return base::Error("usage: " + std::string(c->form.synopsis));
}

}  // namespace zumro::cli
