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
#include "app/texts.h"
#include "app/tray_view.h"
#include "app/window.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/runtime.h"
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
  void UploadThen(PendingAction action);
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
  void ShowSettings() {
    if (show_settings) show_settings();
  }
  // The S3 keys page (the tray's "S3 Keys…", Settings' "S3 keys…").
  void ShowS3Keys();

  // The tray's menu entries, for tests.
  QMenu* TrayMenuWidget() const { return menu_; }

 private:
  void SetMenuEntries(const std::vector<TrayEntry>& entries);
  void OnTray(TrayAction action);
  void ShowError(const std::string& text);

  std::shared_ptr<cli::Runtime> rt_;
  QApplication* app_;
  Options options_;
  std::shared_ptr<MainQueue> queue_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<PageWindow> win_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  std::shared_ptr<agent::BadgeWatcher> badges_;
  std::function<void()> refresh_usage_;
  Tasks tasks_;

  std::mutex mu_;
  std::optional<TrayView> last_view_;
  QPointer<QLabel> status_label_;
  std::string last_state_;
  bool quitting_ = false;
  TrayExtras extras_;
};

}  // namespace zumro::app
