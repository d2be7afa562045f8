// Making untrusted text safe for one log line or for display.
#pragma once

#include <string>
#include <string_view>

namespace zul::log {

// At most 128 characters; control characters (below U+0020 and U+007F) as
// one space each; " [truncated]" when longer, " [contains control
// characters]" when any copied character was one. Input is UTF-8.
std::string log_escape(std::string_view text);

}  // namespace zul::log

namespace zul::sanitize {

// Drops control characters (C0, U+007F-U+009F), invisible format characters
// and the line and paragraph separators.
std::string sanitize_log(std::string_view text);

// Drops format characters, turns control characters into spaces and collapses
// white space into single spaces, trimmed at both ends.
std::string sanitize_display_string(std::string_view text);

}  // namespace zul::sanitize
