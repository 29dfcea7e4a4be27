// Updates in the desktop app: the background loop that checks the release
// feed and watches for the package manager replacing the program file, the
// check and its download, the release notes of the tray's "What's New", and
// the apply step with its automatic-install task.
#include "app/updates.h"

#include <fmt/format.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <cstdlib>

#include "app/qt_util.h"
#include "app/ui.h"
#include "base/duration.h"
#include "base/text.h"
#include "update/package.h"
#include "update/relaunch.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// The check and its download together.
constexpr base::Duration kCheckLimit = 30min;
// The engine's shutdown once an apply has gone ahead.
constexpr base::Duration kApplyStopLimit = 45s;

// The byte length of the first n code points of s (all of s when shorter).
size_t CodePointPrefix(std::string_view s, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 code point, so only the other bytes count as the
    // start of one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so the cut falls where the next code point starts and never inside
    // one: for "aéb" (4 bytes) and n = 2 the result is 3, the index of "b".
    if (points == n) return i;
    ++points;
  }
  return s.size();
}

size_t CodePoints(std::string_view s) {
  size_t points = 0;
  for (char c : s) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return points;
}

// s without its leading list and heading marks and the blanks among them.
std::string_view TrimMarks(std::string_view s) {
  // Three bytes long in UTF-8, so it is matched as a string and not as a single char like the
  // other marks.
  static constexpr std::string_view kBullet = "\u2022";
  // Each round trims blanks and drops one mark, so mixed runs go too: "## - Faster sync" becomes
  // "Faster sync". A line of nothing but marks ends up empty.
  for (;;) {
    s = base::TrimSpace(s);
    if (!s.empty() && (s[0] == '-' || s[0] == '*' || s[0] == '#')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else {
      return s;
    }
  }
}

// The variable counts only while DevEndpoints() is true. Unset, unreadable, zero and negative
// values give the fallback; a zero period would leave UpdateLoop running without a pause.
base::Duration DevDuration(const char* name, base::Duration fallback) {
  if (!version::DevEndpoints()) return fallback;
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  auto d = base::ParseDuration(text);
  return d && *d > base::Duration::zero() ? *d : fallback;
}

}  // namespace

// Ui reaches the updater only through these hooks, held in options_.updater, so other functions
// can be put in their place without changing the flows.
UpdaterHooks DefaultUpdaterHooks() {
  return UpdaterHooks{
      .new_checker = [](std::string_view channel,
                        std::string_view state) { return update::NewChecker(channel, state); },
      .package_managed = [] { return update::PackageManaged(); },
      .replaced = [] { return update::ExecutableReplaced(); },
      .applicable = [] { return update::Applicable(); },
      .apply = [](const update::Installer& i) { return update::Apply(i); },
      .relaunch = [] { return update::Relaunch(); },
  };
}

// Starts from the defaults in UpdateTimes and replaces each one on its own, so a bad value for one
// period leaves the others as set.
UpdateTimes ProgramUpdateTimes() {
  UpdateTimes t;
  t.first_check = DevDuration("ROVEREVODO_DEV_UPDATE_FIRST_CHECK", t.first_check);
  t.check_period = DevDuration("ROVEREVODO_DEV_UPDATE_CHECK_PERIOD", t.check_period);
  t.file_period = DevDuration("ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD", t.file_period);
  t.notice_lead = DevDuration("ROVEREVODO_DEV_UPDATE_NOTICE_LEAD", t.notice_lead);
  t.uninstall_quit = DevDuration("ROVEREVODO_DEV_UNINSTALL_QUIT_DELAY", t.uninstall_quit);
  return t;
}

std::string NotesHeadline(std::string_view notes) {
  while (!notes.empty()) {
    const size_t lf = notes.find('\n');
    std::string_view line = notes.substr(0, lf);
    // The last line may lack a newline: find then gives npos, substr has already taken the whole
    // rest, and emptying notes ends the loop.
    notes = lf == std::string_view::npos ? std::string_view() : notes.substr(lf + 1);
    line = TrimMarks(line);
    // Skips blank lines and lines made only of marks, such as "---", so the headline is the first
    // line with words in it.
    if (line.empty()) continue;
    // The limit is 120 code points with the ellipsis included: a line of 120 stays whole, one of
    // 121 is cut to 119 plus "…". Blanks at the cut are trimmed first.
    if (CodePoints(line) <= 120) return std::string(line);
    return std::string(base::TrimSpace(line.substr(0, CodePointPrefix(line, 119)))) + "…";
  }
  return "";
}

