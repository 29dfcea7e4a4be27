#include "apiv2/session.h"

#include <algorithm>
#include <utility>

#include "apiv2/errors.h"
#include "base/scope_guard.h"
#include "base/text.h"

namespace zumro::apiv2 {
namespace {

// The service refused the request itself: a Problem that is not the cause of
// an Unreachable (whose "unavailable" answer holds one too).
bool Refused(const base::Error& err) {
  return base::As<Unreachable>(err) == nullptr && base::As<Problem>(err) != nullptr;
}

// Lifetimes beyond this are taken as this (about 31 years), so that no
// answer can overflow the clock's arithmetic.
constexpr int64_t kMaxLifetimeSeconds = 1'000'000'000;

}  // namespace

Session::Session(SessionConfig config) : config_(std::move(config)) {}

base::Time Session::Now() const {
  return (config_.clock != nullptr ? *config_.clock : base::SystemClock()).Now();
}

void Session::SaveRefresh(const base::Secret& token) const {
  if (config_.save_refresh) config_.save_refresh(token);
}

void Session::Store(const Tokens& tokens) {
  access_ = tokens.access_token;
  const base::Duration lifetime =
      tokens.expires_in > 0
          ? base::Duration(std::chrono::seconds(std::min(tokens.expires_in, kMaxLifetimeSeconds)))
          : kDefaultLifetime;
  expiry_ = Now().Add(lifetime - kExpiryMargin);
  if (!tokens.refresh_token.Empty()) {
    refresh_ = tokens.refresh_token;
    SaveRefresh(refresh_);
  }
}

base::Result<std::function<void()>> Session::LockAndLoadRefresh(const base::Context& ctx) {
  std::function<void()> release;
  bool loaded = false;
  if (config_.lock) {
    auto taken = config_.lock(ctx);
    if (!taken) return base::Fail(taken.error());
    release = std::move(*taken);
    // Another process may have renewed or deleted the saved token while the
    // lock was not held.
    if (config_.load_refresh) {
      refresh_ = config_.load_refresh();
      loaded = true;
    }
  }
  if (!loaded && refresh_.Empty() && config_.load_refresh) refresh_ = config_.load_refresh();
  return release;
}

base::Result<base::Secret> Session::Token(const base::Context& ctx) {
  std::lock_guard guard(mu_);
  return TokenLocked(ctx);
}

base::Result<base::Secret> Session::TokenLocked(const base::Context& ctx) {
  if (!access_.Empty() && Now() < expiry_) return access_;
  access_ = base::Secret();
  if (config_.email.empty()) return base::Fail(kErrAPINotSignedIn);

  auto release = LockAndLoadRefresh(ctx);
  if (!release) return base::Fail(release.error());
  base::ScopeGuard unlock([fn = std::move(*release)] {
    if (fn) fn();
  });

  if (!refresh_.Empty()) {
    auto tokens = RefreshTokens(config_.client, ctx, refresh_);
    if (tokens && !tokens->access_token.Empty()) {
      Store(*tokens);
      return access_;
    }
    // Only a refusal ends the refresh token. A service that could not be
    // used says nothing about it, and a password sign-in now would sign out
    // every two-step account that has nobody to type its code.
    if (!tokens && !Refused(tokens.error())) return base::Fail(tokens.error());
    refresh_ = base::Secret();
    SaveRefresh(base::Secret());
  }

  if (!config_.password) return base::Fail(kErrAPINotSignedIn);
  auto password = config_.password();
  if (!password) return base::Fail(password.error());
  if (password->Empty()) return base::Fail(kErrAPINotSignedIn);

  auto result = Login(config_.client, ctx, config_.email, *password, config_.device);
  if (!result) {
    if (IsCode(result.error(), "invalid_credentials")) {
      return base::Fail(ProblemError({
          .status = 401,
          .code = "invalid_credentials",
          .title = "Zumro did not accept the saved password for " + config_.email,
          .action = "Sign in again with `roverevodo login`.",
      }));
    }
    return base::Fail(result.error());
  }
  if (result->mfa_required) {
    if (!config_.mfa_code) return base::Fail(kErrTwoStepNeedsTerminal);
    auto code = config_.mfa_code(ctx);
    if (!code) return base::Fail(code.error());
    const base::Secret trimmed(std::string(base::TrimSpace(code->Reveal())));
    auto completed = CompleteMFA(config_.client, ctx, result->mfa_token, trimmed);
    if (!completed) return base::Fail(completed.error());
    result = std::move(completed);
  }
  if (result->tokens.access_token.Empty()) {
    return base::Fail(
        UnreachableError(base::Error("sign-in returned no access token"), HomePage()));
  }
  Store(result->tokens);
  return access_;
}

base::Status Session::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<base::Json>& body, const Out& out) {
  for (int attempt = 1;; ++attempt) {
    auto token = Token(ctx);
    if (!token) return base::Fail(token.error());
    base::Status st = config_.client.Send(ctx, method, path, body, out, HomePage(), *token);
    if (st || attempt == 2) return st;
    const Problem* p = base::As<Problem>(st.error());
    if (p == nullptr || p->status != 401 || IsCredentialCode(p->code)) return st;
    // A token another call obtained meanwhile is left alone.
    std::lock_guard guard(mu_);
    if (access_ == *token) access_ = base::Secret();
  }
}

base::Status Session::Logout(const base::Context& ctx) {
  std::lock_guard guard(mu_);
  base::Secret access = !access_.Empty() && Now() < expiry_ ? access_ : base::Secret();

  auto release = LockAndLoadRefresh(ctx);
  if (!release) return base::Fail(release.error());
  base::ScopeGuard unlock([fn = std::move(*release)] {
    if (fn) fn();
  });

  const base::Secret refresh = refresh_;
  access_ = base::Secret();
  refresh_ = base::Secret();
  expiry_ = base::Time();
  // Declared last, so it runs first: before the lock and the mutex go.
  base::ScopeGuard forget_saved([this] { SaveRefresh(base::Secret()); });

  if (access.Empty() && !refresh.Empty()) {
    auto tokens = RefreshTokens(config_.client, ctx, refresh);
    // A refresh token the service refuses has no session left to end. One
    // it could not look at may still have: that is no success.
    if (!tokens) {
      if (Refused(tokens.error())) return {};
      return base::Fail(tokens.error());
    }
    // The renewed refresh token dies with the session: neither kept nor saved.
    access = tokens->access_token;
  }
  if (access.Empty()) return {};

  base::Status st =
      config_.client.Send(ctx, "POST", "/auth/logout", std::nullopt, Out(), HomePage(), access);
  if (!st) {
    const Problem* p = base::As<Problem>(st.error());
    if (p != nullptr && p->status == 401) return {};
  }
  return st;
}

}  // namespace zumro::apiv2
