/*
 * Builds the refresh token's key and picks the store, probing the keyring only when kind names
 * neither store.
 */
#include "creds/store.h"

#include "creds/file_store.h"
#include "creds/keyring.h"

namespace zumro::creds {

std::string RefreshTokenKey(std::string_view email) {
  return "api-refresh-token:" + std::string(email);
}

std::unique_ptr<Store> Open(std::string_view kind, std::string_view path,
                            const KeyringLimits& limits) {
  if (kind == kKindFile) return std::make_unique<File>(std::string(path));
  // The short circuit spares an explicit "keyring" the probe's wait.
  if (kind == kKindKeyring || KeyringAvailable(limits)) return std::make_unique<Keyring>(limits);
  return std::make_unique<File>(std::string(path));
}

}  // namespace zumro::creds
