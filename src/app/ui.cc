/*
 * Runs the desktop app around one engine. Run takes the control socket, so that a second start
 * only asks the first to show itself, then builds the Qt application and ties tray, control server
 * and signal watcher to a Ui until the event loop ends. Status changes reach OnStatus through the
 * MainQueue, which keeps widget work on the thread of its target; OnStatus raises notices and has
 * the menu rebuilt when its view changed. End closes the queue, cancels the context and joins the
 * tasks, in that order.
 */
#include "app/ui.h"

#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <condition_variable>
#include <iostream>

#include "agent/status.h"
#include "app/accessible.h"
#include "app/qt_util.h"
#include "app/settings_page.h"
#include "base/process.h"
#include "base/url.h"
#include "cli/agent_engine.h"
#include "cli/signals.h"
#include "explorermenu/explorermenu.h"
#include "ipc/client.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "update/relaunch.h"
#include "version/endpoints.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// How long a second start waits for the running app to answer its show
// request: an instance that holds the socket but does not answer (stopped,
// hung) must not keep every later start waiting.
constexpr base::Duration kShowLimit = 5s;
// How long the tray-host probe may hold the main thread.
constexpr auto kTrayProbeLimit = 3s;
// The engine's shutdown as the app quits.
constexpr base::Duration kShutdownLimit = 45s;

}  // namespace

// The function runs later, on the thread of target_, not inside Post. The lock is held across the
// queueing, so Close cannot clear target_ between the check and its use. After Close the function
// is dropped silently.
void MainQueue::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (target_ == nullptr) return;
  QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
}

void MainQueue::Close() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

void Tasks::Start(std::function<void()> body) {
  std::lock_guard lock(mu_);
  // Erasing a Task joins its thread. The flag is set after the body returned, so this wait is
  // short, and finished tasks do not pile up.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });
  // Shared, because the Task may move within the vector while the thread still has to write the
  // flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
}

// Waits for the bodies but gives them no sign to stop, so what they wait on must be cancelled
// first, as End does.
void Tasks::JoinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock: a task that calls Start just before it ends would otherwise wait
    // for the mutex while this waits for the task.
    tasks.swap(tasks_);
  }
  tasks.clear();
}

bool OpenPath(const std::string& path) {
  const char* path_env = std::getenv("PATH");
  auto bin = base::LookPath("xdg-open", path_env != nullptr ? path_env : "");
  if (!bin) return false;
  auto child =
      base::Spawn({.argv = {"xdg-open", path}, .path = *bin, .env = base::ProcessEnvironment()});
  if (!child) return false;
  // Reaped once it ends. xdg-open may run as long as the program it hands
  // the path to, so the app neither waits for it nor joins the reaper: the
  // reaper holds nothing but the child.
  std::thread([owned = std::make_shared<base::Process>(std::move(*child))] {
    (void)owned->Wait();
  }).detach();
  return true;
}

Ui::Ui(std::shared_ptr<cli::Runtime> rt, QApplication* app, Options options)
    : rt_(std::move(rt)),
      app_(app),
      options_(std::move(options)),
      queue_(std::make_shared<MainQueue>(app)),
      ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // Before the first window: interfaces are made once per widget.
  InstallAccessibleFactory();
  std::weak_ptr<MainQueue> queue = queue_;
  win_ = std::make_unique<PageWindow>(PageWindow::Options{
      .room = ScreenRoom,
      .run_later =
          [queue](std::function<void()> fn) {
            if (auto q = queue.lock()) q->Post(std::move(fn));
          },
      .fitted =
          [log = rt_->log](float room, int width, int height) {
            log.Debug("window fitted", {{"room", room}, {"width", width}, {"height", height}});
          },
  });
  win_->Window()->setWindowTitle("Zumro Drive");
  win_->Window()->setWindowIcon(AppIcon());
  WireAccountPages();
  // OnTray reaches badges, updates and news through these members and skips an empty one.
  show_badges = [this] { ShowBadges(); };
  show_settings = [this] { ShowSettingsPage(); };
  open_checkout = [this](std::function<void()> plan_changed) {
    return OpenCheckout(std::move(plan_changed));
  };
  install_update = [this] { InstallUpdate(); };
  show_whats_new = [this] { ShowWhatsNew(); };
  apply_update = [this](PendingAction) { ApplyUpdate(); };
  check_update = [this] { Go([this] { CheckUpdate(true); }); };
  uninstall = [this] { Uninstall(); };
}

