// The Settings page: its pure pieces as tables, and its flows on a runtime
// of the test's own (its engine on a scripted drive, the saved login in the
// credentials file) signed in to the account service's stand-in, the
// toolkit on the offscreen platform, notifications recorded.
#include "app/settings_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFormLayout>
#include <QMessageBox>

#include "agent/fake_backend.h"
#include "agent/storage_watcher.h"
#include "apiv2/errors.h"
#include "app/testing.h"
#include "app/qt_util.h"
#include "app/ui.h"
#include "autostart/manager.h"
#include "base/testing.h"
#include "cli/runtime.h"
#include "config/settings.h"
#include "paths/dirs.h"
#include "testbed/account_service.h"
#include "version/version.h"

namespace zumro::app {
namespace {

using testing::Until;
using testing::VisibleBox;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr char kAnn[] = "ann@example.com";
constexpr char kPassword[] = "pw-1";
// Written out again here so that a change of the page's wording fails the tests.
constexpr char kTermsSentence[] =
    "Accept Zumro's Terms of Service and Privacy Policy to see your plan, search and copy links.";

// Each case gives one engine status and the whole text expected for it, line breaks included.
TEST(SettingsStatusTest, Table) {
  struct Case {
    std::string name;
    agent::Status s;
    std::string want;
  };
  agent::Status mounted;
  mounted.state = agent::kMounted;
  agent::Status uploading = mounted;
  // The 2000 bytes below are expected as "2.0 KB", so sizes count in thousands.
  uploading.uploads_queued = 2;
  uploading.pending_bytes = 2000;
  agent::Status offline;
  offline.state = agent::kReconnecting;
  offline.message = "Can't reach Zumro";
  agent::Status stopped;
  stopped.state = agent::kStopped;
  // Set on purpose: the expected text leaves it out, since only the reconnecting state shows its
  // message.
  stopped.message = "rclone ended";
  agent::Status nearly_full = mounted;
  // 85 GB used of 100 GB is 85%, enough for StorageLine to have something to say.
  nearly_full.quota_bytes = 100'000'000'000;
  nearly_full.used_bytes = 85'000'000'000;
  const std::vector<Case> cases = {
      {"up to date", mounted, "Zumro is up to date"},
      {"uploading", uploading, "Uploading 2 file(s) — 2.0 KB left"},
      {"reconnecting with its message", offline,
       "Offline — reconnecting to Zumro…\nCan't reach Zumro"},
      {"another state's message is not shown", stopped, "Drive disconnected"},
      {"storage line", nearly_full, "Zumro is up to date\n" + agent::StorageLine(nearly_full)},
  };
  for (const Case& c : cases) EXPECT_EQ(SettingsStatus(c.s), c.want) << c.name;
  // Makes sure the storage case above really has a second line to compare.
  EXPECT_FALSE(agent::StorageLine(nearly_full).empty());
}

// Covers the ways a load can end: the terms problem, another problem, a timeout and a summary.
// Only the first may ask for the terms button.
TEST(PlanViewTest, Table) {
  cli::PlanSummary summary;
  summary.subscription.plan.name = "Plus";
  summary.subscription.status = "active";
  struct Case {
    std::string name;
    base::Result<cli::PlanSummary> plan;
    PlanView want;
  };
  const std::vector<Case> cases = {
      {"terms first",
       base::Fail(apiv2::ProblemError({.status = 403, .code = "terms_required"})),
       {kTermsSentence, true}},
      {"other problem",
       base::Fail(apiv2::ProblemError({.status = 503, .code = "unavailable", .title = "Down."})),
       {"Your plan can't be shown right now (Down.).", false}},
      {"too slow",
       base::Fail(base::kErrDeadlineExceeded),
       {"Your plan can't be shown right now (Zumro took too long to answer. Check your internet "
        "connection and try again.).",
        false}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanViewOf(c.plan), c.want) << c.name;

  // The expected text is joined here by the test's own loop, so the separators are checked as well
  // as the lines.
  std::string lines;
  for (const std::string& l : summary.Lines()) lines += (lines.empty() ? "" : "\n") + l;
  EXPECT_EQ(PlanViewOf(summary), (PlanView{lines, false}));
  // With a single line the join would never put in a newline, and the check above would prove
  // little.
  EXPECT_GT(summary.Lines().size(), 1u) << "joined by newlines";
}

// Two tables: the first checks which steps PlanSave picks, the second what ApplyForm writes.
TEST(SaveStepsTest, Table) {
  config::Settings saved = config::Defaults();
  saved.mount_point = "/home/ann/Zumro";
  saved.badge_notifications = false;
  // Not among the offered sizes, which is why the untouched form below has an empty cache.
  saved.cache_max_size = "15G";
  // The form of a page on which nothing was changed; the cases start from it and alter one thing
  // or two.
  const SettingsForm same{.mode = "drive", .folder = "/home/ann/Zumro", .cache = ""};
  struct Case {
    std::string name;
    config::Settings snapshot;
    SettingsForm form;
    SaveSteps want;
  };
  config::Settings no_folder = saved;
  no_folder.mount_point.clear();
  config::Settings native = saved;
  native.mode = "native";
  config::Settings badges_on = saved;
  badges_on.badge_notifications = true;
  // Copies the untouched form before changing it, so the cases do not affect each other.
  auto with = [&](auto change) {
    SettingsForm f = same;
    change(f);
    return f;
  };
  // The expected steps are in the order switch_mode, moved, kick_badges; {} means a plain save
  // with nothing to follow.
  const std::vector<Case> cases = {
      {"nothing changed", saved, same, {}},
      {"folder moved",
       saved,
       with([](SettingsForm& f) { f.folder = "/data/Zumro"; }),
       {"", true, false}},
      {"folder cleared: not moved", saved, with([](SettingsForm& f) { f.folder = ""; }), {}},
      {"no folder saved: the default shown counts as moved", no_folder, same, {"", true, false}},
      {"mode and folder: the mode alone",
       saved,
       with([](SettingsForm& f) {
         f.mode = "native";
         // This folder would count as moved on its own, but PlanSave returns at the mode change,
         // so moved is expected false.
         f.folder = "/data/Zumro";
       }),
       {"native", false, false}},
      {"empty saved mode is drive", saved, with([](SettingsForm& f) { f.mode = "drive"; }), {}},
      {"back to drive", native, same, {"drive", false, false}},
      {"badge notifications turned on",
       saved,
       with([](SettingsForm& f) { f.badge_notifications = true; }),
       {"", false, true}},
      {"badge notifications left on",
       badges_on,
       with([](SettingsForm& f) { f.badge_notifications = true; }),
       {}},
      {"badge notifications turned off", badges_on, same, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanSave(c.snapshot, c.form), c.want) << c.name;

  struct Apply {
    std::string name;
    SettingsForm form;
    std::string cache;
    std::string mount_point;
  };
  // After the form come the expected cache size and mount folder. An empty form field must leave
  // "15G" and the saved folder standing.
  const std::vector<Apply> applies = {
      {"no size selected keeps the saved one", same, "15G", "/home/ann/Zumro"},
      {"a selected size", with([](SettingsForm& f) { f.cache = "50G"; }), "50G", "/home/ann/Zumro"},
      {"an empty folder keeps the saved one", with([](SettingsForm& f) { f.folder = ""; }), "15G",
       "/home/ann/Zumro"},
      {"a new folder", with([](SettingsForm& f) { f.folder = "/data/Zumro"; }), "15G",
       "/data/Zumro"},
  };
  for (const Apply& c : applies) {
    config::Settings s = saved;
    SettingsForm f = c.form;
    // The check boxes are set to the opposite of the saved values, so a field that ApplyForm
    // forgot would show up below.
    f.auto_start = !s.auto_start;
    f.auto_update = !s.auto_update;
    f.badge_notifications = true;
    ApplyForm(f, s);
    EXPECT_EQ(s.cache_max_size, c.cache) << c.name;
    EXPECT_EQ(s.mount_point, c.mount_point) << c.name;
    EXPECT_EQ(s.auto_start, f.auto_start) << c.name;
    EXPECT_EQ(s.auto_update, f.auto_update) << c.name;
    EXPECT_TRUE(s.badge_notifications) << c.name;
  }
}

// Both lookups need the whole text, and an unknown one gives "" and not an error.
TEST(ModeNamesTest, BothWays) {
  EXPECT_EQ(ModeDisplayName("drive"), "Drive letter");
  EXPECT_EQ(ModeDisplayName("native"), "Folder in File Explorer (beta)");
  EXPECT_EQ(ModeDisplayName("other"), "");
  EXPECT_EQ(ModeOfDisplayName("Folder in File Explorer (beta)"), "native");
  EXPECT_EQ(ModeOfDisplayName("Drive letter"), "drive");
  EXPECT_EQ(ModeOfDisplayName("Drive"), "");
}

// The texts in the form's label column, from top to bottom. Rows without a QLabel there are
// skipped, and a page without a form gives an empty list.
std::vector<std::string> RowLabels(SettingsPage* page) {
  std::vector<std::string> out;
  auto* form = page->findChild<QFormLayout*>();
  for (int i = 0; form != nullptr && i < form->rowCount(); ++i) {
    auto* item = form->itemAt(i, QFormLayout::LabelRole);
    if (auto* label = item != nullptr ? qobject_cast<QLabel*>(item->widget()) : nullptr) {
      out.push_back(S(label->text()));
    }
  }
  return out;
}

// Each test gets its own home folder, account service, mounted engine and Ui. The order in SetUp
// matters: the files must be written before the runtime is built, and the drive mounted before the
// Ui exists.
class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestApp();
    // The service must be listening before BaseURL goes into the settings below.
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kAnn, kPassword);
    env_.Set("RIDIZAZ_HOME", home_.Join("zumro"));
    env_.Set("RIDIZAZ_API_URL", nullptr);
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.Join("xdg"));
    const paths::Dirs dirs = paths::Under(home_.Join("zumro"));
    ASSERT_TRUE(dirs.Ensure());
    config::Settings s = config::Defaults();
    s.email = kAnn;
    // Makes the engine take the login from the credentials file written below.
    s.credential_store = "file";
    s.api_url = service_.BaseURL();
    s.mount_point = home_.Join("Zumro");
    // Chosen outside CacheSizes, so in these tests the page starts with no size selected.
    s.cache_max_size = "15G";
    s.badge_notifications = false;
    ASSERT_TRUE(config::Save(dirs.SettingsFile(), s));
    // The file is a JSON object with the email as the key and the password as its value.
    base::testing::WriteFileOrDie(dirs.CredentialsFile(),
                                  std::string(R"({")") + kAnn + R"(":")" + kPassword + R"("})");
    ::chmod(dirs.CredentialsFile().c_str(), 0600);

    cli::RuntimeOptions o;
    // Swaps the engine's outside parts for the test's own: a fixed probe answer, the scripted
    // drive and an autostart that does nothing.
    o.deps = [this](agent::Deps& d) {
      d.probe = [](const base::Context&, const std::string&,
                   const zumro::Account&) -> base::Result<zumro::Info> {
        return zumro::Info{1, 100, 1};
      };
      d.legacy_quota = nullptr;
      d.drive_backend = backend_->Factory();
      d.autostart = std::make_shared<autostart::Noop>();
    };
    auto rt = cli::NewRuntimeWith(true, false, o);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
    // This counts as the first "Start" on the backend, so the tests expect 1 when nothing was
    // remounted and 2 after a move.
    ASSERT_TRUE(rt_->agent->Mount(base::Context::Background()));
    // Notifications land in notes_ as "title: body", and the short poll lets a purchase show
    // within the test's waiting time.
    ui_ = std::make_unique<Ui>(
        rt_, &testing::TestApp(),
        Ui::Options{
            .tray_host_present = [this] { return host_present_.load(); },
            .notifier = [this](const std::string& title,
                               const std::string& body) { notes_.push_back(title + ": " + body); },
            .checkout_poll = 20ms});
    ui_->SetUpTray();
  }

