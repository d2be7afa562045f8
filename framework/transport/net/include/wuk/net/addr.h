// IP addresses and socket addresses (IPv4 and IPv6, with the IPv6 flow
// information and scope identifier), their standard text forms and their
// conversion to and from the system's socket addresses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace wuk::net {

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<std::uint8_t, 4> octets);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4({a, b, c, d}); }
  static IpAddr v6(std::array<std::uint8_t, 16> octets);
  static IpAddr v6_segments(std::array<std::uint16_t, 8> segments);
  // Dotted-decimal IPv4 (exactly four decimal parts, no leading zeros) or an
  // IPv6 address without brackets; nothing else.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const noexcept { return !v6_; }
  bool is_v6() const noexcept { return v6_; }
  const std::array<std::uint8_t, 16> &octets() const noexcept { return b_; }  // IPv4: first four
  // Dotted decimal, or the RFC 5952 form without brackets.
  std::string to_string() const;
  friend bool operator==(const IpAddr &, const IpAddr &) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> b_{};
};

class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0)
      : ip_(ip), port_(port), flowinfo_(flowinfo), scope_id_(scope_id) {}
  // "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port".
  static std::optional<SocketAddr> parse(std::string_view text);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr *sa, unsigned len);

  const IpAddr &ip() const noexcept { return ip_; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t flowinfo() const noexcept { return flowinfo_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }
  bool is_v4() const noexcept { return ip_.is_v4(); }
  bool is_v6() const noexcept { return ip_.is_v6(); }
  void set_port(std::uint16_t p) noexcept { port_ = p; }
  // Fills the system address; returns its length.
  unsigned to_sockaddr(sockaddr_storage &out) const;
  // "1.2.3.4:80", "[::1]:443", "[fe80::1%4]:80".
  std::string to_string() const;
  friend bool operator==(const SocketAddr &, const SocketAddr &) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0, scope_id_ = 0;
};

}  // namespace wuk::net
