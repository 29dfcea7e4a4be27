// Paths with "/" separators, as in storage paths and rclone remote paths.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zumro::base {

// The shortest equivalent path: repeated slashes collapse, "." elements go,
// "x/.." pairs go, ".." at the start of a rooted path goes ("/.." is "/"), a
// leading ".." of a relative path stays, no trailing slash; "" gives ".".
std::string CleanSlashPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result ("" when all
// are empty).
std::string JoinSlashPath(std::string_view a, std::string_view b);

// The last element ("" gives "."; "/" gives "/"), and everything before it
// (cleaned; "." when there is no slash).
std::string SlashBase(std::string_view p);
std::string SlashDir(std::string_view p);

}  // namespace zumro::base
