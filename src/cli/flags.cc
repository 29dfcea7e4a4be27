/*
 * Turns a command's arguments into values written through the pointers its flags were defined
 * with. Defining a flag stores its default and registers it in flags_; TryParse copies the
 * arguments to args_ and calls ParseOne until it stops, each round taking what it used off the
 * front, so the operands remain. Parse adds output and an exit status to that, while ParseOwnArgs
 * repeats it after every operand so that the two can mix. Targets are written as flags are met and
 * never reset: a rejected parse keeps values set before the bad flag, and a later parse starts
 * from them.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/text.h"

namespace zumro::cli {
namespace {

// Why a value was refused, in the words of the complaint.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches whole spellings without folding case, so "tRUE" and the empty text of "-json=" both come
// back as nothing.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Whether the underscores of s (sign already removed) stand only between
// digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so an underscore may follow it directly: "0x_ff" passes, while
    // "_1" fails because saw is still '^'.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end, as in "1_", has no digit after it.
  return saw != '_';
}

// A signed 64-bit integer with its base taken from its prefix; the reason
// text when it is refused.
std::optional<std::string_view> ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kParseError;
  }
  // UnderscoresOK needs the prefix that is cut from s below.
  const std::string_view unsigned_text = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls through to octal instead,
    // where 'x' counts as digit 33 and is refused.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // For "0" alone this leaves s empty, the loop below does not run and n stays 0. "017"
      // becomes "17" in base 8, which is 15.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits. In base 16 it is 2^60, since 2^60
  // * 16 = 2^64.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      // Underscores are skipped here and their places checked after the loop, so a number too
      // large for 64 bits is reported as out of range even if an underscore is misplaced.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    // Letters count from 10 in any base, so this test refuses the 'e' (14) of "1e3" as well as the
    // 8 of "08".
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    const uint64_t next = n + d;
    // The product fits but adding the digit may still wrap. For 18446744073709551616 the product
    // is 18446744073709551610, and adding 6 gives 0.
    if (next < n) return kRangeError;
    n = next;
  }
  if (underscores && !UnderscoresOK(unsigned_text)) return kParseError;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 is refused as a positive number but accepted after
  // a minus sign.
  if ((!negative && n >= kLimit) || (negative && n > kLimit)) return kRangeError;
  // Negated while still unsigned, because -2^63 has no positive counterpart in int64_t and
  // negating it there would overflow.
  out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return std::nullopt;
}

// The indices follow the order of the alternatives in FlagSet::Target, so a change there must be
// made here too. A boolean is index 0 and gets the empty name, which PrintDefaults leaves out.
std::string_view TypeName(const std::variant<bool*, std::string*, int64_t*, base::Duration*>& t) {
  switch (t.index()) {
    case 1:
      return "string";
    case 2:
      return "int";
    case 3:
      return "duration";
    default:
      return "";
  }
}

// Every line end of a description continues on an indented line.
std::string IndentUsage(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<int> FlagExitStatus(const base::Error& err) {
  if (const FlagExit* e = base::As<FlagExit>(err)) return e->status;
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Define(std::string name, Target target, std::string usage, std::string default_text,
                     bool zero_default) {
  // Looked up first because emplace would quietly keep the earlier flag, and the second target
  // would never receive a parsed value.
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  flags_.emplace(std::move(name),
                 Flag{target, std::move(usage), std::move(default_text), zero_default});
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string usage) {
  *target = default_value;
  Define(std::move(name), target, std::move(usage), default_value ? "true" : "false",
         !default_value);
}

void FlagSet::String(std::string* target, std::string name, std::string default_value,
                     std::string usage) {
  *target = default_value;
  // Read before the call, since its arguments may be evaluated in any order and default_value
  // could already have been moved from.
  const bool zero = default_value.empty();
  Define(std::move(name), target, std::move(usage), std::move(default_value), zero);
}

void FlagSet::Int(int64_t* target, std::string name, int64_t default_value, std::string usage) {
  *target = default_value;
  Define(std::move(name), target, std::move(usage), std::to_string(default_value),
         default_value == 0);
}

void FlagSet::Duration(base::Duration* target, std::string name, base::Duration default_value,
                       std::string usage) {
  *target = default_value;
  Define(std::move(name), target, std::move(usage), base::FormatDuration(default_value),
         default_value.count() == 0);
}

bool FlagSet::IsSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

FlagSet::ParseResult FlagSet::TryParse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  // Makes IsSet and SetNames speak of this parse alone.
  set_.clear();
  ParseResult result;
  while (ParseOne(result)) {
  }
  return result;
}

bool FlagSet::ParseOne(ParseResult& result) {
  if (args_.empty()) return false;
  // A copy, because the element is erased from args_ below while its text is still needed.
  const std::string arg = args_.front();
  // The argument stays in args_ as the first operand; the outcome remains kParsed.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Refuses "---json" and "-=x". This is decided before the erase, so here the refused argument
  // stays at the front of args_, unlike in the later refusals.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = {Outcome::kRejected, base::Error("bad flag syntax: " + arg)};
    return false;
  }
  args_.erase(args_.begin());

  std::optional<std::string> value;
  // The first "=" splits, so "-email=a=b" yields the value "a=b". The value is copied out before
  // resize cuts it off the name.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached after the lookup has failed, which is why a set that defines "h" or "help" gets an
    // ordinary flag.
    if (name == "help" || name == "h") {
      result = {Outcome::kHelp, std::nullopt};
    } else {
      result = {Outcome::kRejected, base::Error("flag provided but not defined: -" + name)};
    }
    return false;
  }
  Flag& flag = it->second;

  // Booleans are settled before the code that takes the next argument as a value, so "-json false"
  // leaves "false" as an operand.
  if (bool* const* b = std::get_if<bool*>(&flag.target)) {
    bool v = true;
    if (value) {
      std::optional<bool> parsed = ParseBool(*value);
      if (!parsed) {
        result = {Outcome::kRejected,
                  base::Error("invalid boolean value " + base::Quote(*value) + " for -" + name +
                              ": " + std::string(kParseError))};
        return false;
      }
      v = *parsed;
    }
    **b = v;
    set_.push_back(name);
    return true;
  }

  // The next argument is taken whatever it looks like: "-email -json" sets the e-mail to "-json".
  // "-name=" already has a value, the empty one, and takes nothing more.
  if (!value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!value) {
    result = {Outcome::kRejected, base::Error("flag needs an argument: -" + name)};
    return false;
  }
  std::optional<std::string_view> refused;
  if (std::string* const* s = std::get_if<std::string*>(&flag.target)) {
    **s = *value;
  } else if (int64_t* const* i = std::get_if<int64_t*>(&flag.target)) {
    // Parsed into a local, so a refused number leaves the target as it was.
    int64_t parsed = 0;
    refused = ParseInt(*value, parsed);
    if (!refused) **i = parsed;
  } else if (base::Duration* const* d = std::get_if<base::Duration*>(&flag.target)) {
    base::Result<base::Duration> parsed = base::ParseDuration(*value);
    if (parsed) {
      **d = *parsed;
    } else {
      // Whatever reason ParseDuration gave is replaced by this one text.
      refused = kParseError;
    }
  }
  if (refused) {
    result = {Outcome::kRejected, base::Error("invalid value " + base::Quote(*value) +
                                              " for flag -" + name + ": " + std::string(*refused))};
    return false;
  }
  // Recorded once the value is accepted. A flag given twice is listed twice, and its last value
  // stands.
  set_.push_back(name);
  return true;
}

base::Status FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  ParseResult result = TryParse(args);
  switch (result.outcome) {
    case Outcome::kParsed:
      return {};
    case Outcome::kHelp:
      Usage(err);
      err.flush();
      // Help is returned as a failure too, so that the caller stops; the status 0 tells it apart
      // from a rejected flag.
      return base::Fail(base::Error::WithPayload("flag: help requested", FlagExit{0}));
    case Outcome::kRejected:
      break;
  }
  // ParseOne fills in error whenever it rejects, so it can be dereferenced here.
  err << result.error->Text() << "\n";
  Usage(err);
  err.flush();
  return base::Fail(base::Error::WithPayload(result.error->Text(), FlagExit{2}));
}

void FlagSet::Usage(std::ostream& out) const {
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const std::string_view type = TypeName(flag.target);
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // The length counts the blanks, dash and type: "  -v" is 4 and keeps its description on the
    // line, "  -ab" is 5 and "  -n int" is 8, so theirs move to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentUsage(flag.usage);
    if (!flag.zero_default) {
      if (std::holds_alternative<std::string*>(flag.target)) {
        line += " (default " + base::Quote(flag.default_text) + ")";
      } else {
        line += " (default " + flag.default_text + ")";
      }
    }
    out << line << "\n";
  }
}

bool OwnParse::IsSet(std::string_view name) const {
  return std::find(set.begin(), set.end(), name) != set.end();
}

base::Result<OwnParse> ParseOwnArgs(FlagSet& flags, std::span<const std::string> args,
                                    std::string_view usage, std::ostream& err) {
  OwnParse out;
  std::vector<std::string> rest(args.begin(), args.end());
  // Each round reads the leading flags and takes one operand. For "-json a -v b" the first round
  // yields json and "a", the second v and "b", and the third finds nothing left and returns.
  for (;;) {
    FlagSet::ParseResult r = flags.TryParse(rest);
    if (r.outcome == FlagSet::Outcome::kHelp) {
      err << usage;
      flags.PrintDefaults(err);
      out.help = true;
      return out;
    }
    if (r.outcome == FlagSet::Outcome::kRejected) {
      err << r.error->Text() << "\n" << usage;
      flags.PrintDefaults(err);
      return base::Fail(*r.error);
    }
    for (const std::string& name : flags.SetNames()) {
      // TryParse clears its list on every round, so the names are gathered here, each one once.
      if (!out.IsSet(name)) out.set.push_back(name);
    }
    if (flags.Args().empty()) return out;
    out.operands.push_back(flags.Args().front());
    // Kept apart from the set's own args_, which TryParse overwrites from this list.
    rest.assign(flags.Args().begin() + 1, flags.Args().end());
  }
}

}  // namespace zumro::cli
