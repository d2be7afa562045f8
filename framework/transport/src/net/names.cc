/*
 * Parses and prints the names of network peers: domains, server names, host and port endpoints,
 * and the errors they give. Text is tried as an IP address first and as a domain second, and an
 * endpoint adds a port to that. Each error type offers a display form for users and a debug form
 * that spells out its structure. The to_gerror overloads map those errors to GLib domains and
 * codes, which callers match on, so the numbers and quark strings have to stay stable.
 */
#include "wuk/net/names.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "wuk/net/io_error.h"
#include "zul/core/utf8.hpp"

namespace wuk::net {

namespace {

bool label_char(char c) {
  // The underscore goes beyond classic host name rules, so service-style labels such as "_tcp"
  // pass.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool names_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The DNS rules on the ASCII form: length, labels, characters, and a last
// label that cannot be read as a number.
bool valid_dns_name(std::string_view s) {
  // The length is taken with a trailing dot included.
  if (s.empty() || s.size() > 253) return false;
  // One trailing dot marks a fully qualified name and is dropped. A second one leaves an empty
  // last label, which the loop refuses.
  std::string_view body = s.ends_with('.') ? s.substr(0, s.size() - 1) : s;
  if (body.empty()) return false;
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    auto dot = body.find('.', start);
    std::string_view label = body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label stands for a leading dot or two dots in a row. This check also ensures that
    // last is not empty after the loop.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!label_char(c)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Refuses a name whose last label is a number, as "1.2.3" could be taken for an IPv4 address.
  // Digits in earlier labels are fine: "1.example" passes.
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // Starts true, so a bare "0x" is refused as well as "0x1f", while "0xzz" passes because z is
    // no hex digit.
    bool hex = true;
    for (char c : last.substr(2)) hex = hex && names_is_hex(c);
    if (hex) return false;
  }
  return true;
}

std::string names_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped; control characters and non-ASCII bytes go through
    // as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The unsigned 16-bit decimal parse of the port text: an optional "+", then
// digits; the first fault met from the left decides the error.
Result<std::uint16_t, PortErrorKind> parse_port(std::string_view s) {
  if (s.empty()) return err(PortErrorKind::Empty);
  if (s[0] == '+') {
    s.remove_prefix(1);
    // A lone "+" counts as a bad digit; Empty is kept for text with nothing in it.
    if (s.empty()) return err(PortErrorKind::InvalidDigit);
  }
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return err(PortErrorKind::InvalidDigit);
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v never exceeds 655359 and cannot wrap. "65536x" gives
    // PosOverflow, since the limit is passed before the x is read, but "6553x" gives InvalidDigit.
    // Leading zeros are accepted: "0080" is 80.
    if (v > 65535) return err(PortErrorKind::PosOverflow);
  }
  return static_cast<std::uint16_t>(v);
}

const char *port_error_text(PortErrorKind k) {
  switch (k) {
    case PortErrorKind::Empty: return "cannot parse integer from empty string";
    case PortErrorKind::InvalidDigit: return "invalid digit found in string";
    case PortErrorKind::PosOverflow: return "number too large to fit in target type";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "";
}
const char *port_error_debug(PortErrorKind k) {
  switch (k) {
    case PortErrorKind::Empty: return "Empty";
    case PortErrorKind::InvalidDigit: return "InvalidDigit";
    case PortErrorKind::PosOverflow: return "PosOverflow";
  }
  return "";
}

}  // namespace

std::optional<std::string> detail::canonical_domain(std::string_view text) {
  // Conversion comes first because the DNS rules apply to the ASCII form, which is also what the
  // caller gets back. A failed conversion and a broken rule both give nullopt.
  auto ascii = domain_to_ascii(text);
  if (!ascii || !valid_dns_name(*ascii)) return std::nullopt;
  return ascii;
}

std::string InvalidDomainNameError::display() const {
  return "invalid domain name (name: '" + invalid_name + "', wildcard allowed: " +
         (is_wildcard_allowed ? "true" : "false") + ")";
}
std::string InvalidDomainNameError::debug() const {
  return "InvalidDomainNameError { invalid_name: " + names_quoted(invalid_name) +
         ", is_wildcard_allowed: " + (is_wildcard_allowed ? "true" : "false") + " }";
}

std::string InvalidServerNameError::display() const {
  if (auto *n = std::get_if<InvalidName>(&value)) return "invalid server name (name: '" + n->name + "')";
  return "invalid server name: empty";
}
std::string InvalidServerNameError::debug() const {
  if (auto *n = std::get_if<InvalidName>(&value)) return "InvalidName(" + names_quoted(n->name) + ")";
  return "Empty";
}

std::string InvalidHostnameError::display() const {
  if (auto *c = std::get_if<CannotDetectHostname>(&value))
    return "cannot detect hostname: " + transport::io_error_text(c->error);
  if (std::holds_alternative<InvalidUnicode>(value)) return "hostname contains invalid Unicode data";
  // std::get throws if the variant holds anything else, so a new alternative needs its own branch
  // above this line, here and in debug.
  return "hostname is not a valid server name: " + std::get<InvalidServerNameError>(value).display();
}
std::string InvalidHostnameError::debug() const {
  if (auto *c = std::get_if<CannotDetectHostname>(&value))
    return "CannotDetectHostname(" + transport::io_error_text(c->error) + ")";
  if (std::holds_alternative<InvalidUnicode>(value)) return "InvalidUnicode";
  return "InvalidServerName(" + std::get<InvalidServerNameError>(value).debug() + ")";
}

Result<ServerName, InvalidServerNameError> ServerName::parse(std::string_view text) {
  // The address attempt has to come first so that address text becomes an IP name. When both
  // attempts fail, the domain parser's error is dropped and the original text is reported, always
  // as InvalidName.
  if (auto ip = IpAddr::parse(text)) return ServerName(*ip);
  auto d = DomainName<>::parse(text);
  if (d.is_ok()) return ServerName(std::move(d).value());
  return err(InvalidServerNameError{InvalidServerNameError::InvalidName{std::string(text)}});
}

Result<ServerName, InvalidServerNameError> ServerName::from_url_host(const UrlHost &host) {
  switch (host.kind) {
    case UrlHost::Kind::Ipv4:
    case UrlHost::Kind::Ipv6: return ServerName(host.ip);
    default:
      // Tested before parse, which would report the same case as an InvalidName with empty text.
      if (host.name.empty()) return err(InvalidServerNameError{InvalidServerNameError::Empty{}});
      // The host goes through the full parse, so a name that reads as an IP address ends up as an
      // address.
      return parse(host.name);
  }
}

Result<ServerName, InvalidServerNameError> ServerName::parse_url(const Url &url) {
  if (!url.host()) return err(InvalidServerNameError{InvalidServerNameError::Empty{}});
  return from_url_host(*url.host());
}

Result<ServerName, InvalidHostnameError> ServerName::hostname() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter. The last byte
  // therefore stays zero and the text is terminated even if the system cut it off.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return err(InvalidHostnameError{InvalidHostnameError::CannotDetectHostname{
        std::error_code(errno, std::system_category())}});
  std::string_view name(buf);
  // The check comes before parse so that bad bytes get their own error instead of being reported
  // as an invalid server name.
  if (!zul::utf8_valid(name)) return err(InvalidHostnameError{InvalidHostnameError::InvalidUnicode{}});
  auto r = parse(name);
  if (r.is_err()) return err(InvalidHostnameError{std::move(r).error()});
  return std::move(r).value();
}

