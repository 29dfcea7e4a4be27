/*
 * Builds the Settings page from a snapshot of settings and drive status, and holds the rules that
 * turn its widgets into changes. The constructor adds the rows that apply, leaves the members of
 * the others null, and connects the buttons to the hooks last. On Save the owner reads the widgets
 * with Form, lets PlanSave compare them with the snapshot, and writes them through ApplyForm
 * unless the mode changes. A plan load goes through PlanViewOf to ShowPlan. An empty string in a
 * form means that there is nothing to change for that field.
 */
#include "app/settings_page.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/storage_watcher.h"
#include "apiv2/errors.h"
#include "app/qt_util.h"
#include "app/texts.h"
#include "app/tray_view.h"

namespace zumro::app {
namespace {

// Also the mode that an empty saved mode stands for.
constexpr char kDriveMode[] = "drive";

struct ModeName {
  std::string_view mode;
  std::string_view name;
};
// Searched in both directions, so modes and names must each be unique. A mode without an entry
// here is not offered on the page.
constexpr ModeName kModeNames[] = {
    {"drive", "Drive letter"},
    {"native", "Folder in File Explorer (beta)"},
};

constexpr char kTraylessNote[] =
    "No system tray was found on this desktop, so Zumro Drive keeps running without an icon. Open "
    "Zumro Drive from your applications menu to come back to this window.";

QFrame* Separator() {
  auto* line = new QFrame();
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The widgets become children of the row. The stretch at the end takes the spare width and keeps
// them to the left.
QWidget* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QWidget();
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : widgets) box->addWidget(w);
  box->addStretch(1);
  return row;
}

// Connects a button to a hook that may be unset.
void Wire(QPushButton* button, QObject* owner, const std::function<void()>& hook) {
  // With owner as the context, the connection ends when the page is destroyed. The hook is copied
  // into the slot.
  QObject::connect(button, &QPushButton::clicked, owner, [hook] {
    if (hook) hook();
  });
}

}  // namespace

std::string SettingsStatus(const agent::Status& s) {
  std::string text = StatusHeadline(s);
  // Other states keep their message to themselves: a stopped drive with "rclone ended" shows the
  // headline alone.
  if (s.state == agent::kReconnecting && !s.message.empty()) text += "\n" + s.message;
  if (const std::string storage = agent::StorageLine(s); !storage.empty()) text += "\n" + storage;
  return text;
}

std::string ModeDisplayName(std::string_view mode) {
  for (const ModeName& m : kModeNames) {
    if (m.mode == mode) return std::string(m.name);
  }
  return "";
}

// The match is exact, so "Drive" gives "" although "Drive letter" is known.
std::string ModeOfDisplayName(std::string_view name) {
  for (const ModeName& m : kModeNames) {
    if (m.name == name) return std::string(m.mode);
  }
  return "";
}

// Each text is both the label shown and the value saved, so a saved size is found only if it is
// spelled the same.
const std::vector<std::string>& CacheSizes() {
  static const std::vector<std::string> sizes = {"5G", "10G", "20G", "50G", "100G"};
  return sizes;
}

std::string AboutText() { return ""; }

PlanView PlanViewOf(const base::Result<cli::PlanSummary>& plan) {
  if (!plan) {
    // The problem's code decides, not its HTTP status, so a 403 with another code gets the general
    // sentence below.
    if (const auto* p = base::As<apiv2::Problem>(plan.error());
        p != nullptr && p->code == "terms_required") {
      return {.text =
                  "Accept Zumro's Terms of Service and Privacy Policy to see your plan, "
                  "search and copy links.",
              .review_terms = true};
    }
    return {.text = "Your plan can't be shown right now (" + Friendly(plan.error()) + ")."};
  }
  std::string text;
  for (const std::string& line : plan->Lines()) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return {.text = text};
}

