/*
 * Shows a message through the first desktop program that works: command lines are built from the
 * display variables, each name is looked up and run in turn, and the first successful exit ends
 * the search. Environment, lookup and run go through one process-wide set of hooks, which tests
 * replace.
 */
#include "cli/dialog.h"

#include <mutex>

namespace zumro::cli {
namespace {

std::mutex hooks_mu;
// Built on first use. The reference is to shared state, so callers hold hooks_mu while using it.
DialogHooks& CurrentHooks() {
  static DialogHooks hooks = DefaultDialogHooks();
  return hooks;
}

}  // namespace

std::vector<std::vector<std::string>> DialogCommands(std::string_view title,
                                                     std::string_view message, bool is_error,
                                                     const EnvLookup& getenv) {
  // A variable set to an empty string counts as unset.
  if (getenv("DISPLAY").empty() && getenv("WAYLAND_DISPLAY").empty()) return {};
  const std::string t(title), m(message);
  return {
      {"zenity", is_error ? "--error" : "--info", "--no-markup", "--title", t, "--text", m},
      {"kdialog", "--title", t, is_error ? "--error" : "--msgbox", m},
      {"notify-send", "--app-name", t, "--urgency", is_error ? "critical" : "normal", t, m},
  };
}

DialogHooks DefaultDialogHooks() {
  return DialogHooks{
      .getenv = base::Getenv,
      .look_path = [](std::string_view name) { return base::LookPath(name, base::Getenv("PATH")); },
      .run = [](const std::string& path,
                const std::vector<std::string>& argv) -> base::Result<base::ExitStatus> {
        auto child = base::Spawn(
            base::SpawnOptions{.argv = argv, .path = path, .env = base::ProcessEnvironment()});
        if (!child) return base::Fail(child.error());
        return child->Wait();
      },
  };
}

void SetDialogHooks(DialogHooks hooks) {
  std::lock_guard lock(hooks_mu);
  CurrentHooks() = std::move(hooks);
}

bool ShowDialog(std::string_view title, std::string_view message, bool is_error) {
  DialogHooks hooks;
  {
    // Copied so that the lock is free while a dialog waits for the user.
    std::lock_guard lock(hooks_mu);
    hooks = CurrentHooks();
  }
  for (const auto& argv : DialogCommands(title, message, is_error, hooks.getenv)) {
    auto path = hooks.look_path(argv[0]);
    if (!path) continue;
    auto status = hooks.run(*path, argv);
    // A failed start and an unsuccessful exit both lead to the next program.
    if (status && status->Success()) return true;
  }
  return false;
}

}  // namespace zumro::cli
