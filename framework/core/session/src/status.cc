#include <zul/session/status.hpp>

#include <gio/gio.h>

G_DEFINE_QUARK(zul-connection-error, zul_connection_error)

namespace zul::session {

const char *to_text(ClientStatus status) noexcept {
  switch (status) {
    case ClientStatus::None: return "None";
    case ClientStatus::Connecting: return "Connecting";
    case ClientStatus::ConnectedConfiguring: return "ConnectedConfiguring";
    case ClientStatus::ConnectedStreaming: return "ConnectedStreaming";
    case ClientStatus::Disconnecting: return "Disconnecting";
    case ClientStatus::Disconnected: return "Disconnected";
    case ClientStatus::ConnectionError: return "ConnectionError";
    case ClientStatus::Error: return "Error";
  }
  return "Unknown";
}

const char *to_text(ConnectionError code) noexcept {
  switch (code) {
    case ConnectionError::NetworkIoError: return "NetworkIoError";
    case ConnectionError::DnsNameNotFound: return "DnsNameNotFound";
    case ConnectionError::DnsInternalError: return "DnsInternalError";
    case ConnectionError::OperationCancelled: return "OperationCancelled";
    case ConnectionError::TlsError: return "TlsError";
    case ConnectionError::NoSessions: return "NoSessions";
    case ConnectionError::InvalidSession: return "InvalidSession";
    case ConnectionError::NoChannel: return "NoChannel";
  }
  return "Unknown";
}

std::optional<ConnectionError> connection_error_code(const GError *error) noexcept {
  if (error == nullptr || error->domain != zul_connection_error_quark()) return std::nullopt;
  if (error->code < 0 || error->code > ZUL_CONNECTION_ERROR_NO_CHANNEL) return std::nullopt;
  return static_cast<ConnectionError>(error->code);
}

GError *new_connection_error(ConnectionError code, const char *message) {
  return g_error_new_literal(zul_connection_error_quark(), static_cast<int>(code), message);
}

}  // namespace zul::session
