// The live session to one server: the Connection object, its opening with
// retries, the data channels the server announces and the extension virtual
// channels.
//
// A Connection exists only once its main channel finished the setup
// handshake (`open_connection` builds it). It owns the main channel, the
// table of open data channels (by channel name), the custom channels that
// components registered, a network monitor fed by main-channel round trips
// and a 10 ms timer that reports datagram flow statistics to the server. It
// emits "closed" once per main-channel disconnection, after the main channel
// and every data channel are gone.
//
// Everything runs on the thread whose main context was thread-default when
// the connection was opened (the SDK thread).
//
// GObject "ZulConnection": properties "server-extension-data",
// "extensions-enabled", "session-target", "connector", "notification-store",
// "collaboration", "timezone", "stats", "resource-handler", "extension-data",
// "main-channel", "connection-failure-retry-attempts",
// "connection-block-retry-attempts", "network-warning-timeout-ms",
// "network-status"; signals "closed" (ZulDisconnectionReason),
// "data-channel-connected" (ZulChannel), "data-channel-disconnected"
// (ZulChannel, ZulDisconnectionReason), "main-channel-round-trip" (gint64),
// "idle-warning-notification" (GDateTime), "channel-trouble" (channel name
// text, ChannelTrouble as guint, detail text).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/bytes.h>
#include <wuk/runtime/result.h>
#include <wuk/wuk-network-stream.h>
#include <zul/session/connection_open.hpp>
#include <zul/zul-channel.h>
#include <zul/zul-network-monitor.h>
#include <zul/channel/message_stream.hpp>
#include <zul/zul-export.h>
#include <zul/zul-values.h>

G_BEGIN_DECLS

#define ZUL_TYPE_CONNECTION (zul_connection_get_type())
// The type is exported: C callers check a connection with it.
ZUL_API G_DECLARE_FINAL_TYPE(ZulConnection, zul_connection, ZUL, CONNECTION, GObject)

/* Session id and authentication token of the session to join (immutable,
 * shared). */
typedef struct _ZulSessionTarget ZulSessionTarget;
#define ZUL_TYPE_SESSION_TARGET (zul_session_target_get_type())
GType zul_session_target_get_type(void) G_GNUC_CONST;
ZulSessionTarget *zul_session_target_new(const char *session_id, const char *authentication_token);
ZulSessionTarget *zul_session_target_ref(ZulSessionTarget *target);
void zul_session_target_unref(ZulSessionTarget *target);
const char *zul_session_target_get_session_id(const ZulSessionTarget *target);
const char *zul_session_target_get_authentication_token(const ZulSessionTarget *target);

G_END_DECLS

namespace zul::session {

// What the "channel-trouble" signal of a connection and of its client
// (channel name text such as "zul::input", one of these, detail) tells of a
// data channel the session needs: the server's data broke the channel's
// protocol and the channel was closed (the detail is what the protocol
// error said); the channel could not be opened in its attempts and is being
// tried again, 1 s, 2 s, ... at most 30 s apart, while the session lasts
// (the detail is the last error; told once); it opened after that (empty
// detail). Emitted on the framework's main context.
enum class ChannelTrouble : std::uint32_t { Refused = 0, Unavailable = 1, Restored = 2 };

// Which component owns a registered custom channel name. Two registrations
// of one name are compatible only when they are equal.
enum class CustomChannelDefinition : std::uint8_t { Application = 0, Extension = 1 };

// Opens the named transport streams of one connection (the connector). The
// stream comes back named and with its peer trusted; a failure is a GError of
// the connection-error domain (TlsError for handshake failures).
class StreamOpener {
 public:
  // Exactly one of `stream` and `error` is set; both are owned by the callee.
  using Done = std::function<void(WukNetworkStream *stream, GError *error)>;
  virtual ~StreamOpener() = default;
  // `done` runs on the caller's thread-default main context, also when
  // `cancellable` fires (then with G_IO_ERROR_CANCELLED).
  virtual void connect(const std::string &stream_name, GCancellable *cancellable, Done done) = 0;
};

class Connector;
// The connector's stream openings as the connection makes them.
std::shared_ptr<StreamOpener> connector_stream_opener(const Connector &connector);

// Downloads the resources the server announces (the resource handler).
class ResourceDownloader {
 public:
  virtual ~ResourceDownloader() = default;
  // `resource` is the boxed value of the main channel's "resource-notified";
  // an error when the download could not start.
  virtual wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> download_resource(
      std::uint32_t connection_id, gconstpointer resource, const std::string &authentication_token,
      const std::optional<std::string> &extension_data) = 0;
  virtual void stop_downloads() = 0;
};

// The newest minimum main-channel round trip, read by the display's
// responsiveness estimate.
struct FrameResponsivenessState {
  std::uint32_t min_rtt_us = 0;
  // Monotonic microseconds of the sample that set min_rtt_us; 0: none yet.
  std::int64_t min_rtt_sample_time_us = 0;
  // The input channel's timing record (when the writer last took an input
  // event and how long it had waited); set when the channel connects.
  std::shared_ptr<zul::channel::InputSignals> input_signals;
};

// Client metadata sent in the connection request: text keys and values.
class ConnectionMetadata {
 public:
  ConnectionMetadata();
  // Replaces the value of an existing key.
  void insert(std::string_view key, std::string_view value);
  // One JSON object of the entries; none when empty. Longer than `limit`
  // bytes: cut (at a character boundary) and ended with "[truncated]" so that
  // the text is at most `limit` bytes (exactly `limit` unless the cut falls
  // inside a character).
  std::optional<std::string> to_json(std::size_t limit) const;