TlsServerName ServerName::tls_server_name() const {
  if (auto *d = domain()) return d->tls_server_name();
  // No check is made before the dereference: a server name holds either a domain or an address, so
  // no domain means that ip() is set. The two text methods below rely on the same rule.
  return *ip();
}

std::string ServerName::to_string() const {
  if (auto *d = domain()) return d->to_string();
  return ip()->to_string();
}

std::string ServerName::debug() const {
  if (auto *d = domain()) return "DomainName(" + d->debug() + ")";
  return "IpAddress(" + ip()->to_string() + ")";
}

SanitizedUrl::SanitizedUrl(const Url &url) : url_(url) {
  // Works on its own copy, so the caller's URL keeps its password. The user name stays visible,
  // and a URL without a password gains no placeholder.
  if (url_.password()) url_.set_password("[REDACTED]");
}

std::string EndpointParseError::kind_text() const {
  if (std::holds_alternative<MissingPort>(kind)) return "missing port";
  if (auto *d = std::get_if<InvalidDomainNameError>(&kind)) return d->display();
  return std::string("invalid port: ") + port_error_text(std::get<InvalidPort>(kind).kind);
}
std::string EndpointParseError::display() const {
  return "cannot parse endpoint (input: '" + input + "'): " + kind_text();
}
std::string EndpointParseError::debug() const {
  std::string k;
  if (std::holds_alternative<MissingPort>(kind))
    k = "MissingPort";
  else if (auto *d = std::get_if<InvalidDomainNameError>(&kind))
    k = "InvalidDomainName(" + d->debug() + ")";
  else
    k = std::string("InvalidPort(ParseIntError { kind: ") + port_error_debug(std::get<InvalidPort>(kind).kind) + " })";
  return "EndpointParseError { input: " + names_quoted(input) + ", kind: " + k + " }";
}

