// The signed-in side of the account API for one account.
//
// A Session holds a short-lived access token and a long-lived refresh token
// in memory and obtains new ones when it needs them: first with the refresh
// token (held, else loaded through load_refresh), then by a password sign-in
// (the password hook) with a two-step code when the account asks for one
// (the mfa_code hook). Every signed-in call goes through Do, which sends the
// access token as a bearer token and, when the service refuses it as stale
// (a 401 whose code is not a credential code), drops it and tries once more.
// Logout ends the session at the service and forgets its tokens.
//
// The session keeps nothing itself: a new refresh token goes to save_refresh
// (the empty token means delete the saved one), which the builders point at
// the credential store under creds::RefreshTokenKey.
//
//   apiv2::Session session({
//       .client = apiv2::New(apiv2::BaseURL(settings.api_url)),
//       .email = settings.email,
//       .password = [&] { return store.Get(settings.email); },
//       .device = apiv2::ThisDevice(install_id),
//       .load_refresh = ..., .save_refresh = ..., .mfa_code = ...,
//   });
//   Usage usage;
//   if (auto st = session.Do(ctx, "GET", "/account/usage", std::nullopt, apiv2::Into(usage));
//       !st) ...
//
// A refresh the service refuses (a Problem) is forgotten and deleted, and the
// password sign-in follows in the same call. A refresh that fails because the
// service could not be used (an Unreachable, its "unavailable" answer
// included) fails the call and keeps the refresh token held and saved, and
// no password sign-in is tried: an outage must not sign an account out.
//
// Thread-safe: any number of threads may use one session. Obtaining a token
// holds the session's mutex across its exchanges and the code prompt, so
// concurrent calls wait for one refresh or sign-in instead of each starting
// one; the calls themselves run side by side. Every hook is called with the
// mutex held and must not call back into the session.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apiv2/auth.h"
#include "apiv2/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::apiv2 {

struct SessionConfig {
  Client client;
  // The account; empty means nobody is signed in.
  std::string email{};
  // The saved password; may be unset (then no password sign-in is made).
  std::function<base::Result<base::Secret>()> password{};
  // Sent with a password sign-in.
  DeviceInfo device{};
  // The saved refresh token, empty when none is saved; may be unset.
  std::function<base::Secret()> load_refresh{};
  // Saves a refresh token; the empty one deletes the saved one. May be unset.
  std::function<void(const base::Secret&)> save_refresh{};
  // Asks the user for a two-step sign-in code; may be unset.
  std::function<base::Result<base::Secret>(const base::Context&)> mfa_code{};
  // Takes a lock held across one token decision or one sign-out, and gives
  // back the action that releases it. May be unset. Taken after the
  // session's mutex and released before it; the saved refresh token is read
  // again once it is held.
  std::function<base::Result<std::function<void()>>(const base::Context&)> lock{};
  // The clock that access tokens expire on; the wall clock when unset.
  base::Clock* clock = nullptr;
};

class Session {
 public:
  // An access token serves until 30 s before the lifetime the service gave,
  // 900 s when it gave none.
  static constexpr base::Duration kDefaultLifetime = std::chrono::seconds(900);
  static constexpr base::Duration kExpiryMargin = std::chrono::seconds(30);

  explicit Session(SessionConfig config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Client& client() const { return config_.client; }
  const std::string& email() const { return config_.email; }

  // One signed-in call (see Client::Send), the dashboard's home page as
  // fallback. The error of obtaining a token is returned as it is, and then
  // nothing is sent. A 401 Problem whose code is not a credential code drops
  // the token just used (unless another call has replaced it meanwhile) and
  // the call is made once more with a new one; the second answer is the
  // result whatever it is.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const std::optional<base::Json>& body, const Out& out);

  // The access token for a signed-in call: the held one while it lasts, else
  // one obtained by refresh or password sign-in. For calls that must be
  // signed in before their own request; others use Do.
  //   kErrAPINotSignedIn: no email, no password hook, or an empty password.
  //   kErrTwoStepNeedsTerminal: a code is needed and there is no mfa_code.
  //   The saved password refused: a Problem 401 "invalid_credentials" that
  //   reads "Zumro did not accept the saved password for <email>. Sign in
  //   again with `roverevodo login`."
  //   The errors of the hooks, of the calls and of the lock, unchanged.
  base::Result<base::Secret> Token(const base::Context& ctx);

  // Ends the session at the service (POST /auth/logout with a valid access
  // token, obtained by refresh when only a refresh token is held) and
  // forgets both tokens; the saved refresh token is deleted whatever the
  // service answers. A refused refresh token and a 401 to the logout count
  // as success; the service out of reach is the Unreachable. The session
  // stays usable: a later call signs in again.
  base::Status Logout(const base::Context& ctx);

 private:
  base::Time Now() const;
  // Keeps tokens: the access token with its expiry, and a new refresh token
  // (handed to save_refresh). Called with mu_ held.
  void Store(const Tokens& tokens);
  base::Result<base::Secret> TokenLocked(const base::Context& ctx);
  // Takes config_.lock (when set) and reads the saved refresh token again,
  // or loads it when none is held. Called with mu_ held.
  base::Result<std::function<void()>> LockAndLoadRefresh(const base::Context& ctx);
  void SaveRefresh(const base::Secret& token) const;

  const SessionConfig config_;

  std::mutex mu_;
  base::Secret access_;
  base::Time expiry_;
  base::Secret refresh_;
};

}  // namespace zumro::apiv2
