// What every C-interface function repeats: the NULL checks of util/fatal.h,
// texts read as UTF-8, and the call on a shared object under its lock.
//
//   const std::string user = ZUL_REQUIRE_TEXT(username);
//   return zul::locked(throttler, [&](auto &inner) { return inner.add_user_connection(user); });
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include <zul/core/utf8.hpp>

#include "util/fatal.h"

namespace zul {

// A text the C interface requires: NULL is a fatal stop ("assertion failed:
// !<name>.is_null()"), otherwise it is read as UTF-8 with invalid sequences
// replaced by U+FFFD.
inline std::string required_text(const char *text, std::string_view name,
                                 std::source_location where = std::source_location::current()) {
  require_non_null(text, name, where);
  return utf8_lossy(text);
}

// Checks the object ("this") and runs fn on its `inner` value under its
// `mutex`.
template <class Object, class Fn>
decltype(auto) locked(Object *object, Fn &&fn, std::source_location where = std::source_location::current()) {
  require_non_null(object, "this", where);
  std::lock_guard lock(object->mutex);
  return fn(object->inner);
}

}  // namespace zul

#define ZUL_REQUIRE_TEXT(arg) ::zul::required_text((arg), #arg)
