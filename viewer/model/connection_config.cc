#include "model/connection_config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <glib.h>

#include "platform/helpers.hpp"
#include "zul/log.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kConfigLogTarget = "ZUL:viewer";

std::uint16_t config_clamp_port(std::int64_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

std::optional<bool> config_bool(ConnectionFileReader &file, const char *group, const char *key) {
  bool present = false;
  const bool value = file.boolean(group, key, &present);
  if (!present) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> config_port(ConnectionFileReader &file, const char *key) {
  bool present = false;
  const std::int32_t value = file.integer("connect", key, &present);
  if (!present) return std::nullopt;
  return config_clamp_port(value);
}

ProxyConfigRef config_read_proxy(ConnectionFileReader &file) {
  const auto type_text = file.string("connect", "proxytype");
  const std::string type = type_text ? zul::ascii_lower(*type_text) : std::string();
  if (type_text && (type == "none" || type == "direct")) return std::make_shared<ProxyConfig>();
  if (type_text && type == "system") {
    auto proxy = std::make_shared<ProxyConfig>();
    proxy->type = 1;
    return proxy;
  }
  const auto host = file.string("connect", "proxyhost");
  if (!host) return nullptr;
  std::uint32_t kind = 0;
  if (type == "socksv5" || type == "socks" || type == "socks5") {
    kind = 2;
  } else if (type == "http") {
    kind = 3;
  } else if (type == "https") {
    kind = 4;
  } else {
    return nullptr;
  }
  auto proxy = std::make_shared<ProxyConfig>();
  proxy->type = kind;
  proxy->host = *host;
  bool present = false;
  const std::int32_t port = file.integer("connect", "proxyport", &present);
  proxy->port = present && port >= 0 ? config_clamp_port(port) : 0;
  proxy->username = file.string("connect", "proxyuser");
  proxy->password = file.string("connect", "proxypassword");
  return proxy;
}

std::string_view config_trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The key file's escaping of a value: backslash, a leading space and tabs.
wuk::Result<std::string, std::string> config_escape(std::string_view key, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\n' || c == '\r') return wuk::err(fmt::format("the value of \"{}\" holds a line break", key));
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ConnectionConfig ConnectionConfig::from_url(const ConnectionUrlReader &url) {
  ConnectionConfig c;
  c.host = url.host;
  if (url.port != 0) c.port = url.port;
  if (url.web_port != 0) c.web_port = url.web_port;
  c.transport = url.transport;
  if (!url.path.empty()) c.path = url.path;
  if (!url.username.empty()) c.username = url.username;
  c.session = url.session_id;
  c.auth_token = url.auth_token;
  c.extension_data = url.extension_data ? url.extension_data : url.gateway_token;
  return c;
}

std::optional<ConnectionConfig> ConnectionConfig::from_file(ConnectionFileReader &file) {
  auto host = file.string("connect", "host");
  if (!host) return std::nullopt;
  ConnectionConfig c;
  c.host = std::move(*host);
  const auto port = config_port(file, "port");
  const auto web_port = config_port(file, "webport");
  c.port = port;
  c.web_port = web_port;
  if (const auto quic_port = config_port(file, "quicport")) {
    c.port = quic_port;
    c.web_port = web_port ? web_port : port;
  }
  if (auto path = file.string("connect", "weburlpath")) {
    if (!path->empty() && path->back() == '/') path->pop_back();
    if (!path->empty()) c.path = std::move(*path);
  }
  if (auto transport = file.string("connect", "transport")) {
    const std::string lower = zul::ascii_lower(*transport);
    c.transport = lower == "websocket" || lower == "quic" ? lower : *transport;
  }
  c.username = file.string("connect", "user");
  c.session = file.string("connect", "sessionid");
  c.auth_token = file.string("connect", "authtoken");
  if (!c.auth_token) c.auth_token = file.string("connect", "authToken");
  c.extension_data = file.string("connect", "extensiondata");
  c.download_path = file.string("filestorage", "download-path");
  if (const auto alias = file.string("options", "alias")) {
    const auto trimmed = config_trim_blanks(*alias);
    if (!trimmed.empty()) c.alias = std::string(trimmed);
  }
  c.prompt_reconnect = config_bool(file, "options", "promptreconnect");
  if (const auto policy = file.string("connect", "certificatevalidationpolicy")) {
    c.certificate_policy = from_text<CertificatePolicy>(zul::ascii_lower(*policy));
    if (c.certificate_policy == CertificatePolicy::AcceptUntrusted) {
      // A file from elsewhere does not get to skip the certificate check.
      ZUL_LOG_WARN(kConfigLogTarget, "connection file asks to accept untrusted certificates: asking the user");
      c.certificate_policy = CertificatePolicy::AskUser;
    }
  }
  c.proxy = config_read_proxy(file);
  c.fwx_alpn_versions = file.string("connect", "fwxalpnversions");
  if (config_bool(file, "options", "useallmonitors").value_or(false)) {
    c.fullscreen_mode = FullscreenMode::AllMonitors;
  } else if (config_bool(file, "options", "fullscreen").value_or(false)) {
    c.fullscreen_mode = FullscreenMode::Fullscreen;
  }
  c.enable_high_pixel_density = config_bool(file, "options", "enablehidpi");
  c.enable_high_color_accuracy = config_bool(file, "options", "enableyuv444decoding");
  if (const auto disable = config_bool(file, "debug", "disablehardwaredecoder")) c.enable_hardware_decoder = !*disable;
  c.custom_channels = file.string("options", "customchannels");
  c.redirect_timezone = config_bool(file, "options", "redirecttimezone");
  if (const auto policy = file.string("options", "extensionsloadpolicy")) {
    c.extensions_load_policy = from_text<ExtensionsLoadPolicy>(zul::ascii_lower(*policy));
    if (c.extensions_load_policy == ExtensionsLoadPolicy::All) {
      // Loading unsigned extensions is the user's choice, not a file's.
      ZUL_LOG_WARN(kConfigLogTarget, "connection file asks to load all extensions: ignored");
      c.extensions_load_policy.reset();
    }
  }
  c.enable_datagrams_audio = config_bool(file, "options", "enabledatagramsaudio");
  c.enable_datagrams_display = config_bool(file, "options", "enabledatagramsdisplay");
  c.enable_debug_layer = config_bool(file, "debug", "debuglayer");
  if (const auto disable = config_bool(file, "options", "disablequ")) c.enable_qu = !*disable;
  c.fullscreen_all_shortcut = file.string("keyboard-shortcuts", "fullscreen-all");
  c.fullscreen_shortcut = file.string("keyboard-shortcuts", "fullscreen");
  c.os_lock_shortcut = file.string("keyboard-shortcuts", "os-lock");
  return c;
}

KeyedForm ConnectionConfig::encode() const {
  KeyedForm form;
  form.emplace_back("host", host);
  if (port) form.emplace_back("port", std::int64_t{*port});
  if (transport) form.emplace_back("transport", *transport);
  if (web_port) form.emplace_back("webPort", std::int64_t{*web_port});
  if (path) form.emplace_back("path", *path);
  if (username) form.emplace_back("username", *username);
  if (session) form.emplace_back("session", *session);
  return form;
}

wuk::Result<ConnectionConfig, std::string> ConnectionConfig::decode(const KeyedForm &form) {
  auto find = [&](std::string_view key) -> const KeyedValue * {
    for (const auto &[k, v] : form) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  ConnectionConfig c;
  std::string problem;
  auto text = [&](std::string_view key, std::optional<std::string> &out) {
    const KeyedValue *v = find(key);
    if (!v) return;
    if (const auto *s = std::get_if<std::string>(v)) {
      out = *s;
    } else if (problem.empty()) {
      problem = fmt::format("\"{}\" is not a text", key);
    }
  };
  auto number = [&](std::string_view key, std::optional<std::uint16_t> &out) {
    const KeyedValue *v = find(key);
    if (!v) return;
    const auto *n = std::get_if<std::int64_t>(v);
    if (!n || *n < 0 || *n > 65535) {
      if (problem.empty()) problem = fmt::format("\"{}\" is not a port number", key);
      return;
    }
    out = static_cast<std::uint16_t>(*n);
  };
  std::optional<std::string> host_value;
  text("host", host_value);
  if (!host_value && problem.empty()) problem = "\"host\" is missing";
  number("port", c.port);
  text("transport", c.transport);
  number("webPort", c.web_port);
  text("path", c.path);
  text("username", c.username);
  text("session", c.session);
  if (!problem.empty()) return wuk::err(problem);
  c.host = std::move(*host_value);
  return c;
}

std::string ConnectionConfig::id() const { return username ? *username + "@" + host : host; }

std::string percent_encode_readable(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      const char *start = text.data() + i;
      const gunichar ch = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - i));
      // One character kept as it is when it is whole and prints as itself.
      if (ch != static_cast<gunichar>(-1) && ch != static_cast<gunichar>(-2) && g_unichar_isgraph(ch) &&
          g_unichar_type(ch) != G_UNICODE_FORMAT) {
        const auto length = static_cast<std::size_t>(g_utf8_next_char(start) - start);
        out.append(start, length);
        i += length;
        continue;
      }
    }
    out += percent_encode_component(text.substr(i, 1));
    ++i;
  }
  return out;
}

