// The client's instance state, shared by its modules (object surface,
// feature wiring, connect flow).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>

#include "client_version.h"

namespace zul::session::detail {

inline constexpr const char *kClientTarget = "ZUL:client";

// One connect that has not finished yet.
struct PendingConnect;

struct ClientPrivate {
  // Components, in ClientComponent order; null when a class is not built in.
  std::array<GObject *, kClientComponentCount> components{};
  ZulStats *stats = nullptr;
  // Names registered through the client (ZulChannelName keys).
  GHashTable *custom_channels = nullptr;
  bool user_active = false;

  // Property values.
  std::optional<std::string> name, host, web_url_path, download_folder, fwx_alpn_versions;
  std::uint32_t port = 0, web_port = 0;
  ZulTransportType transport_type = ZUL_TRANSPORT_TYPE_WEBSOCKET;
  std::optional<Proxy> proxy;
  std::optional<CertificateStore> certificate_store;
  ClientStatus status = ClientStatus::None;
  // Layout requests sent on the display channel since the last layout that
  // answered them all: one layout the server sends answers one request, the
  // layout asked for answers every one. Only the client's context touches it.
  std::uint32_t unanswered_layout_requests = 0;
  ZulNetworkStatus network_status = ZUL_NETWORK_STATUS_ONLINE;
  bool enable_enhanced_avsync = false;
  ZulExtensionsManagerLoadPolicy extensions_load_policy = ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ONLY_SIGNED;
  std::uint32_t failure_retry_attempts = 0, block_retry_attempts = 0, network_warning_timeout_ms = 0;
  ZulClipboardSyncMode clipboard_sync_mode = ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS;

  // Connect flow.
  ZulDisconnectionReason disconnection_reason = ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED;
  std::optional<ConnectTarget> session_target;
  // The connection, a ZulConnection, and the handlers connected on it.
  GObject *connection = nullptr;
  std::vector<gulong> connection_handlers;
  // The connection's channels in trouble now (refused or unavailable, not
  // restored since), for a handler that comes after it was told.
  std::map<std::string, std::pair<guint, std::string>> channels_in_trouble;
  std::vector<gulong> stats_handlers;
  std::uint32_t connection_id = 0;
  std::shared_ptr<PendingConnect> pending;
  // Connect-flow state that needs the connection layer's types.
  std::shared_ptr<void> flow;
};

ClientPrivate &priv(ZulClient *client);
const ClientFeatureHooks &hooks();
GParamSpec *client_pspec(ClientProperty property);

// Feature wiring (client_wiring.cc).
void wire_constructed(ZulClient *client);
void wire_dispose(ZulClient *client);
void on_data_channel_connected(ZulClient *client, GObject *connection, ZulChannel *channel);
void on_data_channel_disconnected(ZulClient *client, ZulChannel *channel, ZulDisconnectionReason reason);
// The nine built-in data-channel classes that are registered (in order).
std::vector<GType> builtin_channel_types();
void mark_client_class_initialised();

// Signals of the client.
void emit_idle_warning(ZulClient *client, GDateTime *time);
// "channel-trouble" (see zul::session::ChannelTrouble), passed on from the connection.
void emit_channel_trouble(ZulClient *client, const char *channel, guint trouble, const char *detail);
void emit_custom_connected(ZulClient *client, ZulChannelName *name);
void emit_custom_message(ZulClient *client, ZulChannelName *name, GBytes *bytes);
void emit_custom_disconnected(ZulClient *client, ZulChannelName *name);

// The live connection's open channel under `name` (a new reference), or null.
ZulChannel *connection_channel(ZulClient *client, const ZulChannelName *name);

// The connect flow's own teardown on finalisation (client_connect.cc).
void connect_dispose(ZulClient *client);

// --- The connection layer as the client uses it (client_connection.cc) ---

// Enters built-in data-channel classes in the table of registered data
// channels; returns the table's entry count.
std::size_t register_builtin_channels(const std::vector<GType> &types);
void register_builtin_channel(GType type);

// What one connect hands to the connection layer.
struct OpenRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t web_port = 0;
  ZulTransportType transport = ZUL_TRANSPORT_TYPE_WEBSOCKET;
  Proxy proxy;
  std::optional<std::string> web_url_path;  // normalised
  std::optional<std::string> fwx_alpn_versions;
  std::optional<CertificateStore> certificate_store;
  ConnectTarget target;
  std::optional<std::string> extension_data;
  std::optional<ConnectionMetadata> metadata;
  std::uint32_t failure_retry_attempts = 0, block_retry_attempts = 0, network_warning_timeout_ms = 0;
  ZulSoftwareInfo *client_info = nullptr;  // borrowed
  ZulStats *stats = nullptr;               // borrowed
  GObject *collaboration = nullptr, *timezone = nullptr, *notification_store = nullptr;  // borrowed
  GCancellable *cancellable = nullptr;  // borrowed
};

