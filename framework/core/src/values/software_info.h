// The description of a peer's software, and the local system's facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include "wuk/runtime/result.h"

#include <zul/zul-values.h>

namespace zul {

// "Linux..." -> linux; "Windows", "Microsoft Windows", "Win32" -> windows;
// "Darwin", "MacIntel" -> macos; anything else -> other (case-sensitive).
ZulOsFamily os_family_from_os(std::string_view os) noexcept;

// A new reference on an immutable description, or the error text "Invalid
// representation" when a text holds a NUL byte. The texts may describe a
// peer's software: such a text is refused, never a reason to stop.
wuk::Result<ZulSoftwareInfo *, std::string> software_info_new(std::string_view name, std::uint32_t major,
                                                              std::uint32_t minor, std::uint32_t revision,
                                                              std::string_view os, std::string_view arch,
                                                              std::string_view hostname);

// The local machine's OS and architecture texts (cached) and processor count.
namespace system_info {
const std::string &os();
const std::string &arch();
std::uint32_t n_processors() noexcept;
}  // namespace system_info

}  // namespace zul
