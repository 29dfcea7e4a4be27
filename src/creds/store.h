// Where the storage password and the account service's refresh token live.
//
// A Store maps a key (the account's e-mail address for the storage password,
// RefreshTokenKey(email) for the refresh token) to a secret. Two stores
// exist: the desktop keyring over the Secret Service interface of the session
// bus (keyring.h), and "credentials.json", a file only the owner may read
// (file_store.h). Open picks one from the settings' credential_store:
//
//   std::unique_ptr<creds::Store> store = creds::Open(settings.credential_store,
//                                                     dirs.CredentialsFile());
//   auto password = store->Get(settings.email);
//   if (!password && base::Is(password.error(), creds::kErrNoSavedPassword)) ...
//
// A keyring that does not answer never holds its caller for long: each
// keyring call runs on a thread of its own and is abandoned at its time limit
// (10 s, 3 s for the availability probes) with kErrKeyringTimeout; it may
// still finish later (a late Set may still store its value).
//
// No store ever puts a secret into an error text.
//
// Thread-safe: every Store may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::creds {

// Get of a key that is not stored, in either store.
inline const base::Error kErrNoSavedPassword{"no saved password"};
// A keyring call that did not finish within its time limit.
inline const base::Error kErrKeyringTimeout{"the OS keyring did not answer"};

// What Kind() answers.
inline constexpr std::string_view kKindKeyring = "keyring";
inline constexpr std::string_view kKindFile = "file";

class Store {
 public:
  virtual ~Store() = default;

  // Removes key; a key that is not stored is no failure.
  virtual base::Status Delete(const std::string& key) = 0;
  // The secret stored under key, or kErrNoSavedPassword.
  virtual base::Result<base::Secret> Get(const std::string& key) = 0;
  // "keyring" or "file".
  virtual std::string Kind() const = 0;
  // Stores value under key, replacing what was there.
  virtual base::Status Set(const std::string& key, const base::Secret& value) = 0;
};

// Time limits of keyring calls; tests shorten them.
struct KeyringLimits {
  // Get, Set and Delete.
  base::Duration call = std::chrono::seconds(10);
  // KeyringAvailable and KeyringWritable.
  base::Duration probe = std::chrono::seconds(3);
};

// The key of the account service's refresh token: "api-refresh-token:" + email.
std::string RefreshTokenKey(std::string_view email);

// A new store for the settings' credential_store kind:
//   "file": the file store at path; the keyring is not asked.
//   "keyring": the keyring store, even when no keyring answers (its calls
//     then fail).
//   anything else, "" included: the keyring store when KeyringAvailable,
//     else the file store at path.
// Never fails and never returns null; every call makes a new store.
std::unique_ptr<Store> Open(std::string_view kind, std::string_view path,
                            const KeyringLimits& limits = {});

}  // namespace zumro::creds
