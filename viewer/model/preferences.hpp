// The viewer's application-wide settings: the command line, the connection
// being opened and the user defaults, in that order of precedence. Ten
// values the user edits in the viewer are stored properties written back on
// every assignment; the rest are read afresh on every access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/command_line_options.hpp"
#include "model/connection_config.hpp"
#include "platform/client_settings.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer {

// How long without an answer to the server's pings the connection counts
// as unstable (Preferences::apply_to_client): the network status then says
// the server was last heard that long ago.
inline constexpr std::uint32_t kNetworkWarningTimeoutMs = 5000;

class Preferences {
 public:
  // The framework's proxy-text parser; none when the text does not parse.
  using ProxyParser = std::function<ProxyConfigRef(const std::string &)>;

  // Registers the 26 defaults and reads the stored properties. A proxy
  // password left in the user defaults by an older version moves into the
  // secret store (and out of the defaults only once it is safely there).
  Preferences(CommandLineOptions cli, UserDefaults &defaults, SecretStore &secrets, ProxyParser proxy_parser = {});

  const CommandLineOptions &cli() const { return cli_; }
  void set_cli(CommandLineOptions cli);

  // Stored properties.
  bool metrics_in_toolbar() const { return metrics_in_toolbar_; }
  const std::string &proxy_hostname() const { return proxy_hostname_; }
  const std::string &proxy_password() const { return proxy_password_; }
  std::int64_t proxy_port() const { return proxy_port_; }
  bool proxy_require_password() const { return proxy_require_password_; }
  Proxy proxy_type() const { return proxy_type_; }
  const std::string &proxy_username() const { return proxy_username_; }
  std::int64_t quic_port() const { return quic_port_; }
  Transport transport() const { return transport_; }
  std::int64_t web_port() const { return web_port_; }
  void set_metrics_in_toolbar(bool value);
  void set_proxy_hostname(std::string value);
  void set_proxy_password(std::string value);
  void set_proxy_port(std::int64_t value);
  void set_proxy_require_password(bool value);
  // Also resets the port to the type's usual one (SOCKS 1080, HTTP 8080,
  // HTTPS 443), every time.
  void set_proxy_type(Proxy value);
  void set_proxy_username(std::string value);
  void set_quic_port(std::int64_t value);
  void set_transport(Transport value);
  void set_web_port(std::int64_t value);

  // Called with the property's name after a stored property or `cli` changed.
  void observe(std::function<void(std::string_view)> observer) { observers_.push_back(std::move(observer)); }

  // Derived properties.
  std::optional<std::string> custom_channels() const;
  std::optional<std::string> download_folder() const;
  bool filestorage() const;
  bool enable_seamless_windows_ui() const;
  std::string fullscreen_all_shortcut() const;
  std::string fullscreen_shortcut() const;
  GrabKeyboardMode grab_keyboard_mode() const;
  std::string log_directory() const;
  LogLevel log_level() const;
  std::optional<std::int64_t> log_max_file_size_mb() const { return cli_.log_max_file_size_mb; }
  bool log_rotate_with_timestamp() const { return cli_.log_rotate_with_timestamp; }
  std::int64_t log_rotation_count() const;
  std::uint32_t metrics_emf_max_reports() const;
  std::uint32_t metrics_emf_report_interval() const;
  std::uint32_t metrics_json_max_reports() const;
  std::uint32_t metrics_json_report_interval() const;
  std::optional<std::string> metrics_reporters() const;
  std::string os_lock_shortcut() const;
  bool preserve_audio_video_status() const;
  bool sas_shortcut() const;
  bool screenshot() const;
  ProxyConfigRef defaults_proxy() const;

  // Command line, then the connection's value, then the stored preference.
  std::optional<std::string> resolved_alias(const std::optional<std::string> &connection) const;
  std::optional<std::string> resolved_alpn_versions(const std::optional<std::string> &connection) const;
  CertificatePolicy resolved_certificate_policy(std::optional<CertificatePolicy> connection) const;
  FullscreenMode resolved_fullscreen_mode(FullscreenMode connection) const;
  std::optional<std::string> resolved_fullscreen_all_shortcut(const std::optional<std::string> &connection) const;
  std::optional<std::string> resolved_fullscreen_shortcut(const std::optional<std::string> &connection) const;
  std::optional<std::string> resolved_os_lock_shortcut(const std::optional<std::string> &connection) const;
  ProxyConfigRef resolved_proxy(const ProxyConfigRef &connection) const;
  std::int64_t resolved_quic_port(std::optional<std::int64_t> connection) const;
  Transport resolved_transport(std::optional<Transport> connection) const;
  std::int64_t resolved_web_port(std::optional<std::int64_t> connection) const;

  // Pushes the media, display, retry, extension and channel settings into a
  // new client, in a fixed order. Custom channels echo what they receive
  // through the client, held weakly.
  void apply_to_client(const std::shared_ptr<ClientSettings> &client, const ConnectionConfig *config) const;

 private:
  void notify(std::string_view property);
  template <class T>
  void assign(T &field, T value, const char *key, const char *property);
  std::uint32_t counter(const char *key) const;

  CommandLineOptions cli_;
  UserDefaults &defaults_;
  SecretStore &secrets_;
  ProxyParser proxy_parser_;
  bool metrics_in_toolbar_ = false;
  std::string proxy_hostname_;
  std::string proxy_password_;
  bool password_trouble_told_ = false;
  std::int64_t proxy_port_ = 0;
  bool proxy_require_password_ = false;
  Proxy proxy_type_ = Proxy::System;
  std::string proxy_username_;
  std::int64_t quic_port_ = 0;
  Transport transport_ = Transport::Auto;
  std::int64_t web_port_ = 0;
  std::vector<std::function<void(std::string_view)>> observers_;
};

// The channels of a custom-channel text: comma-separated pieces, each
// trimmed, "namespace::name" split at the first "::", empty pieces dropped.
std::vector<CustomChannel> parse_custom_channels(std::string_view text);

}  // namespace zul::viewer
