// The desktop keyring as a Store, over the Secret Service interface on the
// session bus (libsecret).
//
// Each entry is one item with exactly two attributes, "service" = "Zumro
// Drive" and "username" = the key, labelled "Password for '<key>' on 'Zumro
// Drive'", its secret the value's bytes with content type "text/plain;
// charset=utf8". No schema attribute is added, so items written by other
// programs (or earlier installations) with the same two attributes are read
// back, and replaced in place by Set. Items live in the collection "login"
// when the keyring has one, else in the default collection; a keyring with
// neither is no usable keyring. A locked collection is unlocked first, which
// may show the keyring's unlock prompt.
//
// Every call runs on a detached thread of its own that owns its state, and
// the caller waits at most the time limit for it: past that the caller gets
// kErrKeyringTimeout, and the call runs on unobserved (a late Set may still
// store its value). A call stuck on an unanswered prompt therefore holds up
// neither the caller nor the program's exit.
//
//   if (creds::KeyringAvailable()) ... creds::Keyring ...
//
// Thread-safe: Keyring has no state but its limits; any thread may call.
#pragma once

#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "creds/store.h"

namespace zumro::creds {

// The key the probes read and write.
inline constexpr std::string_view kProbeKey = "__roverevodo_probe__";

class Keyring final : public Store {
 public:
  explicit Keyring(KeyringLimits limits = {}) : limits_(limits) {}

  // The keyring's own failures are returned as they are; a key that is not
  // stored is no failure.
  base::Status Delete(const std::string& key) override;
  // kErrNoSavedPassword for a key that is not stored; other failures as the
  // keyring gave them.
  base::Result<base::Secret> Get(const std::string& key) override;
  std::string Kind() const override { return std::string(kKindKeyring); }
  base::Status Set(const std::string& key, const base::Secret& value) override;

 private:
  KeyringLimits limits_;
};

// Whether a keyring answers a read of kProbeKey within limits.probe: true
// when the read succeeds or finds nothing, false on any other failure (no
// Secret Service on the bus, no bus, no usable collection, a refused unlock,
// the time limit).
bool KeyringAvailable(const KeyringLimits& limits = {});

// Whether a keyring accepts a write of kProbeKey within limits.probe. On
// success the probe key is deleted again (within limits.call, its outcome
// ignored).
bool KeyringWritable(const KeyringLimits& limits = {});

}  // namespace zumro::creds
