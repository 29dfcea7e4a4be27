/*
 * Holds the version number and builds the display and User-Agent texts from it.
 */
#include "version/version.h"

#include <fmt/format.h>

#ifndef ZUMRO_COMMIT
// Must be a string literal, since Commit returns a view of it.
#define ZUMRO_COMMIT "unknown"
#endif

namespace zumro::version {

std::string_view Version() { return "3.2.3"; }

std::string_view Commit() { return ZUMRO_COMMIT; }

std::string String() { return fmt::format("Zumro Drive {} ({})", Version(), Commit()); }

std::string UserAgent() { return fmt::format("RoverEvodo/{}", Version()); }

}  // namespace zumro::version
