// The command line's parts that every command shares: the usage text, the
// dispatch from a name to a command, the result's exit status; and the table
// of the commands the executable runs itself (main.h).
#include "cli/main.h"

#include <fmt/format.h>

#include <iostream>

#include "apiv2/errors.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

// Where a description stands on the synopsis's line, and the indent of one
// on a line of its own.
constexpr size_t kDescriptionColumn = 34;

struct Form {
  std::string_view synopsis;
  std::string_view description;  // empty: none
  bool own_line = false;         // the description on the next line
};

constexpr Form kForms[] = {
    {"roverevodo", "start the Zumro Drive app (desktop builds)"},
    {"roverevodo daemon", "run headless in the foreground (servers, systemd)"},
    {"roverevodo login [--email E] [--mount PATH|X:] [--password-stdin]", ""},
    {"roverevodo signup [--email E] [--name N] [--password-stdin] [--accept-terms] [--marketing]",
     ""},
    {"roverevodo password forgot [--email E]", "email a link to choose a new password"},
    {"roverevodo logout [--discard-pending]", ""},
    {"roverevodo mount", ""},
    {"roverevodo unmount [--force]", ""},
    {"roverevodo status [--json]", ""},
    {"roverevodo uploads [--now] [--wait]", ""},
    {"roverevodo refresh", ""},
    {"roverevodo share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N]",
     "create a link to a file or folder and print it", true},
    {"roverevodo share <path> --copy",
     "\"Copy Zumro link\": the item's link (or a new one) on the clipboard"},
    {"roverevodo share --list [<path>] | --revoke <share-id>", ""},
    {"roverevodo search <words\u2026> [--type photos] [--in <path>] [--all] [--json]",
     "find files and folders by name (`roverevodo search --help` lists every filter)", true},
    {"roverevodo pin <path>...", "always keep files or folders on this computer (also offline)"},
    {"roverevodo unpin <path>...", "stop keeping them (copies are freed when space is needed)"},
    {"roverevodo pinned [--json]",
     "list the items held on this computer and whether each is complete"},
    {"roverevodo plan [--json]", "show your plan, storage used and renewal"},
    {"roverevodo activity [--category C] [--devices] [--sign-out-others]",
     "your account's sign-ins and other activity; signed-in devices", true},
    {"roverevodo plan --upgrade [<plan id>]", "open the upgrade page in your browser"},
    {"roverevodo terms [--accept]", "read and accept Zumro's Terms of Service and Privacy Policy"},
    {"roverevodo badges [--all] [--json]",
     "the badges you have earned and how close you are to the rest", true},
    {"roverevodo mode [drive|native]",
     "show or change how Zumro is presented (native: an Explorer folder on Windows)"},
    {"roverevodo quit [--force]", ""},
    {"roverevodo autostart enable|disable|status [--headless]", ""},
    {"roverevodo update check", ""},
    {"roverevodo uninstall [--keep-data|--remove-data] [--discard-pending] [--yes]", ""},
    {"roverevodo mcp [--allow-write]",
     "serve Zumro to AI assistants (Model Context Protocol, stdio)"},
    {"roverevodo doctor", ""},
    {"roverevodo version", ""},
};

std::string BuildUsage() {
  std::string out =
      "Zumro Drive keeps your Zumro cloud storage mounted as a drive.\n"
      "\n"
      "Usage:\n";
  for (const Form& f : kForms) {
    std::string line = "  " + std::string(f.synopsis);
    if (f.description.empty()) {
      out += line + "\n";
    } else if (f.own_line) {
      out += line + "\n" + std::string(kDescriptionColumn, ' ') + std::string(f.description) + "\n";
    } else {
      const size_t width = base::RuneCount(line);
      line += std::string(width + 2 <= kDescriptionColumn ? kDescriptionColumn - width : 2, ' ');
      out += line + std::string(f.description) + "\n";
    }
  }
  return out;
}

// The error of err's chain that carries a payload of type T, found as
// base::As finds the payload: its text is the sentence to print, not that of
// an error wrapping it.
template <class T>
const base::Error* Carrier(const base::Error& err) {
  if (err.Payload<T>() != nullptr) return &err;
  if (const base::Error* c = err.Cause()) {
    if (const base::Error* p = Carrier<T>(*c)) return p;
  }
  for (const base::Error& j : err.Joined()) {
    if (const base::Error* p = Carrier<T>(j)) return p;
  }
  return nullptr;
}

