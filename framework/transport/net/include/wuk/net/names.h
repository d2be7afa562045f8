// The values that name a server throughout the transport: `DomainName` (a
// validated DNS name in canonical ASCII form, with or without a leading
// wildcard label), `ServerName` (a domain name or an IP address: what TLS
// sends and verifies), `Endpoint` (a server name and a port) and
// `SanitizedUrl` (a URL whose text forms hide its password), with their
// parse errors. Parsing never logs; errors are values with fixed texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "wuk/net/addr.h"
#include "wuk/net/url.h"
#include "wuk/runtime/result.h"

typedef struct _GError GError;

namespace wuk::net {

// ---- domain names ----------------------------------------------------------

struct WildcardNotAllowed {};
struct WildcardAllowed {};

struct InvalidDomainNameError {
  std::string invalid_name;
  bool is_wildcard_allowed = false;
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const InvalidDomainNameError &, const InvalidDomainNameError &) = default;
};

namespace detail {
// The URL Standard's domain to ASCII plus the DNS validation; the error
// carries `name` as given.
std::optional<std::string> canonical_domain(std::string_view text);
}  // namespace detail

template <class W = WildcardNotAllowed>
class DomainName {
 public:
  static constexpr bool kWildcardAllowed = std::is_same_v<W, WildcardAllowed>;

  static Result<DomainName, InvalidDomainNameError> parse(std::string_view text) {
    bool wildcard = false;
    if constexpr (kWildcardAllowed) {
      if (text.size() >= 2 && text.starts_with("*.")) {
        wildcard = true;
        text.remove_prefix(2);
      }
    }
    auto name = detail::canonical_domain(text);
    if (!name) return err(InvalidDomainNameError{std::string(text), kWildcardAllowed});
    DomainName d;
    d.name_ = std::move(*name);
    d.wildcard_ = wildcard;
    return d;
  }

  // The canonical ASCII name (without the "*." of a wildcard).
  const std::string &name() const noexcept { return name_; }
  bool is_wildcard() const noexcept { return wildcard_; }
  std::string to_string() const { return wildcard_ ? "*." + name_ : name_; }
  std::string debug() const {
    if constexpr (kWildcardAllowed)
      return "DomainNameWildcard(" + to_string() + ")";
    else
      return "DomainName(\"" + name_ + "\")";
  }
  // The name TLS sends: one trailing "." removed.
  std::string tls_server_name() const
    requires(!kWildcardAllowed)
  {
    return name_.ends_with('.') ? name_.substr(0, name_.size() - 1) : name_;
  }
  // A wildcard name cannot become a plain one.
  Result<DomainName<WildcardNotAllowed>, InvalidDomainNameError> to_plain() const
    requires kWildcardAllowed
  {
    if (wildcard_) return err(InvalidDomainNameError{"*." + name_, false});
    return DomainName<WildcardNotAllowed>::parse(name_);
  }
  friend bool operator==(const DomainName &a, const DomainName &b) {
    return a.wildcard_ == b.wildcard_ && a.name_ == b.name_;
  }

 private:
  std::string name_;
  bool wildcard_ = false;
};

// ---- server names -----------------------------------------------------------

struct InvalidServerNameError {
  struct Empty {
    friend bool operator==(Empty, Empty) { return true; }
  };
  struct InvalidName {
    std::string name;
    friend bool operator==(const InvalidName &, const InvalidName &) = default;
  };
  std::variant<Empty, InvalidName> value;
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const InvalidServerNameError &, const InvalidServerNameError &) = default;
};

struct InvalidHostnameError {
  struct CannotDetectHostname {
    std::error_code error;
  };
  struct InvalidUnicode {};
  std::variant<CannotDetectHostname, InvalidUnicode, InvalidServerNameError> value;
  std::string display() const;
  std::string debug() const;
};

// What the TLS layer sends and checks: a DNS name (without the trailing dot)
// or an IP address.
using TlsServerName = std::variant<std::string, IpAddr>;