// Builds the connector (`connector_built` runs once it exists: the connect
// flow then publishes "connecting" and returns the download folder of the
// resource handler) and opens the connection. `done` gets
// the connection (a reference it owns) or the error (owned), never both;
// `built` tells whether the connector was built.
using OpenDone = std::function<void(GObject *connection, GError *error, bool built)>;
void open_connection(ZulClient *client, OpenRequest request, std::function<std::string()> connector_built,
                     OpenDone done);

// Success, or the error for the caller (the custom-channel operations).
using CustomChannelOutcome = wuk::Result<wuk::Ok, wuk::capi::GErrorPtr>;

// The operations of the connection layer the client calls. `connection` is
// a ZulConnection. Tests of the client's own flow install stand-ins.
struct ConnectionLayer {
  std::function<void(ZulClient *client, OpenRequest request, std::function<std::string()> connector_built, OpenDone done)>
      open;
  std::function<client::HttpsStatus(ZulClient *client)> https_status;
  std::function<std::uint32_t(GObject *connection)> id;
  std::function<ZulChannel *(GObject *connection)> main_channel;  // borrowed
  std::function<ZulSoftwareInfo *(GObject *connection)> server_info;
  std::function<void(ZulClient *client, GObject *connection)> share_frame_responsiveness;
  std::function<CustomChannelOutcome(GObject *connection, const ZulChannelName *name)> register_custom;
  std::function<CustomChannelOutcome(GObject *connection, const ZulChannelName *name)> unregister_custom;
  std::function<CustomChannelOutcome(GObject *connection, const ZulChannelName *name, wuk::Bytes payload)> send_custom;
  std::function<ZulChannel *(GObject *connection, const ZulChannelName *name)> channel;  // a new reference
  std::function<void(GObject *connection)> reset_idle_timeout;
  std::function<void(GObject *connection)> close;
  // Hands the resource handler of the latest opening to the printer.
  std::function<void(ZulClient *client)> give_printer_resource_handler;
};
// The real layer unless a test installed its own.
ConnectionLayer &connection_layer();
ConnectionLayer real_connection_layer();

inline void open_connection(ZulClient *client, OpenRequest request, std::function<std::string()> connector_built,
                            OpenDone done) {
  connection_layer().open(client, std::move(request), std::move(connector_built), std::move(done));
}
inline client::HttpsStatus connector_https_status(ZulClient *client) { return connection_layer().https_status(client); }
inline std::uint32_t connection_id(GObject *c) { return connection_layer().id(c); }
inline ZulChannel *connection_main_channel(GObject *c) { return connection_layer().main_channel(c); }
inline ZulSoftwareInfo *connection_server_info(GObject *c) { return connection_layer().server_info(c); }
inline void connection_share_frame_responsiveness(ZulClient *client, GObject *c) {
  connection_layer().share_frame_responsiveness(client, c);
}
inline CustomChannelOutcome connection_register_custom(GObject *c, const ZulChannelName *name) {
  return connection_layer().register_custom(c, name);
}
inline CustomChannelOutcome connection_unregister_custom(GObject *c, const ZulChannelName *name) {
  return connection_layer().unregister_custom(c, name);
}
inline CustomChannelOutcome connection_send_custom(GObject *c, const ZulChannelName *name, wuk::Bytes payload) {
  return connection_layer().send_custom(c, name, std::move(payload));
}
inline ZulChannel *connection_open_channel(GObject *c, const ZulChannelName *name) {
  return connection_layer().channel(c, name);
}
inline void connection_reset_idle_timeout(GObject *c) { connection_layer().reset_idle_timeout(c); }
inline void connection_close(GObject *c) { connection_layer().close(c); }

}  // namespace zul::session::detail
