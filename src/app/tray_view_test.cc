/*
 * Pins the exact words, order and actions of the tray's texts for given statuses, largely as
 * tables of input and expected output. Labels flattens a menu to strings, so that one list shows
 * order, separators and disabled entries at once, and Mounted gives the signed-in status that
 * several tests start from. No running engine or widget is needed. Texts are compared whole, so a
 * changed word in the code needs the same change here.
 */
#include "app/tray_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zumro::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Counters and quota are left at their defaults, so by itself it reads as up to date, with no
// usage line.
agent::Status Mounted() {
  agent::Status s;
  s.state = agent::kMounted;
  s.email = "ann@example.com";
  s.mount_point = "/home/ann/Zumro";
  return s;
}

// The states are written as literal strings rather than the agent constants, so a changed constant
// value fails here too.
TEST(StatusHeadline, ByState) {
  struct Case {
    std::string name;
    agent::Status status;
    std::string want;
  };
  auto with = [](std::string state, auto change) {
    agent::Status s;
    s.state = std::move(state);
    change(s);
    return s;
  };
  auto none = [](agent::Status&) {};
  const std::vector<Case> cases = {
      {"mounted, idle", with("mounted", none), "Zumro is up to date"},
      {"mounted, uploading",
       with("mounted",
            [](agent::Status& s) {
              // Pending counts queued and running uploads together: 2 + 1 gives the 3 in the text,
              // and 2,500,000 bytes read as 2.5 MB, in steps of 1000.
              s.uploads_queued = 2;
              s.uploads_in_progress = 1;
              s.pending_bytes = 2'500'000;
            }),
       "Uploading 3 file(s) — 2.5 MB left"},
      {"mounted, deleting",
       with("mounted",
            [](agent::Status& s) {
              s.deletes_queued = 1500;
              s.deletes_done = 250;
            }),
       "Deleting in Zumro: 250 of 1,500"},
      {"mounted, both",
       with("mounted",
            [](agent::Status& s) {
              s.uploads_queued = 1;
              s.pending_bytes = 999;
              s.deletes_queued = 2;
            }),
       "Uploading 1 file(s) — 999 B left · Deleting in Zumro: 0 of 2"},
      {"mounted, all deleted",
       with("mounted",
            [](agent::Status& s) {
              // With 4 of 4 done nothing is left to delete, so the line is gone although the
              // counters are not zero.
              s.deletes_queued = 4;
              s.deletes_done = 4;
            }),
       "Zumro is up to date"},
      {"stopped", with("stopped", none), "Drive disconnected"},
      {"starting", with("starting", none), "Connecting to Zumro…"},
      {"retrying", with("retrying", none), "Reconnecting to Zumro…"},
      {"stopping", with("stopping", none), "Disconnecting…"},
      {"needs_login", with("needs_login", none), "Sign-in needed"},
      {"reconnecting, uploads",
       with("reconnecting",
            [](agent::Status& s) {
              s.uploads_queued = 4;
              s.deletes_queued = 9;
            }),
       "Offline — reconnecting to Zumro (4 file(s) waiting to upload)"},
      {"reconnecting, deletions",
       with("reconnecting", [](agent::Status& s) { s.deletes_queued = 1234; }),
       "Offline — reconnecting to Zumro (1,234 deletion(s) waiting)"},
      {"reconnecting", with("reconnecting", none), "Offline — reconnecting to Zumro…"},
      {"signed_out", with("signed_out", none), "Not signed in"},
      {"unknown", with("sideways", none), "Not signed in"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusHeadline(c.status), c.want) << c.name;
}

// The steps vary what TrayTooltip checks: length, state and outstanding deletions.
TEST(TrayTooltip, ShortensOnlyALongMountedDeletion) {
  agent::Status s = Mounted();
  EXPECT_EQ(TrayTooltip(StatusHeadline(s), s), "Zumro Drive — Zumro is up to date");

  // 63 code points exactly: kept (the dashes and dots count once each).
  const std::string headline63 = std::string(63 - 14, 'x');
  // With a deletion running and the state mounted, length alone decides; 14 for the prefix plus 49
  // is 63, which still fits.
  s.deletes_queued = 5;
  EXPECT_EQ(TrayTooltip(headline63, s), "Zumro Drive — " + headline63);

  s.uploads_queued = 12;
  s.pending_bytes = 123'456'789;
  s.deletes_queued = 1'234'567;
  s.deletes_done = 1'000;
  const std::string long_headline = StatusHeadline(s);
  EXPECT_EQ(TrayTooltip(long_headline, s),
            "Zumro Drive — Deleting 1,000 of 1,234,567 · uploading 12");
  // The old long headline is passed again: the short form takes its counts from the status, so the
  // upload part goes away though the headline still has it.
  s.uploads_queued = 0;
  EXPECT_EQ(TrayTooltip(long_headline, s), "Zumro Drive — Deleting 1,000 of 1,234,567");

  // Long, but not deleting, or not mounted: the whole headline.
  agent::Status offline = s;
  offline.state = agent::kReconnecting;
  EXPECT_EQ(TrayTooltip(long_headline, offline), "Zumro Drive — " + long_headline);
  agent::Status no_deletes = Mounted();
  EXPECT_EQ(TrayTooltip(headline63 + "y", no_deletes), "Zumro Drive — " + headline63 + "y");
}

std::vector<std::string> Labels(const std::vector<TrayEntry>& menu) {
  std::vector<std::string> out;
  for (const TrayEntry& e : menu) {
    // Asked first, since a separator is a disabled entry with an empty label and would otherwise
    // read as "[]".
    if (e.separator) {
      out.push_back("---");
    } else {
      out.push_back(e.enabled ? e.label : "[" + e.label + "]");
    }
  }
  return out;
}

TEST(TrayMenu, PerState) {
  struct Case {
    std::string name;
    agent::Status status;
    TrayExtras extras;
    std::vector<std::string> want;
  };
  // A default status has no email, which takes out the account, Badges, S3 Keys and Log Out
  // entries.
  agent::Status signed_out;
  agent::Status stopped = Mounted();
  stopped.state = agent::kStopped;
  agent::Status mounted = Mounted();
  // 1.5 of 10 GB is 15 percent and brings no warning, so the plain usage line shows below the
  // account.
  mounted.quota_bytes = 10'000'000'000;
  mounted.used_bytes = 1'500'000'000;
  agent::Status uploading = Mounted();
  // Offline but still up: the drive entries stay, and the one running upload brings Upload Pending
  // Files Now.
  uploading.state = agent::kReconnecting;
  uploading.uploads_in_progress = 1;
  agent::Status nearly_full = Mounted();
  nearly_full.quota_bytes = 10'000'000'000;
  nearly_full.used_bytes = 8'500'000'000;
  // 85 percent is enough for the warning line, which moves the usage to the top, adds Get More
  // Space and drops the line under the account.
  agent::ApplyUsage(nearly_full, nearly_full.used_bytes, nearly_full.quota_bytes);

  const std::vector<Case> cases = {
      {"signed out",
       signed_out,
       {},
       {"[Not signed in]", "Sign In…", "---", "Zumro Dashboard", "Settings…", "---",
        "Quit Zumro Drive"}},
      {"signed in, stopped",
       stopped,
       {},
       {"[Drive disconnected]", "Connect Drive", "---", "[ann@example.com]", "Zumro Dashboard",
        "Settings…", "Badges…", "S3 Keys…", "Log Out…", "---", "Quit Zumro Drive"}},
      {"mounted with a quota",
       mounted,
       {},
       {"[Zumro is up to date]", "Open Zumro Drive (/home/ann/Zumro)", "Refresh File List", "---",
        "[ann@example.com]", "[1.5 GB of 10 GB used]", "Zumro Dashboard", "Settings…", "Badges…",
        "S3 Keys…", "Log Out…", "---", "Quit Zumro Drive"}},
      {"reconnecting with an upload",
       uploading,
       {},
       {"[Offline — reconnecting to Zumro (1 file(s) waiting to upload)]",
        "Open Zumro Drive (/home/ann/Zumro)", "Upload Pending Files Now", "Refresh File List",
        "---", "[ann@example.com]", "Zumro Dashboard", "Settings…", "Badges…", "S3 Keys…",
        "Log Out…", "---", "Quit Zumro Drive"}},
      {"storage warning replaces the usage",
       nearly_full,
       {},
       {"[Zumro is up to date]", "[8.5 GB of 10 GB used — 85% full]", "Get More Space…",
        "Open Zumro Drive (/home/ann/Zumro)", "Refresh File List", "---", "[ann@example.com]",
        "Zumro Dashboard", "Settings…", "Badges…", "S3 Keys…", "Log Out…", "---",
        "Quit Zumro Drive"}},
      {"update to install and news",
       stopped,
       {.update_version = "3.3.0", .update_restart = false, .news_version = "3.2.3"},
       {"[Drive disconnected]", "Connect Drive", "---", "[ann@example.com]", "Zumro Dashboard",
        "Settings…", "Badges…", "S3 Keys…", "Install Update 3.3.0…", "What's New in 3.2.3…",
        "Log Out…", "---", "Quit Zumro Drive"}},
      {"update that needs a restart",
       signed_out,
       {.update_version = "3.3.0", .update_restart = true},
       {"[Not signed in]", "Sign In…", "---", "Zumro Dashboard", "Settings…",
        "Restart to Finish Update…", "---", "Quit Zumro Drive"}},
  };
  for (const Case& c : cases) {
    // Goes through MakeTrayView and TrayMenu together, so an update or news field that is not
    // copied into the view shows up as a missing entry.
    EXPECT_THAT(Labels(TrayMenu(MakeTrayView(c.status, c.extras))), ElementsAreArray(c.want))
        << c.name;
  }
}

TEST(TrayMenu, ActionsAndTheQuitEntry) {
  const std::vector<TrayEntry> menu = TrayMenu(MakeTrayView(Mounted(), {}));
  EXPECT_EQ(menu.front().action, TrayAction::kNone);
  EXPECT_FALSE(menu.front().enabled);
  // Index 1 holds only without a storage warning, which would put its line and Get More Space in
  // between.
  EXPECT_EQ(menu[1].action, TrayAction::kOpenDrive);
  EXPECT_EQ(menu.back().action, TrayAction::kQuit);
}

// RefreshTray rebuilds the menu when two views differ, so a field the menu does not use must stay
// out of TrayView, or busy counters would rebuild it again and again.
TEST(TrayView, CountersTheMenuDoesNotShowChangeNothing) {
  agent::Status a = Mounted();
  agent::Status b = a;
  b.transfers = 7;
  b.since = base::Time::FromUnix(1000, 0);
  EXPECT_EQ(MakeTrayView(a, {}), MakeTrayView(b, {}));
  // One queued upload changes both the headline and the pending count, so the views must differ.
  b.uploads_queued = 1;
  EXPECT_NE(MakeTrayView(a, {}), MakeTrayView(b, {}));
}

TEST(MenuText, ShowsUnderscoresAndAmpersandsAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Quit Zumro Drive", "Quit Zumro Drive"},
      {"first_last@example.com", "first__last@example.com"},
      {"Open Zumro Drive (/home/a&b/Zumro)", "Open Zumro Drive (/home/a&&b/Zumro)"},
      {"a&b&c_d", "a&&b&c__d"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(MenuText(label), want) << label;
}

TEST(NoticeFor, Transitions) {
  struct Case {
    std::string previous;
    std::string state;
    std::string message;
    StatusNotice want;
  };
  const std::string ready = "Your Zumro drive is ready at /home/ann/Zumro";
  // Some changes of state are silent as well: a stop without a message, a start and a sign-out
  // raise nothing.
  const std::vector<Case> cases = {
      {"", "mounted", "", {.text = ready}},
      {"starting", "mounted", "", {.text = ready}},
      {"retrying", "mounted", "2 files were kept", {.text = ready + ". 2 files were kept"}},
      {"reconnecting",
       "mounted",
       "",
       {.text = "Connected to Zumro again. Changes made meanwhile are uploading."}},
      {"mounted", "mounted", "another message", {}},
      {"mounted", "stopped", "", {}},
      {"mounted", "stopped", "rclone stopped", {.text = "rclone stopped"}},
      {"mounted",
       "needs_login",
       "",
       {.text = "Zumro did not accept your saved password. Please sign in again.",
        .sign_in = true}},
      {"mounted",
       "reconnecting",
       "",
       {.text = "Can't reach Zumro. Files on this computer still open, and your changes upload "
                "when the connection is back."}},
      {"mounted", "starting", "", {}},
      {"stopped", "signed_out", "", {}},
  };
  for (const Case& c : cases) {
    // The mount point is set in every case, as the ready text needs it; state and message are then
    // the case's own.
    agent::Status s = Mounted();
    s.state = c.state;
    s.message = c.message;
    EXPECT_EQ(NoticeFor(c.previous, s), c.want) << c.previous << " -> " << c.state;
  }
}

}  // namespace
}  // namespace zumro::app
