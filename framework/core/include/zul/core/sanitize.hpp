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

// The same line cut to at most `max_chars` characters, the cut marked by a
// trailing "…" (counted among them); only the first 4 x `max_chars` bytes of
// `text` are read, so a megabyte from a peer costs no more than a short one.
std::string sanitize_display_string(std::string_view text, std::size_t max_chars);

}  // namespace zul::sanitize