SaveSteps PlanSave(const config::Settings& snapshot, const SettingsForm& form) {
  SaveSteps steps;
  const std::string current = snapshot.mode.empty() ? kDriveMode : snapshot.mode;
  // An empty form mode means nothing was selected and switches nothing. An empty saved mode counts
  // as "drive", so choosing "drive" then is no change.
  if (!form.mode.empty() && form.mode != current) {
    steps.switch_mode = form.mode;
    return steps;
  }
  // With no folder saved, the default shown in the entry differs from "" and counts as moved.
  steps.moved = !form.folder.empty() && form.folder != snapshot.mount_point;
  steps.kick_badges = form.badge_notifications && !snapshot.badge_notifications;
  return steps;
}

void ApplyForm(const SettingsForm& form, config::Settings& s) {
  s.auto_start = form.auto_start;
  s.auto_update = form.auto_update;
  // No size selected means the saved one is not among the choices: it is
  // kept rather than erased.
  if (!form.cache.empty()) s.cache_max_size = form.cache;
  s.badge_notifications = form.badge_notifications;
  if (!form.folder.empty()) s.mount_point = form.folder;
}

SettingsPage::SettingsPage(const Args& args, Hooks hooks)
    : current_mode_(args.settings.mode.empty() ? kDriveMode : args.settings.mode),
      hooks_(std::move(hooks)) {
  const agent::Status& st = args.status;
  const bool signed_in = !st.email.empty();
  auto* box = new QVBoxLayout(this);

  auto* form = new QFormLayout();
  account = PlainLabel(signed_in ? st.email : "Not signed in");
  form->addRow("Account", account);
  // Signed out there is no status row, so users of the member must check it for null.
  if (signed_in) {
    status = PlainLabel(SettingsStatus(st));
    form->addRow("Status", status);
  }

  auto* plan_box = new QWidget();
  auto* plan_layout = new QVBoxLayout(plan_box);
  plan_layout->setContentsMargins(0, 0, 0, 0);
  plan = PlainLabel(signed_in ? "Loading your plan…" : "Sign in to see your plan.");
  plan_layout->addWidget(plan);
  review_terms = new QPushButton("Review terms…");
  // Stays hidden until ShowPlan gets a view that asks for the terms.
  review_terms->hide();
  upgrade = new QPushButton("Upgrade storage…");
  upgrade->setEnabled(signed_in);
  plan_layout->addWidget(Row({review_terms, upgrade}));
  form->addRow("Plan", plan_box);

  activity = new QPushButton("Account activity…");
  s3_keys = new QPushButton("S3 keys…");
  form->addRow("Security", Row({activity, s3_keys}));
  badges = new QPushButton("Badges…");
  badge_notifications = new QCheckBox("Badge notifications");
  badge_notifications->setChecked(args.settings.badge_notifications);
  form->addRow("Badges", Row({badges, badge_notifications}));
  for (QWidget* w :
       std::initializer_list<QWidget*>{activity, s3_keys, badges, badge_notifications}) {
    w->setEnabled(signed_in);
  }

  // Modes without a display name are dropped first; a choice is shown only if two or more remain.
  std::vector<std::string> offered;
  for (const std::string& m : args.modes) {
    if (!ModeDisplayName(m).empty()) offered.push_back(m);
  }
  if (offered.size() > 1) {
    mode = new QComboBox();
    mode->setAccessibleName("Show Zumro as");
    for (const std::string& m : offered) mode->addItem(Q(ModeDisplayName(m)));
    // An unknown current mode gives -1, which selects nothing. Form then reports "" and Save does
    // not switch.
    mode->setCurrentIndex(mode->findText(Q(ModeDisplayName(current_mode_))));
    form->addRow("Show Zumro as", mode);
  }
  // In another mode folder.read stays unset and cache null. Form turns both into "", and ApplyForm
  // keeps the saved values.
  if (current_mode_ == kDriveMode) {
    folder =
        NewMountPicker(args.settings.mount_point, args.default_mount_point, args.dialog_parent);
    form->addRow("Folder", folder.row);
    cache = new QComboBox();
    cache->setAccessibleName("Local cache");
    for (const std::string& size : CacheSizes()) cache->addItem(Q(size));
    const auto& sizes = CacheSizes();
    const auto at = std::find(sizes.begin(), sizes.end(), args.settings.cache_max_size);
    // A saved "50G" selects index 3; "15G" is not in the list and gives -1, no selection.
    cache->setCurrentIndex(at == sizes.end() ? -1 : static_cast<int>(at - sizes.begin()));
    form->addRow("Local cache", cache);
  }
  box->addLayout(form);

  auto_start = new QCheckBox("Start Zumro Drive when I sign in to this computer");
  auto_start->setChecked(args.settings.auto_start);
  box->addWidget(auto_start);
  auto_update = new QCheckBox("Install updates automatically");
  auto_update->setChecked(args.settings.auto_update);
  box->addWidget(auto_update);
  about = PlainLabel(AboutText());
  box->addWidget(about);

  open_log_folder = new QPushButton("Open Log Folder");
  check_update = new QPushButton("Check for Updates");
  uninstall = new QPushButton("Uninstall Zumro Drive…");
  uninstall->setFlat(true);
  box->addWidget(Row({open_log_folder, check_update, uninstall}));

  // Without a tray icon the window itself has to offer opening the drive, logging out and
  // quitting.
  if (args.trayless) {
    box->addWidget(Separator());
    box->addWidget(PlainLabel(kTraylessNote));
    auto* row = new QWidget();
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    if (signed_in) {
      open_drive = new QPushButton("Open Zumro Drive");
      logout = new QPushButton("Log Out…");
      buttons->addWidget(open_drive);
      buttons->addWidget(logout);
    }
    quit = new QPushButton("Quit Zumro Drive");
    buttons->addWidget(quit);
    buttons->addStretch(1);
    box->addWidget(row);
  }

  box->addWidget(Separator());
  auto* bar = new QHBoxLayout();
  version = PlainLabel("Zumro Drive " + args.version, false);
  save = new QPushButton("Save");
  save->setDefault(true);
  bar->addWidget(version);
  bar->addStretch(1);
  bar->addWidget(save);
  box->addLayout(bar);

  // Connected only now that the widgets exist. The last three may be null, hence their checks.
  Wire(save, this, hooks_.save);
  Wire(activity, this, hooks_.activity);
  Wire(s3_keys, this, hooks_.s3_keys);
  Wire(badges, this, hooks_.badges);
  Wire(review_terms, this, hooks_.review_terms);
  Wire(upgrade, this, hooks_.upgrade);
  Wire(open_log_folder, this, hooks_.open_log_folder);
  Wire(check_update, this, hooks_.check_update);
  Wire(uninstall, this, hooks_.uninstall);
  if (open_drive != nullptr) Wire(open_drive, this, hooks_.open_drive);
  if (logout != nullptr) Wire(logout, this, hooks_.logout);
  if (quit != nullptr) Wire(quit, this, hooks_.quit);
}

// Reads the widgets as they are at the call and changes nothing. Missing widgets fall back to the
// current mode or to "".
SettingsForm SettingsPage::Form() const {
  SettingsForm f;
  f.mode = mode != nullptr ? ModeOfDisplayName(S(mode->currentText())) : current_mode_;
  f.folder = folder.read ? folder.read() : "";
  f.cache = cache != nullptr && cache->currentIndex() >= 0 ? S(cache->currentText()) : "";
  f.auto_start = auto_start->isChecked();
  f.auto_update = auto_update->isChecked();
  f.badge_notifications = badge_notifications->isChecked();
  return f;
}

// Sets the button both ways, so a later load without the terms problem hides it again.
void SettingsPage::ShowPlan(const PlanView& view) {
  plan->setText(Q(view.text));
  review_terms->setVisible(view.review_terms);
}

}  // namespace zumro::app
