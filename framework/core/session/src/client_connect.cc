// The client's connect flow: from `connect` to a wired connection or a
// reported failure, the status published at every step, the handlers on the
// connection and the statistics, closing and disconnecting.
#include <zul/channel/stats.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/types_text.hpp>
#include <zul/log.hpp>
#include <zul/core/main-context.hpp>

#include "client_private.h"

namespace zul::session {

namespace detail {

struct PendingConnect {
  GCancellable *cancellable = g_cancellable_new();
  // The user disconnected while this connect ran.
  bool disconnect_requested = false;
  ~PendingConnect() { g_object_unref(cancellable); }
};

}  // namespace detail

namespace {

using detail::ClientPrivate;
using detail::kClientTarget;
using detail::kVersionMajor;
using detail::kVersionMinor;
using detail::kVersionRevision;

constexpr auto kConnectReasonTexts = zul::enum_texts<ZulDisconnectionReason>({
    {ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED, "NotDisconnected"},
    {ZUL_DISCONNECTION_REASON_NORMAL, "Normal"},
    {ZUL_DISCONNECTION_REASON_GENERIC_ERROR, "GenericError"},
    {ZUL_DISCONNECTION_REASON_INTERNAL_SERVER_ERROR, "InternalServerError"},
    {ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, "TransportError"},
    {ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR, "ProtocolError"},
    {ZUL_DISCONNECTION_REASON_AUTHORIZATION_DENIED, "AuthorizationDenied"},
    {ZUL_DISCONNECTION_REASON_AUTHORIZATION_REVOKED, "AuthorizationRevoked"},
    {ZUL_DISCONNECTION_REASON_ACCESS_REJECTED, "AccessRejected"},
    {ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED, "IdleTimeoutExpired"},
    {ZUL_DISCONNECTION_REASON_EVICTED, "Evicted"},
    {ZUL_DISCONNECTION_REASON_DISCONNECT_BY_OWNER, "DisconnectByOwner"},
    {ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER, "DisconnectByUser"},
});
static_assert(kConnectReasonTexts.covers(ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED,
                                         ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER));

std::string reason_text(ZulDisconnectionReason reason) {
  if (auto text = kConnectReasonTexts.find(reason)) return std::string(*text);
  return fmt::format("Unrecognized({})", static_cast<unsigned>(reason));
}

// Drops a reference later, on the main context: the connection may be in
// the middle of emitting the signal that ends it.
void unref_later(GObject *object) {
  GSource *source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
  g_source_attach(source, zul::main_context());
  g_source_unref(source);
}

// Takes the connection out of the client: its handlers go, the reference is
// dropped once the current emission is over.
void release_connection(ZulClient *client) {
  ClientPrivate &p = detail::priv(client);
  GObject *connection = std::exchange(p.connection, nullptr);
  if (connection == nullptr) return;
  for (gulong id : p.connection_handlers) g_signal_handler_disconnect(connection, id);
  p.connection_handlers.clear();
  for (gulong id : p.stats_handlers) g_signal_handler_disconnect(p.stats, id);
  p.stats_handlers.clear();
  unref_later(connection);
}

void stop_extensions(ZulClient *client, bool third_party_only) {
  const ClientFeatureHooks &h = detail::hooks();
  if (h.stop_extensions) h.stop_extensions(client, detail::priv(client).connection_id, third_party_only);
  if (h.extensions_api_set_connection) h.extensions_api_set_connection(client, nullptr);
}

void start_extensions(ZulClient *client, bool third_party) {
  const ClientFeatureHooks &h = detail::hooks();
  if (h.start_extensions) h.start_extensions(client, detail::priv(client).connection_id, third_party);
}

// --- Handlers on the live connection ---

void on_data_channel_connected(GObject *connection, ZulChannel *channel, gpointer client) {
  detail::on_data_channel_connected(ZUL_CLIENT(client), connection, channel);
}

void on_data_channel_disconnected(GObject *, ZulChannel *channel, ZulDisconnectionReason reason, gpointer client) {
  detail::on_data_channel_disconnected(ZUL_CLIENT(client), channel, reason);
}

void on_idle_warning(GObject *, GDateTime *time, gpointer client) {
  if (time != nullptr) {
    char *text = g_date_time_format_iso8601(time);
    if (text == nullptr) ZUL_LOG_INFO(kClientTarget, "Failed to convert disconnection time: {}", "invalid date");
    ZUL_LOG_INFO(kClientTarget, "Notifying idle warning: {}", text != nullptr ? text : "Conversion Error");
    g_free(text);
  } else {
    ZUL_LOG_INFO(kClientTarget, "Notifying idle warning: None");
  }
  detail::emit_idle_warning(ZUL_CLIENT(client), time);
}

void on_channel_trouble(GObject *, const char *channel, guint trouble, const char *detail, gpointer client) {
  detail::emit_channel_trouble(ZUL_CLIENT(client), channel, trouble, detail);
}

void on_round_trip(GObject *, gint64 sent_us, gpointer client) {
  GObject *agentic = client::component(ZUL_CLIENT(client), ClientComponent::Agentic);
  if (agentic != nullptr && detail::hooks().agentic_main_channel_round_trip)
    detail::hooks().agentic_main_channel_round_trip(agentic, sent_us);
}

void on_closed(GObject *, ZulDisconnectionReason signalled, gpointer data) {
  ZulClient *client = ZUL_CLIENT(data);
  ClientPrivate &p = detail::priv(client);
  ZulDisconnectionReason reason =
      p.status == ClientStatus::Disconnecting ? ZUL_DISCONNECTION_REASON_NORMAL : signalled;
  ZUL_LOG_INFO(kClientTarget, "Connection closed with reason {} (version: {}.{}.{}, session: {})",
               reason_text(reason), kVersionMajor, kVersionMinor, kVersionRevision,
               client::session_id(client).value_or(std::string()));
  GObject *agentic = client::component(client, ClientComponent::Agentic);
  if (agentic != nullptr && detail::hooks().agentic_connection_closed) detail::hooks().agentic_connection_closed(agentic);
  g_object_ref(client);
  p.disconnection_reason = reason;
  client::set_status(client, ClientStatus::Disconnected);
  release_connection(client);
  stop_extensions(client, reason == ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR);
  g_object_unref(client);
}

void on_extensions_enabled(GObject *connection, GParamSpec *, gpointer data) {
  ZulClient *client = ZUL_CLIENT(data);
  gboolean enabled = FALSE;
  g_object_get(connection, "extensions-enabled", &enabled, nullptr);
  const ClientFeatureHooks &h = detail::hooks();
  if (enabled) {
    if (h.extensions_api_set_connection) h.extensions_api_set_connection(client, connection);
    start_extensions(client, true);
  } else {
    stop_extensions(client, true);
  }
}

void on_server_extension_data(GObject *, GParamSpec *, gpointer client) {
  client::notify(ZUL_CLIENT(client), ClientProperty::ServerExtensionData);
}

void on_network_status(GObject *connection, GParamSpec *, gpointer weak) {
  auto *client = static_cast<ZulClient *>(g_weak_ref_get(static_cast<GWeakRef *>(weak)));
  if (client == nullptr) return;
  gint status = 0;
  g_object_get(connection, "network-status", &status, nullptr);
  ClientPrivate &p = detail::priv(client);
  if (static_cast<ZulNetworkStatus>(status) != p.network_status) {
    p.network_status = static_cast<ZulNetworkStatus>(status);
    client::notify(client, ClientProperty::NetworkStatus);
  }
  g_object_unref(client);
}

void on_stats_changed(GObject *, GParamSpec *, gpointer client) {
  client::notify(ZUL_CLIENT(client), ClientProperty::Stats);
}

void free_weak(gpointer data, GClosure *) {
  g_weak_ref_clear(static_cast<GWeakRef *>(data));
  g_free(data);
}

void install_handlers(ZulClient *client, GObject *connection) {
  ClientPrivate &p = detail::priv(client);
  // What an earlier connection told of its channels is not this one's.
  p.channels_in_trouble.clear();
  auto on = [&](const char *signal, GCallback callback) {
    p.connection_handlers.push_back(g_signal_connect_object(connection, signal, callback, client, G_CONNECT_DEFAULT));
  };
  on("data-channel-connected", G_CALLBACK(on_data_channel_connected));
  on("data-channel-disconnected", G_CALLBACK(on_data_channel_disconnected));
  on("idle-warning-notification", G_CALLBACK(on_idle_warning));
  on("channel-trouble", G_CALLBACK(on_channel_trouble));
  on("main-channel-round-trip", G_CALLBACK(on_round_trip));
  on("closed", G_CALLBACK(on_closed));
  on("notify::extensions-enabled", G_CALLBACK(on_extensions_enabled));
  on("notify::server-extension-data", G_CALLBACK(on_server_extension_data));
  auto *weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, client);
  p.connection_handlers.push_back(g_signal_connect_data(connection, "notify::network-status",
                                                        G_CALLBACK(on_network_status), weak, free_weak,
                                                        G_CONNECT_DEFAULT));
  for (const char *signal : {"notify::time-to-first-frame", "notify::latency", "notify::fps"})
    p.stats_handlers.push_back(
        g_signal_connect_object(p.stats, signal, G_CALLBACK(on_stats_changed), client, G_CONNECT_DEFAULT));
}

void finish(const client::ConnectDone &done, GError *error) {
  if (done) {
    done(error);
  } else if (error != nullptr) {
    g_error_free(error);
  }
}

// The open finished: wire the connection, or report the failure.
void opened(ZulClient *client, const std::shared_ptr<detail::PendingConnect> &pending, GObject *connection,
            GError *error, bool built, const client::ConnectDone &done) {
  ClientPrivate &p = detail::priv(client);
  if (p.pending == pending) p.pending.reset();
  if (pending->disconnect_requested) {
    // The user asked to disconnect while this connect ran: whatever the
    // outcome, the client ends disconnected and the new connection (if the
    // open won the race) is closed at once.
    if (connection != nullptr) {
      detail::connection_close(connection);
      g_object_unref(connection);
    }
    if (error == nullptr || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      if (error != nullptr) g_error_free(error);
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation cancelled");
    }
    ZUL_LOG_INFO(kClientTarget, "Connection attempt cancelled by a disconnection request (session: {})",
                 client::session_id(client).value_or(std::string()));
    p.disconnection_reason = ZUL_DISCONNECTION_REASON_NORMAL;
    client::set_status(client, ClientStatus::Disconnected);
    finish(done, error);
    return;
  }
  if (error != nullptr) {
    if (built) {
      auto code = connection_error_code(error);
      ZUL_LOG_INFO(kClientTarget,
                   "ZUL connection failed: {} (domain {}, ConnectionError: {}, version: {}.{}.{}, session: {})",
                   error->message, g_quark_to_string(error->domain),
                   to_text(code.value_or(ConnectionError::OperationCancelled)), kVersionMajor, kVersionMinor,
                   kVersionRevision, client::session_id(client).value_or(std::string()));
      p.disconnection_reason = ZUL_DISCONNECTION_REASON_GENERIC_ERROR;
      client::set_status(client, ClientStatus::ConnectionError);
    }
    finish(done, error);
    return;
  }

  client::set_status(client, ClientStatus::ConnectedConfiguring);
  detail::connection_share_frame_responsiveness(client, connection);
  release_connection(client);
  p.connection = connection;
  p.connection_id = detail::connection_id(connection);
  const ClientFeatureHooks &h = detail::hooks();
  if (h.extensions_api_set_connection) h.extensions_api_set_connection(client, connection);
  start_extensions(client, false);

  GHashTableIter iter;
  gpointer key = nullptr;
  g_hash_table_iter_init(&iter, p.custom_channels);
  while (g_hash_table_iter_next(&iter, &key, nullptr)) {
    auto *name = static_cast<ZulChannelName *>(key);
    if (auto registered = detail::connection_register_custom(connection, name); registered.is_err()) {
      ZUL_LOG_WARN(kClientTarget, "Failed to register custom channel {} again: {}",
                   zul_channel_name_get_representation(name), registered.error()->message);
    }
  }
  install_handlers(client, connection);
  client::notify(client, ClientProperty::ExtensionData);
  client::notify(client, ClientProperty::Stats);
  detail::connection_layer().give_printer_resource_handler(client);
  finish(done, nullptr);
}

}  // namespace

