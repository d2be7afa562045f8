// The local time zone (the platform's, read again at each call).
#pragma once

#include <optional>
#include <string>

namespace zul {

// The local time zone's IANA name, or none.
std::optional<std::string> local_timezone_in_iana();

}  // namespace zul
