// The desktop app's side of updating: what an update ready to apply holds,
// the updater pieces and waits the update flows use (replaceable by tests),
// the words of release notes in notifications and dialogs, and the
// automatic installer's environment. The flows themselves are members of Ui
// (updates.cc).
//
//   Notify(WithHeadline("Zumro Drive 3.3.0 is ready. …", manifest.notes));
//   update::AutoInstaller installer{.env = std::make_shared<GuiAutoEnv>(ui)};
//
// Thread-safe: plain values and pure functions; GuiAutoEnv's methods may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "update/auto_installer.h"
#include "update/checker.h"
#include "update/health_file.h"
#include "update/manifest.h"

namespace zumro::app {

class Ui;

// An update ready to apply; never changed once built, a newer one replaces
// it whole.
struct PendingUpdate {
  // The downloaded file; empty for a restart.
  std::string path;
  update::Artifact artifact;
  // The offered version; empty for a restart.
  std::string version;
  bool rollback = false;
  // The package manager has put a new program file in place already.
  bool restart = false;

  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

// The updater as the app uses it.
struct UpdaterHooks {
  std::function<update::Checker(std::string_view channel, std::string_view state_path)> new_checker;
  std::function<bool()> package_managed;
  // Whether the program file differs from the one this process started from.
  std::function<bool()> replaced;
  // Whether a downloaded package can be installed here at all (see
  // update::Applicable); asked before anything is stopped.
  std::function<base::Status()> applicable;
  std::function<base::Status(const update::Installer&)> apply;
  std::function<base::Status()> relaunch;
};
// The updater's own: NewChecker, PackageManaged, ExecutableReplaced,
// Applicable, Apply, Relaunch.
UpdaterHooks DefaultUpdaterHooks();

// The waits of the update loop, the automatic installer's notice and the
// quit after an uninstall.
struct UpdateTimes {
  base::Duration first_check = std::chrono::minutes(2);
  base::Duration check_period = std::chrono::hours(6);
  base::Duration file_period = std::chrono::minutes(15);
  base::Duration notice_lead = std::chrono::seconds(60);
  base::Duration uninstall_quit = std::chrono::seconds(4);
};
// The defaults; a development build lets ROVEREVODO_DEV_UPDATE_FIRST_CHECK,
// ROVEREVODO_DEV_UPDATE_CHECK_PERIOD, ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD,
// ROVEREVODO_DEV_UPDATE_NOTICE_LEAD and ROVEREVODO_DEV_UNINSTALL_QUIT_DELAY
// (durations such as "200ms") shorten them for its end-to-end tests.
UpdateTimes ProgramUpdateTimes();

// The first line of notes with something left once blanks and leading
// "-", "*", "•" and "#" marks are trimmed, cut to 120 code points (119 and
// "…" when longer); empty when there is none.
std::string NotesHeadline(std::string_view notes);
// text, then " New: " and the headline when there is one.
std::string WithHeadline(std::string_view text, std::string_view notes);
// "\n\nWhat's new:\n" and the trimmed notes; empty for blank notes.
std::string NotesBlock(std::string_view notes);

// How the package manager's users get a version: the hint of the "Update
// available" dialog and of an install that cannot be applied here.
std::string PackageUpgradeHint();

// The automatic installer's environment for the app: the engine's activity,
// the AutoUpdate setting, no idle time, the app's apply step and
// notifications, and the update the app holds ready.
class GuiAutoEnv final : public update::AutoEnv {
 public:
  explicit GuiAutoEnv(Ui* u) : u_(u) {}
  base::Result<update::Busy> Busy(const base::Context& ctx) override;
  bool Enabled() override;
  std::optional<base::Duration> Idle() override { return std::nullopt; }
  base::Status Install(const base::Context& ctx) override;
  void Notify(std::string_view text) override;
  std::optional<update::AutoTarget> Target() override;

 private:
  Ui* u_;
};

}  // namespace zumro::app
