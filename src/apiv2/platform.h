// The platform this program was built for, in the words the account service
// expects: the operating system "linux" and the processor architecture as Go
// names it ("amd64", "arm64", "386", ...).
//
// Thread-safe: constants and pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zumro::apiv2 {

// The operating system: "linux".
std::string_view OSName();

// The architecture name of a machine as uname reports it: x86_64 is
// "amd64", aarch64 "arm64", i386 to i686 "386", armv6l, armv7l and other
// arm* "arm", ppc64le, riscv64, s390x and anything else as they are (in
// lower case).
std::string ArchName(std::string_view machine);

// ArchName of the machine this program was built on (CMake's
// CMAKE_SYSTEM_PROCESSOR).
std::string BuildArch();

// "RoverEvodo/<version> (linux; <arch>)": the User-Agent of every request to
// the account service.
std::string UserAgent();

}  // namespace zumro::apiv2
