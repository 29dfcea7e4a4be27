/*
 * Returns each service address from the build's macros, or in a development build from its
 * environment variable when that is set.
 */
#include "version/endpoints.h"

#include <cstdlib>

namespace zumro::version {
namespace {

std::string Pick([[maybe_unused]] const char* dev_variable, const char* built_in) {
#if ZUMRO_DEV_ENDPOINTS
  // An empty variable counts as unset. The environment is read on every call, so a change takes
  // effect at the next one.
  if (const char* v = std::getenv(dev_variable); v != nullptr && *v != '\0') return v;
#endif
  return built_in;
}

}  // namespace

std::string IdentityURL() { return Pick("ROVEREVODO_DEV_IDENTITY_URL", ZUMRO_IDENTITY_URL); }
std::string LegacyAPIURL() { return Pick("ROVEREVODO_DEV_LEGACY_API_URL", ZUMRO_LEGACY_API_URL); }
std::string DefaultAPIURL() { return Pick("ROVEREVODO_DEV_API_URL", ZUMRO_API_URL); }
std::string DashboardURL() { return Pick("ROVEREVODO_DEV_DASHBOARD_URL", ZUMRO_DASHBOARD_URL); }
std::string ReleaseFeedURL() {
  return Pick("ROVEREVODO_DEV_RELEASE_FEED_URL", ZUMRO_RELEASE_FEED_URL);
}

bool DevEndpoints() { return ZUMRO_DEV_ENDPOINTS != 0; }

}  // namespace zumro::version