std::string WithHeadline(std::string_view text, std::string_view notes) {
  const std::string headline = NotesHeadline(notes);
  if (headline.empty()) return std::string(text);
  return std::string(text) + " New: " + headline;
}

// Keeps the full notes with their marks, unlike the headline. The blank line in front belongs to
// the block, so callers can append it directly and get nothing extra when there are no notes.
std::string NotesBlock(std::string_view notes) {
  const std::string_view trimmed = base::TrimSpace(notes);
  if (trimmed.empty()) return "";
  return "\n\nWhat's new:\n" + std::string(trimmed);
}

std::string PackageUpgradeHint() {
  return "Install it with your system's software updater, or: sudo apt install --only-upgrade "
         "roverevodo (Debian/Ubuntu), sudo dnf upgrade roverevodo (Fedora/RHEL).";
}

// CheckPending reports waiting uploads as an error, so that one kind is an answer and becomes
// counts in the result. Any other error means the look itself failed and is passed on.
base::Result<update::Busy> GuiAutoEnv::Busy(const base::Context& ctx) {
  update::Busy busy{.transfers = u_->rt_->agent->Status().transfers};
  base::Status st = u_->rt_->agent->CheckPending(ctx);
  if (st) return busy;
  if (const auto* p = base::As<agent::PendingUploads>(st.error())) {
    busy.pending_files = p->files;
    busy.pending_bytes = p->bytes;
    return busy;
  }
  // The installer treats a failed look as busy; what it knows goes along.
  u_->rt_->log.Debug("automatic update busy check", {{"transfers", busy.transfers}});
  return std::unexpected(st.error());
}

bool GuiAutoEnv::Enabled() { return u_->rt_->agent->Settings().auto_update; }

// Takes the update that is ready now, not the one that started the task, so a newer download is
// the one installed. The context goes unused because DoApply sets its own limits.
base::Status GuiAutoEnv::Install(const base::Context&) {
  std::optional<PendingUpdate> ready = u_->UpdateReady();
  if (!ready) return base::Fail("no update to install");
  return u_->DoApply(*ready);
}

void GuiAutoEnv::Notify(std::string_view text) {
  // The text is only a view and the posted call runs later, so it needs a copy of its own.
  u_->Post([u = u_, text = std::string(text)] { u->Notify(text); });
}

std::optional<update::AutoTarget> GuiAutoEnv::Target() {
  std::lock_guard lock(u_->mu_);
  // Once the app is quitting there is no target any more, even if an update is ready.
  if (!u_->update_ready_ || u_->quitting_) return std::nullopt;
  return update::AutoTarget{.version = u_->update_ready_->version,
                            .rollback = u_->update_ready_->rollback,
                            .restart = u_->update_ready_->restart};
}

base::Clock& Ui::Clock() const {
  return options_.clock != nullptr ? *options_.clock : base::SystemClock();
}

// Returns a copy, so callers can go on using it after mu_ is released, even if a later check
// replaces the stored one.
std::optional<PendingUpdate> Ui::UpdateReady() {
  std::lock_guard lock(mu_);
  return update_ready_;
}

void Ui::SetUpdateReady(PendingUpdate update) {
  {
    std::lock_guard lock(mu_);
    // The extras are filled before the move below, which empties update.version. They change under
    // the same lock as update_ready_, so the tray's data and the update agree.
    extras_.update_version = update.version;
    extras_.update_restart = update.restart;
    update_ready_ = std::move(update);
  }
  Post([this] { RefreshTray(rt_->agent->Status()); });
}