  void TearDown() override {
    service_.Release();
    // The Ui goes before the runtime because it works on the runtime's agent.
    ui_.reset();
    rt_.reset();
  }

  // Builds a new page at each call. Pointers from an earlier page must not be used after it, as
  // that page is replaced.
  SettingsPage* Open() {
    ui_->ShowSettings();
    auto* page = dynamic_cast<SettingsPage*>(ui_->Win().Page());
    EXPECT_NE(page, nullptr);
    EXPECT_EQ(ui_->Win().Window()->windowTitle(), "Zumro Drive — Settings");
    return page;
  }

  // Waits for the note, since it is posted from a task and may come after the step that caused it.
  bool Notified(const std::string& body) {
    return Until([&] {
      return std::find(notes_.begin(), notes_.end(), "Zumro Drive: " + body) != notes_.end();
    });
  }

  base::testing::ScopedEnv env_;
  base::testing::TempDir home_{"app-settings-"};
  testbed::AccountService service_;
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<cli::Runtime> rt_;
  std::unique_ptr<Ui> ui_;
  std::vector<std::string> notes_;
  std::atomic<bool> host_present_{true};
};

// The signed out case comes last: logging out cannot be undone within the loop, and the other
// cases need the login.
TEST_F(SettingsPageTest, RowsSignedInSignedOutAndTrayless) {
  struct Case {
    std::string name;
    bool signed_in;
    bool tray_host;
    std::vector<std::string> rows;
    std::vector<const char*> trayless_buttons;
  };
  const std::vector<Case> cases = {
      {"signed in",
       true,
       true,
       {"Account", "Status", "Plan", "Security", "Badges", "Folder", "Local cache"},
       {}},
      {"signed in, trayless",
       true,
       false,
       {"Account", "Status", "Plan", "Security", "Badges", "Folder", "Local cache"},
       {"Open Zumro Drive", "Log Out…", "Quit Zumro Drive"}},
      {"signed out, trayless",
       false,
       false,
       {"Account", "Plan", "Security", "Badges", "Folder", "Local cache"},
       {"Quit Zumro Drive"}},
  };
  for (const Case& c : cases) {
    if (!c.signed_in && !rt_->agent->Settings().email.empty()) {
      ASSERT_TRUE(rt_->agent->Logout(base::Context::Background(), true));
    }
    // Must be set before Open, because the page decides on its trayless part while it is built.
    host_present_ = c.tray_host;
    SettingsPage* page = Open();
    ASSERT_NE(page, nullptr);
    EXPECT_THAT(RowLabels(page), ElementsAreArray(c.rows)) << c.name;
    EXPECT_EQ(S(page->account->text()), c.signed_in ? kAnn : "Not signed in") << c.name;
    EXPECT_EQ(page->mode, nullptr) << "only the drive mode on this platform";
    for (QWidget* w : std::initializer_list<QWidget*>{page->activity, page->s3_keys, page->badges,
                                                      page->badge_notifications, page->upgrade}) {
      EXPECT_EQ(w->isEnabled(), c.signed_in) << c.name;
    }
    if (!c.signed_in) {
      EXPECT_EQ(S(page->plan->text()), "Sign in to see your plan.");
    }
    std::vector<std::string> trayless;
    // Buttons that were not built are null and skipped, so the list holds just what the page
    // offers.
    for (QPushButton* b : {page->open_drive, page->logout, page->quit}) {
      if (b != nullptr) trayless.push_back(S(b->text()));
    }
    EXPECT_THAT(trayless, ElementsAreArray(c.trayless_buttons)) << c.name;
    EXPECT_EQ(page->cache->currentIndex(), -1) << "15G is not one of the choices";
    EXPECT_EQ(S(page->version->text()), "Zumro Drive " + std::string(version::Version()));
    EXPECT_TRUE(page->save->isDefault());
  }
}

TEST_F(SettingsPageTest, StatusLabelFollowsTheEngineUntilItsPageGoes) {
  SettingsPage* page = Open();
  ASSERT_NE(page->status, nullptr);
  // A changed copy is handed to OnStatus directly; the engine's own status stays as it was.
  agent::Status s = rt_->agent->Status();
  s.uploads_queued = 1;
  s.pending_bytes = 1000;
  ui_->OnStatus(s);
  EXPECT_EQ(S(page->status->text()), "Uploading 1 file(s) — 1.0 KB left");
  s.uploads_queued = 0;
  ui_->OnStatus(s);
  EXPECT_EQ(S(page->status->text()), "Zumro is up to date");

  // A later page drops this one's label; the next status writes nowhere.
  QPointer<QLabel> old = page->status;
  ui_->ShowLogin("");
  ASSERT_TRUE(Until([&] {
    // A widget given to deleteLater goes only when its deferred delete event is delivered, so the
    // event is sent here explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return old.isNull();
  }));
  // Has no expectation of its own: the test passes if the call does not write to the destroyed
  // label.
  ui_->OnStatus(s);
}

TEST_F(SettingsPageTest, PlanLoadsAndTermsRequiredOffersTheTermsPage) {
  // A quota of 5 GB with 1 GB used, which the plan text must show as 20%.
  service_.SetUsage(kAnn, 5'000'000'000, 1'000'000'000);
  SettingsPage* page = Open();
  // The result reaches the label through Post, so right after Open the first text is still there.
  EXPECT_EQ(S(page->plan->text()), "Loading your plan…");
  ASSERT_TRUE(Until([&] { return page->plan->text().startsWith("Plan: "); }))
      << S(page->plan->text());
  EXPECT_TRUE(page->plan->text().contains("Storage: 1 GB of 5 GB used (20%)"))
      << S(page->plan->text());
  EXPECT_TRUE(page->review_terms->isHidden());
  // Text from the service is shown as it is and never read as markup.
  EXPECT_EQ(page->plan->textFormat(), Qt::PlainText);

  service_.RequireTerms(true);
  int terms = 0;
  // Assigned before the click, which is when the page's hook looks it up.
  ui_->show_terms = [&] { ++terms; };
  page = Open();
  ASSERT_TRUE(Until([&] { return page->plan->text() == kTermsSentence; })) << S(page->plan->text());
  // isHidden tells whether the button itself was hidden, whatever the state of the window around
  // it.
  EXPECT_FALSE(page->review_terms->isHidden());
  page->review_terms->click();
  EXPECT_EQ(terms, 1);
}

// A purchase shows in the change feed: the plan is read again, the usage
// re-read is asked for and the user told; a failed checkout says so and
// gives the button back.
TEST_F(SettingsPageTest, UpgradeWaitsForThePurchase) {
  SettingsPage* page = Open();
  // Waits for the first load, so the later change to "Plan: Plus" can only come from the purchase.
  ASSERT_TRUE(Until([&] { return page->plan->text().startsWith("Plan: Free"); }))
      << S(page->plan->text());

  // The failing answer is given once; the second click gets the service's normal reply.
  service_.Script("POST", "/billing/web/checkout",
                  testbed::AccountService::ProblemReply(503, "unavailable", "Try later."), 1);
  page->upgrade->click();
  // The click handler disables the button before it starts the task, so this holds at once.
  EXPECT_FALSE(page->upgrade->isEnabled());
  QMessageBox* box = nullptr;
  ASSERT_TRUE(Until([&] { return (box = VisibleBox("Zumro Drive")) != nullptr; }));
  EXPECT_THAT(S(box->text()), ::testing::StartsWith("could not open the upgrade page: "));
  EXPECT_THAT(S(box->text()), ::testing::HasSubstr("Try later."));
  // The button is enabled before the error box opens, in the same posted call, so no waiting is
  // needed here.
  EXPECT_TRUE(page->upgrade->isEnabled());
  box->close();

  page->upgrade->click();
  // A request to the feed shows that the wait has begun, so the purchase below happens while the
  // app is watching.
  ASSERT_TRUE(Until([&] { return service_.Count("GET", "/changes") >= 1; }));
  // One cursor for each click: the failed checkout had taken its own before the request that
  // failed.
  EXPECT_EQ(service_.Count("GET", "/changes/cursor"), 2u);
  ASSERT_TRUE(Until([&] { return page->upgrade->isEnabled(); }));
  // The button is back but nothing was bought yet, so no notification may have come.
  EXPECT_TRUE(notes_.empty());
  service_.CompletePurchase(kAnn, "plus");
  ASSERT_TRUE(Notified("Your Zumro plan changed."));
  ASSERT_TRUE(Until([&] { return page->plan->text().startsWith("Plan: Plus"); }))
      << S(page->plan->text());
}

// A size saved outside the five choices is kept by a Save of other
// changes, which reach the settings file.
TEST_F(SettingsPageTest, SaveKeepsAStoredSizeOutsideTheChoices) {
  SettingsPage* page = Open();
  page->auto_update->setChecked(false);
  page->badge_notifications->setChecked(true);
  page->save->click();
  // With the mode and folder unchanged the save runs within the click, so the results can be
  // checked right away.
  EXPECT_FALSE(ui_->Win().Window()->isVisible());
  const config::Settings s = rt_->agent->Settings();
  EXPECT_EQ(s.cache_max_size, "15G");
  EXPECT_FALSE(s.auto_update);
  EXPECT_TRUE(s.badge_notifications);
  // The one start is the mount in SetUp.
  EXPECT_EQ(backend_->Calls("Start"), 1) << "the folder did not move";

  page = Open();
  // Index 3 of 5G, 10G, 20G, 50G, 100G is "50G".
  page->cache->setCurrentIndex(3);
  page->save->click();
  EXPECT_EQ(rt_->agent->Settings().cache_max_size, "50G");
}

TEST_F(SettingsPageTest, FolderMovedWhileMountedRemountsThere) {
  SettingsPage* page = Open();
  const std::string moved = home_.Join("Elsewhere");
  // The spaces around the path must be gone from the saved folder, which is compared with the bare
  // path below.
  page->folder.entry->setText(QString::fromStdString("  " + moved + " "));
  page->save->click();
  EXPECT_FALSE(page->save->isEnabled()) << "while the drive moves";
  // A second start means the drive was mounted again; the window hides only after that, hence the
  // second wait.
  ASSERT_TRUE(Until([&] { return backend_->Calls("Start") == 2; }));
  ASSERT_TRUE(Until([&] { return !ui_->Win().Window()->isVisible(); }));
  EXPECT_EQ(rt_->agent->Settings().mount_point, moved);
  // The backend was started with the new folder, so the settings were saved before the remount.
  EXPECT_EQ(backend_->started_settings.mount_point, moved);
  EXPECT_EQ(backend_->Calls("Stop"), 1);
}

TEST_F(SettingsPageTest, FolderMovedWithUploadsWaitingIsSavedForTheNextConnect) {
  {
    // The lock is held for this block only and is free again before Save makes the engine ask for
    // its pending uploads.
    auto lock = backend_->Lock();
    // One waiting file is enough for the unmount to be refused with PendingUploads.
    backend_->pending_result = std::vector<rclone::QueueItem>{{.name = "a", .size = 10}};
  }
  SettingsPage* page = Open();
  const std::string moved = home_.Join("Elsewhere");
  page->folder.entry->setText(QString::fromStdString(moved));
  page->save->click();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(Until([&] { return (box = VisibleBox("Change saved")) != nullptr; }));
  EXPECT_EQ(S(box->text()),
            "Your files are still uploading, so the drive will move to the new location the "
            "next time Zumro Drive connects.");
  // The new folder is saved although the drive did not move: it is still mounted, and the backend
  // was not stopped.
  EXPECT_EQ(rt_->agent->Settings().mount_point, moved);
  EXPECT_EQ(rt_->agent->Status().state, agent::kMounted);
  EXPECT_EQ(backend_->Calls("Stop"), 0);
  // The button is given back before the message opens, so the user can save again.
  EXPECT_TRUE(page->save->isEnabled());
  box->close();
}

TEST_F(SettingsPageTest, FolderMovedWhileStoppedIsSavedAndTheWindowHides) {
  // Leaves the drive stopped, so Save finds nothing to move and skips Reconnect.
  ASSERT_TRUE(rt_->agent->Unmount(base::Context::Background(), true));
  SettingsPage* page = Open();
  const std::string moved = home_.Join("Elsewhere");
  page->folder.entry->setText(QString::fromStdString(moved));
  page->save->click();
  EXPECT_FALSE(ui_->Win().Window()->isVisible());
  EXPECT_EQ(rt_->agent->Settings().mount_point, moved);
  // Gives a remount started by mistake the time to show in the count below, which must still be
  // the one from SetUp.
  testing::Settle();
  EXPECT_EQ(backend_->Calls("Start"), 1);
}

}  // namespace
}  // namespace zumro::app