 private:
  std::shared_ptr<std::map<std::string, std::string>> entries_;
};

// Components of layers above the session core plug in here when they exist;
// until then their features stay off (extension virtual channels cannot be
// created, the collaboration and time-zone objects are not told about the
// main channel, custom-channel payloads go nowhere). The custom channel
// class itself is the one registered for WiredChannel::Custom
// (client_features.hpp): a ZulDataChannel with construct properties
// "channel-name" (ZulChannelName) and "is-extension" (gboolean); without
// one, custom channels do not open.
struct ComponentHooks {
  // Queues a payload on an open custom channel.
  std::function<void(ZulChannel *channel, wuk::Bytes payload)> send_custom_message;
  // The extension relay class: a GInitable with "channel-name",
  // "extension-id", "connection-id" (guint each), "pid" (gint64); signals
  // "request-channel" and "channel-disconnected" (connection id, extension
  // id, ZulChannelName).
  GType extensions_virtual_channel_type = G_TYPE_INVALID;
  std::function<std::string(GObject *relay)> relay_path;
  std::function<wuk::Bytes(GObject *relay)> relay_auth_token;
  std::function<void(GObject *relay)> relay_close;
  // Hands the main channel (or none) to the collaboration or time-zone
  // object.
  std::function<void(GObject *component, ZulChannel *main_channel)> set_main_channel;
};
// Installs the hooks (a copy) for the whole process, member by member: a
// member left empty keeps what an earlier call installed.
void set_component_hooks(const ComponentHooks &hooks);
// Forgets every hook (tests only).
void reset_component_hooks_for_tests();
// The hooks installed (a copy).
ComponentHooks component_hooks();

// The process-wide table of built-in data-channel classes, filled by the
// client's class initialisation: `type` must derive from ZulChannel and its
// class must carry a channel name (programming errors otherwise).
void register_data_channel_class(GType type);
// The class registered under `name`, or G_TYPE_INVALID.
GType registered_data_channel_class(const ZulChannelName *name);
// The class channel name of a channel type (borrowed).
const ZulChannelName *channel_name(GType type);

// What the extension host gets with a new relay.
struct ExtensionRelayInfo {
  std::string relay_path;
  wuk::Bytes auth_token;
  std::uint32_t pid = 0;
};

// The inputs of one opening.
struct OpenSettings {
  ZulSessionTarget *session_target = nullptr;  // borrowed; required
  std::shared_ptr<StreamOpener> connector;     // required
  ZulSoftwareInfo *client_info = nullptr;      // borrowed
  ZulStats *stats = nullptr;                   // borrowed
  GObject *collaboration = nullptr;            // borrowed
  GObject *timezone = nullptr;                 // borrowed
  GObject *notification_store = nullptr;       // borrowed
  std::shared_ptr<ResourceDownloader> resource_handler;
  std::optional<std::string> extension_data;
  std::optional<ConnectionMetadata> metadata;
  GCancellable *cancellable = nullptr;  // borrowed
  std::uint32_t connection_failure_retry_attempts = 0;
  std::uint32_t connection_block_retry_attempts = 0;
  std::uint32_t network_warning_timeout_ms = 0;
  // The main channel class (a GAsyncInitable ZulChannel); the default is the
  // session's own main channel.
  GType main_channel_type = G_TYPE_INVALID;
  // For the rule that a stream opening that took 3 s or longer is not
  // retried (g_get_monotonic_time by default).
  MonotonicClock clock;
};

// Opens the main stream, runs the main channel's setup handshake with
// retries and builds the Connection. `done` receives the new connection (a
// reference the callee owns) or the last attempt's error, unchanged.
using OpenDone = std::function<void(ZulConnection *connection, GError *error)>;
void open_connection(OpenSettings settings, OpenDone done);

// --- Operations of an open connection (main-context thread only) ---

// The main channel (borrowed), or null once it disconnected or was closed.
ZulChannel *connection_main_channel(ZulConnection *connection);
// The main channel's connection id; fatal without a main channel.
std::uint32_t connection_id(ZulConnection *connection);
// The server's software description (a new reference), or null.
ZulSoftwareInfo *connection_server_info(ZulConnection *connection);
std::optional<std::string> connection_server_extension_data(ZulConnection *connection);
bool connection_extensions_enabled(ZulConnection *connection);
std::optional<std::string> connection_extension_data(ZulConnection *connection);
void connection_set_extension_data(ZulConnection *connection, std::optional<std::string> data);
ZulNetworkStatus connection_network_status(ZulConnection *connection);
ZulSessionTarget *connection_session_target(ZulConnection *connection);  // borrowed
std::shared_ptr<StreamOpener> connection_connector(ZulConnection *connection);
std::shared_ptr<ResourceDownloader> connection_resource_handler(ZulConnection *connection);
ZulStats *connection_stats(ZulConnection *connection);  // borrowed

// Asks the server to restart the session's idle time-out (main channel
// protocol 1.4 and later; nothing otherwise).
void connection_reset_idle_timeout(ZulConnection *connection);

// Custom channels: errors are G_IO_ERROR_FAILED with the reason; the tables
// are unchanged by a failed call.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_register_custom_channel(
    ZulConnection *connection, const ZulChannelName *name, CustomChannelDefinition definition);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_unregister_custom_channel(
    ZulConnection *connection, const ZulChannelName *name, CustomChannelDefinition definition);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_send_custom_channel_message(
    ZulConnection *connection, const ZulChannelName *name, wuk::Bytes payload, CustomChannelDefinition definition);

