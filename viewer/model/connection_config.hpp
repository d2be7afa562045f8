// One connection target as its source described it: a connection URL, a
// connection file, or an entry of the recent connections (the reduced keyed
// form). Absent options mean the source did not say; consumers resolve them
// against the command line and the preferences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/options.hpp"
#include "platform/client_readers.hpp"
#include "wuk/runtime/result.h"

namespace zul::viewer {

// A keyed form: ordered keys with text or integer values.
using KeyedValue = std::variant<std::string, std::int64_t>;
using KeyedForm = std::vector<std::pair<std::string, KeyedValue>>;

struct ConnectionConfig {
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> transport;
  std::optional<std::uint16_t> web_port;
  std::optional<std::string> path;
  std::optional<std::string> username;
  std::optional<std::string> session;
  std::optional<std::string> auth_token;
  std::optional<std::string> extension_data;
  std::optional<std::string> download_path;
  std::optional<std::string> alias;
  std::optional<bool> prompt_reconnect;
  std::optional<CertificatePolicy> certificate_policy;
  ProxyConfigRef proxy;  // null: the source did not say
  std::optional<std::string> fwx_alpn_versions;
  FullscreenMode fullscreen_mode = FullscreenMode::None;
  std::optional<bool> enable_high_pixel_density;
  std::optional<bool> enable_high_color_accuracy;
  std::optional<bool> enable_hardware_decoder;
  std::optional<std::string> custom_channels;
  std::optional<bool> redirect_timezone;
  std::optional<ExtensionsLoadPolicy> extensions_load_policy;
  std::optional<bool> enable_datagrams_audio;
  std::optional<bool> enable_datagrams_display;
  std::optional<bool> enable_debug_layer;
  std::optional<bool> enable_qu;
  std::optional<std::string> fullscreen_all_shortcut;
  std::optional<std::string> fullscreen_shortcut;
  std::optional<std::string> os_lock_shortcut;

  static ConnectionConfig from_url(const ConnectionUrlReader &url);
  // None when the file has no host in group "connect". A connection file is
  // outside input: "accept-untrusted" reads as ask-user, and an extension
  // policy of "all" is ignored with a warning.
  static std::optional<ConnectionConfig> from_file(ConnectionFileReader &file);

  // The reduced form of the recent connections: host, port, transport,
  // webPort, path, username, session, in this order, absent ones left out.
  KeyedForm encode() const;
  // Fails when "host" is missing, a value has the wrong type, or a port is
  // outside 0..65535.
  static wuk::Result<ConnectionConfig, std::string> decode(const KeyedForm &form);

  // "username@host" when a username is present (also empty), else "host".
  std::string id() const;
  // zul://[user@]host[:port][?transport=..&webPort=..][#session]; the user,
  // the transport and the session are percent-encoded.
  std::string url() const;
  // The same URL as a person reads it (the recent connections' rows): the
  // user's and the session's letters beyond ASCII as they are, what the
  // URL's syntax needs (and a byte that is no UTF-8) still percent-encoded.
  // For showing only: `url()` is what is opened.
  std::string readable_url() const;
  // The text of a connection file; values escaped as the key file does. A
  // value with a line break is refused.
  wuk::Result<std::string, std::string> file_content() const;
};

// Percent-encodes every byte outside ALPHA, DIGIT and "-._~".
std::string percent_encode_component(std::string_view text);
// The same, keeping each well-formed UTF-8 sequence beyond ASCII (a
// printable letter, not a control or a space) as it is.
std::string percent_encode_readable(std::string_view text);

}  // namespace zul::viewer
