// Saving a password in the store the settings choose, with the fall-back
// from a keyring that refuses it to the owner-only file.
//
//   auto kind = creds::SavePassword(creds::Open, settings.credential_store,
//                                   dirs.CredentialsFile(), email, password,
//                                   [&](const base::Error& e) { log.Warn(...); });
//   if (kind) settings.credential_store = *kind;
//
// Thread-safe: as safe as the stores that open makes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "creds/store.h"

namespace zumro::creds {

// Makes a store of a kind on a path, as Open does.
using Opener = std::function<std::unique_ptr<Store>(std::string_view kind, std::string_view path)>;

// Stores password under email in the store open gives for chosen and path,
// and answers that store's Kind(). When chosen is empty (the automatic
// choice) and the keyring refuses, keyring_refused (when set) hears its
// error and the file store at path takes the password instead. Fails with
// the error of the last store asked.
base::Result<std::string> SavePassword(
    const Opener& open, std::string_view chosen, std::string_view path, const std::string& email,
    const base::Secret& password,
    const std::function<void(const base::Error&)>& keyring_refused = {});

}  // namespace zumro::creds