void Ui::UpdateLoop() {
  base::Clock& clock = Clock();
  const UpdateTimes& t = options_.times;
  if (!clock.Sleep(ctx_, t.first_check)) return;
  // Empty until the first check, so with automatic updates on that check runs on the first pass.
  std::optional<base::Time> last_check;
  for (;;) {
    // The check keeps its own time because a package-managed copy wakes more often than it checks:
    // with periods of 1 and 60 minutes, about one wake in sixty would check. The setting is read
    // on each pass, so a change counts from the next wake.
    if (rt_->agent->Settings().auto_update &&
        (!last_check || clock.Now().Sub(*last_check) >= t.check_period)) {
      // Stamped before the check, so a failed one also waits a full period before the next try.
      last_check = clock.Now();
      CheckUpdate(false);
    }
    const bool managed = options_.updater.package_managed();
    if (managed && options_.updater.replaced()) PackageUpgraded();
    if (!clock.Sleep(ctx_, managed ? t.file_period : t.check_period)) return;
  }
}

void Ui::PackageUpgraded() {
  {
    std::lock_guard lock(mu_);
    // The file may still count as replaced on later passes; a restart already waiting keeps the
    // log line and the notice from repeating.
    if (update_ready_ && update_ready_->restart) return;
  }
  // Only the restart flag is set, and it takes the place of a downloaded update if there was one.
  // DoApply then relaunches and installs nothing.
  SetUpdateReady(PendingUpdate{.restart = true});
  rt_->log.Info("the package manager installed a new Zumro Drive; restart pending");
  if (rt_->agent->Settings().auto_update) return StartAutoInstall();
  Post([this] {
    Notify(
        "Zumro Drive was updated by your system's software updater. Choose \"Restart to Finish "
        "Update\" from the Zumro Drive menu.");
  });
}

// UpdateLoop passes false and gets its results as log lines, notices or an automatic install. With
// interactive true the results also appear in dialogs, and a finished download goes straight on to
// InstallUpdate.
void Ui::CheckUpdate(bool interactive) {
  const config::Settings settings = rt_->agent->Settings();
  update::Checker checker =
      options_.updater.new_checker(settings.update_channel, rt_->dirs.UpdateState());
  auto [ctx, cancel] = base::WithTimeout(ctx_, kCheckLimit);
  // Calls the cancel function on every way out, as the method returns from many places.
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  auto show = [this, interactive](std::string title, std::string text) {
    if (interactive) Post([this, title, text] { ShowInfo(title, text); });
  };
  auto notify = [this](std::string text) { Post([this, text] { Notify(text); }); };

  base::Result<update::CheckResult> checked = checker.CheckOffer(ctx);
  if (!checked) {
    rt_->log.Warn("update check", {{"err", checked.error()}});
    return show("Update check failed", Friendly(checked.error()));
  }
  const update::Manifest& m = checked->manifest;
  const update::Offer offer = checked->offer;
  if (!offer.Install()) {
    // Both reasons go only to the log. The user reads that this is the latest version available to
    // them, which holds in either case.
    if (offer.held_back) {
      rt_->log.Info("update held back by staged rollout",
                    {{"version", m.version}, {"rollout", m.rollout.value_or(100)}});
    }
    if (offer.version_blocked) {
      rt_->log.Info("update skipped: this version was reverted here after it kept stopping",
                    {{"version", m.version}});
    }
    return show("Zumro Drive is up to date", "You have the latest version available to you (" +
                                                 std::string(version::Version()) + ").");
  }

  const bool managed = options_.updater.package_managed();
  // A release without a "linux-amd64" artifact is news only to a package-managed copy. This comes
  // before the download, so the notes are kept even if that fails.
  if (m.artifacts.contains("linux-amd64") || managed) SetNews(m.version, m.notes);
  const bool rollback = offer.action == update::kOfferRollback;
  if (rollback) {
    rt_->log.Warn("signed rollback offered",
                  {{"from", std::string(version::Version())}, {"to", m.version}});
  }
  // The download is never reached for a managed copy: the package manager replaces the program,
  // and UpdateLoop notices that through replaced().
  if (managed) {
    notify(WithHeadline("Zumro Drive " + m.version +
                            " is available. It installs with your system's software updates.",
                        m.notes));
    return show("Update available", "Zumro Drive " + m.version +
                                        " is available from Zumro's package repository. " +
                                        PackageUpgradeHint() + NotesBlock(m.notes));
  }

  // Shares the context with the check, so the download has only what is left of the 30 minutes.
  base::Result<update::Downloaded> got = checker.Download(ctx, m, rt_->dirs.UpdateDir());
  if (!got) {
    rt_->log.Warn("update download", {{"err", got.error()}});
    return show("Update failed", Friendly(got.error()));
  }
  SetUpdateReady(PendingUpdate{
      .path = got->path, .artifact = got->artifact, .version = m.version, .rollback = rollback});
  if (interactive) return Post([this] { InstallUpdate(); });
  // An install that cannot go ahead here is left for the user: no
  // automatic task, no notice of an install in a minute.
  if (rt_->agent->Settings().auto_update && options_.updater.applicable()) {
    return StartAutoInstall();
  }
  // Going back to an older release needs words of its own, so this notice says why and leaves out
  // the headline.
  if (rollback) {
    return notify("Zumro has withdrawn this version. Choose \"Install Update " + m.version +
                  "\" from the Zumro Drive menu to go back to the previous release.");
  }
  notify(WithHeadline("Zumro Drive " + m.version +
                          " is ready. Choose \"Install Update\" from the Zumro Drive menu.",
                      m.notes));
}

