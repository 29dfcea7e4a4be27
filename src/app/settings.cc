// The Settings page in the app's window, what Save does, the plan's load
// and the upgrade through the web checkout.
#include <QMessageBox>

#include "agent/errors.h"
#include "agent/mount_folder.h"
#include "apiv2/changes.h"
#include "apiv2/plans.h"
#include "app/qt_util.h"
#include "app/settings_page.h"
#include "app/ui.h"
#include "cli/plan_cmd.h"
#include "cli/session.h"
#include "version/version.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// Reading the plan and starting a checkout.
constexpr base::Duration kReadLimit = 30s;
// How long the app waits for a purchase to show after opening the checkout.
constexpr base::Duration kCheckoutWait = 30min;
// A positive options_.checkout_poll replaces this pace, which is how the tests get by with 20ms.
constexpr base::Duration kCheckoutPoll = 15s;

}  // namespace

// Takes one snapshot of the settings and drive status, builds a new page from it and shows it. The
// page does not follow later settings changes; opening it again builds another.
void Ui::ShowSettingsPage() {
  agent::Agent& a = *rt_->agent;
  const SettingsPage::Args args{
      .settings = a.Settings(),
      .status = a.Status(),
      .modes = a.Modes(),
      .trayless = Trayless(),
      .default_mount_point = agent::DefaultMountPoint(),
      .version = std::string(version::Version()),
      .dialog_parent = win_->Window(),
  };
  const bool signed_in = !args.status.email.empty();
  // The hooks must exist before the page, yet two of them need the page. They share this holder,
  // filled once the page is built, and its QPointer turns null when the page is destroyed.
  auto page = std::make_shared<QPointer<SettingsPage>>();
  SettingsPage::Hooks hooks;
  // Save compares the form with the settings the page was built from, so that copy travels with
  // the hook.
  hooks.save = [this, page, snapshot = args.settings] { SaveSettings(snapshot, *page); };
  // The callback is looked up at the click, so one assigned after the page was built still runs.
  hooks.activity = [this] {
    if (show_activity) show_activity();
  };
  hooks.s3_keys = [this] {
    if (show_s3_keys) show_s3_keys();
  };
  hooks.badges = [this] {
    if (show_badges) show_badges();
  };
  hooks.review_terms = [this] {
    if (show_terms) show_terms();
  };
  hooks.upgrade = [this, page] {
    QPointer<SettingsPage> p = *page;
    if (!p || !open_checkout) return;
    p->upgrade->setEnabled(false);
    auto checkout = open_checkout;
    // The checkout makes blocking requests, so it runs as a task. Widgets are touched only inside
    // Post.
    Go([this, p, checkout] {
      // Called from the wait's task once the purchase shows; the section
      // may be gone by then, the notification still comes.
      auto st = checkout([this, p] {
        Post([this, p] {
          if (p) LoadPlan(p);
        });
        if (refresh_usage_) refresh_usage_();
        Post([this] { Notify("Your Zumro plan changed."); });
      });
      // This comes when the checkout call returns, which need not mean a purchase: the button is
      // usable again while the wait goes on.
      Post([this, p, st] {
        if (p) p->upgrade->setEnabled(true);
        if (!st) ShowError("could not open the upgrade page: " + Friendly(st.error()));
      });
    });
  };
  hooks.open_log_folder = [this] {
    if (!OpenPath(rt_->dirs.logs)) {
      rt_->log.Warn("open log folder", {{"err", "xdg-open could not be started"}});
    }
  };
  hooks.check_update = [this] {
    if (check_update) check_update();
  };
  hooks.uninstall = [this] {
    if (uninstall) uninstall();
  };
  hooks.open_drive = [this] {
    // The state is read at the click, since the one in args may be old by then.
    if (agent::Up(rt_->agent->Status().state)) return OpenDrive();
    ShowInfo("Zumro Drive", "Your drive is still connecting. Try again in a moment.");
  };
  hooks.logout = [this] { Logout(); };
  hooks.quit = [this] { Quit(); };

  auto* built = new SettingsPage(args, std::move(hooks));
  *page = built;
  if (built->status != nullptr) {
    std::lock_guard lock(mu_);
    status_label_ = built->status;
  }
  win_->Present("Zumro Drive — Settings", built, kSettingsWidth);
  if (signed_in) LoadPlan(built);
}

