#include "model/preferences.hpp"

#include <algorithm>
#include <limits>

#include "platform/constants.hpp"

#include <fmt/format.h>
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kPrefsLogTarget = "ZUL:viewer";
constexpr const char *kPrefsPasswordItem = "proxyPassword";

std::optional<std::string> prefs_trimmed(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  const auto trimmed = trim_horizontal_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

template <class T>
bool prefs_fits(std::int64_t value) {
  return value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
         value <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
}

}  // namespace

Preferences::Preferences(CommandLineOptions cli, UserDefaults &defaults, SecretStore &secrets,
                         ProxyParser proxy_parser)
    : cli_(std::move(cli)), defaults_(defaults), secrets_(secrets), proxy_parser_(std::move(proxy_parser)) {
  using V = UserDefaults::Value;
  defaults_.register_defaults({
      {"audioBufferTime", V(std::int64_t{40})},
      {"audioBufferTimeAvsync", V(std::int64_t{30})},
      {"connectionFwxAlpnVersions", V(std::string("Fwx10,Zul20Basic"))},
      {"connectionFilestorage", V(true)},
      {"connectionPreserveAudioVideoStatus", V(true)},
      {"connectionPrinterRedirection", V(true)},
      {"connectionQu", V(true)},
      {"connectionQuicPort", V(std::int64_t{8443})},
      {"connectionScreenshot", V(true)},
      {"connectionWebPort", V(std::int64_t{8443})},
      {"displayHardwareDecoder", V(true)},
      {"displayLosslessColorspace", V(std::string("rgb"))},
      {"displayPixelFormatSelection", V(true)},
      {"extensionsLoadPolicy", V(std::string("only-signed"))},
      {"keyboardGrabMode", V(std::string("onFullscreen"))},
      {"keyboardMapControlAltEndToSAS", V(true)},
      {"logLevel", V(std::string("info"))},
      {"logRotate", V(std::int64_t{10})},
      {"metricsEmfMaxReports", V(std::int64_t{10})},
      {"metricsEmfReportInterval", V(std::int64_t{60})},
      {"metricsJsonMaxReports", V(std::int64_t{10})},
      {"metricsJsonReportInterval", V(std::int64_t{60})},
      {"proxyHostname", V(std::string("127.0.0.1"))},
      {"proxyPort", V(std::int64_t{1080})},
      {"qualitySharpRange", V(Pair{70, 90}.description())},
      {"qualitySmoothRange", V(Pair{20, 90}.description())},
  });
  metrics_in_toolbar_ = defaults_.boolean("connectionMetricsInToolbar");
  proxy_require_password_ = defaults_.boolean("proxyRequirePassword");
  proxy_hostname_ = defaults_.string("proxyHostname").value_or("127.0.0.1");
  if (auto legacy = defaults_.contains("proxyPassword") ? defaults_.string("proxyPassword") : std::nullopt) {
    // An older version kept the password in clear: move it into the secret
    // store, and drop the clear copy only once the store has it.
    proxy_password_ = *legacy;
    auto moved = legacy->empty() ? secrets_.remove(kPrefsPasswordItem) : secrets_.set(kPrefsPasswordItem, *legacy);
    if (moved.is_ok()) {
      defaults_.remove("proxyPassword");
    } else {
      ZUL_LOG_WARN(kPrefsLogTarget, "proxy password not moved out of the user defaults: {}", moved.error());
    }
  } else {
    auto stored = secrets_.get(kPrefsPasswordItem);
    if (stored.is_ok()) {
      proxy_password_ = stored.value().value_or("");
    } else {
      ZUL_LOG_WARN(kPrefsLogTarget, "proxy password not read: {}", stored.error());
    }
  }
  proxy_port_ = defaults_.integer("proxyPort");
  proxy_type_ = from_text<Proxy>(defaults_.string("proxyType").value_or("")).value_or(Proxy::System);
  proxy_username_ = defaults_.string("proxyUsername").value_or("");
  web_port_ = defaults_.integer("connectionWebPort");
  transport_ = from_text<Transport>(defaults_.string("connectionTransport").value_or("")).value_or(Transport::Auto);
  quic_port_ = defaults_.integer("connectionQuicPort");
}

void Preferences::notify(std::string_view property) {
  for (const auto &observer : observers_) observer(property);
}

void Preferences::set_cli(CommandLineOptions cli) {
  cli_ = std::move(cli);
  notify("cli");
}

