// The account service as the commands, the desktop app's account pages and
// the watchers reach it: a client without sign-in for the commands that work
// before an account exists, and the signed-in session of the saved account.
//
// ApiSession assembles an apiv2::Session from the settings file (the account
// and the service's base), the credential store and the installation id. Its
// hooks read the saved password, keep the service's refresh token in the
// credential store, and ask for a two-step sign-in code through the
// prompter, which only a terminal answers:
//
//   auto session = cli::ApiSession(cli::StdPrompter());
//   if (!session) return base::Fail(session.error());
//   auto st = (*session)->Do(ctx, "GET", "/account/usage", std::nullopt, apiv2::Into(usage));
//
// An account with no e-mail address saved fails at once with
// apiv2::kErrAPINotSignedIn, before the store or the network is touched.
// APISession is the same with the empty prompter, for the desktop app and
// the watchers: an account that needs a code then fails with
// apiv2::kErrTwoStepNeedsTerminal instead of asking.
//
// Thread-safe: the functions hold no state; a session is as thread-safe as
// apiv2::Session, and its code prompt uses the prompter, which belongs to
// the command's main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "cli/prompt.h"
#include "creds/store.h"
#include "paths/dirs.h"

namespace zumro::cli {

// What the account pieces take from the system. Every field left unset is
// the real thing: the process environment, creds::Open, update::InstallID.
struct AccountEnv {
  // The environment: the directories and the service's base are found
  // through it (RIDIZAZ_HOME, RIDIZAZ_API_URL).
  paths::Getenv getenv;
  // A credential store of a kind ("file", "keyring", "") at a file path.
  std::function<std::unique_ptr<creds::Store>(std::string_view kind, std::string_view path)>
      open_store;
  // This installation's id, kept in the configuration directory (which is
  // passed); its failure leaves the device's id empty.
  std::function<base::Result<std::string>(const std::string& config_dir)> install_id;
  // For every client made.
  apiv2::ClientOptions client;
};

// The client for sign-up and password reset: the base of the api_url
// setting (after RIDIZAZ_API_URL, before the built-in base). Directories
// that cannot be found and a settings file that cannot be read or parsed
// are passed over: the base is then the variable's or the built-in one.
apiv2::Client ApiClient(const AccountEnv& env = {});

// The hook that asks for a two-step sign-in code. On a terminal it asks
// "Two-step sign-in code (or a recovery code): " and gives the trimmed
// answer; an empty answer fails with "no two-step sign-in code entered" (the
// context's error when it ended meanwhile). Without a terminal (a null p
// included) it fails with apiv2::kErrTwoStepNeedsTerminal. The prompter is
// read when the hook runs, so a command may still change it.
std::function<base::Result<base::Secret>(const base::Context&)> MfaPrompt(
    std::shared_ptr<Prompter> p);

// The signed-in session of the saved account, with p for the code prompt.
// Fails with the directories' error, with the settings file's error (no
// account command runs on a broken settings file), or with
// apiv2::kErrAPINotSignedIn when no e-mail address is saved. The hooks:
//   password      the store's entry under the e-mail address; none saved is
//                 kErrAPINotSignedIn, another failure "read saved password:
//                 <cause>"
//   load_refresh  the store's entry under creds::RefreshTokenKey; none when
//                 it cannot be read
//   save_refresh  stores a token there, or deletes the entry for the empty
//                 one; failures are passed over
//   mfa_code      MfaPrompt(p)
base::Result<std::unique_ptr<apiv2::Session>> ApiSession(std::shared_ptr<Prompter> p,
                                                         const AccountEnv& env = {});

// ApiSession with the empty prompter.
base::Result<std::unique_ptr<apiv2::Session>> APISession(const AccountEnv& env = {});

}  // namespace zumro::cli
