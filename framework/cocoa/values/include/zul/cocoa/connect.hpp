// The road of one connection: the viewer's raw configuration, validated into
// ConnectData on the main thread; the connect and probe procedures on the
// SDK thread; and the results brought back to the main queue.
#pragma once

#include <zul/zul-export.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/bytes.h>
#include <wuk/runtime/result.h>
#include <zul/cocoa/objc.hpp>
#include <zul/session/proxy.hpp>
#include <zul/zul-cocoa-enums.h>
#include <zul/zul-values.h>

struct ZulCocoaProxy;
struct ZulCocoaConnectionProxyHandle;

namespace zul::cocoa {

// --- The viewer's records (texts are NUL-terminated UTF-8, null: absent) ---

struct RawProxy {
  std::int32_t type = 0;  // 0 none, 1 system, 2 SOCKS5, 3 HTTP, 4 HTTPS
  const char *host = nullptr;
  std::uint16_t port = 0;
  const char *username = nullptr;
  const char *password = nullptr;
};

struct RawCustomChannel {
  const char *namespace_ = nullptr;
  const char *name = nullptr;
  std::function<void(wuk::Bytes data)> message_handler;      // required
  std::function<void(std::uint32_t status)> status_handler;  // optional: 0 connected, 1 disconnected
};

struct RawConnectionConfig {
  const char *host = nullptr;
  std::uint16_t web_port = 0;
  std::uint16_t quic_port = 0;
  const char *web_url_path = nullptr;
  std::int32_t transport_selection = 0;
  const RawProxy *proxy = nullptr;
  bool enable_timezone_redirection = false;
  std::uint64_t custom_channel_count = 0;
  const RawCustomChannel *const *custom_channels = nullptr;
  const char *certificate_store = nullptr;
  const char *alpn_versions = nullptr;
  bool enable_qu = false;
  bool enable_hardware_decoder = false;
  bool enable_high_color_accuracy = false;
  bool enable_pixel_format_selection = false;
  const char *enabled_codecs = nullptr;
  std::int32_t lossless_colorspace = 0;
  std::uint32_t debug_layer_fadeout = 0;
  std::uint32_t audio_buffer_time = 0;
  std::uint32_t audio_buffer_time_avsync = 0;
  std::uint32_t audio_frame_length = 0;
  std::uint32_t audio_playback_channels = 0;
  std::uint32_t webcam_target_bitrate = 0;
  bool enable_printer_redirection = false;
  bool enable_datagrams_audio = false;
  bool enable_datagrams_display = false;
  bool enable_quic_probe = false;
  std::uint32_t connection_failure_retry_attempts = 0;
  std::uint32_t connection_block_retry_attempts = 0;
  std::int32_t extensions_load_policy = 0;
  std::uint32_t smooth_quality_min = 0;
  std::uint32_t smooth_quality_max = 0;
  std::uint32_t sharp_quality_min = 0;
  std::uint32_t sharp_quality_max = 0;
  const char *download_folder = nullptr;
  std::uint32_t network_warning_timeout_ms = 0;
  bool seamless_windows = false;
  bool smooth_playback = false;
  std::int32_t smooth_playback_buffer_ms = 0;
  std::int32_t clipboard_sync_mode = 0;
};

// The metadata dictionary: keys and values that are not texts are dropped
// ("Ignoring invalid metadata entry").
using MetadataValue = std::variant<std::monostate, std::string, std::int64_t, double, bool>;
using MetadataDictionary = std::vector<std::pair<MetadataValue, MetadataValue>>;

// --- The validated configuration ---

struct QualityRanges {
  std::pair<std::uint32_t, std::uint32_t> smooth{0, 0};
  std::pair<std::uint32_t, std::uint32_t> sharp{0, 0};
  // "QualityRanges { smooth: (a, b), sharp: (c, d) }"
  std::string debug_text() const;
};

// A name to hold in shared values (a reference of its own).
class ChannelNameRef {
 public:
  explicit ChannelNameRef(ZulChannelName *adopted) : name_(adopted, &zul_channel_name_unref) {}
  const ZulChannelName *get() const noexcept { return name_.get(); }
  std::string text() const { return zul_channel_name_get_representation(name_.get()); }

