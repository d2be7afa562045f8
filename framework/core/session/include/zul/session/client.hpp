// The client object's operations for C++ callers (the Cocoa interface
// layer): creating a client from the session settings, connecting and
// disconnecting, the typed accessors of its properties, custom channels,
// user activity and the idle time-out. Everything runs on the framework's
// main context (the SDK thread). Log target "ZUL:client".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <gio/gio.h>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/bytes.h>
#include <wuk/runtime/result.h>
#include <wuk/runtime/sync.h>

#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/proxy.hpp>
#include <zul/session/status.hpp>
#include <zul/zul-channel-enums.h>
#include <zul/zul-client.h>
#include <zul/zul-network-monitor.h>
#include <zul/zul-stats.h>
#include <zul/zul-types.h>
#include <zul/zul-values.h>

namespace zul::session {

// The feature components a client holds, in the order it creates them. Their
// classes live in layers above the session core and register themselves
// (client_features.hpp); one whose class is not registered is absent.
enum class ClientComponent : std::uint8_t {
  Agentic,
  Audio,
  Pointer,
  Keyboard,
  Touch,
  Stylus,
  Gamepad,
  Display,
  Clipboard,
  Battery,
  Printer,
  Filestorage,
  Smartcard,
  Webauthn,
  Webcam,
  Usb,
  Timezone,
  Seamless,
  Collaboration,
  NotificationStore,
};
inline constexpr std::size_t kClientComponentCount = 20;

// The property ids of ZulClient, in installation order.
enum class ClientProperty : guint {
  ServerExtensionData = 1,
  ExtensionData,
  Name,
  Host,
  Port,
  WebPort,
  TransportType,
  Proxy,
  WebUrlPath,
  Status,
  CertificateStore,
  DownloadFolder,
  NetworkStatus,
  Agentic,
  Audio,
  Pointer,
  Keyboard,
  Touch,
  Stylus,
  Gamepad,
  Display,
  Clipboard,
  Printer,
  Filestorage,
  Smartcard,
  Webauthn,
  Webcam,
  Usb,
  Timezone,
  Seamless,
  Collaboration,
  Stats,
  FwxAlpnVersions,
  EnableEnhancedAvsync,
  ExtensionsLoadPolicy,
  ConnectionFailureRetryAttempts,
  ConnectionBlockRetryAttempts,
  NetworkWarningTimeoutMs,
  ClipboardSyncMode,
};
inline constexpr guint kClientPropertyCount = 39;

// The settings of a new client (what the Cocoa layer's SDK thread gives).
struct ClientSettings {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t web_port = 0;
  ZulTransportType transport_type = ZUL_TRANSPORT_TYPE_WEBSOCKET;
  // None: a proxy of type None without host, credentials or port.
  std::optional<Proxy> proxy;
  std::optional<std::string> web_url_path;
  std::optional<std::string> fwx_alpn_versions;
  std::optional<CertificateStore> certificate_store;
  std::uint32_t connection_failure_retry_attempts = 0;
  std::uint32_t connection_block_retry_attempts = 0;
  std::uint32_t network_warning_timeout_ms = 0;
  std::optional<std::string> download_folder;
};

// A new client (a reference the caller owns) with the settings as its
// construct properties.
ZulClient *client_new(const ClientSettings &settings);

// A property builder: each setter adds one construct value; `build` creates
// the client. Name, host and proxy must be given.
class ClientBuilder {
 public:
  ClientBuilder(std::string name, std::string host);
  ClientBuilder &port(std::uint16_t port);
  ClientBuilder &web_port(std::uint16_t port);
  ClientBuilder &transport_type(ZulTransportType type);
  ClientBuilder &proxy(const Proxy &proxy);
  ClientBuilder &certificate_store(const CertificateStore &store);
  ClientBuilder &enable_enhanced_avsync(bool enable);
  ClientBuilder &extensions_load_policy(ZulExtensionsManagerLoadPolicy policy);
  ClientBuilder &connection_failure_retry_attempts(std::uint32_t attempts);
  ClientBuilder &connection_block_retry_attempts(std::uint32_t attempts);
  ClientBuilder &network_warning_timeout_ms(std::uint32_t ms);
  // Accepted for the Cocoa layer's sake; the client has nothing it configures.
  ClientBuilder &log_quic_stats_period_ms(std::uint64_t ms);
  ZulClient *build() const;