namespace {

// zul://[user@]host[:port][?transport=..&webPort=..][#session], the user and
// the session through `encode`.
std::string config_url(const ConnectionConfig &c, std::string (*encode)(std::string_view)) {
  std::string out = "zul://";
  if (c.username) out += encode(*c.username) + "@";
  // A bare IPv6 address (as a connection file may hold it) in brackets: a
  // URL with "::1:8443" reads as another address.
  out += bracketed_host(c.host, true);
  const std::optional<std::uint16_t> shown = c.port ? c.port : c.web_port;
  if (shown) out += fmt::format(":{}", *shown);
  std::vector<std::string> items;
  if (c.transport) items.push_back("transport=" + percent_encode_component(*c.transport));
  if (c.web_port && c.web_port != shown) items.push_back(fmt::format("webPort={}", *c.web_port));
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "?" : "&") + items[i];
  if (c.session) out += "#" + encode(*c.session);
  return out;
}

}  // namespace

std::string ConnectionConfig::url() const { return config_url(*this, percent_encode_component); }

std::string ConnectionConfig::readable_url() const { return config_url(*this, percent_encode_readable); }

wuk::Result<std::string, std::string> ConnectionConfig::file_content() const {
  std::string out = "[version]\nformat=1.0\n\n[connect]\n";
  const std::string port_text = port ? fmt::format("{}", *port) : std::string();
  // The transport and a web port of its own are written too: without them a
  // session saved over QUIC opened again as a WebSocket one on the QUIC
  // port, where nothing answers. The reader takes both keys back.
  const bool own_web_port = web_port && (!port || *web_port != *port);
  const std::pair<const char *, std::optional<std::string>> lines[] = {
      {"host", host},
      {"port", port ? std::optional<std::string>(port_text) : std::nullopt},
      {"transport", transport},
      {"webport", own_web_port ? std::optional<std::string>(fmt::format("{}", *web_port)) : std::nullopt},
      {"weburlpath", path},
      {"user", username},
      {"sessionid", session}};
  for (const auto &[key, value] : lines) {
    if (!value) continue;
    auto escaped = config_escape(key, *value);
    if (escaped.is_err()) return wuk::err(std::move(escaped).error());
    out += fmt::format("{}={}\n", key, escaped.value());
  }
  return out;
}

}  // namespace zul::viewer