std::string EndpointParseUrlError::kind_text() const {
  if (std::holds_alternative<MissingPort>(kind)) return "missing port";
  return std::get<InvalidServerNameError>(kind).display();
}
std::string EndpointParseUrlError::display() const {
  return "cannot parse endpoint from url (url: '" + url.to_string() + "'): " + kind_text();
}
std::string EndpointParseUrlError::debug() const {
  std::string k = std::holds_alternative<MissingPort>(kind)
                      ? std::string("MissingPort")
                      : "InvalidServerName(" + std::get<InvalidServerNameError>(kind).debug() + ")";
  return "EndpointParseUrlError { kind: " + k + ", url: " + url.debug() + " }";
}

Result<Endpoint, EndpointParseError> Endpoint::parse(std::string_view text) {
  // Socket address text goes first because it handles bracketed IPv6 such as "[::1]:443", whose
  // inner colons would confuse the split below.
  if (auto sa = SocketAddr::parse(text)) return Endpoint(ServerName(sa->ip()), sa->port());
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err(EndpointParseError{std::string(text), EndpointParseError::MissingPort{}});
  // The domain is checked before the port, so text with both parts wrong reports the domain.
  // "example.com:" passes this step and then fails with an Empty port.
  auto d = DomainName<>::parse(text.substr(0, colon));
  if (d.is_err()) return err(EndpointParseError{std::string(text), std::move(d).error()});
  auto port = parse_port(text.substr(colon + 1));
  if (port.is_err()) return err(EndpointParseError{std::string(text), EndpointParseError::InvalidPort{port.error()}});
  return Endpoint(ServerName(std::move(d).value()), port.value());
}

Result<Endpoint, EndpointParseUrlError> Endpoint::parse_url(const Url &url) {
  // The host is checked before the port, so a URL that lacks both reports the server name. Either
  // error carries the sanitized URL, never the raw one.
  auto name = ServerName::parse_url(url);
  if (name.is_err()) return err(EndpointParseUrlError{std::move(name).error(), SanitizedUrl(url)});
  auto port = url.port_or_known_default();
  if (!port) return err(EndpointParseUrlError{EndpointParseUrlError::MissingPort{}, SanitizedUrl(url)});
  return Endpoint(std::move(name).value(), *port);
}

std::string Endpoint::to_string() const {
  // Brackets keep the address apart from the port: "[::1]:443" can be parsed again, whereas
  // "::1:443" would read as a longer address.
  if (name_.is_ip() && name_.ip()->is_v6()) return "[" + name_.to_string() + "]:" + std::to_string(port_);
  return name_.to_string() + ":" + std::to_string(port_);
}

std::string Endpoint::debug() const {
  return "Endpoint { server_name: " + name_.debug() + ", port: " + std::to_string(port_) + " }";
}

// GLib keeps the pointer instead of copying the text, so the argument has to be a literal or live
// just as long. Equal text gives the same quark on every call.
std::uint32_t tls_error_quark() { return g_quark_from_static_string("wuk-tls-error-quark"); }
std::uint32_t network_error_quark() { return g_quark_from_static_string("wuk-network-error-quark"); }
std::uint32_t dns_resolve_error_quark() { return g_quark_from_static_string("wuk-dns-resolve-error-quark"); }
std::uint32_t proxy_error_quark() { return g_quark_from_static_string("wuk-proxy-error-quark"); }

GError *to_gerror(const InvalidServerNameError &e) {
  // The message is copied, so the temporary string may die here. The caller owns the returned
  // error and frees it with g_error_free.
  return g_error_new_literal(tls_error_quark(), 3, e.display().c_str());
}
GError *to_gerror(const InvalidDomainNameError &e) {
  return g_error_new_literal(network_error_quark(), 0, e.display().c_str());
}
GError *to_gerror(const EndpointParseError &e) {
  // Code 0 is what remains for a bad domain name and equals the code that InvalidDomainNameError
  // gets on its own above.
  int code = std::holds_alternative<EndpointParseError::MissingPort>(e.kind)        ? 2
             : std::holds_alternative<EndpointParseError::InvalidPort>(e.kind) ? 3
                                                                               : 0;
  return g_error_new_literal(network_error_quark(), code, e.display().c_str());
}

GError *to_gerror(const EndpointParseUrlError &e, const std::string &message) {
  // A URL without a port its scheme could supply is the network domain's
  // missing port; a host that names no server, the TLS domain's invalid
  // server name.
  if (std::holds_alternative<EndpointParseUrlError::MissingPort>(e.kind))
    return g_error_new_literal(network_error_quark(), 2, message.c_str());
  return g_error_new_literal(tls_error_quark(), 3, message.c_str());
}

}  // namespace wuk::net
