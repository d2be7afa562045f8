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
#include <zul/core/gobject.hpp>

namespace wuk::capi {

using zul::construct_private;
using zul::destroy_private;

// The instance check of a C function: NULL stops the process with
// "assertion failed: !<name>.is_null()".
#define WUK_REQUIRE(arg) ::zul::require_non_null((arg), #arg)

using zul::GObjectPtr;

// A NUL-terminated copy for C (freed with g_free); the text is cut at its
// first NUL byte.
inline char *c_string(std::string_view text) { return g_strdup(std::string(text).c_str()); }

}  // namespace wuk::capi
