// Proxy configurations from URLs and settings, credentials, their errors.
#include <glib.h>

#include "wuk/net/net_log.h"
#include "wuk/net/proxy.h"

namespace wuk::net {

namespace {

// Value 0 to 15 of one hex digit in either case, or -1 for any other character; percent_decode
// relies on the -1 to tell an escape from a plain "%".
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte; everything else (a lone "%", "+") stays.
SecretBytes percent_decode(std::string_view s) {
  // Sized for the case where nothing is decoded. The output never outgrows the input, so the
  // writes below need no bounds check, and truncate cuts the unused tail.
  SecretBytes out(s.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text and be hex. In "a%4" the "%" is at 1 and the size is 3,
    // so 1 + 2 < 3 is false and the "%" is copied; "%41" yields 4 * 16 + 1 = 65, "A". There is one
    // pass only: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.data()[n++] = static_cast<std::uint8_t>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out.data()[n++] = static_cast<std::uint8_t>(s[i]);
    }
  }
  out.truncate(n);
  return out;
}

// The length is passed, so the text needs no terminator, and GLib then rejects a NUL byte: "%00"
// in a username or password makes ProxyCredentials::with_url fail.
bool valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

std::string quoted_debug(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

// The user-info percent-encode set of the URL Standard.
std::string percent_encode_userinfo(std::string_view s) {
  static const std::string_view extra = " \"#<>?`{}/:;=@[\\]^|";
  std::string o;
  // Unsigned, so that bytes of multi-byte characters count as 0x80 and up and give valid indexes
  // into hex: "é" is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      static const char *hex = "0123456789ABCDEF";
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

}  // namespace

// Compares with ASCII lower-casing, so the locale has no influence. ProxyConfig::with_url turns
// the nullopt into UnsupportedScheme.
std::optional<ProxyProtocol> parse_proxy_scheme(std::string_view scheme) {
  std::string s(scheme);
  for (auto &c : s) c = static_cast<char>(g_ascii_tolower(c));
  if (s == "http") return ProxyProtocol::Http;
  if (s == "https") return ProxyProtocol::Https;
  if (s == "socks" || s == "socks5") return ProxyProtocol::Socks5;
  return std::nullopt;
}

std::string InvalidProxyCredentials::debug() const { return "InvalidProxyCredentials(" + quoted_debug(message) + ")"; }

// Takes over the password in both outcomes: wiped here when the username is empty, otherwise moved
// into the credentials. An empty password is accepted.
Result<ProxyCredentials, InvalidProxyCredentials> ProxyCredentials::with_username_and_password(
    std::string_view username, SecretBytes password) {
  if (username.empty()) {
    password.wipe();
    return err(InvalidProxyCredentials{"username cannot be empty"});
  }
  ProxyCredentials c;
  c.username_ = std::string(username);
  c.password_ = std::move(password);
  return c;
}

// The password bytes are copied into a buffer of their own, so wiping or destroying one object
// leaves the other usable.
ProxyCredentials ProxyCredentials::clone() const {
  ProxyCredentials c;
  c.username_ = username_;
  c.password_ = SecretBytes(password_.span());
  return c;
}

// A URL without a username is a success with no credentials, even if it has a password; a username
// alone gets an empty password. The error texts carry the URL only in its SanitizedUrl form.
Result<std::optional<ProxyCredentials>, InvalidProxyCredentials> ProxyCredentials::with_url(const Url &url) {
  if (url.username().empty()) return std::optional<ProxyCredentials>();
  auto user = percent_decode(url.username());
  if (!valid_utf8(user.view()))
    return err(InvalidProxyCredentials{"cannot extract username credential from url ('" + SanitizedUrl(url).to_string() +
                                       "'): invalid UTF-8"});
  auto encoded = url.password();
  auto pass = percent_decode(encoded ? *encoded : std::string());
  // Clears the local encoded copy as soon as it is decoded, so that the error return below does
  // not leave it behind either.
  if (encoded) std::fill(encoded->begin(), encoded->end(), '\0');
  if (!valid_utf8(pass.view()))
    return err(InvalidProxyCredentials{"cannot extract password credential from url ('" + SanitizedUrl(url).to_string() +
                                       "'): invalid UTF-8"});
  auto c = with_username_and_password(user.view(), std::move(pass));
  // Not reachable from a URL: a non-empty username decodes to at least one byte, since even an
  // escape of three characters yields one.
  if (c.is_err()) throw Panic("username is not empty");
  return std::optional<ProxyCredentials>(std::move(c.value()));
}

// ---- errors -------------------------------------------------------------------

std::string ProxyConfigParseUrlError::kind_text() const {
  // The two scheme kinds carry no detail. Every other kind must have an error member with
  // display(), or the last branch does not compile.
  return std::visit(
      [](const auto &k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, InvalidScheme>)
          return "invalid scheme";
        else if constexpr (std::is_same_v<K, UnsupportedScheme>)
          return "scheme not supported";
        else
          return k.error.display();
      },
      kind);
}

std::string ProxyConfigParseUrlError::display() const {
  return "cannot parse proxy config from url (url: '" + url->to_string() + "'): " + kind_text();
}

std::string ProxyConfigParseUrlError::debug() const {
  // The last branch means InvalidCredentials by elimination, so a new kind with an error member
  // would print under that name until it gets a branch of its own.
  std::string k = std::visit(
      [](const auto &v) -> std::string {
        using K = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<K, InvalidScheme>)
          return "InvalidScheme";
        else if constexpr (std::is_same_v<K, UnsupportedScheme>)
          return "UnsupportedScheme";
        else if constexpr (std::is_same_v<K, InvalidEndpoint>)
          return "InvalidEndpoint(" + v.error.debug() + ")";
        else if constexpr (std::is_same_v<K, DnsError>)
          return "DnsError(" + v.error.debug() + ")";
        else
          return "InvalidCredentials(" + v.error.debug() + ")";
      },
      kind);
  return "ProxyConfigParseUrlError { kind: " + k + ", url: " + url->debug() + " }";
}

