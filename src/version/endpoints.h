// The service addresses built into this program.
//
// A packager sets the real addresses when building (CMake cache variables
// ZUMRO_IDENTITY_URL, ZUMRO_LEGACY_API_URL, ZUMRO_API_URL, ZUMRO_DASHBOARD_URL,
// ZUMRO_RELEASE_FEED_URL); the defaults are placeholders under the reserved
// ".invalid" domain. Only a development build (ZUMRO_DEV_ENDPOINTS=ON) lets
// the environment variables ROVEREVODO_DEV_IDENTITY_URL,
// ROVEREVODO_DEV_LEGACY_API_URL, ROVEREVODO_DEV_API_URL,
// ROVEREVODO_DEV_DASHBOARD_URL and ROVEREVODO_DEV_RELEASE_FEED_URL replace
// them at run time; a release build never reads them, so a stray variable can
// never send a password elsewhere.
//
// Thread-safe.
#pragma once

#include <string>

namespace zumro::version {

// The storage service's identity endpoint (identity API v2.0).
std::string IdentityURL();
// The older account API's base.
std::string LegacyAPIURL();
// The account service's REST API base.
std::string DefaultAPIURL();
// The web dashboard.
std::string DashboardURL();
// The release feed.
std::string ReleaseFeedURL();

// Whether this is a development build that reads the variables above.
bool DevEndpoints();

}  // namespace zumro::version
