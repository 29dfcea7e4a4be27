// The program's front door: the desktop app's branch, the table from the
// first argument to a command, help, version, and the one place where a
// command's result becomes the exit status and its one message on standard
// error.
//
//   int main(int argc, char** argv) {
//     if (argc == 2 && std::string_view(argv[1]) == "--gl-probe") return 2;
//     return cli::Main({argv + 1, argv + argc});
//   }
//
// Exit statuses: 0 success (help and version too), 1 a command's error, 2 an
// unknown command, a flag a standard set rejects or no desktop app, 3 uploads
// still pending.
//
// Thread-safe: Main runs once, on the main thread.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/errors.h"
#include "base/error.h"

namespace zumro::cli {

// A command: the arguments after its name; prints its own results, never
// its failure.
using Handler = std::function<base::Status(std::span<const std::string> args)>;
using CommandTable = std::map<std::string, Handler, std::less<>>;

// The usage text, 38 lines.
const std::string& UsageText();
// "Zumro Drive <version> (<commit>)".
std::string VersionLine();

// The commands this build offers, hidden ones included.
const CommandTable& Commands();

// Everything after the program name: the app branch ("" or "--autostart"
// first), help, version, the table, the result mapping.
int Main(std::span<const std::string> args);
// The same over a given table and streams (standard output is out, standard
// error err), for tests.
int Main(std::span<const std::string> args, const CommandTable& table, std::ostream& out,
         std::ostream& err);

// The exit status of command's result, writing its message to err: 0 for
// success; 3 with the pending-uploads sentence and the command's advice; 1
// with "roverevodo: <text>" otherwise (the terms hint applied first).
int ExitStatus(std::string_view command, const base::Status& result, std::ostream& err);

// Uninstall refused for pending uploads: the text of pending (a
// PendingUploadsError), recognised only with base::As<UninstallPending>, not
// as the pending-uploads error it carries.
struct UninstallPending {
  agent::PendingUploads pending;
};
base::Error UninstallPendingError(const base::Error& pending);

// An account-service refusal for terms not yet accepted becomes the sentence
// that says how to accept them; everything else passes unchanged.
base::Status TermsHint(base::Status result);

// The hidden "shortcut-appid": a Windows shortcut helper with no work here.
base::Status CmdShortcutAppID(std::span<const std::string> args);

}  // namespace zumro::cli
