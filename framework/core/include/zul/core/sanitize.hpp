// Making text that came from a peer safe for a log line or for display.
#pragma once

#include <string>
#include <string_view>

namespace zul::sanitize {

// Drops control characters (C0, U+007F-U+009F), invisible format characters
// and the line and paragraph separators; every other character stays.
std::string sanitize_log(std::string_view text);

// One display-safe line: drops format characters, turns control characters
// into spaces and collapses white space into single spaces, trimmed at both
// ends.
std::string sanitize_display_string(std::string_view text);

}  // namespace zul::sanitize
