// The name of a TLS peer: a DNS name or an IP address. The network layer
// owns the full endpoint vocabulary; this is the part the TLS layer needs
// (server name indication, the certificate name check, pins keyed by host).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wuk/runtime/result.h"

namespace wuk::tls {

struct IpAddr {
  std::vector<std::uint8_t> bytes;  // 4 or 16
  std::string text() const;         // dotted decimal, or RFC 5952
  static std::optional<IpAddr> parse(std::string_view text);
  friend bool operator==(const IpAddr &, const IpAddr &) = default;
};

struct InvalidDomainNameError {
  std::string name;
  bool wildcard_allowed;
  std::string display() const;
};

// A DNS name, possibly with a leading wildcard label ("*." kept apart).
struct DomainName {
  std::string name;
  bool wildcard = false;
  static Result<DomainName, InvalidDomainNameError> from_str(std::string_view text, bool wildcard_allowed);
  std::string text() const { return wildcard ? "*." + name : name; }
};

class ServerName {
 public:
  static Result<ServerName, InvalidDomainNameError> parse(std::string_view text);
  static ServerName ip(IpAddr a) { return ServerName(std::move(a)); }
  bool is_dns() const { return std::holds_alternative<std::string>(v_); }
  const std::string *dns() const { return std::get_if<std::string>(&v_); }
  const IpAddr *ip_addr() const { return std::get_if<IpAddr>(&v_); }
  std::string text() const;
  // The form pins are keyed by: lower-case DNS name or canonical address text.
  std::string key() const;

 private:
  explicit ServerName(std::string dns) : v_(std::move(dns)) {}
  explicit ServerName(IpAddr ip) : v_(std::move(ip)) {}
  std::variant<std::string, IpAddr> v_;
};

}  // namespace wuk::tls
