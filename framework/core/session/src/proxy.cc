// Proxy settings.
#include "zul/session/proxy.hpp"

#include <glib.h>

#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>

#include "wuk/net/url.h"
#include "zul/session/connection_url.hpp"
#include "zul/core/ascii.hpp"

namespace zul::session {

namespace {
constexpr std::string_view kProxyTarget = "ZUL:proxy";

// Everything but the unreserved characters is escaped: the text can carry
// ":", "@", "/" or "%" and still parse back to itself.
std::string percent_encode_userinfo(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
}  // namespace

namespace {

constexpr auto kProxyTypeTexts = zul::enum_texts<ProxyType>({
    {ProxyType::None, "None"},
    {ProxyType::System, "System"},
    {ProxyType::Socksv5, "Socksv5"},
    {ProxyType::Http, "Http"},
    {ProxyType::Https, "Https"},
});
static_assert(kProxyTypeTexts.covers(ProxyType::None, ProxyType::Https));

// The URL schemes of the proxies that have one; parsing a setting accepts
// them and the aliases in proxy_type_from_str.
constexpr auto kProxySchemeTexts = zul::enum_texts<ProxyType>({
    {ProxyType::Http, "http"},
    {ProxyType::Https, "https"},
    {ProxyType::Socksv5, "socks5"},
});

}  // namespace

const char *to_text(ProxyType type) noexcept { return kProxyTypeTexts.c_str(type, "None"); }

std::optional<ProxyType> proxy_type_from_str(std::string_view text) {
  const std::string t = zul::invariant_utf8_lower(text);
  if (t.empty() || t == "system") return ProxyType::System;
  if (t == "none" || t == "direct") return ProxyType::None;
  if (t == "socksv5") return ProxyType::Socksv5;
  return kProxySchemeTexts.parse(t);
}

std::optional<std::string_view> proxy_scheme(ProxyType type) { return kProxySchemeTexts.find(type); }

ProxyInner ProxyInner::make(ProxyType type) {
  ZUL_LOG_INFO(kProxyTarget, "Proxy type: {}", to_text(type));
  ProxyInner p;
  p.type = type;
  return p;
}

std::optional<ProxyInner> ProxyInner::from_str(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && g_ascii_isspace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && g_ascii_isspace(trimmed.back())) trimmed.remove_suffix(1);
  const std::string word = zul::invariant_utf8_lower(trimmed);
  if (word == "system") return make(ProxyType::System);
  if (word == "none") return make(ProxyType::None);

  auto parsed = wuk::net::Url::parse(text);
  if (!parsed) {
    ZUL_LOG_WARN(kProxyTarget, "Invalid proxy URL: {}", parsed.error().display());
    return std::nullopt;
  }
  const wuk::net::Url &url = parsed.value();
  auto type = proxy_type_from_str(url.scheme());
  if (!type) return std::nullopt;
  ProxyInner p = make(*type);
  // A URL without a port names the scheme's default one (80 for http, 443
  // for https); SOCKS5 has no default, so it needs an explicit port.
  auto port = url.port_or_known_default();
  if (url.host() && !url.host()->is_empty() && port) p.set_destination(url.host_str(), *port);
  if (!url.username().empty()) p.set_username(try_percent_decode(url.username()));
  if (auto pw = url.password()) p.set_password(try_percent_decode(*pw));
  return p;
}

Proxy Proxy::make(ProxyType type, std::optional<std::pair<std::string, std::uint16_t>> destination,
                  std::optional<std::string> username, std::optional<std::string> password) {
  ProxyInner p = ProxyInner::make(type);
  if (destination) p.set_destination(std::move(destination->first), destination->second);
  p.username = std::move(username);
  p.password = std::move(password);
  return Proxy(std::move(p));
}

std::optional<Proxy> Proxy::from_str(std::string_view text) {
  auto inner = ProxyInner::from_str(text);
  if (!inner) return std::nullopt;
  return Proxy(std::move(*inner));
}

std::optional<std::string> Proxy::build_uri(bool redact) const {
  auto scheme = proxy_scheme(inner_->type);
  if (!scheme) return std::nullopt;
  std::string out = std::string(*scheme) + "://";
  if (inner_->username) {
    out += percent_encode_userinfo(*inner_->username);
    if (inner_->password) out += ":" + (redact ? std::string("[REDACTED]") : percent_encode_userinfo(*inner_->password));
    out += "@";
  }
  if (inner_->host)
    out += *inner_->host;
  else
    ZUL_LOG_WARN(kProxyTarget, "Host is required for proxy of type {}", *scheme);
  if (inner_->port != 0) out += ":" + std::to_string(inner_->port);
  return out;
}

std::optional<std::string> Proxy::uri() const { return build_uri(false); }
std::optional<std::string> Proxy::redacted_uri() const { return build_uri(true); }

std::optional<std::pair<std::string, std::string>> Proxy::credentials() const {
  if (!inner_->username) return std::nullopt;
  return std::make_pair(*inner_->username, inner_->password.value_or(""));
}

}  // namespace zul::session

struct _ZulProxy {
  zul::session::Proxy proxy;
};

namespace zul::session {
ZulProxy *to_boxed(const Proxy &proxy) { return new _ZulProxy{proxy}; }
const Proxy &from_boxed(const ZulProxy *boxed) {
  ZUL_REQUIRE_THIS(boxed);
  return boxed->proxy;
}
}  // namespace zul::session

namespace {
ZulProxy *zul_proxy_copy(const ZulProxy *p) { return new _ZulProxy{zul::session::from_boxed(p)}; }
void zul_proxy_free(ZulProxy *p) { delete p; }
}  // namespace

extern "C" {
ZUL_DEFINE_BOXED_GET_TYPE(zul_proxy_get_type, "ZulProxy", zul_proxy_copy, zul_proxy_free)
}
