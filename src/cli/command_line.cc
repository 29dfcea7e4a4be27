// The command line's parts that every command shares: the dispatch from a
// name to a command, the result's exit status; and the dispatch of the
// commands the executable runs itself (main.h), from the command table.
#include "cli/main.h"

#include <fmt/format.h>

#include <iostream>

#include "apiv2/errors.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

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
  return base::Fail(UsageError("shortcut-appid"));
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
  if (IsHelpWord(name)) {
    out << UsageText();
    return 0;
  }
  if (IsVersionWord(name)) {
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
  static const CommandTable table = [] {
    CommandTable t;
    for (const Command& c : CommandRows()) {
      if (c.runs != Runs::kExecutable || t.contains(c.name)) continue;
      t.emplace(c.name, [f = c.handler](auto args) { return f(args, CommandEnv{}); });
    }
    return t;
  }();
  return table;
}

bool RunsInExecutable(std::string_view name) {
  return IsHelpWord(name) || IsVersionWord(name) || LightCommands().contains(name);
}

}  // namespace zumro::cli
