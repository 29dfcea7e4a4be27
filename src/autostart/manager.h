// Starting the program when the user logs in.
//
// Two ways, by the kind of process to start: the headless daemon
// ("roverevodo daemon") through the systemd user unit "roverevodo.service",
// the desktop app ("roverevodo --autostart") through the XDG autostart entry
// "roverevodo.desktop". Each Manager writes, removes and reports its one
// file; Noop only keeps a flag, for an engine built without a real manager.
//
//   auto m = autostart::New(autostart::kKindHeadless);
//   if (!m) return Fail(m.error());
//   if (auto st = (*m)->Enable(); !st) ... st.error().Text() ...
//
// Both files lie in the user's configuration folder: $XDG_CONFIG_HOME when
// it is absolute, else ".config" in $HOME, else ".config" in the working
// folder. They are written in place with mode 0644 (subject to the umask),
// their folders made with mode 0755. The unit is enabled for the next login
// only, never started; Enabled tells only whether the file is there, not
// whether systemd or the desktop acts on it.
//
// Not thread-safe: a manager keeps no state besides its paths (Noop its
// flag) and takes no lock; its owner runs one operation at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zumro::autostart {

// Which manager New makes: any value other than kKindHeadless is the desktop.
enum ManagerKind : int {
  kKindDesktop = 0,   // XDG autostart entry starting the desktop app
  kKindHeadless = 1,  // systemd user unit starting the daemon
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Removes the file; a file that is not there is success.
  virtual base::Status Disable() = 0;
  // Writes the file (and, for the unit, has systemd reload and enable it).
  virtual base::Status Enable() = 0;
  // Whether the file is there.
  virtual base::Result<bool> Enabled() = 0;
};

// Remembers Enable and Disable in `on`; touches nothing and never fails.
struct Noop final : Manager {
  bool on = false;

  base::Status Disable() override;
  base::Status Enable() override;
  base::Result<bool> Enabled() override;
};

// The manager of kind for this program's executable as the system names it
// (base::ExecutablePath: /proc/self/exe, links not resolved further), in
// this process's environment. Fails when the executable path cannot be read.
base::Result<std::unique_ptr<Manager>> New(ManagerKind kind);

// The manager of kind for exe. env is the whole environment it works in,
// each entry "K=V": HOME and XDG_CONFIG_HOME place its file, PATH is searched
// for systemctl, and systemctl runs with exactly env.
std::unique_ptr<Manager> NewPlatform(std::string exe, ManagerKind kind,
                                     std::vector<std::string> env);

// The file the manager of kind keeps in env.
std::string FilePath(ManagerKind kind, const std::vector<std::string>& env);

// The systemd user unit and the desktop entry for exe, byte for byte. exe is
// escaped for each format: in the unit it is double-quoted when it holds a
// blank, tab, line end, quote or backslash (" and \ escaped inside, line ends
// as \n and \r), and "%" and "$" are doubled; in the entry it is quoted as
// the Exec key requires when it holds a reserved character, the value is then
// escaped as a string (backslashes doubled, line ends and tabs as \n, \r,
// \t) and "%" is doubled.
std::string UnitText(std::string_view exe);
std::string DesktopEntryText(std::string_view exe);

}  // namespace zumro::autostart
