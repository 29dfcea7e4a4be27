// The login that the service's older desktop app left behind.
//
// That app kept its settings as lines of "name = value"; three of them make
// a login that can be carried over once: "user" (the account's e-mail
// address), "key" (its password) and "drive" (the drive letter the app
// mounted on). Parse reads that text; where the file lies is paths'
// LegacyImport, and whether and when to import it is the engine's decision.
//
//   auto login = legacy::Parse(*text);
//   if (!login && base::Is(login.error(), legacy::kErrNoLegacyLogin)) ... nothing to import ...
//
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace zumro::legacy {

// The text holds no non-empty user or no non-empty key.
inline const base::Error kErrNoLegacyLogin{"legacy config has no login"};

struct Login {
  std::string user;
  base::Secret key;
  // "E:" for the letter e in any of the forms e, e:, e:\ and e:/; any other
  // value as it was written, "" when there was none.
  std::string drive;
};

// The login in the older app's configuration text. Lines end at line feeds,
// with or without a carriage return before them; a line is "name = value"
// split at its first "=", and lines without one are skipped. Names are
// trimmed of white space and compared exactly and case-sensitively; values
// are trimmed of white space and then of every double quote at either end.
// The last line of a name wins. Reading ends quietly before the first line
// longer than 64 KiB. Fails with kErrNoLegacyLogin unless both user and key
// are non-empty.
base::Result<Login> Parse(std::string_view contents);

}  // namespace zumro::legacy
