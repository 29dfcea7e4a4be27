// The app tests' helpers.
//
// The toolkit app of a test program (on the offscreen platform ctest sets),
// made once on the main thread, and a way to let its layouts settle.
//
// A PageEnv for the account pages' tests: real background tasks, the
// main-thread hand-off through the test's toolkit app, the account
// service's stand-in as the service, and a log of the addresses opened.
//
//   PageEnvFixture f;  // in a test fixture, after the stand-in listens
//   f.Use(service.BaseURL(), email, password);
//   auto* page = new SignupPage(f.Env(), "", {});
//   ASSERT_TRUE(f.WaitFor([&] { return page->agree->isEnabled(); }));
//
// Thread-safe: no; the test's main thread only.
//
// The fixture of the app's update and uninstall flows: a runtime of the
// test's own (its engine on a scripted drive, the saved login in the
// credentials file, HOME and the configuration folders under a temporary
// folder), the release-feed stand-in with a key made here, the updater's
// install and relaunch steps recorded, a fake clock, the toolkit on the
// offscreen platform and notifications recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/fake_backend.h"
#include "apiv2/client.h"
#include "apiv2/session.h"
#include "app/page_env.h"
#include "app/ui.h"
#include "autostart/manager.h"
#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/testing.h"
#include "cli/runtime.h"
#include "config/settings.h"
#include "paths/dirs.h"
#include "testbed/release_feed.h"
#include "update/package.h"

namespace zumro::app::testing {

inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "zumro_app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the events posted so far, layout requests included.
inline void Settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace zumro::app::testing

namespace zumro::app::testing {

class PageEnvFixture {
 public:
  PageEnvFixture() { TestApp(); }
  ~PageEnvFixture() { tasks_->JoinAll(); }

  // The service and the signed-in account.
  void Use(std::string base_url, std::string email, std::string password) {
    base_url_ = std::move(base_url);
    email_ = std::move(email);
    password_ = std::move(password);
  }

  PageEnv Env() {
    return PageEnv{
        .go = [tasks = tasks_](std::function<void()> body) { tasks->Start(std::move(body)); },
        .post =
            [](std::function<void()> fn) {
              QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                        Qt::QueuedConnection);
            },
        .ctx = base::Context::Background(),
        .api = [this] { return apiv2::New(base_url_); },
        .session = [this]() -> base::Result<std::unique_ptr<apiv2::Session>> {
          ++sessions_built;
          if (session_error) return std::unexpected(*session_error);
          return std::make_unique<apiv2::Session>(apiv2::SessionConfig{
              .client = apiv2::New(base_url_),
              .email = email_,
              .password = [pw = password_]() -> base::Result<base::Secret> {
                return base::Secret(pw);
              },
          });
        },
        .open_url = [this](const std::string& address) { opened.push_back(address); },
    };
  }

  // Runs the toolkit's events until done holds, at most 20 s.
  bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }
  // Joins the background tasks and runs what they handed back.
  void Drain() {
    tasks_->JoinAll();
    Settle();
  }

  std::vector<std::string> opened;
  // When set, building a session fails with it.
  std::optional<base::Error> session_error;
  std::atomic<int> sessions_built{0};

 private:
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::string base_url_;
  std::string email_;
  std::string password_;
};

}  // namespace zumro::app::testing

namespace zumro::app::testing {

using namespace std::chrono_literals;

// Runs the main thread's events until pred holds (at most 30 s).
template <class F>
bool Until(F pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 30'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The showing dialog titled title, or null.
inline QDialog* VisibleDialog(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d != nullptr && d->isVisible() && d->windowTitle() == title) return d;
  }
  return nullptr;
}

inline QMessageBox* VisibleBox(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QMessageBox*>(w);
    if (d != nullptr && d->isVisible() && d->windowTitle() == title) return d;
  }
  return nullptr;
}

