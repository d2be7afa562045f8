/*
 * Gives client states and connection errors their texts, and carries a ConnectionError through
 * GLib's GError and back. The code travels as the enum's plain integer under the
 * zul-connection-error domain, so new_connection_error and connection_error_code have to agree on
 * both.
 */
#include <zul/session/status.hpp>

#include <gio/gio.h>

#include <zul/core/enum_text.hpp>

G_DEFINE_QUARK(zul-connection-error, zul_connection_error)

namespace zul::session {

namespace {

constexpr auto kStatusClientTexts = zul::enum_texts<ClientStatus>({
    {ClientStatus::None, "None"},
    {ClientStatus::Connecting, "Connecting"},
    {ClientStatus::ConnectedConfiguring, "ConnectedConfiguring"},
    {ClientStatus::ConnectedStreaming, "ConnectedStreaming"},
    {ClientStatus::Disconnecting, "Disconnecting"},
    {ClientStatus::Disconnected, "Disconnected"},
    {ClientStatus::ConnectionError, "ConnectionError"},
    {ClientStatus::Error, "Error"},
});
static_assert(kStatusClientTexts.covers(ClientStatus::None, ClientStatus::Error));

constexpr auto kStatusErrorTexts = zul::enum_texts<ConnectionError>({
    {ConnectionError::NetworkIoError, "NetworkIoError"},
    {ConnectionError::DnsNameNotFound, "DnsNameNotFound"},
    {ConnectionError::DnsInternalError, "DnsInternalError"},
    {ConnectionError::OperationCancelled, "OperationCancelled"},
    {ConnectionError::TlsError, "TlsError"},
    {ConnectionError::NoSessions, "NoSessions"},
    {ConnectionError::InvalidSession, "InvalidSession"},
    {ConnectionError::NoChannel, "NoChannel"},
});
static_assert(kStatusErrorTexts.covers(ConnectionError::NetworkIoError, ConnectionError::NoChannel));

}  // namespace

const char *to_text(ClientStatus status) noexcept { return kStatusClientTexts.c_str(status, "Unknown"); }

const char *to_text(ConnectionError code) noexcept { return kStatusErrorTexts.c_str(code, "Unknown"); }

std::optional<ConnectionError> connection_error_code(const GError *error) noexcept {
  // The domain is tested as well as the code, since numbers repeat across domains:
  // G_IO_ERROR_NOT_FOUND is 1 and could otherwise be taken for a ConnectionError.
  if (error == nullptr || error->domain != zul_connection_error_quark()) return std::nullopt;
  // NO_CHANNEL is the upper bound, so a code added after it comes back as nullopt until this line
  // moves too.
  if (error->code < 0 || error->code > ZUL_CONNECTION_ERROR_NO_CHANNEL) return std::nullopt;
  return static_cast<ConnectionError>(error->code);
}

// GLib copies the message; the caller owns the returned error and releases it with g_error_free.
GError *new_connection_error(ConnectionError code, const char *message) {
  return g_error_new_literal(zul_connection_error_quark(), static_cast<int>(code), message);
}

}  // namespace zul::session
