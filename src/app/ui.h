// The desktop app: one per process, made by Run. It owns the toolkit app's
// window, the tray icon and its menu, follows the engine's status (tray,
// notifications, the first page), serves the control socket's show, quit
// and notify hooks, and runs every call that may take long in a background
// task of its own whose result comes back through the main-thread queue.
//
//   int status = app::Run(rt, /*autostart=*/false);
//
// Thread-safe: widgets, the tray and notifications are touched on the
// toolkit's main thread only; Post and the control hooks may be called from
// any thread. mu_ guards the fields below it and is held only while they are
// read or written, never across a call into the toolkit or the engine.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/badge_watcher.h"
#include "agent/status.h"
#include "app/page_env.h"
#include "app/texts.h"
#include "app/tray_view.h"
#include "app/updates.h"
#include "app/window.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/runtime.h"
#include "config/settings.h"
#include "ipc/engine.h"

namespace zumro::app {

// The app's reverse-domain identifier.
inline constexpr char kAppID[] = "com.zumro.drive";

// The app's entry: the exit status (0 when the app ran and ended, another
// instance answered or the health start asked to end; 1 for a control socket
// that cannot be used).
int Run(std::shared_ptr<cli::Runtime> rt, bool autostart);

// Hands functions to the toolkit's main thread as queued calls on the app
// object; once closed (the event loop has ended) it drops them, so late
// completions never touch freed objects.
class MainQueue {
 public:
  explicit MainQueue(QObject* target) : target_(target) {}
  // Any thread.
  void Post(std::function<void()> fn);
  // Main thread, before the target goes.
  void Close();

 private:
  std::mutex mu_;
  QObject* target_;
};

// Background tasks the app owns and joins when it goes.
class Tasks {
 public:
  ~Tasks() { JoinAll(); }
  void Start(std::function<void()> body);
  void JoinAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// Why the toolkit could not show windows: no X display to reach (the
// toolkit would end the process at once); "" when it can, or when another
// platform plugin is chosen through QT_QPA_PLATFORM.
std::string DisplayProblem();
// Whether a status-notifier tray host is registered on the session bus,
// asked over a private connection.
bool TrayHostPresent();
// The room on the screen for window (GLFW's primary monitor and its work
// area at the window's scale), 0 when it cannot be told.
float ScreenRoom(QWidget* window);
// Starts "xdg-open" on path without waiting for it; false when it could not
// be started.
bool OpenPath(const std::string& path);
// The app icon.
QIcon AppIcon();

class SettingsPage;

class Ui {
 public:
  // What tests and later pages plug in.
  struct Options {
    bool autostart = false;
    // The probe for a tray host; TrayHostPresent when null.
    std::function<bool()> tray_host_present;
    // Shows a notification; the desktop's notification service over D-Bus
    // when null.
    std::function<void(const std::string& title, const std::string& body)> notifier;
    // How often the wait after a checkout reads the change feed; 15 s when
    // zero.
    base::Duration checkout_poll{};
    // The updater's pieces the update flows use, and their waits.
    UpdaterHooks updater = DefaultUpdaterHooks();
    UpdateTimes times;
    // The update loop's, the automatic installer's and the uninstall's
    // clock; the wall clock when null. Must outlive the Ui.
    base::Clock* clock = nullptr;
  };

  Ui(std::shared_ptr<cli::Runtime> rt, QApplication* app, Options options);
  ~Ui();
  // Once the event loop has ended: drops what is still queued for the main
  // thread, ends the app context and joins the background tasks.
  void End();

  cli::Runtime& Rt() const { return *rt_; }
  const base::Context& Ctx() const { return ctx_; }
  PageWindow& Win() { return *win_; }

  // Main-thread hand-off and background work.
  void Post(std::function<void()> fn) { queue_->Post(std::move(fn)); }
  void Go(std::function<void()> body) { tasks_.Start(std::move(body)); }

  // Start-up steps 7 to 10 and the started hook.
  void SetUpTray();
  ipc::Host MakeHost(ipc::Engine* engine);
  void Subscribe();
  void Started();
  // The started hook's choice of the first page: Sign In when signed out
  // (or, unless autostarted, without an address), Settings without a
  // visible tray (never probed when autostarted), else none.
  void FirstPage();

  // Status.
  void OnStatus(const agent::Status& s);
  void RefreshTray(const agent::Status& s);
  void Notify(const std::string& text);
  void SendNotification(const std::string& title, const std::string& body);
  void ShowMain();
  void OpenDrive();
  void OpenURL(const std::string& address);
  void GetMoreSpace();
  bool Trayless();

