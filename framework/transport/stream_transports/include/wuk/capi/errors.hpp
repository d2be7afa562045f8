// The transport's GLib error forms, for code linked with the transport: the
// two tables between I/O errors and G_IO_ERROR codes, the bind-error rule,
// and an owning GError pointer. The ten domains are <wuk/wuk-errors.h>.
#pragma once

#include <gio/gio.h>

#include <memory>

#include <zul/core/gobject.hpp>

#include "wuk/net/io_error.h"

namespace wuk::capi {

// The framework's one owning GError pointer (defined in the core, below the
// transport).
using zul::GErrorFree;
using zul::GErrorPtr;

// Stores the error in *out when out is not NULL, else frees it (the GError
// convention of every C function here).
void propagate_error(GError **out, GError *error) noexcept;

// G_IO_ERROR with the I/O error's text; the code by kind (NotFound,
// PermissionDenied, ConnectionRefused, HostUnreachable, NetworkUnreachable,
// NotConnected, AddrInUse, BrokenPipe, WouldBlock, InvalidData, TimedOut and
// TooManyLinks have their own codes, every other kind is G_IO_ERROR_FAILED).
GError *map_std_to_glib(const net::IoError &error);
// An I/O error from a GError (consumed): G_IO_ERROR codes get a kind and keep
// the message; another domain gives kind Other with "(domain: {}): {}".
net::IoError map_glib_to_std(GError *error);
// While binding: AddrInUse is bind code 0, AddrNotAvailable bind code 1,
// anything else map_std_to_glib.
GError *map_bind_to_glib(const net::IoError &error);

}  // namespace wuk::capi
