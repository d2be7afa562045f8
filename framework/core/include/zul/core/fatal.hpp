// Fatal stops for programming errors of the framework's own callers.
//
// A NULL where the C interface requires an object or a text is a bug in the
// caller, not a condition a peer can cause: the process ends with a fixed
// message on standard error. Nothing reachable from network input may call
// these. Every area's C interface checks its arguments with these macros.
#pragma once

#include <source_location>
#include <string_view>

namespace zul {

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

// Ends the process with "assertion failed: !<name>.is_null()".
[[noreturn]] void fatal_null(std::string_view name,
                             std::source_location where = std::source_location::current()) noexcept;

inline void require_non_null(const void *ptr, std::string_view name,
                             std::source_location where = std::source_location::current()) noexcept {
  if (ptr == nullptr) fatal_null(name, where);
}

}  // namespace zul

#define ZUL_REQUIRE_NON_NULL(arg) ::zul::require_non_null((arg), #arg)
// For methods whose stop message names their object "this".
#define ZUL_REQUIRE_THIS(arg) ::zul::require_non_null((arg), "this")
