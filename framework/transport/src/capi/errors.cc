// The transport's error domains and the tables between I/O errors and
// G_IO_ERROR codes.
#include <wuk/wuk-errors.h>

#include <string>

#include "wuk/capi/errors.hpp"
#include "wuk/net/names.h"
#include "wuk/stream/error.h"

namespace {

// Quarks are made once from their fixed strings (GLib's quark table is
// itself thread-safe and never forgets a quark).
GQuark once_quark(gsize *cell, const char *name) {
  // One thread wins the enter call and makes the quark while others wait for the leave call. The
  // cell has to be static and start at 0, since 0 means "not made yet", and a quark made from a
  // string is never 0.
  if (g_once_init_enter(cell)) g_once_init_leave(cell, g_quark_from_static_string(name));
  return static_cast<GQuark>(*cell);
}

}  // namespace

extern "C" {

GQuark wuk_bind_error_quark(void) {
  static gsize cell = 0;
  return once_quark(&cell, "wuk-bind-error-quark");
}
GQuark wuk_config_error_quark(void) {
  static gsize cell = 0;
  return once_quark(&cell, "wuk-config-error-quark");
}
// Domains that the C++ code raises itself are forwarded to its own functions, so that a host
// comparing domains sees the same quark as the errors carry.
GQuark wuk_connector_error_quark(void) { return wuk::transport::connector_error_quark(); }
GQuark wuk_dns_resolve_error_quark(void) { return wuk::net::dns_resolve_error_quark(); }
GQuark wuk_logging_error_quark(void) {
  static gsize cell = 0;
  return once_quark(&cell, "wuk-logging-error-quark");
}
GQuark wuk_network_error_quark(void) { return wuk::net::network_error_quark(); }
GQuark wuk_proxy_error_quark(void) { return wuk::net::proxy_error_quark(); }
GQuark wuk_stream_error_quark(void) { return wuk::transport::stream_error_quark(); }
GQuark wuk_tls_error_quark(void) { return wuk::net::tls_error_quark(); }
GQuark wuk_try_write_stream_error_quark(void) { return wuk::transport::try_write_stream_error_quark(); }

}  // extern "C"

namespace wuk::capi {

using net::IoError;
using net::IoErrorKind;

// Takes ownership of the error: it goes to the caller's slot, or is freed when the caller passed
// no slot.
void propagate_error(GError **out, GError *error) noexcept {
  if (out) {
    g_propagate_error(out, error);
  } else if (error) {
    g_error_free(error);
  }
}

// The caller owns the new error, which holds its own copy of the text. The literal form is used
// because the text may contain "%" and is no format string.
GError *map_std_to_glib(const IoError &error) {
  GIOErrorEnum code;
  switch (error.kind()) {
    case IoErrorKind::NotFound: code = G_IO_ERROR_NOT_FOUND; break;
    case IoErrorKind::PermissionDenied: code = G_IO_ERROR_PERMISSION_DENIED; break;
    case IoErrorKind::ConnectionRefused: code = G_IO_ERROR_CONNECTION_REFUSED; break;
    case IoErrorKind::HostUnreachable: code = G_IO_ERROR_HOST_UNREACHABLE; break;
    case IoErrorKind::NetworkUnreachable: code = G_IO_ERROR_NETWORK_UNREACHABLE; break;
    case IoErrorKind::NotConnected: code = G_IO_ERROR_NOT_CONNECTED; break;
    case IoErrorKind::AddrInUse: code = G_IO_ERROR_ADDRESS_IN_USE; break;
    case IoErrorKind::BrokenPipe: code = G_IO_ERROR_BROKEN_PIPE; break;
    case IoErrorKind::WouldBlock: code = G_IO_ERROR_WOULD_BLOCK; break;
    case IoErrorKind::InvalidData: code = G_IO_ERROR_INVALID_DATA; break;
    case IoErrorKind::TimedOut: code = G_IO_ERROR_TIMED_OUT; break;
    case IoErrorKind::TooManyLinks: code = G_IO_ERROR_TOO_MANY_LINKS; break;
    // Kinds without a row lose their identity here. AlreadyExists, for one, becomes
    // G_IO_ERROR_FAILED, which map_glib_to_std turns into Other, so the two tables are not
    // inverses of each other.
    default: code = G_IO_ERROR_FAILED; break;
  }
  return g_error_new_literal(G_IO_ERROR, code, error.text().c_str());
}

IoError map_glib_to_std(GError *error) {
  // The error now belongs to this function; the raw pointer stays good for reading until the
  // return.
  GErrorPtr owned(error);
  // A code has a meaning only within its domain, so a foreign one must not enter the switch. Its
  // domain goes into the text instead, as in "(domain: g-tls-error-quark): ..." for a GIO TLS
  // error.
  if (error->domain != G_IO_ERROR) {
    return IoError(IoErrorKind::Other,
                   std::string("(domain: ") + g_quark_to_string(error->domain) + "): " + error->message);
  }
  IoErrorKind kind;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND: kind = IoErrorKind::NotFound; break;
    case G_IO_ERROR_EXISTS: kind = IoErrorKind::AlreadyExists; break;
    case G_IO_ERROR_INVALID_FILENAME:
    case G_IO_ERROR_INVALID_ARGUMENT: kind = IoErrorKind::InvalidInput; break;
    case G_IO_ERROR_PERMISSION_DENIED: kind = IoErrorKind::PermissionDenied; break;
    case G_IO_ERROR_TIMED_OUT: kind = IoErrorKind::TimedOut; break;
    case G_IO_ERROR_WOULD_BLOCK: kind = IoErrorKind::WouldBlock; break;
    case G_IO_ERROR_ADDRESS_IN_USE: kind = IoErrorKind::AddrInUse; break;
    case G_IO_ERROR_INVALID_DATA: kind = IoErrorKind::InvalidData; break;
    case G_IO_ERROR_CONNECTION_REFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case G_IO_ERROR_BROKEN_PIPE: kind = IoErrorKind::BrokenPipe; break;
    case G_IO_ERROR_NOT_CONNECTED: kind = IoErrorKind::NotConnected; break;
    default: kind = IoErrorKind::Other; break;
  }
  return IoError(kind, error->message);
}

// Picks out the two failures that have codes in the bind domain, 0 for an address in use and 1 for
// one that is not available. They are tested first because the general table would turn them into
// plain G_IO_ERROR codes.
GError *map_bind_to_glib(const IoError &error) {
  if (error.kind() == IoErrorKind::AddrInUse) {
    return g_error_new_literal(wuk_bind_error_quark(), 0, error.text().c_str());
  }
  if (error.kind() == IoErrorKind::AddrNotAvailable) {
    return g_error_new_literal(wuk_bind_error_quark(), 1, error.text().c_str());
  }
  return map_std_to_glib(error);
}

}  // namespace wuk::capi
