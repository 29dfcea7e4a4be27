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

const CommandTable& Commands() {
  static const CommandTable table = [] {
    CommandTable t = LightCommands();
    t.insert({
        {"daemon", CmdDaemon},
        {"login", [](auto args) { return CmdLogin(args); }},
        {"logout", [](auto args) { return CmdLogout(args); }},
        {"mcp", CmdMCP},
        {"share", CmdShare},
        {"search", CmdSearch},
        {"autostart", CmdAutostart},
        {"doctor", CmdDoctor},
        {"update", CmdUpdate},
        {"uninstall", CmdUninstall},
        {"uninstall-user", CmdUninstallUser},
        {"uninstall-all-users", CmdUninstallAllUsers},
        {"uninstall-sweep", CmdUninstallSweep},
        {"plan", CmdPlan},
        {"signup", CmdSignup},
        {"password", CmdPassword},
        {"terms", CmdTerms},
        {"activity", CmdActivity},
        {"badges", CmdBadges},
        {"shortcut-appid", CmdShortcutAppID},
    });
    return t;
  }();
  return table;
}

int Main(std::span<const std::string> args, const CommandTable& table, std::ostream& out,
         std::ostream& err) {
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