template <class T>
void Preferences::assign(T &field, T value, const char *key, const char *property) {
  const bool changed = field != value;
  field = std::move(value);
  if constexpr (std::is_same_v<T, Proxy> || std::is_same_v<T, Transport>) {
    defaults_.set(key, std::string(raw_value(field)));
  } else {
    defaults_.set(key, UserDefaults::Value(field));
  }
  if (changed) notify(property);
}

void Preferences::set_metrics_in_toolbar(bool value) {
  assign(metrics_in_toolbar_, value, "connectionMetricsInToolbar", "metricsInToolbar");
}
void Preferences::set_proxy_hostname(std::string value) {
  assign(proxy_hostname_, std::move(value), "proxyHostname", "proxyHostname");
}
void Preferences::set_proxy_port(std::int64_t value) { assign(proxy_port_, value, "proxyPort", "proxyPort"); }
void Preferences::set_proxy_require_password(bool value) {
  assign(proxy_require_password_, value, "proxyRequirePassword", "proxyRequirePassword");
}
void Preferences::set_proxy_username(std::string value) {
  assign(proxy_username_, std::move(value), "proxyUsername", "proxyUsername");
}
void Preferences::set_quic_port(std::int64_t value) { assign(quic_port_, value, "connectionQuicPort", "quicPort"); }
void Preferences::set_transport(Transport value) { assign(transport_, value, "connectionTransport", "transport"); }
void Preferences::set_web_port(std::int64_t value) { assign(web_port_, value, "connectionWebPort", "webPort"); }

void Preferences::set_proxy_type(Proxy value) {
  assign(proxy_type_, value, "proxyType", "proxyType");
  if (value == Proxy::Socksv5) set_proxy_port(1080);
  if (value == Proxy::Http) set_proxy_port(8080);
  if (value == Proxy::Https) set_proxy_port(443);
}

void Preferences::set_proxy_password(std::string value) {
  const bool changed = proxy_password_ != value;
  proxy_password_ = std::move(value);
  auto kept = proxy_password_.empty() ? secrets_.remove(kPrefsPasswordItem)
                                      : secrets_.set(kPrefsPasswordItem, proxy_password_);
  if (kept.is_err()) {
    ZUL_LOG_WARN(kPrefsLogTarget, "proxy password not kept: {}", kept.error());
    // A password typed while the keyring cannot take it works until the
    // viewer ends and is gone at the next start: said once, to the person.
    if (!proxy_password_.empty() && !password_trouble_told_) {
      password_trouble_told_ = true;
      defaults_.report_trouble(
          "Proxy Password Not Kept",
          fmt::format("The desktop's keyring did not take the proxy password ({}): it holds until the viewer ends. "
                      "Start the keyring (a secret service such as GNOME Keyring) to keep it.",
                      kept.error()));
    }
  }
  if (changed) notify("proxyPassword");
}

std::optional<std::string> Preferences::custom_channels() const {
  if (cli_.custom_channels) return cli_.custom_channels;
  return defaults_.string("connectionCustomChannels");
}

std::optional<std::string> Preferences::download_folder() const {
  auto path = defaults_.string("connectionFilestorageDownloadPath");
  if (!path || path->empty()) return std::nullopt;
  return path;
}

bool Preferences::filestorage() const { return defaults_.boolean("connectionFilestorage"); }
bool Preferences::enable_seamless_windows_ui() const { return cli_.enable_seamless_windows_ui.value_or(false); }
std::string Preferences::fullscreen_all_shortcut() const {
  return defaults_.string("keyboardFullscreenAllShortcut").value_or("");
}
std::string Preferences::fullscreen_shortcut() const {
  return defaults_.string("keyboardFullscreenShortcut").value_or("");
}
std::string Preferences::os_lock_shortcut() const { return defaults_.string("keyboardOsLockShortcut").value_or(""); }

GrabKeyboardMode Preferences::grab_keyboard_mode() const {
  return from_text<GrabKeyboardMode>(defaults_.string("keyboardGrabMode").value_or(""))
      .value_or(GrabKeyboardMode::OnFullscreen);
}

std::string Preferences::log_directory() const {
  auto dir = defaults_.string("logDirectory");
  if (!dir || dir->empty()) return default_log_directory();
  return *dir;
}

LogLevel Preferences::log_level() const {
  if (cli_.log_level) return *cli_.log_level;
  return from_text<LogLevel>(defaults_.string("logLevel").value_or("")).value_or(LogLevel::Info);
}

std::int64_t Preferences::log_rotation_count() const { return defaults_.integer("logRotate"); }

