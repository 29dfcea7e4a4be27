// The desktop clipboard, without a GUI toolkit: Write hands the text to the
// desktop's own clipboard program, the first usable one of
//
//   wl-copy                          when WAYLAND_DISPLAY is not empty
//   xclip -selection clipboard -in   when DISPLAY is not empty
//   xsel --clipboard --input         when DISPLAY is not empty
//
// found on PATH. The program gets the text as its whole standard input and
// one pipe for its output and error. These programs leave a keeper process
// behind that owns the clipboard from then on and may hold the pipe open, so
// once the program itself has exited the pipe is read for 1 s more at most.
// The keeper is never signalled: it must outlive us.
//
//   if (auto st = clipboard::Write(link); !st) return Fail(Wrap(st.error(), "copy"));
//
// The lookups and the runner are hooks that tests replace (Hooks, SetHooks).
//
// Thread-safe: Write may run on several threads at once; SetHooks only while
// no Write runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace zumro::clipboard {

inline const base::Error kErrSensitiveUnsupported{"this clipboard cannot mark text as sensitive"};

// "no clipboard is available (on Linux, install wl-clipboard, xclip or xsel)".
inline const base::Error kErrNoClipboard{
    "no clipboard is available (on Linux, install wl-clipboard, xclip or xsel)"};

// What one run of a clipboard program gave: how it ended (or why it did not
// start) and its output and error, together.
struct RunResult {
  base::Result<base::ExitStatus> status = base::ExitStatus{.code = 0};
  std::string output;
};

struct Hooks {
  // The value of an environment variable, "" when unset.
  base::EnvLookup getenv;
  // A program's path on PATH.
  std::function<base::Result<std::string>(std::string_view name)> look_path;
  // Runs path with argv (argv[0] the program's name) and input on its
  // standard input.
  std::function<RunResult(const std::string& path, const std::vector<std::string>& argv,
                          std::string_view input)>
      run;
};

// The process's environment, PATH search and RunTool.
Hooks DefaultHooks();
// Replaces the hooks Write uses (tests).
void SetHooks(Hooks hooks);

// Puts text on the clipboard with the first usable program. A program that
// fails to start or exits unsuccessfully ends the attempt with
// "<program>: <run error>: <its output, trimmed>"; no later program is tried.
// Without any usable program: kErrNoClipboard, and nothing runs.
base::Status Write(std::string_view text);

// The request to put a secret on the clipboard marked as sensitive, which no
// clipboard program here can do: always kErrSensitiveUnsupported.
base::Status WriteSensitive(std::string_view text);

// The default runner: the program in this process's environment, input
// written whole and closed, output and error on one pipe, read until the
// program has exited and then for at most linger more.
RunResult RunTool(const std::string& path, const std::vector<std::string>& argv,
                  std::string_view input, base::Duration linger = std::chrono::seconds(1));

}  // namespace zumro::clipboard
