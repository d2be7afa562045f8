// Internet value types (addresses, link/network/transport headers stored as on
// the wire) and the Internet checksum (RFC 1071).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace quic {

struct MacAddress {
  std::array<uint8_t, 6> octets{};
  std::string display() const;
  std::string debug() const { return "MacAddress(" + display() + ")"; }
  friend bool operator==(const MacAddress &, const MacAddress &) = default;
};

// The reach of a unicast address, narrowest first.
enum class UnicastScope : uint8_t { Loopback = 0, LinkLocal = 1, Private = 2, Global = 3 };
const char *unicast_scope_name(UnicastScope s);

struct IpV4Address {
  std::array<uint8_t, 4> octets{};
  // None for addresses that are no unicast target (unspecified, reserved,
  // documentation, benchmarking and similar).
  std::optional<UnicastScope> unicast_scope() const;
  std::string display() const;
  std::string debug() const { return "IPv4Address(" + display() + ")"; }
  // Whole words: the defaulted form compares the arrays through a memcmp
  // call, and addresses are compared several times for every datagram.
  friend bool operator==(const IpV4Address &a, const IpV4Address &b) {
    uint32_t x, y;
    std::memcpy(&x, a.octets.data(), 4);
    std::memcpy(&y, b.octets.data(), 4);
    return x == y;
  }
};

struct IpV6Address {
  std::array<uint8_t, 16> octets{};
  uint16_t segment(int i) const { return static_cast<uint16_t>(octets[2 * i] << 8 | octets[2 * i + 1]); }
  // Embedded IPv4 forms (mapped, 64:ff9b::/96 and ::/96 but :: and ::1)
  // take the scope of their IPv4 address.
  std::optional<UnicastScope> unicast_scope() const;
  // The IPv4 address inside one of those embedded forms.
  std::optional<IpV4Address> embedded_ipv4() const;
  std::string display() const;
  std::string debug() const { return "IPv6Address(" + display() + ")"; }
  friend bool operator==(const IpV6Address &a, const IpV6Address &b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.octets.data(), 16);
    std::memcpy(y, b.octets.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};

// Ports are kept in network order and read through port().
struct SocketAddressV4 {
  IpV4Address ip;
  std::array<uint8_t, 2> port_be{};
  static SocketAddressV4 create(IpV4Address ip, uint16_t port) {
    return {ip, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}};
  }
  uint16_t port() const { return static_cast<uint16_t>(port_be[0] << 8 | port_be[1]); }
  std::string display() const { return ip.display() + ":" + std::to_string(port()); }
  std::string debug() const { return "SocketAddressV4(" + display() + ")"; }
  // None when both the address and the port are zero.
  std::optional<SocketAddressV4> filter_unspecified() const;
  friend bool operator==(const SocketAddressV4 &a, const SocketAddressV4 &b) {
    return a.port() == b.port() && a.ip == b.ip;
  }
};

struct SocketAddressV6 {
  IpV6Address ip;
  std::array<uint8_t, 2> port_be{};
  static SocketAddressV6 create(IpV6Address ip, uint16_t port) {
    return {ip, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}};
  }
  uint16_t port() const { return static_cast<uint16_t>(port_be[0] << 8 | port_be[1]); }
  std::string display() const { return "[" + ip.display() + "]:" + std::to_string(port()); }
  std::string debug() const { return "SocketAddressV6(" + display() + ")"; }
  // None when both the address and the port are zero.
  std::optional<SocketAddressV6> filter_unspecified() const;
  friend bool operator==(const SocketAddressV6 &a, const SocketAddressV6 &b) {
    return a.port() == b.port() && a.ip == b.ip;
  }
};

// Either family; the default is 0.0.0.0:0.
struct SocketAddress {
  uint8_t tag = 0;  // 0 IPv4, 1 IPv6
  SocketAddressV4 v4;
  SocketAddressV6 v6;
  static SocketAddress from(SocketAddressV4 a) { return {0, a, {}}; }
  static SocketAddress from(SocketAddressV6 a) { return {1, {}, a}; }
  bool is_ipv6() const { return tag == 1; }
  uint16_t port() const { return tag == 0 ? v4.port() : v6.port(); }
  std::string display() const { return tag == 0 ? v4.display() : v6.display(); }
  std::string debug() const { return display(); }
  // Equality after IPv6 forms that embed an IPv4 address became that IPv4
  // address with the same port.
  bool unmapped_eq(const SocketAddress &other) const;
  SocketAddress unmapped() const;
  friend bool operator==(const SocketAddress &a, const SocketAddress &b) {
    return a.tag == b.tag && (a.tag == 0 ? a.v4 == b.v4 : a.v6 == b.v6);
  }
};

// An address view of the event interface: family tag, host-order port and the
// address bytes; to_addr makes an owned address of it.
struct SocketAddressView {
  uint8_t tag = 0;
  uint16_t port = 0;
  std::span<const uint8_t> ip;
  SocketAddress to_addr() const;
};