// A stored counter outside 0..2^32-1 falls back to its registered default.
std::uint32_t Preferences::counter(const char *key) const {
  const std::int64_t value = defaults_.integer(key);
  if (prefs_fits<std::uint32_t>(value)) return static_cast<std::uint32_t>(value);
  ZUL_LOG_WARN(kPrefsLogTarget, "user default {} = {} is out of range: using its default", key, value);
  const std::string name = key;
  return name.find("Interval") != std::string::npos ? 60u : 10u;
}

std::uint32_t Preferences::metrics_emf_max_reports() const { return counter("metricsEmfMaxReports"); }
std::uint32_t Preferences::metrics_emf_report_interval() const { return counter("metricsEmfReportInterval"); }
std::uint32_t Preferences::metrics_json_max_reports() const { return counter("metricsJsonMaxReports"); }
std::uint32_t Preferences::metrics_json_report_interval() const { return counter("metricsJsonReportInterval"); }

std::optional<std::string> Preferences::metrics_reporters() const {
  if (cli_.metrics_reporters) return cli_.metrics_reporters;
  return defaults_.string("metricsReporters");
}

bool Preferences::preserve_audio_video_status() const { return defaults_.boolean("connectionPreserveAudioVideoStatus"); }
bool Preferences::sas_shortcut() const { return defaults_.boolean("keyboardMapControlAltEndToSAS"); }
bool Preferences::screenshot() const { return defaults_.boolean("connectionScreenshot"); }

ProxyConfigRef Preferences::defaults_proxy() const {
  if (proxy_type_ == Proxy::None) return nullptr;
  auto proxy = std::make_shared<ProxyConfig>();
  proxy->type = *sdk_type(proxy_type_);
  proxy->host = proxy_hostname_;
  proxy->port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(proxy_port_, 0, 65535));
  if (proxy_require_password_) {
    proxy->username = proxy_username_;
    proxy->password = proxy_password_;
  }
  return proxy;
}

std::optional<std::string> Preferences::resolved_alias(const std::optional<std::string> &connection) const {
  if (auto a = prefs_trimmed(cli_.alias)) return a;
  return prefs_trimmed(connection);
}

std::optional<std::string> Preferences::resolved_alpn_versions(const std::optional<std::string> &connection) const {
  if (cli_.fwx_alpn_versions) return cli_.fwx_alpn_versions;
  if (connection) return connection;
  return defaults_.string("connectionFwxAlpnVersions");
}

CertificatePolicy Preferences::resolved_certificate_policy(std::optional<CertificatePolicy> connection) const {
  if (cli_.certificate_policy) return *cli_.certificate_policy;
  return connection.value_or(CertificatePolicy::AskUser);
}

FullscreenMode Preferences::resolved_fullscreen_mode(FullscreenMode connection) const {
  return cli_.fullscreen_mode != FullscreenMode::None ? cli_.fullscreen_mode : connection;
}

std::optional<std::string> Preferences::resolved_fullscreen_all_shortcut(
    const std::optional<std::string> &connection) const {
  if (auto s = prefs_trimmed(cli_.fullscreen_all_shortcut)) return s;
  if (auto s = prefs_trimmed(connection)) return s;
  return prefs_trimmed(fullscreen_all_shortcut());
}

std::optional<std::string> Preferences::resolved_fullscreen_shortcut(const std::optional<std::string> &connection) const {
  if (auto s = prefs_trimmed(cli_.fullscreen_shortcut)) return s;
  if (auto s = prefs_trimmed(connection)) return s;
  return prefs_trimmed(fullscreen_shortcut());
}

std::optional<std::string> Preferences::resolved_os_lock_shortcut(const std::optional<std::string> &connection) const {
  if (auto s = prefs_trimmed(cli_.os_lock_shortcut)) return s;
  if (auto s = prefs_trimmed(connection)) return s;
  return prefs_trimmed(os_lock_shortcut());
}

ProxyConfigRef Preferences::resolved_proxy(const ProxyConfigRef &connection) const {
  if (cli_.proxy && proxy_parser_) {
    if (auto parsed = proxy_parser_(*cli_.proxy)) return parsed;
  }
  if (connection) return connection;
  return defaults_proxy();
}

std::int64_t Preferences::resolved_quic_port(std::optional<std::int64_t> connection) const {
  if (cli_.quic_port) return *cli_.quic_port;
  return connection.value_or(quic_port_);
}

