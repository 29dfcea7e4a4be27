// Semantic versions of releases, compared by Semantic Versioning 2.0.0
// precedence.
//
// A version is written without a leading "v": MAJOR.MINOR.PATCH with an
// optional "-" pre-release and "+" build metadata, or the short forms MAJOR
// and MAJOR.MINOR, which mean MAJOR.0.0 and MAJOR.MINOR.0 (and take neither
// a pre-release nor build metadata). Numbers have no leading zeros and any
// number of digits. A pre-release sorts before its release; its identifiers
// compare numerically when both are numbers, a number sorts before a word,
// words compare by their bytes, and a longer list wins when all before are
// equal. Build metadata never counts.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace zumro::update {

// Whether v is a version as described above ("3.2.4", "3.3", "1.0.0-rc.1+b7";
// not "v3.2.4", "01.2.3", "1.2-rc.1").
bool IsSemver(std::string_view v);

// -1, 0 or 1 as a is lower than, equal in precedence to, or higher than b. A
// text that is not a version is lower than every version, and equal to any
// other such text.
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace zumro::update
