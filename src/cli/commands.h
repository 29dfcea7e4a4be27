// The command handlers of the dispatch table (main.h), each taking the
// arguments after its name.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pins.h"

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "cli/control.h"
#include "cli/runtime.h"

namespace zumro::cli {

// "roverevodo daemon": the engine headless in the foreground, with the
// control socket, until a quit request, SIGINT or SIGTERM, or a restart
// after the package manager replaced the program.
base::Status CmdDaemon(std::span<const std::string> args);

// "roverevodo mcp [--allow-write]": the assistant tool server on standard
// input and output, over a private rclone daemon of its own, until the input
// ends (success) or SIGINT or SIGTERM (the context's error).
base::Status CmdMCP(std::span<const std::string> args);

// The package-upgrade watcher of a running daemon: for a package-managed
// install, every period (15 minutes) looks whether the program file was
// replaced; outside systemd, or with automatic updates off, warns once;
// under systemd with automatic updates on, waits until no upload is pending
// and calls restart. Returns when ctx ends or the restart was asked for.
struct UpgradeWatch {
  base::Duration period = std::chrono::minutes(15);
  // Whether the program belongs to the package manager, and whether its
  // file was replaced since the start.
  std::function<bool()> package_managed;
  std::function<bool()> replaced;
  // Whether the process runs under systemd (INVOCATION_ID set).
  bool under_systemd = false;
  base::Clock* clock = nullptr;
};
UpgradeWatch DefaultUpgradeWatch();
void RestartAfterPackageUpgrade(const base::Context& ctx, Runtime& rt, const UpgradeWatch& watch,
                                const std::function<void()>& restart);

// --- The engine commands ---------------------------------------------------
//
// They act on the engine of the running app or daemon through its control
// socket and never start one; only login and logout, when nothing answers,
// build a one-shot runtime and act on the engine in this process. Each takes
// the system's parts (CommandEnv): the command table gives the process's
// own, tests their stand-ins.
//
//   login [--email E] [--mount PATH|X:] [--password-stdin]
//   logout [--discard-pending]      mount      refresh
//   unmount [--force]               quit [--force]
//   status [--json]                 uploads [--now] [--wait]
//   mode [<mode>]                   pin <path>...    unpin <path>...
//   pinned [--json]
base::Status CmdLogin(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdLogout(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdMount(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdRefresh(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdUnmount(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdQuit(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdStatus(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdUploads(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdMode(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdPin(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdUnpin(std::span<const std::string> args, const CommandEnv& env);
base::Status CmdPinned(std::span<const std::string> args, const CommandEnv& env);

// What pinning needs of the engine; the control client gives it.
class PinClient {
 public:
  virtual ~PinClient() = default;
  virtual base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Result<std::vector<agent::PinStatus>> Pinned(const base::Context& ctx) = 0;
  virtual base::Status Unpin(const base::Context& ctx, std::string_view path) = 0;
};

// Pins (unpins) each operand in turn, as ZumroPath names it among roots,
// writing one line for each to out. The first failure ends the run: a path
// outside the drive with ZumroPath's error, an engine's refusal as
// "<operand>: <error>"; the operands before it stay pinned (unpinned).
base::Status RunPin(const base::Context& ctx, PinClient& client,
                    std::span<const std::string> operands, std::ostream& out,
                    const std::vector<std::string>& roots);
base::Status RunUnpin(const base::Context& ctx, PinClient& client,
                      std::span<const std::string> operands, std::ostream& out,
                      const std::vector<std::string>& roots);

// The pinned items as "pinned" lists them: a table of STATE, FILES, SIZE and
// PATH, then "<path>: <first line of the error>" for each item with one.
base::Status PrintPinned(std::ostream& out, const std::vector<agent::PinStatus>& pins);

// text up to its first line end.
std::string_view FirstLine(std::string_view text);

// Tells on err where the password lies when the settings say it is in the
// credentials file; nothing otherwise.
void NoteFileStore(const CommandEnv& env);

}  // namespace zumro::cli
