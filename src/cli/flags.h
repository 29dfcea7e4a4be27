// The standard flag set of a command: the options before its operands.
//
// A flag is written with one or two dashes, "-name" or "--name", and takes
// its value after "=" ("-name=value") or as the next argument ("-name
// value"); a boolean flag is true when it is named and takes a value only
// after "=" (1 t T TRUE true True, 0 f F FALSE false False). Integers take a
// sign, a base prefix (0x, 0o, 0b, or a leading 0 for octal) and underscores
// between digits; durations are written as base::ParseDuration reads them.
// Parsing stops at the first argument that is not a flag, at "-" (which
// stays an operand) and after "--" (which is dropped); the rest is Args().
// "-h" and "-help", with one or two dashes, ask for help unless the set
// defines such a flag.
//
// Parse is the form of a standard set: it writes the complaint and the flag
// list (only the list, for help) to the stream it is given and returns an
// error that carries FlagExit, the status the entry point exits with (2 for a
// rejected flag, 0 for help). Commands with a parser of their own call
// TryParse, which writes nothing and leaves both cases to them.
//
//   bool json = false;
//   cli::FlagSet flags("status");
//   flags.Bool(&json, "json", false, "print the status as JSON");
//   if (auto st = flags.Parse(args, std::cerr); !st) return st;
//   ... json ... flags.Args() ...
//
// The flag list: "Usage of <name>:", then per flag in name order "  -name",
// " <type>" unless boolean, the description on the same line after a tab
// when what came before is at most four bytes, else on the next line after
// four blanks and a tab, and " (default <value>)" when the default is not the
// type's zero value.
//
// Not thread-safe: a set belongs to the command that made it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zumro::cli {

// The payload of the error Parse returns when the set ended the command: the
// process exits with this status and prints nothing more, since the parser
// has written its complaint and the flag list already.
struct FlagExit {
  int status = 2;
};

// The exit status carried by err's chain (FlagExit), or nothing.
std::optional<int> FlagExitStatus(const base::Error& err);

class FlagSet {
 public:
  enum class Outcome {
    kParsed,    // the flags are set; Args() holds the rest
    kHelp,      // "-h" or "-help" without such a flag defined
    kRejected,  // the complaint is in ParseResult::error
  };

  struct ParseResult {
    Outcome outcome = Outcome::kParsed;
    // The complaint when rejected, as "flag provided but not defined: -x".
    std::optional<base::Error> error;
  };

  // name is the command's, as the list's first line shows it.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag writing to *target, which receives the default at once
  // and must outlive every parse. Each name is defined once: a second
  // definition is a fault of the program, which then ends.
  void Bool(bool* target, std::string name, bool default_value, std::string usage);
  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Int(int64_t* target, std::string name, int64_t default_value, std::string usage);
  void Duration(base::Duration* target, std::string name, base::Duration default_value,
                std::string usage);

  // Parses args as a standard set: on a rejected flag writes the complaint,
  // a line end and the flag list to err and fails with the complaint
  // carrying FlagExit{2}; on help writes the flag list and fails with "flag:
  // help requested" carrying FlagExit{0}.
  base::Status Parse(std::span<const std::string> args, std::ostream& err);

  // Parses args and writes nothing.
  ParseResult TryParse(std::span<const std::string> args);

  // The arguments after the flags of the last parse.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the last parse met the flag.
  bool IsSet(std::string_view name) const;
  // The flags the last parse met, in the order met.
  const std::vector<std::string>& SetNames() const { return set_; }

  const std::string& name() const { return name_; }

  // "Usage of <name>:" and the flag list.
  void Usage(std::ostream& out) const;
  // The flag list alone.
  void PrintDefaults(std::ostream& out) const;

 private:
  using Target = std::variant<bool*, std::string*, int64_t*, base::Duration*>;
  struct Flag {
    Target target;
    std::string usage;
    std::string default_text;  // as the list shows it, unquoted
    bool zero_default = true;
  };

  void Define(std::string name, Target target, std::string usage, std::string default_text,
              bool zero_default);
  // One argument at args_[0]: true when it was a flag (consumed with its
  // value), false when parsing stops there; the complaint in result.
  bool ParseOne(ParseResult& result);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::vector<std::string> set_;
};

// The parse of a command with its own parser: flags and operands in any
// order (the flags are parsed again after each operand), a help flag
// printing the command's usage and the flag list and succeeding, a rejected
// flag printing its complaint, the usage and the list and failing with the
// complaint (status 1, not FlagExit).
struct OwnParse {
  // "-h", "-help" or "--help" was given: the usage is printed already.
  bool help = false;
  std::vector<std::string> operands;
  // Every flag met in any round.
  std::vector<std::string> set;

  bool IsSet(std::string_view name) const;
};
base::Result<OwnParse> ParseOwnArgs(FlagSet& flags, std::span<const std::string> args,
                                    std::string_view usage, std::ostream& err);

}  // namespace zumro::cli