  // Quit and log out.
  void Quit();
  void Logout();
  void ConfirmLogout();
  void DoLogout(bool discard);
  void AskPending(const agent::PendingUploads& pending, PendingAction action);
  // "Uploading to Zumro": the drive's waiting uploads started and counted
  // down, then done on the main thread; Cancel ends the wait and runs
  // cancelled instead.
  void UploadThen(std::function<void()> cancelled, std::function<void()> done);
  void Finish(PendingAction action);
  void ShutdownAndQuit();
  bool Quitting();

  // Pages.
  void ShowLoginAs(const std::string& email, const std::string& message);
  void ShowLogin(const std::string& message) { ShowLoginAs("", message); }
  // The pages of the Settings, badges, S3 keys and update parts; empty
  // until those are built.
  std::function<void()> show_settings;
  std::function<void()> show_badges;
  std::function<void()> show_s3_keys;
  std::function<void()> install_update;
  std::function<void()> show_whats_new;
  std::function<void(PendingAction)> apply_update;
  std::function<void(const std::string&)> show_forgot;
  std::function<void(const std::string&)> show_signup;
  // Opens the checkout page and, once the plan changed, calls the callback;
  // an error when the page could not be opened.
  std::function<base::Status(std::function<void()> plan_changed)> open_checkout;
  // The Settings page's ways to the pages and flows of other parts.
  std::function<void()> check_update;
  std::function<void()> uninstall;
  void ShowSettings() {
    if (show_settings) show_settings();
  }
  // The Badges page (show_badges runs it).
  void ShowBadges();

  // The account pages (account_pages.cc). The Terms and Account activity
  // pages are opened by Settings through show_terms and show_activity.
  std::function<void()> show_terms;
  std::function<void()> show_activity;
  void ShowSignup(const std::string& email);
  void ShowCheckEmail(const std::string& email);
  void ShowForgot(const std::string& email);
  void ShowTerms();
  void ShowActivity();
  // A client of the account service without sign-in, for the base of the
  // api_url setting; what the account pages take from the app.
  apiv2::Client Api();
  PageEnv Env();

  // The Settings page (settings.cc): what show_settings and open_checkout
  // do unless replaced.
  void ShowSettingsPage();
  base::Status OpenCheckout(std::function<void()> plan_changed);
  // Remounts the drive at the saved folder, in a background task.
  void Reconnect();

  // Updates (updates.cc). CheckUpdate blocks its caller: Settings' "Check
  // for Updates" runs CheckUpdate(true) through Go.
  void UpdateLoop();
  void PackageUpgraded();
  void CheckUpdate(bool interactive);
  void StartAutoInstall();
  void InstallUpdate();
  void ApplyUpdate();
  base::Status DoApply(const PendingUpdate& update);
  void SetNews(const std::string& version, const std::string& notes);
  void ShowWhatsNew();
  std::optional<PendingUpdate> UpdateReady();

  // Uninstall (uninstall.cc): Settings' "Uninstall Zumro Drive…" calls
  // Uninstall on the main thread.
  void Uninstall();
  void AskPendingUninstall(const agent::PendingUploads& pending, bool remove_data);
  void DoUninstall(bool remove_data, bool discard_pending);
  // The S3 keys page (the tray's "S3 Keys…", Settings' "S3 keys…").
  void ShowS3Keys();

  // The tray's menu entries, for tests.
  QMenu* TrayMenuWidget() const { return menu_; }

 private:
  void SetMenuEntries(const std::vector<TrayEntry>& entries);
  void OnTray(TrayAction action);
  void ShowError(const std::string& text);
  void WireAccountPages();
  void ShowInfo(const std::string& title, const std::string& text);
  void SaveSettings(const config::Settings& snapshot, QPointer<SettingsPage> page);
  void LoadPlan(QPointer<SettingsPage> page);
  base::Clock& Clock() const;
  void SetUpdateReady(PendingUpdate update);
  friend class GuiAutoEnv;

  std::shared_ptr<cli::Runtime> rt_;
  QApplication* app_;
  Options options_;
  std::shared_ptr<MainQueue> queue_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<PageWindow> win_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  // What menu_ shows, one entry per action.
  std::vector<TrayEntry> menu_entries_;
  std::shared_ptr<agent::BadgeWatcher> badges_;
  std::function<void()> refresh_usage_;
  Tasks tasks_;

  std::mutex mu_;
  std::optional<TrayView> last_view_;
  QPointer<QLabel> status_label_;
  std::string last_state_;
  bool quitting_ = false;
  TrayExtras extras_;
  std::optional<PendingUpdate> update_ready_;
  bool auto_running_ = false;
  bool applying_ = false;
  std::string news_version_;
  std::string news_notes_;
};

}  // namespace zumro::app