namespace detail {

void connect_dispose(ZulClient *client) {
  ClientPrivate &p = priv(client);
  if (p.pending) {
    g_cancellable_cancel(p.pending->cancellable);
    p.pending.reset();
  }
  if (p.connection != nullptr) {
    // Handlers connected with the client as their object went with its
    // dispose; the others are still there.
    for (gulong id : p.connection_handlers)
      if (g_signal_handler_is_connected(p.connection, id)) g_signal_handler_disconnect(p.connection, id);
    p.connection_handlers.clear();
    g_clear_object(&p.connection);
  }
}

ZulChannel *connection_channel(ZulClient *client, const ZulChannelName *name) {
  GObject *connection = priv(client).connection;
  return connection != nullptr ? connection_open_channel(connection, name) : nullptr;
}

}  // namespace detail

namespace client {

void set_status(ZulClient *client, ClientStatus next) {
  ClientPrivate &p = detail::priv(client);
  if (p.status == next) return;
  p.status = next;
  ZUL_LOG_INFO(kClientTarget, "Status changed to {}", to_text(next));
  if (next == ClientStatus::ConnectedStreaming && p.connection != nullptr) {
    ZulChannel *main_channel = detail::connection_main_channel(p.connection);
    GObject *seamless = component(client, ClientComponent::Seamless);
    if (main_channel != nullptr && seamless != nullptr && detail::hooks().set_seamless_main_channel)
      detail::hooks().set_seamless_main_channel(seamless, main_channel);
  }
  notify(client, ClientProperty::Status);
}

void connect(ZulClient *client, std::optional<std::string> extension_data, ConnectTarget target, ConnectDone done) {
  connect(client, std::move(extension_data), std::move(target), std::nullopt, std::move(done));
}

void connect(ZulClient *client, std::optional<std::string> extension_data, ConnectTarget target,
             std::optional<ConnectionMetadata> metadata, ConnectDone done) {
  ClientPrivate &p = detail::priv(client);
  // One connection at a time: a second connect never replaces (and so never
  // strands) the attempt or the session that is already there.
  if (p.pending || p.connection != nullptr || p.status == ClientStatus::Connecting ||
      p.status == ClientStatus::ConnectedConfiguring || p.status == ClientStatus::ConnectedStreaming) {
    finish(done, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_BUSY,
                                     "The client is already connecting or connected; disconnect it first"));
    return;
  }
  Proxy proxy = client::proxy(client);
  ZUL_LOG_INFO(kClientTarget, "Starting ZUL Connection (Version {}.{} (r{}))", kVersionMajor, kVersionMinor,
               kVersionRevision);
  std::optional<std::string> path;
  if (p.web_url_path) path = normalize_web_url_path(*p.web_url_path);
  ZUL_LOG_INFO(kClientTarget,
               "Requested ZUL {}.{}.{} connection for {}:{}{}, with {} transport (proxy {}), session id {}{}",
               kVersionMajor, kVersionMinor, kVersionRevision, *p.host, p.port, path.value_or(std::string()),
               zul::kTransportTypeTexts.text(p.transport_type, "Websocket"), to_text(proxy.type()),
               target.session_id, extension_data ? " (with extension data)" : "");
  if (target.authentication_token.size() > kMaxAuthTokenLength) {
    finish(done, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Invalid auth token, too long"));
    return;
  }
  zul::channel::stats::register_connection_requested(p.stats);

  detail::OpenRequest request;
  request.host = *p.host;
  request.port = static_cast<std::uint16_t>(p.port);
  request.web_port = static_cast<std::uint16_t>(p.web_port);
  request.transport = p.transport_type;
  request.proxy = proxy;
  request.web_url_path = path;
  request.fwx_alpn_versions = p.fwx_alpn_versions;
  request.certificate_store = p.certificate_store;
  request.target = target;
  request.extension_data = std::move(extension_data);
  request.metadata = std::move(metadata);
  request.failure_retry_attempts = p.failure_retry_attempts;
  request.block_retry_attempts = p.block_retry_attempts;
  request.network_warning_timeout_ms = p.network_warning_timeout_ms;
  request.stats = p.stats;
  request.collaboration = component(client, ClientComponent::Collaboration);
  request.timezone = component(client, ClientComponent::Timezone);
  request.notification_store = component(client, ClientComponent::NotificationStore);

  auto pending = std::make_shared<detail::PendingConnect>();
  p.pending = pending;
  request.cancellable = pending->cancellable;
  auto built = [client, target, pending]() {
    ClientPrivate &state = detail::priv(client);
    if (pending->disconnect_requested) return std::string();
    set_status(client, ClientStatus::Connecting);
    state.session_target = target;
    std::string folder = state.download_folder.value_or(default_download_folder());
    ZUL_LOG_INFO(kClientTarget,
                 "Building resource handler with host: '{}:{}', download folder: '{}', session id: '{}', retry "
                 "attempts: '{}, {}'",
                 *state.host, state.web_port, folder, target.session_id, state.failure_retry_attempts,
                 state.block_retry_attempts);
    return folder;
  };
  // Owned by the completion, so that it goes with it also when a layer drops
  // the completion without calling it.
  std::shared_ptr<GWeakRef> weak(g_new0(GWeakRef, 1), [](GWeakRef *ref) {
    g_weak_ref_clear(ref);
    g_free(ref);
  });
  g_weak_ref_init(weak.get(), client);
  detail::open_connection(client, std::move(request), built,
                          [weak, pending, done](GObject *connection, GError *error, bool was_built) {
                            auto *self = static_cast<ZulClient *>(g_weak_ref_get(weak.get()));
                            if (self == nullptr) {
                              // The client is gone: nobody is left to hold the connection.
                              if (connection != nullptr) {
                                detail::connection_close(connection);
                                g_object_unref(connection);
                              }
                              if (error == nullptr)
                                error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation cancelled");
                              finish(done, error);
                              return;
                            }
                            opened(self, pending, connection, error, was_built, done);
                            g_object_unref(self);
                          });
}

void disconnect(ZulClient *client) {
  ZUL_LOG_INFO(kClientTarget, "Disconnection requested");
  internal_disconnect(client);
}

void internal_disconnect(ZulClient *client) {
  ClientPrivate &p = detail::priv(client);
  ZUL_LOG_DEBUG(kClientTarget, "Disconnecting client");
  stop_extensions(client, false);
  if (p.pending) {
    // Cancels the attempt; its completion sets the final status.
    p.pending->disconnect_requested = true;
    g_cancellable_cancel(p.pending->cancellable);
  }
  switch (p.status) {
    case ClientStatus::Connecting:
    case ClientStatus::ConnectedConfiguring:
    case ClientStatus::ConnectedStreaming:
      set_status(client, ClientStatus::Disconnecting);
      if (p.connection != nullptr) detail::connection_close(p.connection);
      break;
    case ClientStatus::Disconnected:
      if (!p.pending) ZUL_LOG_WARN(kClientTarget, "Tried to disconnect client when it is already disconnected");
      break;
    default: break;
  }
}

ZulSoftwareInfo *client_info() {
  return zul_software_info_new("ZUL Client", kVersionMajor, kVersionMinor, kVersionRevision, zul_system_info_get_os(),
                               zul_system_info_get_arch(), g_get_host_name());
}

ZulSoftwareInfo *server_info(ZulClient *client) {
  GObject *connection = detail::priv(client).connection;
  return connection != nullptr ? detail::connection_server_info(connection) : nullptr;
}

ZulOsFamily server_os_family(ZulClient *client) {
  ZulSoftwareInfo *info = server_info(client);
  if (info == nullptr) return ZUL_OS_FAMILY_OTHER;
  ZulOsFamily family = zul_software_info_get_os_family(info);
  zul_software_info_unref(info);
  return family;
}

HttpsStatus https_status(ZulClient *client) { return detail::connector_https_status(client); }

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> register_custom_channel(ZulClient *client, const ZulChannelName *name) {
  ClientPrivate &p = detail::priv(client);
  if (p.connection != nullptr) {
    if (auto registered = detail::connection_register_custom(p.connection, name); registered.is_err())
      return registered;
  }
  g_hash_table_add(p.custom_channels, zul_channel_name_ref(const_cast<ZulChannelName *>(name)));
  return wuk::ok;
}

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> unregister_custom_channel(ZulClient *client, const ZulChannelName *name) {
  ClientPrivate &p = detail::priv(client);
  bool was_registered = g_hash_table_remove(p.custom_channels, name);
  if (p.connection != nullptr) return detail::connection_unregister_custom(p.connection, name);
  if (was_registered) return wuk::ok;
  return wuk::err(wuk::capi::GErrorPtr(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "Custom channel %s is not registered",
                                                   zul_channel_name_get_representation(name))));
}

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> send_custom_channel_message(
    ZulClient *client, const ZulChannelName *name, wuk::Bytes payload) {
  ClientPrivate &p = detail::priv(client);
  if (p.connection == nullptr) {
    return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(
        G_IO_ERROR, G_IO_ERROR_FAILED, "Client connection unavailable, cannot send custom channel message")));
  }
  return detail::connection_send_custom(p.connection, name, std::move(payload));
}

void reset_idle_timeout(ZulClient *client) {
  GObject *connection = detail::priv(client).connection;
  if (connection != nullptr) detail::connection_reset_idle_timeout(connection);
}

}  // namespace client

}  // namespace zul::session