constexpr char kPackage[] = "package bytes";

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ASSERT_TRUE(feed_.Listen());
    for (const char* name : {"RIDIZAZ_HOME", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(name);
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("RIDIZAZ_HOME", home_.Join("zumro").c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.Join("xdg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.Join("share").c_str(), 1);
    dirs_ = paths::Under(home_.Join("zumro"));
    ASSERT_TRUE(dirs_.Ensure());
    config::Settings s = config::Defaults();
    s.email = "ann@example.com";
    s.credential_store = "file";
    s.auto_update = false;
    ASSERT_TRUE(config::Save(dirs_.SettingsFile(), s));
    base::testing::WriteFileOrDie(dirs_.CredentialsFile(), R"({"ann@example.com":"pw"})");
    ::chmod(dirs_.CredentialsFile().c_str(), 0600);

    cli::RuntimeOptions o;
    o.deps = [this](agent::Deps& d) {
      d.probe = [](const base::Context&, const std::string&,
                   const zumro::Account&) -> base::Result<zumro::Info> {
        return zumro::Info{1, 100, 1};
      };
      d.legacy_quota = nullptr;
      d.api_base_url.clear();
      d.drive_backend = backend_->Factory();
      d.autostart = std::make_shared<autostart::Noop>();
    };
    auto rt = cli::NewRuntimeWith(true, false, o);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = *rt;
    ASSERT_TRUE(rt_->agent->Mount(base::Context::Background()));

    UpdaterHooks hooks = DefaultUpdaterHooks();
    hooks.new_checker = [this](std::string_view channel, std::string_view state) {
      update::Checker c = update::NewChecker(channel, state);
      c.feed_url = feed_.FeedURL();
      c.keys = {key_.Public()};
      c.current = "3.2.3";
      return c;
    };
    hooks.package_managed = [this] { return managed_.load(); };
    hooks.replaced = [this] {
      ++file_looks_;
      return replaced_.load();
    };
    hooks.relaunch = [this] {
      ++relaunches_;
      return relaunch_result_;
    };
    hooks.applicable = [this] { return applicable_(); };
    hooks.apply = [this](const update::Installer& i) {
      applied_.push_back(i);
      return apply_result_;
    };
    hooks_ = hooks;
    MakeUi();
  }

  void MakeUi() {
    ui_.reset();
    ui_ = std::make_unique<Ui>(
        rt_, &TestApp(),
        Ui::Options{.autostart = false,
                    .tray_host_present = [] { return true; },
                    .notifier =
                        [this](const std::string& title, const std::string& body) {
                          std::lock_guard lock(mu_);
                          notes_.push_back(title + ": " + body);
                        },
                    .updater = hooks_,
                    .times = {},
                    .clock = &clock_});
    ui_->SetUpTray();
  }

  void SetPending(std::vector<rclone::QueueItem> items) {
    auto lock = backend_->Lock();
    backend_->pending_result = std::move(items);
  }

  void TearDown() override {
    ui_.reset();
    rt_.reset();
    for (auto& [name, old] : saved_env_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Publish(const std::string& version, const std::string& notes,
               const std::string& extra = "") {
    const std::string sha = base::HexLower(base::Sha256(kPackage));
    feed_.Publish("stable",
                  R"({"product":"roverevodo","channel":"stable","version":")" + version +
                      R"(","issued":"2026-12-01T00:00:00Z","notes":")" + notes +
                      R"(","artifacts":{"linux-amd64":{"url":"pkg.deb","sha256":")" + sha +
                      R"(","size":13,"kind":"deb"}})" + extra + "}",
                  key_);
    feed_.SetFile(testbed::ReleaseFeed::ChannelPath("stable") + "/pkg.deb", kPackage);
  }

  void SetAutoUpdate(bool on) {
    ASSERT_TRUE(rt_->agent->UpdateSettings([on](config::Settings& s) { s.auto_update = on; }));
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

  std::vector<std::string> MenuLabels() {
    std::vector<std::string> out;
    for (QAction* a : ui_->TrayMenuWidget()->actions()) out.push_back(a->text().toStdString());
    return out;
  }

  bool HasEntry(const std::string& label) {
    Settle();
    const auto labels = MenuLabels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

  // Runs CheckUpdate in a task and the main thread until it returned.
  void Check(bool interactive) {
    std::atomic<bool> done{false};
    ui_->Go([&] {
      ui_->CheckUpdate(interactive);
      done = true;
    });
    ASSERT_TRUE(Until([&] { return done.load(); }));
    Settle();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  base::testing::TempDir home_{"app-flow-"};
  paths::Dirs dirs_;
  testbed::SigningKey key_ = testbed::SigningKey::Generate();
  testbed::ReleaseFeed feed_;
  base::FakeClock clock_;
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<cli::Runtime> rt_;
  UpdaterHooks hooks_;
  std::unique_ptr<Ui> ui_;
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::atomic<bool> managed_{false};
  std::atomic<bool> replaced_{false};
  std::atomic<int> file_looks_{0};
  std::atomic<int> relaunches_{0};
  base::Status relaunch_result_;
  std::function<base::Status()> applicable_ = [] { return update::Applicable(); };
  std::vector<update::Installer> applied_;
  base::Status apply_result_ = base::Fail(update::kErrInstallUnsupported);
};

}  // namespace zumro::app::testing
