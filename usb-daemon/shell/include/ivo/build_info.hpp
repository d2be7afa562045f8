// The identity of the build, logged at start and exit.
#pragma once

#include <string>

namespace ivo {

inline constexpr const char *kVersion = "950.0";
inline constexpr const char *kBuildDate = "Oct 21 2026";
inline constexpr const char *kBuildTime = "00:46:11";

// "950.0\nBuilt Oct 21 2026".
std::string versionText();
// The first 16 bytes of the executable's GNU build id as an upper-case
// UUID text; "00000000-0000-0000-0000-00000000" without one.
const std::string &buildUuid();
// The running kernel's machine name (x86_64).
std::string kernelArchitecture();
// The driver-version lines: the kernel release and whether vhci-hcd is there.
std::string kernelRelease();
bool vhciHcdPresent();

}  // namespace ivo