Transport Preferences::resolved_transport(std::optional<Transport> connection) const {
  if (cli_.transport) return *cli_.transport;
  return connection.value_or(transport_);
}

std::int64_t Preferences::resolved_web_port(std::optional<std::int64_t> connection) const {
  if (cli_.web_port) return *cli_.web_port;
  return connection.value_or(web_port_);
}

std::vector<CustomChannel> parse_custom_channels(std::string_view text) {
  std::vector<CustomChannel> channels;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const auto piece = trim_horizontal_space(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    CustomChannel channel;
    if (const auto sep = piece.find("::"); sep != std::string_view::npos) {
      channel.name_space = std::string(piece.substr(0, sep));
      channel.name = std::string(piece.substr(sep + 2));
    } else {
      channel.name = std::string(piece);
    }
    channels.push_back(std::move(channel));
  }
  return channels;
}

void Preferences::apply_to_client(const std::shared_ptr<ClientSettings> &client, const ConnectionConfig *config) const {
  ClientSettings &c = *client;
  const auto pick = [](auto cli, auto cfg, auto fallback) { return cli ? *cli : cfg ? *cfg : fallback; };
  auto cfg = [&](auto member) { return config ? config->*member : decltype(config->*member){}; };
  // An integer that does not fit the setter's width is not passed on.
  auto u32 = [](const char *setter, std::int64_t value, auto &&call) {
    if (!prefs_fits<std::uint32_t>(value)) {
      ZUL_LOG_WARN(kPrefsLogTarget, "{} = {} does not fit the client's setting: skipped", setter, value);
      return;
    }
    call(static_cast<std::uint32_t>(value));
  };

  auto smooth = Pair::from_text(defaults_.string("qualitySmoothRange")).value_or(Pair{20, 90});
  auto sharp = Pair::from_text(defaults_.string("qualitySharpRange")).value_or(Pair{70, 90});

  if (cli_.audio_buffer_time) {
    u32("audioBufferTime", *cli_.audio_buffer_time, [&](std::uint32_t v) { c.set_audio_buffer_time(v); });
  } else if (const auto v = defaults_.integer("audioBufferTime"); v != 0) {
    u32("audioBufferTime", v, [&](std::uint32_t x) { c.set_audio_buffer_time(x); });
  }
  if (cli_.audio_buffer_time_avsync) {
    u32("audioBufferTimeAvsync", *cli_.audio_buffer_time_avsync,
        [&](std::uint32_t v) { c.set_audio_buffer_time_avsync(v); });
  } else if (const auto v = defaults_.integer("audioBufferTimeAvsync"); v != 0) {
    u32("audioBufferTimeAvsync", v, [&](std::uint32_t x) { c.set_audio_buffer_time_avsync(x); });
  }
  u32("audioFrameLength", cli_.audio_frame_length.value_or(defaults_.integer("audioFrameLength")),
      [&](std::uint32_t v) { c.set_audio_frame_length(v); });
  {
    std::int64_t channels = cli_.audio_playback_channels.value_or(defaults_.integer("audioPlaybackChannels"));
    // The framework refuses more than 8 playback channels.
    if (channels > 8) channels = 8;
    u32("audioPlaybackChannels", channels, [&](std::uint32_t v) { c.set_audio_playback_channels(v); });
  }
  u32("connectionBlockRetryAttempts", cli_.connection_block_retry_attempts.value_or(0),
      [&](std::uint32_t v) { c.set_connection_block_retry_attempts(v); });
  u32("connectionFailureRetryAttempts", cli_.connection_failure_retry_attempts.value_or(10),
      [&](std::uint32_t v) { c.set_connection_failure_retry_attempts(v); });
  // The streams give up after 10 s without a word from the server; warned
  // only then, a person would learn of a frozen server as the session is
  // lost. Half that tells them while it may still come back; a server that
  // asks every second or two is not warned about for an answer or two late.
  c.set_network_warning_timeout_ms(kNetworkWarningTimeoutMs);
  {
    const auto text = cfg(&ConnectionConfig::custom_channels) ? cfg(&ConnectionConfig::custom_channels) : custom_channels();
    if (text) {
      auto channels = parse_custom_channels(*text);
      if (!channels.empty()) {
        std::weak_ptr<ClientSettings> weak = client;
        for (auto &channel : channels) {
          channel.message_handler = [weak, ns = channel.name_space.value_or(""), name = channel.name](const wuk::Bytes &m) {
            if (auto strong = weak.lock()) strong->send_custom_channel_message(ns, name, m);
          };
        }
        c.set_custom_channels(std::move(channels));
      }
    }
  }
  if (cli_.debug_layer_fadeout) {
    u32("debugLayerFadeout", *cli_.debug_layer_fadeout, [&](std::uint32_t v) { c.set_debug_layer_fadeout(v); });
  } else {
    const bool on = pick(std::optional<bool>{}, cfg(&ConnectionConfig::enable_debug_layer),
                         defaults_.boolean("connectionDebugLayer"));
    c.set_debug_layer_fadeout(on ? 3 : 0);
  }
  c.set_enable_datagrams_audio(pick(cli_.enable_datagrams_audio, cfg(&ConnectionConfig::enable_datagrams_audio), true));
  c.set_enable_datagrams_display(
      pick(cli_.enable_datagrams_display, cfg(&ConnectionConfig::enable_datagrams_display), false));
  if (auto codecs = defaults_.string("displayCodecs")) c.set_enabled_codecs(*codecs);
  c.set_enable_hardware_decoder(pick(cli_.enable_hardware_decoder, cfg(&ConnectionConfig::enable_hardware_decoder),
                                     defaults_.boolean("displayHardwareDecoder")));
  c.set_enable_high_color_accuracy(pick(cli_.enable_high_color_accuracy,
                                        cfg(&ConnectionConfig::enable_high_color_accuracy),
                                        defaults_.boolean("connectionHighColorAccuracy")));
  c.set_enable_high_pixel_density(pick(cli_.enable_high_pixel_density, cfg(&ConnectionConfig::enable_high_pixel_density),
                                       defaults_.boolean("connectionHighPixelDensity")));
  c.set_enable_pixel_format_selection(defaults_.boolean("displayPixelFormatSelection"));
  c.set_enable_printer_redirection(defaults_.boolean("connectionPrinterRedirection"));
  c.set_enable_qu(pick(cli_.enable_qu, cfg(&ConnectionConfig::enable_qu), defaults_.boolean("connectionQu")));
  c.set_enable_quic_probe(cli_.enable_quic_probe.value_or(true));
  // Set before connecting, so the server has this computer's time zone from
  // the session's start, not from when the session's controls follow it.
  c.set_enable_timezone_redirection(pick(cli_.enable_timezone_redirection, cfg(&ConnectionConfig::redirect_timezone),
                                         defaults_.boolean("connectionTimezoneRedirection")));
  {
    const ExtensionsLoadPolicy stored = from_text<ExtensionsLoadPolicy>(defaults_.string("extensionsLoadPolicy").value_or(""))
                                            .value_or(ExtensionsLoadPolicy::OnlySigned);
    const auto policy = pick(cli_.extensions_load_policy, cfg(&ConnectionConfig::extensions_load_policy), stored);
    if (policy == ExtensionsLoadPolicy::All) {
      ZUL_LOG_WARN("ZUL:viewer", "Extension signature validation is disabled (policy: {})", raw_value(policy));
    }
    c.set_extensions_load_policy(sdk_policy(policy));
  }
  c.set_clipboard_sync_mode(sdk_mode(cli_.clipboard_sync_mode.value_or(ClipboardSyncMode::OnFocus)));
  {
    const auto space = defaults_.string("displayLosslessColorspace");
    c.set_lossless_colorspace(space == "yuv_rec601" ? 1u : space == "yuv_rec709" ? 2u : 0u);
  }
  c.set_seamless_windows(cli_.seamless_windows.value_or(false));
  c.set_smooth_playback(cli_.smooth_playback.value_or(defaults_.boolean("displaySmoothPlayback")));
  {
    const std::int64_t buffer = cli_.smooth_playback_buffer.value_or(defaults_.integer("displaySmoothPlaybackBuffer"));
    if (prefs_fits<std::int32_t>(buffer)) {
      c.set_smooth_playback_buffer_ms(static_cast<std::int32_t>(buffer));
    } else {
      ZUL_LOG_WARN(kPrefsLogTarget, "smoothPlaybackBuffer = {} does not fit the client's setting: skipped", buffer);
    }
  }
  c.set_sharp_quality_max(sharp.second);
  c.set_sharp_quality_min(sharp.first);
  c.set_smooth_quality_max(smooth.second);
  c.set_smooth_quality_min(smooth.first);
  if (cli_.webcam_target_bitrate) {
    u32("webcamTargetBitrate", *cli_.webcam_target_bitrate, [&](std::uint32_t v) { c.set_webcam_target_bitrate(v); });
  }
}

}  // namespace zul::viewer
