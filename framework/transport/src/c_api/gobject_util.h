// Private helpers of the transport's GObject classes (written in C++, the
// framework's way: C++ members in the private struct, placement new in
// _init, explicit destruction in finalize).
#pragma once

#include <glib-object.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <zul/core/fatal.hpp>

namespace wuk::capi {

template <typename Private>
Private *construct_private(gpointer memory) {
  return new (memory) Private();
}

template <typename Private>
void destroy_private(gpointer memory) noexcept {
  std::destroy_at(static_cast<Private *>(memory));
}

// The instance check of a C function: NULL stops the process with
// "assertion failed: !<name>.is_null()".
#define WUK_REQUIRE(arg) ::zul::require_non_null((arg), #arg)

// Owning GObject reference.
struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A NUL-terminated copy for C (freed with g_free); the text is cut at its
// first NUL byte.
inline char *c_string(std::string_view text) { return g_strdup(std::string(text).c_str()); }

}  // namespace wuk::capi
