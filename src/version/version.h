// The version record of this build: the application's version, the source
// revision it was built from, and the texts made of them.
//
// Thread-safe: constants.
#pragma once

#include <string>
#include <string_view>

namespace zumro::version {

// The application's version, compared against release manifests.
std::string_view Version();

// The short source revision of the build ("unknown" outside a git checkout).
std::string_view Commit();

// "Zumro Drive <version> (<commit>)", as --version prints it.
std::string String();

// "RoverEvodo/<version>", the User-Agent of every HTTP request.
std::string UserAgent();

}  // namespace zumro::version
