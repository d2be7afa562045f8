// The quoted form of a text as debug output shows it in messages and log
// fields: surrounded by double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\0", "\u{1b}"), so that what a peer sent can
// never break a log line apart or hide in it.
#pragma once

#include <wuk/runtime/export.h>

#include <string>
#include <string_view>

namespace wuk {

WUK_RT_API std::string debug_quoted(std::string_view text);

}  // namespace wuk