void Ui::SetNews(const std::string& version, const std::string& notes) {
  const std::string_view trimmed = base::TrimSpace(notes);
  // Empty notes leave the news of an earlier release in place, so "What's New" keeps something to
  // show.
  if (trimmed.empty()) return;
  {
    std::lock_guard lock(mu_);
    news_version_ = version;
    news_notes_ = std::string(trimmed);
    extras_.news_version = version;
  }
  Post([this] { RefreshTray(rt_->agent->Status()); });
}

void Ui::ShowWhatsNew() {
  std::string version, notes;
  {
    // Version and notes are copied under one lock, so the title cannot belong to one release and
    // the text to another.
    std::lock_guard lock(mu_);
    version = news_version_;
    notes = news_notes_;
  }
  if (notes.empty()) return;
  auto* dialog = new QDialog(win_->Window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(Q("What's New in Zumro Drive " + version));
  auto* box = new QVBoxLayout(dialog);
  QLabel* label = PlainLabel(notes);
  label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  box->addWidget(label, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  box->addWidget(buttons);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setFixedSize(480, 320);
  dialog->show();
}

void Ui::InstallUpdate() {
  if (!UpdateReady()) return;
  agent::Agent& a = *rt_->agent;
  Go([this, &a] {
    auto pending = a.Pending(ctx_);
    Post([this, pending = std::move(pending)] {
      // Unlike Uninstall, a failed look does not stop here: the apply step leaves waiting uploads
      // in the cache, so the question is asked only when files are known to wait.
      if (pending) {
        if (auto err = PendingErr(*pending)) {
          return AskPending(*base::As<agent::PendingUploads>(*err), PendingAction::kInstallUpdate);
        }
      }
      ApplyUpdate();
    });
  });
}

void Ui::ApplyUpdate() {
  std::optional<PendingUpdate> ready = UpdateReady();
  if (!ready) return;
  Go([this, update = *ready] {
    base::Status st = DoApply(update);
    if (st) return;
    std::string text = st.error().Text();
    // These two errors mean the app cannot install the package itself, so the text adds the
    // commands that can.
    if (base::Is(st.error(), update::kErrInstallUnsupported) ||
        base::Is(st.error(), update::kErrPackageManaged)) {
      text += "\n\n" + PackageUpgradeHint();
    }
    Post([this, text] {
      win_->Present("Zumro Drive", PlainLabel(""), 420);
      ShowError(text);
    });
  });
}

// The order matters: claim applying_, check that the install can go ahead, unmount, record the way
// back, then install or relaunch, and only then shut down and quit. Until the shutdown a failure
// can still bring the drive back.
base::Status Ui::DoApply(const PendingUpdate& update) {
  {
    std::lock_guard lock(mu_);
    // A second call while one runs returns success and does nothing. After a success the flag
    // stays set, because the app is about to quit; only fail clears it.
    if (applying_) return {};
    applying_ = true;
  }
  agent::Agent& a = *rt_->agent;
  auto fail = [&](const base::Error& err, bool remount) -> base::Status {
    rt_->log.Error("apply update", {{"err", err}});
    // Mounting comes before the lock, so mu_ is not held for its duration, and applying_ stays set
    // until it is done, so no other apply starts in between.
    if (remount) (void)a.Mount(ctx_);
    std::lock_guard lock(mu_);
    applying_ = false;
    return base::Fail(err);
  };
  // A downloaded package that cannot be installed here stops nothing and is
  // recorded nowhere: the drive stays up.
  if (!update.restart) {
    if (base::Status st = options_.updater.applicable(); !st) return fail(st.error(), false);
  }
  // A stop the engine can undo: waiting uploads stay in the cache, and a
  // failure below mounts the drive again.
  {
    // Built on a background context, so the end of ctx_ cannot cut the unmount short;
    // kApplyStopLimit bounds it instead. The result is dropped and the update goes on either way.
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kApplyStopLimit);
    (void)a.Unmount(limited, true);
    cancel();
  }
  if (update.restart) {
    if (base::Status st = options_.updater.relaunch(); !st) return fail(st.error(), true);
  } else {
    // Recorded before the apply, while the running version is still the one to return to. A
    // rollback is itself such a return and is not recorded. If recording fails, only the automatic
    // way back is lost and the update goes ahead.
    if (auto health = rt_->Health(); health && !update.rollback) {
      const std::string from(version::Version());
      const std::string fallback = update::FallbackInstaller(update::KeptSetupDir(), from);
      if (base::Status st =
              health->BeginUpdate(from, update.version, update.path, update.artifact, fallback);
          !st) {
        rt_->log.Warn(
            "could not keep the previous installer; this update cannot be reverted "
            "automatically",
            {{"err", st.error()}});
      }
    }
    const update::Installer installer{.version = update.version,
                                      .path = update.path,
                                      .sha256 = update.artifact.sha256,
                                      .kind = update.artifact.kind};
    if (base::Status st = options_.updater.apply(installer); !st) return fail(st.error(), true);
  }
  {
    // Gets a fresh limit, so the unmount and this shutdown may together take up to 90 s.
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kApplyStopLimit);
    (void)a.Shutdown(limited);
    cancel();
  }
  {
    std::lock_guard lock(mu_);
    // Set before the quit is posted, so Target() offers nothing to an installer that asks in
    // between.
    quitting_ = true;
  }
  Post([this] { app_->quit(); });
  return {};
}

