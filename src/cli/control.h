// What the commands share to reach a running Zumro Drive and to print: the
// control-socket connection (Dial, WithClient), the drive's local folders
// and the rule by which a path argument names a path in the storage
// (DriveRoots, UnderRoot, ZumroPath), the one JSON writer behind every
// --json (WriteJSONOut), and the text of table cells (Printable,
// AlignColumns).
//
//   cli::CommandEnv env;                     // the process's own parts
//   return cli::WithClient(env, [&](const base::Context& ctx, const ipc::Client& c) {
//     auto roots = cli::DriveRoots(ctx, env);
//     auto path = cli::ZumroPath(arg, roots);  // "zumro:a/b", a local path, or a storage path
//     ...
//   });
//
// No command ever starts an instance: when nothing answers on the control
// socket, Dial fails with ipc::kErrNotRunning and WithClient adds the hint
// to start the app or the daemon.
//
// Thread-safe: the functions hold no state of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "cli/signals.h"
#include "ipc/client.h"
#include "paths/dirs.h"

namespace zumro::cli {

// The parts of the system a command uses. Every field left unset is the
// process's own: its environment, standard output and error, the standard
// prompter, a one-shot runtime, the wall clock, and an interrupt (SIGINT)
// of its own.
struct CommandEnv {
  // The environment: the directories and the socket are found through it
  // (RIDIZAZ_HOME, XDG_RUNTIME_DIR, HOME for the default mount folder).
  paths::Getenv getenv{};
  // Results go to out; prompts, progress and notes to err. Not owned.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Where login reads the e-mail address and the password.
  std::shared_ptr<Prompter> prompter{};
  // The engine in this process, for login and logout when no instance
  // answers.
  std::function<base::Result<std::shared_ptr<Runtime>>()> one_shot{};
  // The waits between the looks of uploads --wait. Not owned.
  base::Clock* clock = nullptr;
  // Ends when the user interrupts the command; not owned. Unset: the command
  // catches SIGINT itself while it waits for input or for uploads.
  const base::Context* interrupt = nullptr;

  paths::Getenv Getenv() const { return getenv ? getenv : paths::ProcessEnv(); }
  std::ostream& Out() const;
  std::ostream& Err() const;
};

// The context that ends when the user interrupts the command: the one the
// environment gives, or SIGINT caught for as long as this lives.
class Interrupt {
 public:
  explicit Interrupt(const CommandEnv& env) {
    if (env.interrupt != nullptr) {
      ctx_ = *env.interrupt;
    } else {
      signals_.emplace(base::Context::Background(), std::initializer_list<int>{SIGINT});
      ctx_ = signals_->ctx();
    }
  }

  const base::Context& ctx() const { return ctx_; }

 private:
  std::optional<SignalContext> signals_;
  base::Context ctx_ = base::Context::Background();
};

// How long an action of WithClient may take.
inline constexpr base::Duration kClientLimit = std::chrono::seconds(120);

// The running instance's control client: the directories' error unchanged,
// or ipc::kErrNotRunning when nothing answers on the socket within a second.
base::Result<ipc::Client> Dial(const CommandEnv& env = {});

// Runs action with a context of kClientLimit and the running instance's
// client. When Dial fails its error comes back as "<error>; start the Zumro
// Drive app or run `roverevodo daemon`", the error itself behind it.
base::Status WithClient(
    const CommandEnv& env,
    const std::function<base::Status(const base::Context& ctx, const ipc::Client& client)>& action);

// The local folders where the drive is, or would be, mounted: mounted (the
// running engine's mount point), then configured (the settings' mount point;
// the default folder in home when it is empty; nothing when the settings are
// unknown). Empty entries and "*" are dropped, duplicates stay.
std::vector<std::string> DriveFolders(std::string_view mounted,
                                      std::optional<std::string_view> configured,
                                      std::string_view home);

// The local folders where the drive is, or would be, mounted, in this order:
// the running instance's mount point (when one answers; asked through client
// when given, else through a client of its own), then the settings' mount
// point, or the default folder when the settings name none (nothing when the
// settings cannot be read or parsed). Empty entries and "*" are dropped, a
// drive letter ("X:") gets a "\" appended, duplicates stay. Never fails:
// what cannot be learned gives no entry.
std::vector<std::string> DriveRoots(const base::Context& ctx, const CommandEnv& env = {},
                                    const ipc::Client* client = nullptr);

// The part of path below root, when path is root itself ("") or inside it.
// Both are cleaned lexically first; the comparison is byte for byte.
std::optional<std::string> UnderRoot(std::string_view path, std::string_view root);

// The storage path a command's path argument names:
//   "zumro:<path>"  the path after the prefix, split at "/" and "\" with empty
//                   and "." parts dropped ("zumro:" alone: the top, "")
//   a local path    inside a root (also through symbolic links, of the
//                   argument or of the root): the part below the root
//   anything else   that does not exist here: the argument as a storage path
// A local file or folder outside every root fails with "<arg> is not inside
// your Zumro drive (<first root>), so it is not in Zumro (for the path in
// Zumro storage, write zumro:<arg>)".
base::Result<std::string> ZumroPath(std::string_view arg, const std::vector<std::string>& roots);

// Writes v as the command line's JSON output: indented by two spaces, a
// final newline, "<" ">" "&" U+2028 U+2029 escaped, bad UTF-8 as U+FFFD.
base::Status WriteJSONOut(std::ostream& out, const base::Json& v);

// Outside text (file names, e-mail addresses, mount points, messages) as a
// line or table cell may show it: every character below U+0020, U+007F,
// U+0080 to U+009F and the bidirectional controls U+202A to U+202E and
// U+2066 to U+2069 become "?", ill-formed UTF-8 becomes U+FFFD. A name then
// cannot move the cursor, retitle the terminal, break the table's columns or
// reorder what the line shows.
std::string Printable(std::string_view s);

// Aligns the columns of text: cells are the tab-terminated pieces of a line;
// consecutive lines with a cell in the same column share its width (the
// widest cell, in characters, plus 2 blanks); cells are left-aligned; what
// follows a line's last tab is left as it is.
std::string AlignColumns(std::string_view text);

}  // namespace zumro::cli
