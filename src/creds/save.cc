/*
 * Saves a password in at most two attempts, with the status of the last one deciding between an
 * error and the kind returned.
 */
#include "creds/save.h"

namespace zumro::creds {

base::Result<std::string> SavePassword(
    const Opener& open, std::string_view chosen, std::string_view path, const std::string& email,
    const base::Secret& password, const std::function<void(const base::Error&)>& keyring_refused) {
  std::unique_ptr<Store> store = open(chosen, path);
  base::Status saved = store->Set(email, password);
  if (!saved && chosen.empty() && store->Kind() == kKindKeyring) {
    if (keyring_refused) keyring_refused(saved.error());
    // Replacing store also makes the Kind() returned below "file".
    store = open(kKindFile, path);
    saved = store->Set(email, password);
  }
  if (!saved) return base::Fail(saved.error());
  return store->Kind();
}

}  // namespace zumro::creds
