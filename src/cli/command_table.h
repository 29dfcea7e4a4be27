// The command line's one table of commands: each command's name, the lines
// of the usage text that show it, who runs it and, for the commands the
// executable runs itself, its handler. The usage text, help, the commands'
// usage errors and both dispatch tables (LightCommands and Commands in
// main.h) are made from it; a new command is a new row.
//
// The program is split (main.h): this table and the handlers of the
// executable's own commands are in the executable, which links no engine
// code; the engine module finds the handlers of its commands by the rows'
// names (EngineHandlers in main.h).
//
// A row is one line of the usage text. A command with several forms has a
// row for each, in the order the text shows them, and they need not stand
// together: the first row of a name is the command's, later rows of the same
// name add a form and nothing else.
//
//   {"pin", Runs::kExecutable, {"roverevodo pin <path>...", "always keep ..."}, CmdPin},
//   {"uninstall-user", Runs::kEngine, {}, {}, /*hidden=*/true},
//
// Thread-safe: constant data.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/control.h"

namespace zumro::cli {

// Who answers a command.
enum class Runs {
  kFrontDoor,   // the entry point itself, before any table: the app, version
  kExecutable,  // the executable, without loading the engine module
  kEngine,      // the engine module
};

// One line of the usage text.
struct Form {
  std::string_view synopsis;     // "roverevodo ..."; empty: none
  std::string_view description;  // empty: none
  bool own_line = false;         // the description on the next line
};

// A command's handler, with the system's parts (CommandEnv) or without.
class CommandFunc {
 public:
  using Plain = base::Status (*)(std::span<const std::string> args);
  using WithEnv = base::Status (*)(std::span<const std::string> args, const CommandEnv& env);

  constexpr CommandFunc() = default;
  // Implicit, so that a table names a handler as it is.
  constexpr CommandFunc(Plain f) : plain_(f) {}       // NOLINT(google-explicit-constructor)
  constexpr CommandFunc(WithEnv f) : with_env_(f) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return plain_ != nullptr || with_env_ != nullptr; }
  base::Status operator()(std::span<const std::string> args, const CommandEnv& env) const {
    return with_env_ != nullptr ? with_env_(args, env) : plain_(args);
  }

 private:
  Plain plain_ = nullptr;
  WithEnv with_env_ = nullptr;
};

struct Command {
  // The first argument that selects it; "" for the app, which no argument
  // selects.
  std::string_view name;
  Runs runs = Runs::kEngine;
  Form form;
  // The handler of a command the executable runs; unset for the others.
  CommandFunc handler;
  // Left out of the usage text; its form serves its usage error only.
  bool hidden = false;
};

// Every row, in the order of the usage text, the hidden commands last.
std::span<const Command> CommandRows();

// The first row of the command named name exactly, or null.
const Command* FindCommand(std::string_view name);

// Whether name asks for the usage text ("-h", "--help", "help") or for the
// version line ("-v", "--version", "version").
bool IsHelpWord(std::string_view name);
bool IsVersionWord(std::string_view name);

// The usage text, 38 lines: the summary, a blank line, "Usage:", then each
// row's form that is not hidden, indented by two blanks, its description
// padded to column 34 (at least two blanks after the synopsis) or, for
// own_line, on the next line indented by 34 blanks.
const std::string& UsageText();

// The lines of command's forms as the usage text shows them.
std::string UsageLines(std::string_view command);

// "usage: <synopsis>" with the first form of command, the error of a
// command given the wrong operands.
base::Error UsageError(std::string_view command);

}  // namespace zumro::cli
