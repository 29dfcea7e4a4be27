// "roverevodo uninstall": takes Zumro Drive off this computer for the current
// user without touching anything stored in the account. It stops a running
// app or daemon, disconnects the drive, removes start at login and the file
// manager's entry, and keeps or deletes the settings, saved password, cache
// and logs. Uploads still waiting block it unless they are discarded.
//
//   uninstall [--keep-data|--remove-data] [--discard-pending] [--yes]
//
// The hidden uninstall-user is the unattended form (it keeps waiting uploads
// on the computer instead of stopping); uninstall-all-users and
// uninstall-sweep belong to another platform's installer and only check
// their flags here. UninstallForApp and RemoveDataAndClose are the desktop
// app's steps.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/uninstall.h"
#include "autostart/manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cli/runtime.h"
#include "rclone/records.h"

namespace zumro::cli {

base::Status CmdUninstall(std::span<const std::string> args);
base::Status CmdUninstallUser(std::span<const std::string> args);
base::Status CmdUninstallAllUsers(std::span<const std::string> args);
base::Status CmdUninstallSweep(std::span<const std::string> args);

// What uninstall asks of a running instance.
class UninstallEngine {
 public:
  virtual ~UninstallEngine() = default;
  virtual base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) = 0;
  virtual base::Status Quit(const base::Context& ctx, bool force) = 0;
};

struct UninstallEnv {
  // The running instance; an error when nothing answers.
  std::function<base::Result<std::unique_ptr<UninstallEngine>>()> connect;
  // The engine of this process, built once the instance is gone.
  std::function<base::Result<std::shared_ptr<Runtime>>()> open_runtime;
  // The start-at-login managers to turn off besides the engine's own.
  std::function<std::vector<std::shared_ptr<autostart::Manager>>()> startup_managers;
  // Deletes the local data, closing the runtime.
  std::function<base::Status(Runtime&)> remove_data;
  // Asks the question; unset: nothing is asked.
  std::function<bool(std::string_view question)> confirm;
  std::ostream* out = nullptr;  // standard output when null
  // How long a quit instance may take to go.
  base::Duration stop_wait = std::chrono::seconds(60);
};
UninstallEnv DefaultUninstallEnv();

base::Status RunUninstall(const base::Context& ctx, bool remove_data, bool discard_pending,
                          const UninstallEnv& env);
base::Status UninstallUnattended(const base::Context& ctx, bool remove_data,
                                 const UninstallEnv& env);

// Whether an answer to the question confirms it: "y", "Y" or "yes", blanks
// around it ignored.
bool UninstallConfirmed(std::string_view answer);

// The desktop app's engine step: both start-at-login managers turned off,
// the engine's lines and error as it gave them.
agent::UninstallResult UninstallForApp(const base::Context& ctx, Runtime& rt, bool remove_data,
                                       bool discard_pending);
// Ends health tracking, closes the runtime and deletes the three roots.
base::Status RemoveDataAndClose(Runtime& rt);

}  // namespace zumro::cli
