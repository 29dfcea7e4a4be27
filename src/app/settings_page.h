// The Settings page: the account, the live drive status, the plan, the ways
// to the account's other pages, and the settings the app lets the user
// change (start at login, automatic updates, badge notifications, the
// presentation mode, the mount folder, the local cache size). The page only
// builds and reads its widgets; what Save, the plan and the buttons do is
// the Ui's (settings.cc), through the hooks.
//
//   auto* page = new SettingsPage(args, hooks);
//   win.Present("Zumro Drive — Settings", page, kSettingsWidth);
//   SaveSteps steps = PlanSave(snapshot, page->Form());
//
// Thread-safe: the free functions are pure; the page is main thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/status.h"
#include "app/login_page.h"
#include "base/error.h"
#include "cli/plan_cmd.h"
#include "config/settings.h"

namespace zumro::app {

inline constexpr int kSettingsWidth = 520;

// The page's status text: the headline, the reconnecting state's message
// and the storage line, one a line, the empty ones left out.
std::string SettingsStatus(const agent::Status& s);

// A presentation mode's display name, "" for a mode the page does not
// offer; and back, "" for a name of no mode.
std::string ModeDisplayName(std::string_view mode);
std::string ModeOfDisplayName(std::string_view name);

// The local cache sizes offered, smallest first.
const std::vector<std::string>& CacheSizes();

// What the plan section shows for a load.
struct PlanView {
  std::string text;
  // The terms must be accepted first: "Review terms…" is shown.
  bool review_terms = false;

  friend bool operator==(const PlanView&, const PlanView&) = default;
};
PlanView PlanViewOf(const base::Result<cli::PlanSummary>& plan);

// What the page's widgets hold when Save is pressed.
struct SettingsForm {
  // The selected presentation mode ("drive" when the page offers no
  // choice).
  std::string mode;
  // The folder entry, trimmed; "" when the page has no folder row.
  std::string folder;
  // The selected cache size; "" when none is selected.
  std::string cache;
  bool auto_start = false;
  bool auto_update = false;
  bool badge_notifications = false;
};

// What Save does, from the settings the page was built from.
struct SaveSteps {
  // Not empty: switch to this mode and save nothing else.
  std::string switch_mode;
  // The folder is not empty and differs from the saved one.
  bool moved = false;
  // Badge notifications were just turned on.
  bool kick_badges = false;

  friend bool operator==(const SaveSteps&, const SaveSteps&) = default;
};
SaveSteps PlanSave(const config::Settings& snapshot, const SettingsForm& form);
// The settings change Save writes: the three check boxes, the cache size
// when one is selected (a size saved outside the five stays as it is), the
// mount folder when it is not empty.
void ApplyForm(const SettingsForm& form, config::Settings& s);

class SettingsPage final : public QWidget {
 public:
  struct Args {
    config::Settings settings;
    agent::Status status;
    // The engine's modes, "drive" first.
    std::vector<std::string> modes;
    bool trayless = false;
    std::string default_mount_point;
    std::string version;
    QWidget* dialog_parent = nullptr;
  };
  struct Hooks {
    std::function<void()> save;
    std::function<void()> activity;
    std::function<void()> s3_keys;
    std::function<void()> badges;
    std::function<void()> review_terms;
    std::function<void()> upgrade;
    std::function<void()> open_log_folder;
    std::function<void()> check_update;
    std::function<void()> uninstall;
    std::function<void()> open_drive;
    std::function<void()> logout;
    std::function<void()> quit;
  };

  SettingsPage(const Args& args, Hooks hooks);

  SettingsForm Form() const;
  // The plan section's label and terms button for a load's result.
  void ShowPlan(const PlanView& view);

  QLabel* account = nullptr;
  // Only when signed in.
  QLabel* status = nullptr;
  QLabel* plan = nullptr;
  QPushButton* review_terms = nullptr;
  QPushButton* upgrade = nullptr;
  QPushButton* activity = nullptr;
  QPushButton* s3_keys = nullptr;
  QPushButton* badges = nullptr;
  QCheckBox* badge_notifications = nullptr;
  // Only when more than one mode is offered.
  QComboBox* mode = nullptr;
  // Only in the "drive" mode.
  MountPicker folder;
  QComboBox* cache = nullptr;
  QCheckBox* auto_start = nullptr;
  QCheckBox* auto_update = nullptr;
  QLabel* about = nullptr;
  QPushButton* open_log_folder = nullptr;
  QPushButton* check_update = nullptr;
  QPushButton* uninstall = nullptr;
  // Only when trayless (the first two only when signed in).
  QPushButton* open_drive = nullptr;
  QPushButton* logout = nullptr;
  QPushButton* quit = nullptr;
  QLabel* version = nullptr;
  QPushButton* save = nullptr;

 private:
  std::string current_mode_;
  Hooks hooks_;
};

// The platform's note shown on the page: none on this one.
std::string AboutText();

}  // namespace zumro::app
