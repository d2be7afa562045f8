// The C entry points of a connection's extension virtual channels: thin
// wrappers over the session core's table of relays.
#include <zul/zul-extensions-connection.h>

#include <fmt/format.h>

#include <cstdint>

#include <zul/core/gbytes.hpp>
#include <zul/log.hpp>
#include <zul/session/connection.hpp>

namespace {

constexpr const char *kConnectionApiTarget = "ZUL:libzul";

// A caller's mistake is a warning and a neutral result, as GLib's own
// checks do.
bool connection_api_check(bool ok, const char *what) {
  if (!ok) ZUL_LOG_WARN(kConnectionApiTarget, "{}", what);
  return ok;
}

}  // namespace

ZulExtensionsVirtualChannel *zul_connection_open_extensions_virtual_channel(
    ZulConnection *connection, ZulChannelName *channel_name, guint32 extension_id, guint32 connection_id,
    gint64 relay_client_process_id, ZulExtensionRelayInfo **relay_info, GError **error) {
  if (relay_info != nullptr) *relay_info = nullptr;
  if (!connection_api_check(ZUL_IS_CONNECTION(connection), "ZUL_IS_CONNECTION(connection)")) return nullptr;
  if (!connection_api_check(channel_name != nullptr, "channel_name != NULL")) return nullptr;
  // The relay accepts only this process; a number that is no process id
  // would otherwise wrap onto another one.
  if (relay_client_process_id <= 0 || relay_client_process_id > INT32_MAX) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid process id %" G_GINT64_FORMAT,
                relay_client_process_id);
    return nullptr;
  }
  zul::session::ExtensionRelayInfo info;
  auto relay = zul::session::connection_open_extensions_virtual_channel(
      connection, channel_name, extension_id, connection_id, static_cast<std::uint32_t>(relay_client_process_id),
      relay_info != nullptr ? &info : nullptr);
  if (relay.is_err()) {
    g_propagate_error(error, relay.error().release());
    return nullptr;
  }
  if (relay_info != nullptr) {
    // The record's C constructor takes the token as a GBytes (its own reference).
    const zul::GBytesPtr token(zul::gbytes_from_bytes(info.auth_token));
    *relay_info = zul_extension_relay_info_new(info.relay_path.c_str(), info.pid, token.get());
  }
  return ZUL_EXTENSIONS_VIRTUAL_CHANNEL(relay.value().release());
}

ZulExtensionsVirtualChannel *zul_connection_get_extensions_virtual_channel(ZulConnection *connection,
                                                                          ZulChannelName *channel_name) {
  if (!connection_api_check(ZUL_IS_CONNECTION(connection), "ZUL_IS_CONNECTION(connection)")) return nullptr;
  if (!connection_api_check(channel_name != nullptr, "channel_name != NULL")) return nullptr;
  GObject *relay = zul::session::connection_extensions_virtual_channel(connection, channel_name);
  return relay != nullptr ? ZUL_EXTENSIONS_VIRTUAL_CHANNEL(relay) : nullptr;
}

gboolean zul_connection_close_extensions_virtual_channel(ZulConnection *connection, ZulChannelName *channel_name,
                                                         GError **error) {
  if (!connection_api_check(ZUL_IS_CONNECTION(connection), "ZUL_IS_CONNECTION(connection)")) return FALSE;
  if (!connection_api_check(channel_name != nullptr, "channel_name != NULL")) return FALSE;
  auto closed = zul::session::connection_close_extensions_virtual_channel(connection, channel_name);
  if (closed.is_err()) {
    g_propagate_error(error, closed.error().release());
    return FALSE;
  }
  return TRUE;
}