 private:
  std::shared_ptr<ZulChannelName> name_;
};

struct CustomChannel {
  ChannelNameRef name;
  std::function<void(wuk::Bytes)> on_message;
  std::function<void()> on_connected;
  std::function<void()> on_disconnected;
};

enum class CustomChannelEventKind : std::uint8_t { Connected = 0, Message = 1, Disconnected = 2 };
struct CustomChannelEvent {
  CustomChannelEventKind kind = CustomChannelEventKind::Connected;
  wuk::Bytes data;
};
using CustomChannelDispatcher = std::shared_ptr<std::function<void(const ZulChannelName *, const CustomChannelEvent &)>>;

struct ConnectData {
  std::string host, session_id, auth_token;
  std::vector<CustomChannel> custom_channels;
  std::optional<std::string> web_url_path;
  std::string alpn_versions;
  std::optional<std::string> extension_data;
  std::optional<std::string> certificate_store_path, enabled_codecs, download_folder;
  std::int32_t transport_selection = 0;
  zul::session::Proxy proxy;
  std::optional<std::map<std::string, std::string>> metadata;
  QualityRanges quality_ranges;
  std::int32_t clipboard_sync_mode = 0, extensions_load_policy = 0;
  std::uint32_t debug_layer_fadeout = 0, audio_buffer_time = 0, audio_buffer_time_avsync = 0,
                audio_frame_length = 0, audio_playback_channels = 0, webcam_target_bitrate = 0,
                smooth_playback_buffer_ms = 0, connection_failure_retry_attempts = 0,
                connection_block_retry_attempts = 0, network_warning_timeout_ms = 0;
  std::uint16_t web_port = 0, quic_port = 0;
  bool enable_timezone_redirection = false, enable_hardware_decoder = false, enable_high_color_accuracy = false,
       enable_qu = false, enable_pixel_format_selection = false, enable_printer_redirection = false,
       enable_datagrams_audio = false, enable_datagrams_display = false, smooth_playback = false,
       seamless_windows = false, enable_quic_probe = false;
  std::uint8_t lossless_colorspace = 0;

  // The checks in order; the first failure's text ("invalid session id", ...).
  static wuk::Result<ConnectData, std::string> from_raw_config(const RawConnectionConfig &raw, const char *session_id,
                                                               const char *auth_token, const char *extension_data,
                                                               const MetadataDictionary *metadata);
};

// "Fwx10,Fwx02Draft,Fwx01Draft,Zul20Basic"
extern const char kDefaultAlpnVersions[];

zul::session::Proxy convert_proxy_server(const RawProxy *raw);

// The enabled-codecs text split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_enabled_codecs(std::string_view text);

struct ProbeData {
  std::string target_host;  // host, ":" and port
  std::int32_t transport_type = 0;  // 0 WebSocket, 1 QUIC
};

// A failed connect: the GError (owned) and the certificate a TLS check refused.
struct ConnectError {
  std::shared_ptr<GError> error;
  std::optional<wuk::Bytes> certificate_der;
  std::uint32_t verification_flags = 0;
  std::uint16_t certificate_port = 0;  // where the server showed it
  static ConnectError from_gerror(GError *adopted);
};

// The viewer's error of a failed connect (code table, "der" and "flags").
ObjcError connect_error_to_objc(const ConnectError &error);

// The viewer's probe endpoint.
struct ZUL_API ZulCocoaProbeEndpointValue {
  std::optional<std::string> target_host;  // none: left out of a probe
  std::int32_t transport_type = 0;
};

}  // namespace zul::cocoa

// The viewer-side results of a connect: the error or the connection proxy
// handle (owned by the receiver).
using ZulCocoaConnectCompletion =
    std::function<void(std::optional<zul::cocoa::ObjcError> error, ZulCocoaConnectionProxyHandle *proxy)>;
using ZulCocoaDisconnectionHandler = std::function<void(_ZulCocoaDisconnectionReason reason)>;
using ZulCocoaProbeHandler = std::function<void(std::vector<zul::cocoa::ZulCocoaProbeEndpointValue> endpoints)>;

// Every outcome reaches `completion` on the main queue, never inside this
// call. Both handlers are required ("null block").
ZUL_API void zul_cocoa_proxy_connect(ZulCocoaProxy *proxy, const zul::cocoa::RawConnectionConfig *config,
                             const char *session_id, const char *auth_token, const char *extension_data,
                             const zul::cocoa::MetadataDictionary *metadata, ZulCocoaDisconnectionHandler on_disconnect,
                             ZulCocoaConnectCompletion completion);
// True when the probe was queued; `handler` (required) then runs once on the
// main queue with the endpoints that answered, in order.
ZUL_API bool zul_cocoa_proxy_probe(ZulCocoaProxy *proxy, const std::vector<zul::cocoa::ZulCocoaProbeEndpointValue> *endpoints,
                           std::uint64_t timeout_ms, ZulCocoaProbeHandler handler);