GError *to_gerror(const InvalidProxyCredentials &e) {
  return g_error_new_literal(proxy_error_quark(), 0, e.display().c_str());
}

// InvalidScheme is code 1, UnsupportedScheme 2 and InvalidCredentials stays 0, all in the proxy
// domain. A DNS error changes both domain and code to the resolver's, and an endpoint error goes
// to its own to_gerror with the full text. GLib copies the message, so text may go away; the
// caller frees the GError.
GError *to_gerror(const ProxyConfigParseUrlError &e) {
  auto text = e.display();
  std::uint32_t domain = proxy_error_quark();
  int code = 0;
  if (std::holds_alternative<ProxyConfigParseUrlError::InvalidScheme>(e.kind)) code = 1;
  if (std::holds_alternative<ProxyConfigParseUrlError::UnsupportedScheme>(e.kind)) code = 2;
  if (auto *ep = std::get_if<ProxyConfigParseUrlError::InvalidEndpoint>(&e.kind)) return to_gerror(ep->error, text);
  if (auto *d = std::get_if<ProxyConfigParseUrlError::DnsError>(&e.kind)) {
    domain = dns_resolve_error_quark();
    code = d->error.code();
  }
  return g_error_new_literal(domain, code, text.c_str());
}

// ---- configurations --------------------------------------------------------------

ProxyConfig ProxyConfig::Builder::with_proxy_credentials(std::optional<ProxyCredentials> c) && {
  // Moves the endpoint out of the builder, so a builder is good for one configuration.
  return ProxyConfig(std::move(c), address, std::move(endpoint), protocol);
}

ProxyConfig ProxyConfig::clone() const {
  std::optional<ProxyCredentials> c;
  if (credentials_) c = credentials_->clone();
  return ProxyConfig(std::move(c), address_, endpoint_, protocol_);
}

