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
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "app/page_env.h"
#include "app/qt_testing.h"
#include "app/ui.h"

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
