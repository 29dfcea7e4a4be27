// What the account pages take from the app: the background task and the
// main-thread hand-off, the app's context, the account service with and
// without the signed-in session, and opening web addresses. Ui::PageEnv
// fills it from the running app; tests fill it with the account service's
// stand-in.
//
//   env.go([env] {
//     auto legal = apiv2::LegalDocuments(env.api(), ctx);
//     env.post([legal] { ... });
//   });
//
// Thread-safe: go, post, api and session may be called from any thread;
// open_url on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"

namespace zumro::app {

struct PageEnv {
  // Runs a body in a background task of its own.
  std::function<void(std::function<void()>)> go;
  // Runs a function on the main thread (dropped once the app has ended).
  std::function<void(std::function<void()>)> post;
  // The app's context, which the requests' time limits derive from.
  base::Context ctx = base::Context::Background();
  // A client of the account service without sign-in.
  std::function<apiv2::Client()> api;
  // A new signed-in session of the saved account, never asking for a
  // two-step code.
  std::function<base::Result<std::unique_ptr<apiv2::Session>>()> session;
  // Opens a web address.
  std::function<void(const std::string&)> open_url;
};

}  // namespace zumro::app
