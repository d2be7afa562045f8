// Making untrusted text safe for one log line or for display.
#pragma once

#include <string>
#include <string_view>

#include <zul/core/sanitize.hpp>

namespace zul::log {

// At most 128 characters; control characters (below U+0020 and U+007F) as
// one space each; " [truncated]" when longer, " [contains control
// characters]" when any copied character was one. Input is UTF-8.
std::string log_escape(std::string_view text);

}  // namespace zul::log