void Ui::LoadPlan(QPointer<SettingsPage> page) {
  Go([this, page] {
    auto [limited, cancel] = base::WithTimeout(ctx_, kReadLimit);
    // A failed session and a failed load end in the same Result, so PlanViewOf words both.
    base::Result<cli::PlanSummary> plan = [&]() -> base::Result<cli::PlanSummary> {
      auto session = cli::APISession();
      if (!session) return base::Fail(session.error());
      return cli::LoadPlanSummary(**session, limited);
    }();
    cancel();
    const PlanView view = PlanViewOf(plan);
    Post([page, view] {
      if (page) page->ShowPlan(view);
    });
  });
}

// Blocks for up to kReadLimit, so call it from a task. It returns once the browser page is posted
// for opening; a second task then waits for the purchase.
base::Status Ui::OpenCheckout(std::function<void()> plan_changed) {
  auto [limited, cancel] = base::WithTimeout(ctx_, kReadLimit);
  auto session = cli::APISession();
  if (!session) return base::Fail(session.error());
  // The cursor is taken before the checkout exists, so even a purchase finished at once lies after
  // it and is seen.
  auto cursor = apiv2::ChangesCursor(**session, limited);
  if (!cursor) return base::Fail(cursor.error());
  auto checkout = apiv2::WebCheckout(**session, limited, "");
  cancel();
  if (!checkout) return base::Fail(checkout.error());
  Post([this, url = checkout->url] { OpenURL(url); });

  const base::Duration poll =
      options_.checkout_poll > base::Duration{} ? options_.checkout_poll : kCheckoutPoll;
  // The wait outlives this call and takes the session over. Nothing below may use session again.
  std::shared_ptr<apiv2::Session> shared(std::move(*session));
  Go([this, shared, cursor = *cursor, poll, plan_changed = std::move(plan_changed)] {
    auto [wait_ctx, cancel_wait] = base::WithTimeout(ctx_, kCheckoutWait);
    const base::Status st = apiv2::WaitEntitlementChange(*shared, wait_ctx, cursor, poll);
    cancel_wait();
    // A wait that fails or runs out ends silently, without plan_changed.
    if (st && plan_changed) plan_changed();
  });
  return {};
}

void Ui::SaveSettings(const config::Settings& snapshot, QPointer<SettingsPage> page) {
  if (!page) return;
  const SettingsForm form = page->Form();
  const SaveSteps steps = PlanSave(snapshot, form);
  agent::Agent& a = *rt_->agent;
  // A mode switch goes alone: other edits in the form are dropped, and the window hides only if
  // the switch succeeds.
  if (!steps.switch_mode.empty()) {
    page->save->setEnabled(false);
    Go([this, &a, page, mode = steps.switch_mode] {
      auto st = a.SwitchMode(ctx_, mode);
      Post([this, page, st] {
        if (page) page->save->setEnabled(true);
        if (!st) return ShowError("could not change how Zumro appears: " + Friendly(st.error()));
        win_->Window()->hide();
      });
    });
    return;
  }
  // ApplyForm edits the settings it is handed instead of writing the snapshot back, so fields the
  // form lacks are left alone.
  if (auto st = a.UpdateSettings([&form](config::Settings& s) { ApplyForm(form, s); }); !st) {
    return ShowError(Friendly(st.error()));
  }
  if (steps.kick_badges && badges_) badges_->Kick();
  // With the drive down there is nothing to remount; the saved folder serves the next mount.
  if (steps.moved && agent::Up(a.Status().state)) {
    // The button comes back once the remount has ended.
    page->save->setEnabled(false);
    Reconnect();
    return;
  }
  win_->Window()->hide();
}

// Expects the new folder to be saved already, because Mount reads it from the settings. If another
// page is showing, the pointer is null and no button is touched.
void Ui::Reconnect() {
  agent::Agent& a = *rt_->agent;
  QPointer<SettingsPage> page = dynamic_cast<SettingsPage*>(win_->Page());
  Go([this, &a, page] {
    base::Status st = a.Unmount(ctx_, false);
    // Waiting uploads leave the drive mounted where it was, so this is told as a delay and not as
    // an error.
    if (!st && base::As<agent::PendingUploads>(st.error()) != nullptr) {
      return Post([this, page] {
        if (page) page->save->setEnabled(true);
        ShowInfo("Change saved",
                 "Your files are still uploading, so the drive will move to the new location the "
                 "next time Zumro Drive connects.");
      });
    }
    // Mounting is tried only after a successful unmount; st then holds whichever step failed.
    if (st) st = a.Mount(ctx_);
    Post([this, page, st] {
      if (page) page->save->setEnabled(true);
      if (!st) return ShowError(Friendly(st.error()));
      win_->Window()->hide();
    });
  });
}

}  // namespace zumro::app
