// URLs as the URL Standard (WHATWG) parses and serialises them: absolute
// URLs with special and non-special schemes, user info, ports, IPv4 and IPv6
// hosts, internationalised domain names (UTS #46 through libidn2), opaque
// hosts and paths, queries and fragments. Relative references are refused
// (there is never a base URL in the network layer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/runtime/result.h"

namespace wuk::net {

// Why a text is not a URL; the text names the first rule it broke.
struct UrlParseError {
  enum class Kind {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
  };
  Kind kind;
  std::string display() const;
};

// The host of a URL: a domain (ASCII, after UTS #46), an IP address, or the
// opaque host of a non-special URL (percent-encoded, case kept). The empty
// host of "file:" and of non-special URLs is an empty domain or opaque host.
struct UrlHost {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque };
  Kind kind = Kind::Domain;
  std::string name;  // Domain and Opaque
  IpAddr ip;         // Ipv4 and Ipv6
  bool is_empty() const { return (kind == Kind::Domain || kind == Kind::Opaque) && name.empty(); }
  // As in a URL: IPv6 in brackets.
  std::string serialize() const;
  friend bool operator==(const UrlHost &, const UrlHost &) = default;
};

class Url {
 public:
  static Result<Url, UrlParseError> parse(std::string_view input);

  const std::string &scheme() const noexcept { return scheme_; }
  const std::string &username() const noexcept { return username_; }
  // Absent when empty, as the serialisation shows it.
  std::optional<std::string> password() const {
    return password_.empty() ? std::nullopt : std::optional<std::string>(password_);
  }
  const std::optional<UrlHost> &host() const noexcept { return host_; }
  // The serialised host ("" when there is none).
  std::string host_str() const { return host_ ? host_->serialize() : std::string(); }
  // The explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // True when the text after "scheme:" does not begin with "/" (an opaque path).
  bool cannot_be_a_base() const noexcept { return opaque_path_.has_value(); }
  std::string path() const;
  const std::optional<std::string> &query() const noexcept { return query_; }
  const std::optional<std::string> &fragment() const noexcept { return fragment_; }
  bool is_special() const;

  // Sets the password (percent-encoded with the user-info set); false when
  // the URL cannot carry credentials.
  bool set_password(std::optional<std::string_view> password);

  std::string serialize() const;
  // A record of the parts, passwords included (callers print sanitised copies).
  std::string debug() const;
  friend bool operator==(const Url &a, const Url &b) { return a.serialize() == b.serialize(); }

 private:
  std::string scheme_, username_, password_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_, fragment_;
  friend class UrlParser;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The URL Standard's domain to ASCII (UTS #46 non-transitional, no STD3
// rules, no DNS length check), refusing forbidden domain code points.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace wuk::net