Ui::~Ui() { End(); }

void Ui::End() {
  // With the queue closed first, a task that is ending can post nothing to a Ui on its way out.
  // The cancel then lets tasks that wait on ctx_ return; without it the join could wait forever.
  // Run calls End, and the destructor calls it again.
  queue_->Close();
  cancel_();
  tasks_.JoinAll();
}

void Ui::SetUpTray() {
  tray_ = new QSystemTrayIcon(AppIcon(), app_);
  menu_ = new QMenu();
  menu_->setTitle("Zumro Drive");
  SetMenuEntries({{.label = "Starting…", .enabled = false}});
  tray_->setContextMenu(menu_);
  tray_->show();
}

// Each entry has one QAction, in the same order, so an index means the same in both lists. When
// Upload Pending Files Now appears between Open and Refresh, entries 0 and 1 are kept, and
// everything from index 2 is deleted and added anew.
void Ui::SetMenuEntries(const std::vector<TrayEntry>& entries) {
  if (menu_ == nullptr) return;
  // The leading entries that keep their place and their action keep their
  // QAction, and with it the id the tray host knows them by: a click the host
  // sends while the menu changes still reaches the entry it showed.
  const QList<QAction*> have = menu_->actions();
  // Label and enabled state are not compared, as both are set again on a kept QAction. The action
  // has to match, because the click was connected with it and is not connected again.
  size_t keep = 0;
  while (keep < entries.size() && keep < menu_entries_.size() &&
         keep < static_cast<size_t>(have.size()) &&
         entries[keep].separator == menu_entries_[keep].separator &&
         entries[keep].action == menu_entries_[keep].action) {
    ++keep;
  }
  for (qsizetype i = static_cast<qsizetype>(keep); i < have.size(); ++i) delete have[i];
  for (size_t i = 0; i < entries.size(); ++i) {
    const TrayEntry& e = entries[i];
    if (i < keep) {
      if (e.separator) continue;
      have[static_cast<qsizetype>(i)]->setText(Q(MenuText(e.label)));
      have[static_cast<qsizetype>(i)]->setEnabled(e.enabled);
      continue;
    }
    if (e.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(Q(MenuText(e.label)));
    action->setEnabled(e.enabled);
    if (e.action == TrayAction::kQuit) action->setMenuRole(QAction::QuitRole);
    // Qt triggers no disabled action.
    if (e.action != TrayAction::kNone) {
      const TrayAction what = e.action;
      QObject::connect(action, &QAction::triggered, app_, [this, what] { OnTray(what); });
    }
  }
  menu_entries_ = entries;
}

void Ui::OnTray(TrayAction action) {
  agent::Agent& a = *rt_->agent;
  switch (action) {
    case TrayAction::kNone:
      return;
    case TrayAction::kGetMoreSpace:
      return GetMoreSpace();
    case TrayAction::kOpenDrive:
      return OpenDrive();
    case TrayAction::kFlushUploads:
      return Go([&a, ctx = ctx_] { (void)a.FlushUploads(ctx); });
    case TrayAction::kRefresh:
      return Go([&a, ctx = ctx_] { (void)a.Refresh(ctx); });
    case TrayAction::kConnect:
      return Go([&a, ctx = ctx_] { (void)a.Mount(ctx); });
    case TrayAction::kSignIn:
      return ShowLogin("");
    case TrayAction::kDashboard:
      return OpenURL(version::DashboardURL());
    case TrayAction::kSettings:
      return ShowSettings();
    case TrayAction::kBadges:
      if (show_badges) show_badges();
      return;
    case TrayAction::kS3Keys:
      return ShowS3Keys();
    case TrayAction::kInstallUpdate:
      if (install_update) install_update();
      return;
    case TrayAction::kWhatsNew:
      if (show_whats_new) show_whats_new();
      return;
    case TrayAction::kLogout:
      return Logout();
    case TrayAction::kQuit:
      return Quit();
  }
}

// The functions capture this, so the Ui must outlive the server, which Run ensures by joining the
// server thread first. They go through Post because the server has its own thread.
ipc::Host Ui::MakeHost(ipc::Engine* engine) {
  ipc::Host host;
  host.agent = engine;
  host.show = [this] { Post([this] { ShowMain(); }); };
  host.notify = [this](const std::string& message) { Post([this, message] { Notify(message); }); };
  host.quit = [this](bool force) -> base::Status {
    if (!force) {
      // Only an unforced quit can be refused. When the pending work cannot be read, the quit goes
      // ahead.
      if (auto pending = rt_->agent->Pending(ctx_); pending) {
        if (auto err = PendingErr(*pending)) return base::Fail(*err);
      }
    }
    Go([this] { Post([this] { ShutdownAndQuit(); }); });
    return {};
  };
  return host;
}

void Ui::Subscribe() {
  std::weak_ptr<MainQueue> queue = queue_;
  rt_->agent->OnChange([queue, this](const agent::Status& s) {
    if (auto q = queue.lock()) {
      // The status is copied, since the reference may be gone when the function runs. The Ui is
      // touched only inside that function, and a closed queue takes no new one.
      q->Post([this, s] { OnStatus(s); });
    }
  });
}

// Run schedules this for when the event loop turns. The first status and page come before the
// engine's loop is started, so FirstPage judges the state as the app found it.
void Ui::Started() {
  OnStatus(rt_->agent->Status());
  FirstPage();

  for (const update::Revert& r : rt_->RevertNotices()) Notify(r.Message());

  agent::Agent& a = *rt_->agent;
  Go([&a, ctx = ctx_] { a.Run(ctx); });
  Go([this] { UpdateLoop(); });
  rt_->StartExplorerMenu(explorermenu::Register);

  std::weak_ptr<MainQueue> queue = queue_;
  // Kept for GetMoreSpace, which calls it when the plan changed.
  refresh_usage_ = rt_->StartStorageWatcher(
      ctx_, [queue, this](storagelevel::Level, const std::string& title, const std::string& body) {
        if (auto q = queue.lock()) q->Post([this, title, body] { SendNotification(title, body); });
      });
  badges_ = rt_->StartBadgeWatcher(
      ctx_, [queue, this](const std::string& title, const std::string& body) {
        if (auto q = queue.lock()) q->Post([this, title, body] { SendNotification(title, body); });
      });
}

// An autostart with an account and a tray icon opens no page. A start by hand also shows one when
// no tray host is found, as the app would otherwise seem not to start. The signed-out state asks
// for the login in both cases.
void Ui::FirstPage() {
  const agent::Status s = rt_->agent->Status();
  if (s.state == agent::kSignedOut || (!options_.autostart && s.email.empty())) {
    ShowLogin("");
  } else if (tray_ == nullptr || (!options_.autostart && Trayless())) {
    ShowSettings();
  }
}

void Ui::OnStatus(const agent::Status& s) {
  std::string previous;
  {
    // Read and replaced under one lock, which is let go before the calls below, as RefreshTray
    // takes mu_ again.
    std::lock_guard lock(mu_);
    previous = last_state_;
    last_state_ = s.state;
  }
  if (s.state != previous) {
    const StatusNotice notice = NoticeFor(previous, s);
    if (!notice.text.empty()) Notify(notice.text);
    if (notice.sign_in) ShowLoginAs("", notice.text);
  }
  RefreshTray(s);
  // A QPointer clears itself when the label is deleted, so the check below notices a page that has
  // gone.
  QPointer<QLabel> label;
  {
    std::lock_guard lock(mu_);
    label = status_label_;
  }
  if (label) label->setText(Q(SettingsStatus(s)));
}

void Ui::RefreshTray(const agent::Status& s) {
  if (tray_ == nullptr) return;
  TrayExtras extras;
  {
    std::lock_guard lock(mu_);
    extras = extras_;
  }
  const TrayView view = MakeTrayView(s, extras);
  {
    std::lock_guard lock(mu_);
    // A status whose change does not reach the view, such as a transfer count, ends here and
    // leaves the menu alone.
    if (last_view_ == view) return;
    last_view_ = view;
  }
  // The tooltip hook: this platform's tray shows none.
  (void)TrayTooltip(view.headline, s);
  SetMenuEntries(TrayMenu(view));
}

void Ui::Notify(const std::string& text) { SendNotification("Zumro Drive", text); }

void Ui::SendNotification(const std::string& title, const std::string& body) {
  if (options_.notifier) return options_.notifier(title, body);
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                     "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // The argument types are part of the call, hence uint and int. 0 replaces no earlier
  // notification and -1 leaves the display time to the notification server. The reply is not
  // awaited.
  call << QString("Zumro Drive") << uint(0) << QString() << Q(title) << Q(body) << QStringList()
       << QVariantMap() << int(-1);
  QDBusConnection::sessionBus().asyncCall(call);
}

void Ui::ShowMain() {
  const agent::Status s = rt_->agent->Status();
  if (s.email.empty() || s.state == agent::kNeedsLogin) {
    ShowLogin("");
  } else {
    ShowSettings();
  }
}

void Ui::OpenDrive() {
  const agent::Status s = rt_->agent->Status();
  if (s.mount_point.empty()) return;
  if (!OpenPath(s.mount_point)) {
    rt_->log.Warn("open drive", {{"err", "xdg-open could not be started"}});
  }
}

void Ui::OpenURL(const std::string& address) {
  const QUrl url(Q(address), QUrl::StrictMode);
  if (!url.isValid()) return;
  QDesktopServices::openUrl(url);
}

void Ui::GetMoreSpace() {
  if (!open_checkout) return;
  Go([this] {
    auto st = open_checkout([this] {
      if (refresh_usage_) refresh_usage_();
      Post([this] { Notify("Your Zumro plan changed."); });
    });
    if (!st) {
      rt_->log.Warn("upgrade page", {{"err", st.error()}});
      const std::string text = "The upgrade page could not be opened (" + Friendly(st.error()) +
                               "). Try again from Settings → Plan.";
      Post([this, text] { Notify(text); });
    }
  });
}

// No answer within 3 seconds counts as no tray, so a hung probe leads to a visible page rather
// than to an app without any.
bool Ui::Trayless() {
  if (tray_ == nullptr) return true;
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> value;
  };
  // Shared with the probe, which may answer after this function gave up and must still find the
  // mutex and value alive.
  auto answer = std::make_shared<Answer>();
  std::function<bool()> probe =
      options_.tray_host_present ? options_.tray_host_present : TrayHostPresent;
  Go([answer, probe] {
    const bool present = probe();
    std::lock_guard lock(answer->mu);
    answer->value = present;
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  const bool answered =
      answer->cv.wait_for(lock, kTrayProbeLimit, [&] { return answer->value.has_value(); });
  const bool trayless = !answered || !*answer->value;
  rt_->log.Debug("tray probe", {{"answered", answered}, {"trayless", trayless}});
  return trayless;
}

void Ui::ShowInfo(const std::string& title, const std::string& text) {
  auto* box =
      new QMessageBox(QMessageBox::Information, Q(title), Q(text), QMessageBox::Ok, win_->Window());
  // Keeps a "<" in the text from being read as markup.
  box->setTextFormat(Qt::PlainText);
  // The call to show returns at once, so the box has to free itself when it is closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->show();
}

void Ui::ShowError(const std::string& text) {
  auto* box = new QMessageBox(QMessageBox::Critical, "Zumro Drive", Q(text), QMessageBox::Ok,
                              win_->Window());
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->show();
}

bool Ui::Quitting() {
  std::lock_guard lock(mu_);
  return quitting_;
}

int Run(std::shared_ptr<cli::Runtime> rt, bool autostart) {
  const std::string socket = rt->dirs.ControlSocket();
  // A desktop session's end sends these, also while the app starts: the app
  // shuts the drive down as a quit without questions does, so waiting
  // uploads stay in the cache and the clean stop is recorded. Caught before
  // the socket answers, so no one who has seen it answer can kill the app.
  cli::SignalContext signals(base::Context::Background(), {SIGINT, SIGTERM});
  auto listener =
      update::WaitRelaunch([&] { return ipc::Listen(socket); }, ipc::kErrAlreadyRunning);
  if (!listener) {
    if (base::Is(listener.error(), ipc::kErrAlreadyRunning)) {
      if (auto client = ipc::Dial(socket)) {
        // The wait ends after 5 seconds or on a signal. The start counts as a success even if the
        // request fails, since another instance holds the socket.
        auto [ctx, cancel] = base::WithTimeout(signals.ctx(), kShowLimit);
        (void)client->Show(ctx);
        cancel();
      }
      return 0;
    }
    rt->log.Error("control socket", {{"err", listener.error()}});
    return 1;
  }
  // Before the health start: a start that cannot show anything is not a
  // run of this version that could end uncleanly.
  if (const std::string problem = DisplayProblem(); !problem.empty()) {
    rt->log.Error("no display", {{"err", problem}});
    std::cerr << "roverevodo: the Zumro Drive app needs a desktop display (" << problem
              << "); `roverevodo daemon` keeps the drive mounted without one\n";
    listener->Close();
    return 1;
  }
  if (rt->StartHealth()) {
    listener->Close();
    return 0;
  }

  // QApplication keeps references to these, so they are declared before it and outlive it; arg0 is
  // an array because argv has to be writable.
  int argc = 1;
  char arg0[] = "roverevodo";
  char* argv[] = {arg0, nullptr};
  QApplication::setDesktopFileName(kAppID);
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Zumro Drive");
  QApplication::setWindowIcon(AppIcon());
  // The app lives on in the tray, so closing its window must not end exec.
  qapp.setQuitOnLastWindowClosed(false);

  {
    Ui ui(rt, &qapp, {.autostart = autostart, .times = ProgramUpdateTimes()});
    ui.SetUpTray();

    cli::AgentEngine engine(*rt->agent);
    const ipc::Host host = ui.MakeHost(&engine);
    // Declared after host and engine, which it uses by reference, so it is joined before they go.
    std::jthread server([&] {
      ipc::ServeOptions options;
      options.log = rt->log;
      (void)ipc::Serve(ui.Ctx(), *listener, host, options);
    });
    ui.Subscribe();
    // Also wakes when Release is called without a signal; Received is then 0 and no shutdown is
    // posted.
    std::jthread on_signal([&] {
      signals.ctx().Wait();
      if (signals.Received() != 0) ui.Post([&ui] { ui.ShutdownAndQuit(); });
    });
    // A zero timer fires once exec runs, so the first page and an early quit find a working event
    // loop.
    QTimer::singleShot(0, &qapp, [&ui] { ui.Started(); });

    (void)qapp.exec();
    // Ends the engine's loop, the control server and the watchers.
    ui.End();
    // Serve runs on the Ui's context, so this join needs the cancel in End. Release likewise comes
    // before the join of on_signal, which without a signal would not return.
    server.join();
    signals.Release();
    on_signal.join();
  }
  rt->StopHealth();
  return 0;
}

}  // namespace zumro::app