// The first failing step decides the error: scheme, endpoint, DNS, then credentials. A URL with an
// unknown host and a badly encoded password therefore reports DnsError. The coroutine owns url,
// but resolver is a reference and must outlive the task.
rt::Task<Result<ProxyConfig, ProxyConfigParseUrlError>> ProxyConfig::with_url(Url url, const DnsResolver &resolver) {
  auto span = detail::info_span("ProxyConfig", {}, "plov_zul_transport::transport::websocket::proxy::config");
  auto fail = [&](auto kind) {
    return err(ProxyConfigParseUrlError{std::move(kind), std::make_shared<SanitizedUrl>(url)});
  };
  {
    // The guard ends with this block, so the span is not held entered across the co_await below.
    auto e = span.enter();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Building configuration via URL ('{}')", SanitizedUrl(url).to_string());
  }
  const auto &scheme = url.scheme();
  if (scheme != "http" && scheme != "https") {
    // Tells text that is no scheme from a well-formed one without support: "a_b" gives
    // InvalidScheme, "ftp" passes here and gives UnsupportedScheme below, "socks5" passes both.
    bool ok_ext = scheme.size() <= 64 && !scheme.empty();
    for (char c : scheme)
      if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.' && c != '~') ok_ext = false;
    if (!ok_ext) co_return fail(ProxyConfigParseUrlError::InvalidScheme{});
  }
  auto protocol = parse_proxy_scheme(scheme);
  if (!protocol) co_return fail(ProxyConfigParseUrlError::UnsupportedScheme{});
  auto endpoint = Endpoint::parse_url(url);
  if (endpoint.is_err()) co_return fail(ProxyConfigParseUrlError::InvalidEndpoint{std::move(endpoint.error())});
  auto lookup = lookup_socket_address_by_endpoint(resolver, endpoint.value());
  auto addrs = co_await std::move(lookup);
  if (addrs.is_err()) co_return fail(ProxyConfigParseUrlError::DnsError{std::move(addrs.error())});
  // Only the first address is kept; the configuration holds no alternatives to fall back on.
  SocketAddr address = addrs.value().front();
  {
    auto e = span.enter();
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Resolved address: '{}'", address.to_string());
  }
  auto creds = ProxyCredentials::with_url(url);
  if (creds.is_err()) co_return fail(ProxyConfigParseUrlError::InvalidCredentials{std::move(creds.error())});
  co_return ProxyConfig::builder(*protocol, std::move(endpoint.value()), address)
      .with_proxy_credentials(std::move(creds.value()));
}

// The password is left out. The host comes from the endpoint, the port from the resolved address,
// and an "@" in the username becomes "%40", so it cannot end the user info early.
Url ProxyConfig::url() const {
  const char *scheme = protocol_ == ProxyProtocol::Http ? "http" : protocol_ == ProxyProtocol::Https ? "https" : "socks5";
  std::string userinfo;
  if (credentials_) userinfo = percent_encode_userinfo(credentials_->username()) + "@";
  Endpoint authority(endpoint_.server_name(), address_.port());
  auto u = Url::parse(std::string(scheme) + "://" + userinfo + authority.to_string());
  if (u.is_err()) throw Panic("valid URL");
  return std::move(u.value());
}

// No system proxy is a success with nullopt; a proxy URL that was found but cannot be used is an
// error. The budget goes to the query alone. Both references must stay valid until the task ends.
rt::Task<Result<std::optional<ProxyConfig>, ProxyConfigParseUrlError>> ProxyConfig::detect_from_system(
    const Endpoint &target, const DnsResolver &resolver, std::chrono::nanoseconds budget) {
  auto q = query_system_proxy_url(target, budget);
  auto url = co_await std::move(q);
  if (!url) co_return std::optional<ProxyConfig>();
  auto c = with_url(std::move(*url), resolver);
  auto r = co_await std::move(c);
  if (r.is_err()) co_return err(std::move(r.error()));
  co_return std::optional<ProxyConfig>(std::move(r.value()));
}

rt::Task<Result<std::optional<ProxyConfig>, ProxyConfigParseUrlError>>
ProxyConfig::detect_from_system_with_default_resolver(const Endpoint &target, std::chrono::nanoseconds budget) {
  auto t = detect_from_system(target, *default_dns_resolver(), budget);
  co_return co_await std::move(t);
}

rt::Task<Result<std::optional<ProxyConfig>, ProxyConfigParseUrlError>> ProxyConfigChoice::resolve(
    ProxyConfigChoice choice, Endpoint target, const DnsResolver &resolver) {
  // An explicit configuration is returned without any lookup. Otherwise target, a by-value
  // parameter, lives in this coroutine's frame while detect_from_system refers to it.
  if (auto *c = std::get_if<ProxyConfig>(&choice.value)) co_return std::optional<ProxyConfig>(std::move(*c));
  auto t = ProxyConfig::detect_from_system(target, resolver);
  co_return co_await std::move(t);
}

std::string mask_url_text(std::string_view text) {
  auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  auto start = slashes + 2;
  auto slash = text.find('/', start);
  auto at = text.find('@', start);
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash)) return std::string(text);
  // The last "@" before the path: a password may hold one.
  auto last_at = text.substr(0, slash == std::string_view::npos ? text.size() : slash).rfind('@');
  return std::string(text.substr(0, start)) + "[REDACTED]" + std::string(text.substr(last_at));
}

}  // namespace wuk::net
