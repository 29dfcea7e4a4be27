/*
 * Builds what commands use to reach the account service: a bare client, or a session for the saved
 * account. ApiSession reads the settings once and gives the session hooks that go back to one
 * shared credential store whenever they run, so building a session reads no password and asks for
 * no code. ApiClient finds the service's base the same way, but carries on where ApiSession stops
 * with an error.
 */
#include "cli/session.h"

#include <utility>

#include "apiv2/auth.h"
#include "apiv2/errors.h"
#include "config/settings.h"
#include "update/rollout.h"

namespace zumro::cli {
namespace {

constexpr std::string_view kCodePrompt = "Two-step sign-in code (or a recovery code): ";

paths::Getenv EnvOf(const AccountEnv& env) { return env.getenv ? env.getenv : paths::ProcessEnv(); }

}  // namespace

apiv2::Client ApiClient(const AccountEnv& env) {
  const paths::Getenv getenv = EnvOf(env);
  std::string configured;
  if (base::Result<paths::Dirs> dirs = paths::Default(getenv)) {
    config::LoadResult loaded = config::Load(dirs->SettingsFile());
    if (!loaded.err) configured = loaded.settings.api_url;
  }
  return apiv2::New(apiv2::BaseURL(configured, getenv), env.client);
}

std::function<base::Result<base::Secret>(const base::Context&)> MfaPrompt(
    std::shared_ptr<Prompter> p) {
  return [p = std::move(p)](const base::Context& ctx) -> base::Result<base::Secret> {
    if (!p || !p->terminal) return base::Fail(apiv2::kErrTwoStepNeedsTerminal);
    std::string code = p->Line(ctx, kCodePrompt);
    if (code.empty()) {
      // Line gives an empty string both for a blank answer and when the context ended while
      // waiting. Asking the context tells the two apart, so that an interrupted command is not
      // reported as a missing code.
      if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
      return base::Fail("no two-step sign-in code entered");
    }
    return base::Secret(std::move(code));
  };
}

base::Result<std::unique_ptr<apiv2::Session>> ApiSession(std::shared_ptr<Prompter> p,
                                                         const AccountEnv& env) {
  const paths::Getenv getenv = EnvOf(env);
  base::Result<paths::Dirs> dirs = paths::Default(getenv);
  if (!dirs) return base::Fail(dirs.error());
  config::LoadResult loaded = config::Load(dirs->SettingsFile());
  if (loaded.err) return base::Fail(*loaded.err);
  const config::Settings& settings = loaded.settings;
  if (settings.email.empty()) return base::Fail(apiv2::kErrAPINotSignedIn);

  // Shared rather than unique, because three hooks hold the store and live on in the session after
  // this function returns.
  std::shared_ptr<creds::Store> store =
      env.open_store ? env.open_store(settings.credential_store, dirs->CredentialsFile())
                     : creds::Open(settings.credential_store, dirs->CredentialsFile());
  // Copied out of the settings: the hooks outlive loaded, which settings only refers to.
  const std::string email = settings.email;
  const std::string refresh_key = creds::RefreshTokenKey(email);

  std::string install_id;
  base::Result<std::string> id =
      env.install_id ? env.install_id(dirs->config) : update::InstallID(dirs->config);
  if (id) install_id = std::move(*id);

  return std::make_unique<apiv2::Session>(apiv2::SessionConfig{
      .client = apiv2::New(apiv2::BaseURL(settings.api_url, getenv), env.client),
      .email = email,
      .password = [store, email]() -> base::Result<base::Secret> {
        base::Result<base::Secret> saved = store->Get(email);
        if (saved) return saved;
        // Only a missing entry means that the account is not signed in. A store that fails keeps
        // its own cause, since logging in again would not mend it.
        if (base::Is(saved.error(), creds::kErrNoSavedPassword)) {
          return base::Fail(apiv2::kErrAPINotSignedIn);
        }
        return base::Fail(base::Wrap(saved.error(), "read saved password"));
      },
      .device = apiv2::ThisDevice(std::move(install_id)),
      .load_refresh = [store, refresh_key]() -> base::Secret {
        base::Result<base::Secret> saved = store->Get(refresh_key);
        return saved ? *saved : base::Secret();
      },
      .save_refresh =
          [store, refresh_key](const base::Secret& token) {
            if (token.Empty()) {
              (void)store->Delete(refresh_key);
            } else {
              (void)store->Set(refresh_key, token);
            }
          },
      .mfa_code = MfaPrompt(std::move(p)),
  });
}

base::Result<std::unique_ptr<apiv2::Session>> APISession(const AccountEnv& env) {
  return ApiSession(nullptr, env);
}

}  // namespace zumro::cli
