/*
 * Turns an engine status into the texts and menu entries of the tray. StatusHeadline picks the one
 * line for the state; MakeTrayView puts it beside account, storage and update data in a plain
 * value; TrayMenu lays that value out as entries, and MenuText escapes a label for display.
 * TrayTooltip and NoticeFor work straight from the status. Nothing is kept between calls, so a
 * caller that wants to spot a change has to hold the earlier state or view itself.
 */
#include "app/tray_view.h"

#include <fmt/format.h>

#include "agent/storage_watcher.h"
#include "apiv2/format_bytes.h"

namespace zumro::app {
namespace {

// Counts the "Zumro Drive — " prefix too, which is 14 code points, so a headline of up to 49 fits.
constexpr size_t kTooltipLimit = 63;

// Code points of UTF-8 text: the bytes that do not continue a sequence.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes are 10xxxxxx, so "—" (E2 80 94) adds one for E2 and nothing for the other
    // two.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// An empty result tells StatusHeadline that there is nothing to upload, so zero must not become a
// text.
std::string UploadPart(const agent::Status& s) {
  const int64_t n = s.Pending();
  if (n <= 0) return "";
  return fmt::format("Uploading {} file(s) — {} left", n, agent::HumanBytes(s.pending_bytes));
}

}  // namespace

std::string DeletingLine(const agent::Status& s) {
  if (s.Deleting() <= 0) return "";
  return fmt::format("Deleting in Zumro: {} of {}", agent::HumanCount(s.deletes_done),
                     agent::HumanCount(s.deletes_queued));
}

std::string StatusHeadline(const agent::Status& s) {
  const std::string_view state = s.state;
  if (state == agent::kMounted) {
    const std::string up = UploadPart(s);
    const std::string del = DeletingLine(s);
    if (up.empty() && del.empty()) return "Zumro is up to date";
    if (up.empty()) return del;
    if (del.empty()) return up;
    return up + " · " + del;
  }
  if (state == agent::kStopped) return "Drive disconnected";
  if (state == agent::kStarting) return "Connecting to Zumro…";
  if (state == agent::kRetrying) return "Reconnecting to Zumro…";
  if (state == agent::kStopping) return "Disconnecting…";
  if (state == agent::kNeedsLogin) return "Sign-in needed";
  if (state == agent::kReconnecting) {
    // Waiting uploads hide waiting deletions: with 4 uploads and 9 deletions the line names only
    // the 4.
    if (const int64_t n = s.Pending(); n > 0) {
      return fmt::format("Offline — reconnecting to Zumro ({} file(s) waiting to upload)", n);
    }
    if (const int64_t d = s.Deleting(); d > 0) {
      return fmt::format("Offline — reconnecting to Zumro ({} deletion(s) waiting)",
                         agent::HumanCount(d));
    }
    return "Offline — reconnecting to Zumro…";
  }
  // Reached when signed out and for any state string not listed above, so a new state needs its
  // own line before this.
  return "Not signed in";
}

std::string TrayTooltip(std::string_view headline, const agent::Status& s) {
  std::string full = "Zumro Drive — " + std::string(headline);
  // The short form has only deletion and upload counts, so it is kept to the mounted state:
  // offline it would hide that the connection is gone.
  if (CodePoints(full) <= kTooltipLimit || s.state != agent::kMounted || s.Deleting() <= 0) {
    return full;
  }
  std::string shorter =
      fmt::format("Zumro Drive — Deleting {} of {}", agent::HumanCount(s.deletes_done),
                  agent::HumanCount(s.deletes_queued));
  if (s.Pending() > 0) shorter += fmt::format(" · uploading {}", s.Pending());
  return shorter;
}

TrayView MakeTrayView(const agent::Status& s, const TrayExtras& extras) {
  TrayView v;
  v.headline = StatusHeadline(s);
  v.account = s.email;
  v.signed_in = !s.email.empty();
  // Without an account the warning stays empty. With one, a warning takes the place of the plain
  // usage line below, so at most one of the two is set.
  if (v.signed_in) v.storage_warn = agent::StorageLine(s);
  if (s.quota_bytes > 0 && v.storage_warn.empty()) {
    v.storage =
        apiv2::FormatBytes(s.used_bytes) + " of " + apiv2::FormatBytes(s.quota_bytes) + " used";
  }
  v.mount_point = s.mount_point;
  v.pending = s.Pending();
  // True while reconnecting as well, which keeps Open and Refresh in the menu when offline.
  v.mounted = agent::Up(s.state);
  v.update_version = extras.update_version;
  v.update_restart = extras.update_restart;
  v.news_version = extras.news_version;
  return v;
}

std::vector<TrayEntry> TrayMenu(const TrayView& v) {
  std::vector<TrayEntry> m;
  auto item = [&m](std::string label, TrayAction action) {
    m.push_back({.label = std::move(label), .enabled = true, .action = action});
  };
  auto text = [&m](std::string label) {
    m.push_back({.label = std::move(label), .enabled = false});
  };
  auto separator = [&m] { m.push_back({.enabled = false, .separator = true}); };

  text(v.headline);
  if (!v.storage_warn.empty()) {
    text(v.storage_warn);
    item("Get More Space…", TrayAction::kGetMoreSpace);
  }
  if (v.mounted) {
    item("Open Zumro Drive (" + v.mount_point + ")", TrayAction::kOpenDrive);
    if (v.pending >= 1) item("Upload Pending Files Now", TrayAction::kFlushUploads);
    item("Refresh File List", TrayAction::kRefresh);
  } else if (v.signed_in) {
    item("Connect Drive", TrayAction::kConnect);
  } else {
    item("Sign In…", TrayAction::kSignIn);
  }
  separator();
  if (v.signed_in) {
    text(v.account);
    if (!v.storage.empty()) text(v.storage);
  }
  item("Zumro Dashboard", TrayAction::kDashboard);
  item("Settings…", TrayAction::kSettings);
  if (v.signed_in) {
    item("Badges…", TrayAction::kBadges);
    item("S3 Keys…", TrayAction::kS3Keys);
  }
  // A restart that is due wins over the version: with both set, only the restart entry appears.
  if (v.update_restart) {
    item("Restart to Finish Update…", TrayAction::kInstallUpdate);
  } else if (!v.update_version.empty()) {
    item("Install Update " + v.update_version + "…", TrayAction::kInstallUpdate);
  }
  if (!v.news_version.empty()) {
    item("What's New in " + v.news_version + "…", TrayAction::kWhatsNew);
  }
  if (v.signed_in) item("Log Out…", TrayAction::kLogout);
  separator();
  item("Quit Zumro Drive", TrayAction::kQuit);
  return m;
}

std::string MenuText(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 4);
  bool ampersand_seen = false;
  for (char c : label) {
    if (c == '_') {
      // "a&b&c_d" comes out as "a&&b&c__d": each underscore doubles, but only the first ampersand.
      out += "__";
    } else if (c == '&' && !ampersand_seen) {
      // Qt turns this pair's first half into dbusmenu's mark, which then
      // marks the "&" itself.
      out += "&&";
      ampersand_seen = true;
    } else {
      out += c;
    }
  }
  return out;
}

StatusNotice NoticeFor(std::string_view previous, const agent::Status& s) {
  // A new message within the same state raises nothing; only a change of state does.
  if (s.state == previous) return {};
  const std::string_view state = s.state;
  if (state == agent::kMounted) {
    if (previous == agent::kReconnecting) {
      return {.text = "Connected to Zumro again. Changes made meanwhile are uploading."};
    }
    std::string text = "Your Zumro drive is ready at " + s.mount_point;
    if (!s.message.empty()) text += ". " + s.message;
    return {.text = std::move(text)};
  }
  // An empty message makes an empty text, which means no notice, so a stop without a reason stays
  // silent.
  if (state == agent::kStopped) return {.text = s.message};
  if (state == agent::kNeedsLogin) return {.text = std::string(kNeedsLoginText), .sign_in = true};
  if (state == agent::kReconnecting) {
    return {.text =
                "Can't reach Zumro. Files on this computer still open, and your changes upload "
                "when the connection is back."};
  }
  return {};
}

}  // namespace zumro::app