class ServerName {
 public:
  ServerName(DomainName<> d) : v_(std::move(d)) {}
  ServerName(IpAddr ip) : v_(ip) {}
  // An IP address (IPv4 dotted decimal or IPv6 without brackets), else a
  // domain name; else InvalidName with the text.
  static Result<ServerName, InvalidServerNameError> parse(std::string_view text);
  static Result<ServerName, InvalidServerNameError> from_url_host(const UrlHost &host);
  static Result<ServerName, InvalidServerNameError> parse_url(const Url &url);
  // The local machine's host name.
  static Result<ServerName, InvalidHostnameError> hostname();

  bool is_domain() const noexcept { return v_.index() == 0; }
  bool is_ip() const noexcept { return v_.index() == 1; }
  const DomainName<> *domain() const noexcept { return std::get_if<0>(&v_); }
  const IpAddr *ip() const noexcept { return std::get_if<1>(&v_); }
  TlsServerName tls_server_name() const;
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const ServerName &, const ServerName &) = default;

 private:
  std::variant<DomainName<>, IpAddr> v_;
};

// ---- sanitised URLs ------------------------------------------------------------

// A URL shown with its password replaced by "[REDACTED]". Only the sanitised
// copy is kept, so the password cannot leak through this value.
class SanitizedUrl {
 public:
  explicit SanitizedUrl(const Url &url);
  std::string to_string() const { return url_.serialize(); }
  std::string debug() const { return url_.debug(); }
  const Url &url() const noexcept { return url_; }

 private:
  Url url_;
};

// ---- endpoints -------------------------------------------------------------------

enum class PortErrorKind { Empty, InvalidDigit, PosOverflow };

struct EndpointParseError {
  struct MissingPort {};
  struct InvalidPort {
    PortErrorKind kind;
  };
  std::string input;
  std::variant<MissingPort, InvalidDomainNameError, InvalidPort> kind;
  std::string kind_text() const;
  std::string display() const;
  std::string debug() const;
};

struct EndpointParseUrlError {
  struct MissingPort {};
  std::variant<InvalidServerNameError, MissingPort> kind;
  SanitizedUrl url;
  std::string kind_text() const;
  std::string display() const;
  std::string debug() const;
};

class Endpoint {
 public:
  Endpoint(ServerName name, std::uint16_t port) : name_(std::move(name)), port_(port) {}
  // "host:port", "a.b.c.d:port" or "[v6]:port"; no default port.
  static Result<Endpoint, EndpointParseError> parse(std::string_view text);
  // The URL's host and its port, else the scheme's default port.
  static Result<Endpoint, EndpointParseUrlError> parse_url(const Url &url);

  const ServerName &server_name() const noexcept { return name_; }
  std::uint16_t port() const noexcept { return port_; }
  // "[v6]:port" or "name:port".
  std::string to_string() const;
  std::string debug() const;
  // The text form as an HTTP authority (request target of CONNECT, Host).
  std::string build_http_authority() const { return to_string(); }
  friend bool operator==(const Endpoint &, const Endpoint &) = default;

 private:
  ServerName name_;
  std::uint16_t port_;
};

// ---- GLib error forms ------------------------------------------------------------

// The transport's error domains ("wuk-tls-error-quark", ...).
std::uint32_t tls_error_quark();
std::uint32_t network_error_quark();
std::uint32_t dns_resolve_error_quark();
std::uint32_t proxy_error_quark();

GError *to_gerror(const InvalidServerNameError &e);
GError *to_gerror(const InvalidDomainNameError &e);
GError *to_gerror(const EndpointParseError &e);
// The domain and code of an endpoint URL error, carrying `message` (the text
// of the error that wraps it, or its own).
GError *to_gerror(const EndpointParseUrlError &e, const std::string &message);

}  // namespace wuk::net

template <class W>
struct std::hash<wuk::net::DomainName<W>> {
  std::size_t operator()(const wuk::net::DomainName<W> &d) const noexcept {
    return std::hash<std::string>()(d.name());
  }
};
