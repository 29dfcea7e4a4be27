// The one-time import of a login that the older app (Zumro Go 2.x) left
// behind for the new one.
//
// The older app's uninstaller leaves the login at paths::Dirs::LegacyImport()
// (legacy/login_file.h). The first start of the engine that finds it saves
// the password in the credential store and the address, the store's kind and
// the drive's folder in the settings, unless an account is signed in
// already. Read or not, taken or not, the file is overwritten with zeros and
// removed once looked at: it holds the password in the clear.
//
// Thread-safe: touches only the files and hooks it is given.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "creds/save.h"
#include "logging/logger.h"

namespace zumro::agent {

struct LegacyImport {
  // The older app's login file.
  std::string file;
  // The credential store: the preferred kind ("" chooses), its file, and
  // how a store is opened.
  std::string credential_store;
  std::string credentials_file;
  creds::Opener open_store;
  // Whether an account is signed in already: then nothing is imported.
  std::function<bool()> signed_in;
  // Saves the imported login in the settings.
  std::function<base::Status(const std::string& email, const std::string& store_kind,
                             const std::string& mount_point)>
      adopt;
  logging::Logger log;
};

// Imports the login at in.file as described above: the address imported,
// or none (no file, a file that does not read as a login, an account signed
// in, or a failure to save, logged as a warning).
std::optional<std::string> ImportLegacyLogin(const LegacyImport& in);

}  // namespace zumro::agent