// The open data channel under `name` (a new reference), or null.
ZulChannel *connection_channel(ZulConnection *connection, const ZulChannelName *name);

// Replaces the state that receives the minimum round-trip time.
void connection_set_frame_responsiveness_state(ZulConnection *connection,
                                               std::shared_ptr<FrameResponsivenessState> state);

// Sends the datagram flow statistics of every open channel to the server
// (what the traffic report's timer runs); whether there were any.
bool connection_unreliable_traffic_report(ZulConnection *connection);

// The traffic report timer's interval now: 10 ms while flow statistics came
// in at its last run, 1000 while none did; 0 once the timer is removed.
guint connection_traffic_report_interval_ms(ZulConnection *connection);

// Closes the session from the client side: pending openings stop, the main
// channel closes with reason normal, then every data channel; "closed"
// follows. A second call only cancels again.
void connection_close(ZulConnection *connection);
// The same with another reason for the main channel's close (and so for
// "closed"): a session the client cannot go on with.
void connection_close_with_reason(ZulConnection *connection, ZulDisconnectionReason reason);

// Extension virtual channels (the extension host's relays).
GObject *connection_extensions_virtual_channel(ZulConnection *connection, const ZulChannelName *name);
// The new relay and its info (filled on success only).
wuk::Result<GObjectPtr<GObject>, wuk::capi::GErrorPtr> connection_open_extensions_virtual_channel(
    ZulConnection *connection, const ZulChannelName *name, std::uint32_t extension_id, std::uint32_t connection_id,
    std::uint32_t pid, ExtensionRelayInfo *info);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_close_extensions_virtual_channel(
    ZulConnection *connection, const ZulChannelName *name);

}  // namespace zul::session
