// A message for the user outside the console, for paths that run without the
// desktop app (the file manager's "Copy Zumro link"): the desktop's own
// dialog and notification programs, the first of
//
//   zenity       --info|--error --no-markup --title T --text M
//   kdialog      --title T --msgbox|--error M
//   notify-send  --app-name T --urgency normal|critical T M
//
// found on PATH that exits successfully; none at all without DISPLAY and
// WAYLAND_DISPLAY. zenity and kdialog show a window and end when the user
// closes it, so ShowDialog waits for the user.
//
// Thread-safe: ShowDialog may run on several threads at once; SetDialogHooks
// only while none runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace zumro::cli {

using base::EnvLookup;

// The command lines to try, each the program's name and its arguments.
std::vector<std::vector<std::string>> DialogCommands(std::string_view title,
                                                     std::string_view message, bool is_error,
                                                     const EnvLookup& getenv);

struct DialogHooks {
  EnvLookup getenv;
  std::function<base::Result<std::string>(std::string_view name)> look_path;
  // Runs the program at path with argv, its streams on the null device, and
  // waits for its end.
  std::function<base::Result<base::ExitStatus>(const std::string& path,
                                               const std::vector<std::string>& argv)>
      run;
};
// The process's environment, PATH search, and a run in this process's
// environment.
DialogHooks DefaultDialogHooks();
void SetDialogHooks(DialogHooks hooks);

// Whether one of the programs showed the message (exited successfully).
bool ShowDialog(std::string_view title, std::string_view message, bool is_error);

}  // namespace zumro::cli
