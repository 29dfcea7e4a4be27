/*
 * Turns the arguments into an exit status: zumro_engine_main does the process-wide set-up and
 * calls Main, which either hands a new runtime to the app hook or passes the arguments to
 * RunCommand with a table. Commands builds the default table on first use from CommandRows,
 * finding the handler of an engine row in EngineHandlers by name.
 */
#include "cli/main.h"

#include <iostream>

#include "base/http.h"
#include "cli/activity_cmd.h"
#include "cli/app_module.h"
#include "cli/badges_cmd.h"
#include "cli/commands.h"
#include "cli/plan_cmd.h"
#include "cli/runtime.h"
#include "cli/search_cmd.h"
#include "cli/share_cmd.h"
#include "cli/signup_cmd.h"
#include "cli/system_cmds.h"
#include "cli/uninstall_cmd.h"

namespace zumro::cli {

const std::map<std::string_view, CommandFunc, std::less<>>& EngineHandlers() {
  static const std::map<std::string_view, CommandFunc, std::less<>> handlers{
      {"daemon", CmdDaemon},
      {"login", CmdLogin},
      {"signup", CmdSignup},
      {"password", CmdPassword},
      {"logout", CmdLogout},
      {"share", CmdShare},
      {"search", CmdSearch},
      {"plan", CmdPlan},
      {"activity", CmdActivity},
      {"terms", CmdTerms},
      {"badges", CmdBadges},
      {"autostart", CmdAutostart},
      {"update", CmdUpdate},
      {"uninstall", CmdUninstall},
      {"mcp", CmdMCP},
      {"doctor", CmdDoctor},
      {"shortcut-appid", CmdShortcutAppID},
      {"uninstall-user", CmdUninstallUser},
      {"uninstall-all-users", CmdUninstallAllUsers},
      {"uninstall-sweep", CmdUninstallSweep},
  };
  return handlers;
}

const CommandTable& Commands() {
  static const CommandTable table = [] {
    CommandTable t;
    for (const Command& c : CommandRows()) {
      // The first usable row of a name decides its handler; later rows of that name add nothing.
      if (c.runs == Runs::kFrontDoor || t.contains(c.name)) continue;
      CommandFunc f = c.handler;
      if (c.runs == Runs::kEngine) {
        auto it = EngineHandlers().find(c.name);
        // An engine row without a handler is left out, so its name is not in the table.
        if (it == EngineHandlers().end()) continue;
        f = it->second;
      }
      t.emplace(c.name, [f](auto args) { return f(args, CommandEnv{}); });
    }
    return t;
  }();
  return table;
}

int Main(std::span<const std::string> args, const CommandTable& table, std::ostream& out,
         std::ostream& err) {
  // Only the exact word takes the app branch: `--autostart=1` goes on to RunCommand.
  if (args.empty() || args[0] == "--autostart") {
    const AppHookFunc& hook = AppHook();
    if (!hook) {
      err << UsageText();
      err.flush();
      return 2;
    }
    auto rt = NewRuntime(false);
    if (!rt) {
      err << "Zumro Drive: " << rt.error().Text() << "\n";
      return 1;
    }
    // Held until the runtime is closed. The flag is false for no arguments and true for
    // --autostart.
    const int status = hook(*rt, !args.empty());
    (*rt)->Close();
    return status;
  }
  return RunCommand(args, table, out, err);
}

int Main(std::span<const std::string> args) { return Main(args, Commands(), std::cout, std::cerr); }

extern "C" int zumro_engine_main(const std::vector<std::string>* args) {
  base::HttpGlobalInit();
  InstallAppModule();
  return Main(*args);
}

}  // namespace zumro::cli
