/*
 * Names the build's platform for the User-Agent: the machine name fixed at compile time goes
 * through ArchName, and UserAgent joins it to the version and system names.
 */
#include "apiv2/platform.h"

#include <fmt/format.h>

#include "base/text.h"
#include "version/version.h"

#ifndef ZUMRO_BUILD_MACHINE
// ArchName passes "unknown" through unchanged.
#define ZUMRO_BUILD_MACHINE "unknown"
#endif

namespace zumro::apiv2 {

std::string_view OSName() { return "linux"; }

std::string ArchName(std::string_view machine) {
  const std::string m = base::ToLower(machine);
  if (m == "x86_64" || m == "amd64" || m == "x64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "386";
  // Must follow the arm64 test, since "arm64" has this prefix too.
  if (m.starts_with("arm")) return "arm";
  return m;
}

std::string BuildArch() { return ArchName(ZUMRO_BUILD_MACHINE); }

std::string UserAgent() {
  return fmt::format("{} ({}; {})", version::UserAgent(), OSName(), BuildArch());
}

}  // namespace zumro::apiv2
