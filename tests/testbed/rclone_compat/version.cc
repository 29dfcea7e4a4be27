/*
 * Turns version text into three numbers and back, with an empty environment value replaced by the
 * default before parsing.
 */
#include "testbed/rclone_compat/version.h"

#include <fmt/format.h>

#include <charconv>

namespace zumro::testbed::compat {

std::string Version::Text() const { return fmt::format("v{}.{}.{}", major, minor, patch); }

base::Result<Version> ParseVersion(std::string_view text) {
  const std::string what = fmt::format("rclone version \"{}\"", text);
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[i]);
    // from_chars accepts a minus sign, so negatives need their own test; a number too large for
    // int shows up in ec.
    if (ec != std::errc() || end == rest.data() || parts[i] < 0) {
      return base::Fail(what + ": not three numbers joined by dots");
    }
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    if (i < 2) {
      if (!rest.starts_with('.')) return base::Fail(what + ": not three numbers joined by dots");
      rest.remove_prefix(1);
    }
  }
  // The third number stops at the first non-digit, so "1.70.0-beta" leaves "-beta" here and is
  // refused.
  if (!rest.empty()) return base::Fail(what + ": not three numbers joined by dots");
  return Version{parts[0], parts[1], parts[2]};
}

base::Result<Version> PosedVersion(std::string_view env_value) {
  return ParseVersion(env_value.empty() ? std::string_view(kDefaultVersion) : env_value);
}

}  // namespace zumro::testbed::compat
