// The client's status and the connection-error domain, shared by the whole
// session core. The C enumerations are in <zul/zul-session-types.h> and are
// registered with GLib as "ZulClientStatus" and "ZulConnectionError".
#pragma once

#include <cstdint>
#include <optional>

#include <zul/zul-session-types.h>

namespace zul::session {

enum class ClientStatus : std::uint8_t {
  None = ZUL_CLIENT_STATUS_NONE,
  Connecting = ZUL_CLIENT_STATUS_CONNECTING,
  ConnectedConfiguring = ZUL_CLIENT_STATUS_CONNECTED_CONFIGURING,
  ConnectedStreaming = ZUL_CLIENT_STATUS_CONNECTED_STREAMING,
  Disconnecting = ZUL_CLIENT_STATUS_DISCONNECTING,
  Disconnected = ZUL_CLIENT_STATUS_DISCONNECTED,
  ConnectionError = ZUL_CLIENT_STATUS_CONNECTION_ERROR,
  Error = ZUL_CLIENT_STATUS_ERROR,
};

enum class ConnectionError : std::uint8_t {
  NetworkIoError = ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR,
  DnsNameNotFound = ZUL_CONNECTION_ERROR_DNS_NAME_NOT_FOUND,
  DnsInternalError = ZUL_CONNECTION_ERROR_DNS_INTERNAL_ERROR,
  OperationCancelled = ZUL_CONNECTION_ERROR_OPERATION_CANCELLED,
  TlsError = ZUL_CONNECTION_ERROR_TLS_ERROR,
  NoSessions = ZUL_CONNECTION_ERROR_NO_SESSIONS,
  InvalidSession = ZUL_CONNECTION_ERROR_INVALID_SESSION,
  NoChannel = ZUL_CONNECTION_ERROR_NO_CHANNEL,
};

// "None", "Connecting", "ConnectedConfiguring", ... ("Unknown" outside the range).
const char *to_text(ClientStatus status) noexcept;
// "NetworkIoError", "DnsNameNotFound", ... ("Unknown" outside the range).
const char *to_text(ConnectionError code) noexcept;

// The code of a GError of the connection-error domain; none for another
// domain or a code outside the enumeration.
std::optional<ConnectionError> connection_error_code(const GError *error) noexcept;

// A new GError of the connection-error domain with the given message.
GError *new_connection_error(ConnectionError code, const char *message);

}  // namespace zul::session