struct EtherType {
  std::array<uint8_t, 2> be{};
  std::string display() const;
  std::string debug() const { return "EtherType(" + display() + ")"; }
};

namespace ip {
struct Protocol {
  uint8_t id = 0;
  std::string display() const;
  std::string debug() const { return "ip::Protocol(" + display() + ")"; }
};
}  // namespace ip

enum class ExplicitCongestionNotification : uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };
const char *ecn_debug(ExplicitCongestionNotification e);

namespace ethernet {
struct Header {
  MacAddress destination, source;
  EtherType ethertype;
  std::string debug() const;
};
static_assert(sizeof(Header) == 14);
}  // namespace ethernet

struct Vihl {
  uint8_t raw = 0x45;
  uint8_t version() const { return raw >> 4; }
  uint8_t header_len() const { return raw & 0x0f; }
  std::string debug() const;
};

namespace ipv4 {
struct Tos {
  uint8_t raw = 0;
  uint8_t dscp() const { return raw >> 2; }
  uint8_t ecn() const { return raw & 3; }
  std::string debug() const;
};
struct FlagFragment {
  std::array<uint8_t, 2> be{};
  uint16_t value() const { return static_cast<uint16_t>(be[0] << 8 | be[1]); }
  bool reserved() const { return value() & 0x8000; }
  bool dont_fragment() const { return value() & 0x4000; }
  bool more_fragments() const { return value() & 0x2000; }
  uint16_t fragment_offset() const { return value() & 0x1fff; }
  FlagFragment &set_reserved(bool on) {
    uint16_t v = on ? (value() | 0x8000) : (value() & 0x7fff);
    be = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return *this;
  }
  std::string debug() const;
};
struct Header {
  Vihl vihl;
  Tos tos;
  std::array<uint8_t, 2> total_len_be{}, id_be{};
  FlagFragment flag_fragment;
  uint8_t ttl = 0;
  ip::Protocol protocol;
  std::array<uint8_t, 2> checksum_be{};
  IpV4Address source, destination;
  std::string debug() const;
};
static_assert(sizeof(Header) == 20);
}  // namespace ipv4

namespace ipv6 {
struct Vtcfl {
  std::array<uint8_t, 4> be{};
  uint32_t value() const { return uint32_t{be[0]} << 24 | uint32_t{be[1]} << 16 | uint32_t{be[2]} << 8 | be[3]; }
  uint8_t version() const { return static_cast<uint8_t>(value() >> 28); }
  uint8_t dscp() const { return static_cast<uint8_t>((value() >> 22) & 0x3f); }
  uint8_t ecn() const { return static_cast<uint8_t>((value() >> 20) & 3); }
  uint32_t flow_label() const { return value() & 0xfffff; }
  std::string debug() const;
};
struct Header {
  Vtcfl vtcfl;
  std::array<uint8_t, 2> payload_len_be{};
  ip::Protocol next_header;
  uint8_t hop_limit = 0;
  IpV6Address source, destination;
  std::string debug() const;
};
static_assert(sizeof(Header) == 40);
}  // namespace ipv6

namespace udp {
struct Header {
  std::array<uint8_t, 2> source_be{}, destination_be{}, len_be{}, checksum_be{};
  std::string debug() const;
};
static_assert(sizeof(Header) == 8);
}  // namespace udp

// The Internet checksum. Words are summed as native 16-bit values into a
// wrapping 64-bit accumulator by a bulk routine chosen once per process.
class Checksum {
 public:
  using BulkFn = std::span<const uint8_t> (*)(uint64_t &acc, std::span<const uint8_t> bytes);
  Checksum();
  void write(std::span<const uint8_t> bytes);
  // Folded, complemented, in network order; 0 is written as 0xFFFF.
  uint16_t finish() const;
  uint64_t accumulator() const { return acc_; }
  std::string debug() const { return "Checksum(" + std::to_string(finish()) + ")"; }
  // The bulk routines (identical results); each takes at most 65536 bytes.
  static std::span<const uint8_t> write_sized_sse(uint64_t &acc, std::span<const uint8_t> bytes);
  static std::span<const uint8_t> write_sized_avx(uint64_t &acc, std::span<const uint8_t> bytes);
  static std::span<const uint8_t> write_sized_portable(uint64_t &acc, std::span<const uint8_t> bytes);

 private:
  BulkFn bulk_;
  uint64_t acc_ = 0;
  int carry_ = -1;  // odd trailing byte, or -1
};

namespace xdp::encoder {
// The XDP packet encoder's state: the checksum it starts from, the IPv4
// identification counter and whether IPv4 header checksums are written.
struct State {
  Checksum checksum;
  uint16_t ipv4_id_counter = 0;
  bool ipv4_checksum = true;
};
}  // namespace xdp::encoder

}  // namespace quic