// Both a finished download and a package upgrade lead here, possibly while an earlier task still
// waits. That one goes on and the new request is dropped; since Install asks for the ready update
// at the end, it still picks up the newer one.
void Ui::StartAutoInstall() {
  {
    std::lock_guard lock(mu_);
    if (auto_running_) return;
    auto_running_ = true;
  }
  Go([this] {
    update::AutoInstaller installer{.policy = update::DefaultAutoPolicy(),
                                    .env = std::make_shared<GuiAutoEnv>(this),
                                    .log = rt_->log,
                                    .clock = &Clock()};
    installer.policy.os = "linux";
    installer.policy.notice_lead = options_.times.notice_lead;
    auto [outcome, st] = installer.Run(ctx_);
    const std::string what(update::AutoOutcomeString(outcome));
    if (st) {
      rt_->log.Info("automatic update", {{"outcome", what}});
    } else {
      rt_->log.Info("automatic update", {{"outcome", what}, {"err", st.error()}});
    }
    std::optional<std::string> text;
    if (outcome == update::AutoOutcome::kManual) {
      // The installer holds its own environment, so a second one serves to ask whether an update
      // is still ready. A pending restart gets no notice here, as it has no version to name.
      GuiAutoEnv env(this);
      if (auto target = env.Target(); target && !target->restart) {
        text = "Automatic updates are off. Choose \"Install Update " + target->version +
               "\" from the Zumro Drive menu when you are ready.";
      }
    } else if (outcome == update::AutoOutcome::kFailed) {
      text = "Zumro Drive could not update automatically (" + Friendly(st.error()) +
             "). Choose the update from the Zumro Drive menu to try again.";
    }
    if (text) Post([this, t = *text] { Notify(t); });
    std::lock_guard lock(mu_);
    // Cleared last, after the outcome is logged and its notice posted; from here a new task may
    // start.
    auto_running_ = false;
  });
}

}  // namespace zumro::app
