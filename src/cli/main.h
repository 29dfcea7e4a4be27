// The program's front door: the desktop app's branch, the table from the
// first argument to a command, help, version, and the one place where a
// command's result becomes the exit status and its one message on standard
// error.
//
// The commands, their usage lines and who runs each are one table
// (command_table.h); the dispatch tables here are made from it.
//
// The program is split in two (src/main.cc): the executable runs the
// commands that only talk to a running instance (LightCommands) itself, with
// no library they do not use, and loads the engine module, which holds
// everything else, for every other command and the desktop app. The module's
// entry is kEngineEntry (EngineMain).
//
//   if (cli::RunsInExecutable(args[0])) {
//     return cli::RunCommand(args, cli::LightCommands(), std::cout, std::cerr);
//   }
//   ... dlopen the engine, then its kEngineEntry with the arguments ...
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
#include "cli/command_table.h"

namespace zumro::cli {

// A command: the arguments after its name; prints its own results, never
// its failure.
using Handler = std::function<base::Status(std::span<const std::string> args)>;
using CommandTable = std::map<std::string, Handler, std::less<>>;

// "Zumro Drive <version> (<commit>)".
std::string VersionLine();

// The commands this build offers, hidden ones included: every command of
// the command table with a handler, each called with the process's own
// parts (CommandEnv{}). In the engine module.
const CommandTable& Commands();
// The handlers of the table's engine commands, by the names of their rows.
const std::map<std::string_view, CommandFunc, std::less<>>& EngineHandlers();

// The commands the executable runs without the engine module: the table's
// kExecutable rows (mount, unmount, status, uploads, refresh, pin, unpin,
// pinned, mode and quit).
const CommandTable& LightCommands();

// Whether the executable answers args[0] itself: help, version or one of
// LightCommands.
bool RunsInExecutable(std::string_view name);

// Help, version, or the command of table that args (not empty) name, with
// its result mapped to the exit status.
int RunCommand(std::span<const std::string> args, const CommandTable& table, std::ostream& out,
               std::ostream& err);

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

// The engine module's entry, as the executable finds it: EngineMain.
inline constexpr char kEngineEntry[] = "zumro_engine_main";
// Main(args) once the process-wide set-up of the engine's libraries is done.
extern "C" int zumro_engine_main(const std::vector<std::string>* args);

// The hidden "shortcut-appid": a Windows shortcut helper with no work here.
base::Status CmdShortcutAppID(std::span<const std::string> args);

}  // namespace zumro::cli
