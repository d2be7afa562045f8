// The viewer's raw configuration checked and turned into ConnectData (main
// thread, no state of its own: the fuzz target drives it alone).
#include <zul/cocoa/connect.hpp>

#include <fmt/format.h>

#include <zul/log.hpp>

namespace zul::cocoa {

namespace {
// Builds an owning ConnectData from the raw configuration and the separately passed session texts,
// or returns an error text at the first required part that is missing. C strings go through
// string_from_cstring, so a null pointer becomes an absent value and the result does not point
// into the caller's strings. The proxy is converted by its own function, and channel handlers are
// wrapped so that they run on the main queue. The codec list is stored here unsplit;
// split_enabled_codecs is a separate step that from_raw_config does not call.
constexpr const char *kConnectDataTarget = "ZUL:zul";

std::string connect_data_trim(std::string_view text) {
  const char *ws = " \t\n\r\f\v";
  std::size_t b = text.find_first_not_of(ws);
  // Text of nothing but whitespace ends here; substr would throw on a start of npos. Past this
  // check the search from the end must find a character too.
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: " ab " gives b = 1 and e = 2, so two characters
  // are kept.
  return std::string(text.substr(b, e - b + 1));
}
}  // namespace

// Stands in only for a null alpn_versions pointer; an empty text from the caller is kept as it is.
const char kDefaultAlpnVersions[] = "Fwx10,Fwx02Draft,Fwx01Draft,Zul20Basic";

std::string QualityRanges::debug_text() const {
  return fmt::format("QualityRanges {{ smooth: ({}, {}), sharp: ({}, {}) }}", smooth.first, smooth.second, sharp.first,
                     sharp.second);
}

// Pieces keep their order and duplicates; those empty after trimming are dropped. "a, ,b," gives
// "a" and "b": the trailing comma leaves start equal to the size, where substr still returns an
// empty piece.
std::vector<std::string> split_enabled_codecs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string piece = connect_data_trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A null pointer gives the default Proxy. The port travels only together with a host, so without
// one it is ignored.
zul::session::Proxy convert_proxy_server(const RawProxy *raw) {
  if (raw == nullptr) return zul::session::Proxy();
  std::optional<std::pair<std::string, std::uint16_t>> server;
  if (raw->host != nullptr) server.emplace(*string_from_cstring(raw->host), raw->port);
  // The range is checked before the cast, so a type such as 5 or -1 becomes None instead of an
  // enumerator that does not exist. Host and credentials are still handed to make.
  auto type = raw->type >= 0 && raw->type <= 4 ? static_cast<zul::session::ProxyType>(raw->type)
                                               : zul::session::ProxyType::None;
  return zul::session::Proxy::make(type, std::move(server), string_from_cstring(raw->username),
                                   string_from_cstring(raw->password));
}

// Session id, token and host are required, in that order, but only null is refused: an empty text
// passes these checks. The work is done on a local value, so an error return leaves nothing half
// filled with the caller.
wuk::Result<ConnectData, std::string> ConnectData::from_raw_config(const RawConnectionConfig &raw,
                                                                   const char *session_id, const char *auth_token,
                                                                   const char *extension_data,
                                                                   const MetadataDictionary *metadata) {
  ConnectData d;
  auto session = string_from_cstring(session_id);
  if (!session) return wuk::err(std::string("invalid session id"));
  auto token = string_from_cstring(auth_token);
  if (!token) return wuk::err(std::string("invalid session token"));
  d.extension_data = string_from_cstring(extension_data);
  auto host = string_from_cstring(raw.host);
  if (!host) return wuk::err(std::string("invalid remote address"));
  d.session_id = std::move(*session);
  d.auth_token = std::move(*token);
  d.host = std::move(*host);
  d.web_port = raw.web_port;
  d.quic_port = raw.quic_port;
  d.transport_selection = raw.transport_selection;
  d.proxy = convert_proxy_server(raw.proxy);
  d.certificate_store_path = string_from_cstring(raw.certificate_store);
  d.web_url_path = string_from_cstring(raw.web_url_path);
  d.alpn_versions = string_from_cstring(raw.alpn_versions).value_or(kDefaultAlpnVersions);
  // A null array means no channels, whatever the count says. One bad entry fails the whole
  // conversion and the channels already collected are dropped with d.
  for (std::uint64_t i = 0; raw.custom_channels != nullptr && i < raw.custom_channel_count; ++i) {
    const RawCustomChannel *c = raw.custom_channels[i];
    if (c == nullptr) return wuk::err(std::string("invalid custom channel name"));
    auto ns = string_from_cstring(c->namespace_);
    auto name = string_from_cstring(c->name);
    if (!name) return wuk::err(std::string("invalid custom channel name"));
    ZulChannelName *parsed = nullptr;
    // A null and an empty namespace are treated alike: both take the branch that parses the name
    // alone.
    if (ns && !ns->empty()) {
      parsed = zul_channel_name_new(ns->c_str(), name->c_str());
    } else {
      // A name without a namespace is parsed as a full channel name; the
      // texts are lossless UTF-8 here, so a refusal is the format's.
      if (name->empty()) return wuk::err(std::string("Empty string"));
      if (name->find('\0') != std::string::npos) return wuk::err(std::string("Invalid format"));
      parsed = zul_channel_name_new_from_string(name->c_str());
      if (parsed == nullptr) return wuk::err(std::string("Invalid format"));
    }
    CustomChannel channel{ChannelNameRef(parsed), {}, {}, {}};
    // A missing message handler is not reported as an error text like the other bad entries; it
    // ends in the fatal stop.
    require_block(static_cast<bool>(c->message_handler));
    // The local copy lets the closure own the handler, so it does not refer to the raw entry,
    // which belongs to the caller.
    auto on_message = c->message_handler;
    // Each message is posted as a job with its own copy of the handler and with the bytes moved
    // in, so both live until the job runs, even if the channel object is gone by then.
    channel.on_message = [on_message](wuk::Bytes data) {
      dispatch_to_main([on_message, data = std::move(data)] { on_message(data); });
    };
    // The status handler is optional. It gets 0 for connected and 1 for disconnected; without it
    // both callbacks stay empty, so code calling them has to test them first.
    if (c->status_handler) {
      auto status = c->status_handler;
      channel.on_connected = [status] { dispatch_to_main([status] { status(0); }); };
      channel.on_disconnected = [status] { dispatch_to_main([status] { status(1); }); };
    }
    d.custom_channels.push_back(std::move(channel));
  }
  // A null dictionary leaves the metadata at its default, while an empty one, or one with only
  // invalid entries, assigns an empty map.
  if (metadata != nullptr) {
    std::map<std::string, std::string> map;
    for (const auto &[key, value] : *metadata) {
      // Only pairs with text on both sides are taken over. Any other pair is logged and skipped,
      // and does not fail the connection data.
      if (std::holds_alternative<std::string>(key) && std::holds_alternative<std::string>(value)) {
        map.insert_or_assign(std::get<std::string>(key), std::get<std::string>(value));
      } else {
        ZUL_LOG_INFO(kConnectDataTarget, "Ignoring invalid metadata entry");
      }
    }
    d.metadata = std::move(map);
  }
  d.quality_ranges.smooth = {raw.smooth_quality_min, raw.smooth_quality_max};
  d.quality_ranges.sharp = {raw.sharp_quality_min, raw.sharp_quality_max};
  d.clipboard_sync_mode = raw.clipboard_sync_mode;
  d.extensions_load_policy = raw.extensions_load_policy;
  d.debug_layer_fadeout = raw.debug_layer_fadeout;
  d.audio_buffer_time = raw.audio_buffer_time;
  d.audio_buffer_time_avsync = raw.audio_buffer_time_avsync;
  d.audio_frame_length = raw.audio_frame_length;
  d.audio_playback_channels = raw.audio_playback_channels;
  d.webcam_target_bitrate = raw.webcam_target_bitrate;
  // A negative length names no buffer of its own: the adaptive one, as 0
  // does (read as unsigned it was a buffer of some 71 minutes).
  d.smooth_playback_buffer_ms =
      raw.smooth_playback_buffer_ms > 0 ? static_cast<std::uint32_t>(raw.smooth_playback_buffer_ms) : 0;
  d.connection_failure_retry_attempts = raw.connection_failure_retry_attempts;
  d.connection_block_retry_attempts = raw.connection_block_retry_attempts;
  d.network_warning_timeout_ms = raw.network_warning_timeout_ms;
  d.enable_timezone_redirection = raw.enable_timezone_redirection;
  d.enable_hardware_decoder = raw.enable_hardware_decoder;
  d.enable_high_color_accuracy = raw.enable_high_color_accuracy;
  d.enable_qu = raw.enable_qu;
  d.enable_pixel_format_selection = raw.enable_pixel_format_selection;
  d.enable_printer_redirection = raw.enable_printer_redirection;
  d.enable_datagrams_audio = raw.enable_datagrams_audio;
  d.enable_datagrams_display = raw.enable_datagrams_display;
  d.smooth_playback = raw.smooth_playback;
  d.seamless_windows = raw.seamless_windows;
  d.enable_quic_probe = raw.enable_quic_probe;
  d.lossless_colorspace = static_cast<std::uint8_t>(raw.lossless_colorspace & 0xff);
  // Null stays distinguishable from an empty text here, as no default is filled in.
  d.enabled_codecs = string_from_cstring(raw.enabled_codecs);
  d.download_folder = string_from_cstring(raw.download_folder);
  return d;
}

}  // namespace zul::cocoa