 private:
  ClientSettings settings_;
  std::optional<bool> avsync_;
  std::optional<ZulExtensionsManagerLoadPolicy> load_policy_;
};

// The session id and the authentication token of the session to join.
struct ConnectTarget {
  std::string session_id;
  std::string authentication_token;
};

// The longest authentication token a connect accepts, in bytes.
inline constexpr std::size_t kMaxAuthTokenLength = 15000;

namespace client {

// --- Typed accessors (each reads its property through the object system) ---
std::optional<std::string> server_extension_data(ZulClient *client);
std::optional<std::string> extension_data(ZulClient *client);
std::string name(ZulClient *client);
std::string host(ZulClient *client);
std::uint32_t port(ZulClient *client);
std::uint32_t web_port(ZulClient *client);
ZulTransportType transport_type(ZulClient *client);
Proxy proxy(ZulClient *client);
std::optional<std::string> web_url_path(ZulClient *client);
ClientStatus status(ZulClient *client);
std::optional<CertificateStore> certificate_store(ZulClient *client);
std::optional<std::string> download_folder(ZulClient *client);
ZulNetworkStatus network_status(ZulClient *client);
// A feature component (borrowed), or null when its class is not built in.
GObject *component(ZulClient *client, ClientComponent which);
ZulStats *stats(ZulClient *client);  // borrowed
std::optional<std::string> fwx_alpn_versions(ZulClient *client);
bool enable_enhanced_avsync(ZulClient *client);
ZulExtensionsManagerLoadPolicy extensions_load_policy(ZulClient *client);
std::uint32_t connection_failure_retry_attempts(ZulClient *client);
std::uint32_t connection_block_retry_attempts(ZulClient *client);
std::uint32_t network_warning_timeout_ms(ZulClient *client);
ZulClipboardSyncMode clipboard_sync_mode(ZulClient *client);
// A channel the client's connection told in trouble ("channel-trouble":
// refused 0 or unavailable 1) and not restored since, with the detail it
// gave; channel names in order.
struct ChannelInTrouble {
  std::string channel;
  guint trouble = 0;
  std::string detail;
};
std::vector<ChannelInTrouble> channels_in_trouble(ZulClient *client);

// Emits "notify" for one property.
void notify(ZulClient *client, ClientProperty property);
// Write the property through the object system.
void set_clipboard_sync_mode(ZulClient *client, ZulClipboardSyncMode mode);
void set_extensions_load_policy(ZulClient *client, ZulExtensionsManagerLoadPolicy policy);

// --- Connect flow ---

// Connects: builds the connector, opens the connection (main channel with
// retries) and wires it. `done` runs on the main context with null on
// success or the error (owned by the callee). A connect while the client is
// connecting or connected fails at once with G_IO_ERROR_BUSY and leaves the
// running attempt or session alone.
using ConnectDone = std::function<void(GError *error)>;
void connect(ZulClient *client, std::optional<std::string> extension_data, ConnectTarget target,
             ConnectDone done);
// The same, with the client's metadata for the connection request (sent as
// one JSON object; none sends none).
void connect(ZulClient *client, std::optional<std::string> extension_data, ConnectTarget target,
             std::optional<ConnectionMetadata> metadata, ConnectDone done);

// A user-requested disconnection; `internal_disconnect` is the same without
// the log line (also run by disposal). While connecting, the attempt is
// cancelled and the client ends disconnected.
void disconnect(ZulClient *client);
void internal_disconnect(ZulClient *client);

// The only way the status changes: logs "Status changed to {}" and notifies.
void set_status(ZulClient *client, ClientStatus status);

ZulDisconnectionReason disconnection_reason(ZulClient *client);
std::optional<std::string> session_id(ZulClient *client);
// "ZUL Client" 2026.0 (r15662) on this system (a new reference).
ZulSoftwareInfo *client_info();
// The server's software description (a new reference), or null.
ZulSoftwareInfo *server_info(ZulClient *client);
ZulOsFamily server_os_family(ZulClient *client);

// The server certificate the latest connector saw and why it was refused
// (no certificate and empty flags without a connector).
struct HttpsStatus {
  std::optional<Certificate> certificate;
  CertificateFlags flags;
};
HttpsStatus https_status(ZulClient *client);

// The live connection (borrowed, a ZulConnection), or null.
GObject *connection(ZulClient *client);
// The id of the latest connection (the one its extensions run for), 0
// before the first.
std::uint32_t connection_id(ZulClient *client);

// --- Feature wiring ---

// Custom channels registered through the client; they are registered again
// on every new connection.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> register_custom_channel(ZulClient *client, const ZulChannelName *name);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> unregister_custom_channel(ZulClient *client, const ZulChannelName *name);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> send_custom_channel_message(
    ZulClient *client, const ZulChannelName *name, wuk::Bytes payload);

void set_user_active(ZulClient *client, bool active);
bool user_active(ZulClient *client);
// Focus changes of the session's windows (true: one of them has the focus);
// only changes are sent.
using FocusChangeStream = wuk::rt::Receiver<bool>;
// Follows the stream on the thread-default main context, doing what
// set_user_active does for each value, until the stream ends or the client
// is gone.
void track_user_active(ZulClient *client, FocusChangeStream stream);
void reset_idle_timeout(ZulClient *client);
void set_keyboard_mapping_options(ZulClient *client, ZulOsFamily server_family);

// Called with the display's layout when it received one (null is ignored):
// the layout asked for answers every layout request sent, another layout
// one of them. While configuring, once no request waits for its answer, a
// layout equal to the display's current one with a complete render system
// makes the session streaming.
void on_display_layout_received(ZulClient *client, gconstpointer layout);
// The render system's completeness changed (on the client's context).
void on_render_status_changed(ZulClient *client, bool complete);

}  // namespace client

// True for connection errors of the transport: NetworkIoError,
// DnsNameNotFound, DnsInternalError and TlsError.
bool is_transport_error(const GError *error);

// No leading slashes, one "/" put in front, trailing slashes removed: empty,
// or "/..." not ending with "/".
std::string normalize_web_url_path(std::string_view path);

// The user's download directory, else the home directory.
std::string default_download_folder();

}  // namespace zul::session