std::string_view PendingAdvice(std::string_view command) {
  if (command == "logout") {
    return "Run `roverevodo uploads --now --wait` to finish them, then log out. Or add "
           "--discard-pending to log out anyway: the unfinished files are deleted.";
  }
  if (command == "unmount" || command == "quit") {
    return "Run `roverevodo uploads --now --wait` to finish them, or use --force to stop anyway "
           "(they upload next time Zumro Drive starts).";
  }
  return "Run `roverevodo uploads --now --wait` to finish them, then try again.";
}

}  // namespace

const std::string& UsageText() {
  static const std::string usage = BuildUsage();
  return usage;
}

std::string VersionLine() {
  return fmt::format("Zumro Drive {} ({})", version::Version(), version::Commit());
}

base::Error UninstallPendingError(const base::Error& pending) {
  const auto* p = base::As<agent::PendingUploads>(pending);
  return base::Error::WithPayload(pending.Text(),
                                  UninstallPending{p ? *p : agent::PendingUploads{}});
}

base::Status TermsHint(base::Status result) {
  if (!result && apiv2::IsCode(result.error(), "terms_required")) {
    return base::Fail(
        "accept Zumro's Terms of Service and Privacy Policy first: run `roverevodo terms`, or in "
        "the Zumro Drive app choose Settings > Review terms");
  }
  return result;
}

base::Status CmdShortcutAppID(std::span<const std::string> args) {
  if (args.size() == 1) return base::Fail("winnotify: Windows only");
  return base::Fail("usage: roverevodo shortcut-appid <shortcut.lnk>");
}

int ExitStatus(std::string_view command, const base::Status& result_in, std::ostream& err) {
  const base::Status result = TermsHint(result_in);
  if (result) return 0;
  const base::Error& e = result.error();
  if (auto flag = FlagExitStatus(e)) return *flag;
  if (const base::Error* uninstall = Carrier<UninstallPending>(e)) {
    err << uninstall->Text() << ".\n"
        << "Run `roverevodo uploads --now --wait` to finish them, then uninstall again. Or add "
           "--discard-pending (with --keep-data they stay in the cache and upload if Zumro Drive "
           "is installed again; with --remove-data they are lost).\n";
    return 3;
  }
  if (const base::Error* pending = Carrier<agent::PendingUploads>(e)) {
    err << pending->Text() << ".\n" << PendingAdvice(command) << "\n";
    return 3;
  }
  // The text carries outside words (file names, the services' messages):
  // each of its lines is made printable, the line breaks of joined errors kept.
  std::string_view text = e.Text();
  err << "roverevodo: ";
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    err << Printable(text.substr(0, nl)) << "\n";
  }
  err << Printable(text) << "\n";
  return 1;
}

int RunCommand(std::span<const std::string> args, const CommandTable& table, std::ostream& out,
               std::ostream& err) {
  const std::string& name = args[0];
  if (name == "-h" || name == "--help" || name == "help") {
    out << UsageText();
    return 0;
  }
  if (name == "-v" || name == "--version" || name == "version") {
    out << VersionLine() << "\n";
    return 0;
  }
  auto it = table.find(name);
  if (it == table.end()) {
    err << "unknown command " << base::Quote(name) << "\n\n" << UsageText();
    return 2;
  }
  const base::Status result = it->second(args.subspan(1));
  out.flush();
  return ExitStatus(name, result, err);
}

const CommandTable& LightCommands() {
  static const CommandTable table{
      {"mount", [](auto args) { return CmdMount(args); }},
      {"unmount", [](auto args) { return CmdUnmount(args); }},
      {"status", [](auto args) { return CmdStatus(args); }},
      {"uploads", [](auto args) { return CmdUploads(args); }},
      {"refresh", [](auto args) { return CmdRefresh(args); }},
      {"pin", [](auto args) { return CmdPin(args); }},
      {"unpin", [](auto args) { return CmdUnpin(args); }},
      {"pinned", [](auto args) { return CmdPinned(args); }},
      {"mode", [](auto args) { return CmdMode(args); }},
      {"quit", [](auto args) { return CmdQuit(args); }},
  };
  return table;
}

}  // namespace zumro::cli
