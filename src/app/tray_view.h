// What the tray shows for an engine status, and what the app tells the user
// when the status changes: pure functions of the status, so that the tray
// code (ui.cc) only turns them into widgets.
//
//   TrayView view = MakeTrayView(status, {.update_version = ...});
//   if (view != last) SetMenu(TrayMenu(view));
//   StatusNotice n = NoticeFor(previous_state, status);
//
// Thread-safe: pure functions and plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/status.h"

namespace zumro::app {

// The one-line status of the tray's first entry and the Settings page.
std::string StatusHeadline(const agent::Status& s);
// "Deleting in Zumro: <done> of <queued>", empty while nothing is deleted.
std::string DeletingLine(const agent::Status& s);
// "Zumro Drive — <headline>", or the short deletion form when that is longer
// than 63 code points while mounted and deleting.
std::string TrayTooltip(std::string_view headline, const agent::Status& s);

// What the app knows beside the status that the menu shows.
struct TrayExtras {
  std::string update_version;
  bool update_restart = false;
  std::string news_version;
};

// What the tray menu shows; the menu is rebuilt only when it changes.
struct TrayView {
  std::string headline;
  std::string account;
  std::string storage;
  std::string mount_point;
  std::string storage_warn;
  int64_t pending = 0;
  bool signed_in = false;
  bool mounted = false;
  std::string update_version;
  bool update_restart = false;
  std::string news_version;

  friend bool operator==(const TrayView&, const TrayView&) = default;
};
TrayView MakeTrayView(const agent::Status& s, const TrayExtras& extras);

// What a menu entry does when picked.
enum class TrayAction {
  kNone,
  kGetMoreSpace,
  kOpenDrive,
  kFlushUploads,
  kRefresh,
  kConnect,
  kSignIn,
  kDashboard,
  kSettings,
  kBadges,
  kS3Keys,
  kInstallUpdate,
  kWhatsNew,
  kLogout,
  kQuit,
};

struct TrayEntry {
  // Empty for a separator.
  std::string label;
  // Disabled entries show text only.
  bool enabled = true;
  TrayAction action = TrayAction::kNone;
  bool separator = false;

  friend bool operator==(const TrayEntry&, const TrayEntry&) = default;
};
// The tray menu of a view, top to bottom.
std::vector<TrayEntry> TrayMenu(const TrayView& v);

// A label as a menu entry's text: Qt takes "&" as a mnemonic mark and the
// desktop's menu protocol (dbusmenu) takes "_" as one, and Qt hands "_" on
// as it is and turns only the first "&" into "_". The text given here makes
// the tray show the label as written.
std::string MenuText(std::string_view label);

// What a status change tells the user.
struct StatusNotice {
  // The notification's text; empty: none.
  std::string text;
  // Open the Sign In page with text as its message.
  bool sign_in = false;

  friend bool operator==(const StatusNotice&, const StatusNotice&) = default;
};
// The notice for the new status s after the previous state; none when the
// state did not change.
StatusNotice NoticeFor(std::string_view previous, const agent::Status& s);

// The sentence of the needs-login notice and Sign In message.
inline constexpr std::string_view kNeedsLoginText =
    "Zumro did not accept your saved password. Please sign in again.";

}  // namespace zumro::app
