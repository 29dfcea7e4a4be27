// Keeping damaged state files: a state file that cannot be decoded is never
// written over, because what it held (the versions blocked after a crash
// loop, the newest issue time accepted) may still matter. It is kept beside
// itself under the first free name of path + ".damaged", ".damaged.1", ...
// ".damaged.99", never over an earlier one.
//
// Thread-safe: file-system calls only; two processes keeping the same file
// at once each get a name of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::update {

inline constexpr std::string_view kDamagedSuffix = ".damaged";

// Moves the file at path to the first free damaged name.
base::Status KeepDamaged(std::string_view path);

// Writes text (what was read from path) to the first free damaged name,
// mode 0600, leaving path as it is.
base::Status KeepDamagedCopy(std::string_view path, std::string_view text);

// The first damaged file kept beside path, or "" when there is none.
std::string FirstDamaged(std::string_view path);

}  // namespace zumro::update
