// The installation's random identifier and its place in a staged roll-out.
//
// Every installation has an identifier of 16 random bytes, kept as 32
// lower-case hexadecimal characters and a newline in "install-id" in the
// configuration folder (also sent to the account service as this device's
// installation id). For a release, the seed (its "rollout_salt", else its
// version) and the identifier give a bucket from 0 to 99 that never changes;
// the installation takes the release when the bucket lies below the
// release's percentage, so raising the percentage only adds installations.
//
// Thread-safe: pure functions; two processes making the identifier at once
// each write a whole file, and the last one wins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::update {

// The identifier stored in folder/"install-id" when, trimmed of white space,
// it is 32 hexadecimal characters (returned as written, upper case too);
// otherwise a new one, written with a newline (folder 0700, file 0600,
// atomically) and returned. A read error other than a missing file, or a
// failed write, is the error.
base::Result<std::string> InstallID(std::string_view folder);

// SHA-256 of seed, a zero byte and the identifier; its first 8 bytes as a
// big-endian unsigned integer, modulo 100.
int Bucket(std::string_view seed, std::string_view install_id);

}  // namespace zumro::update
