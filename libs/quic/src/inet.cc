/*
 * Formats link, network and transport headers as text, computes the Internet checksum and sorts IP
 * addresses into unicast scopes. Checksum picks its bulk routine when constructed, write() sums
 * data through it in native byte order, and finish() folds the total and converts it to the wire
 * order value. An odd trailing byte is carried between writes, so data may be split anywhere but
 * must arrive in order. IPv6 scope lookup and address comparison both go through embedded_ipv4(),
 * so an IPv4 address wrapped in IPv6 is handled as its IPv4 form.
 */
#include "quic/inet.h"

#include <cstdio>
#include <cstring>
#include <bit>

#include "wuk/runtime/panic.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quic {

namespace {
std::string fmt(const char *f, unsigned v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string yes(bool b) { return b ? "true" : "false"; }
// The high byte comes first on the wire: bytes 08 00 give 0x0800 on any host.
uint16_t be16(const std::array<uint8_t, 2> &b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
}  // namespace

std::string MacAddress::display() const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2], octets[3],
                octets[4], octets[5]);
  return buf;
}

std::string IpV4Address::display() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::string IpV6Address::display() const {
  // The text is shortened only when the first five groups are zero and the sixth is 0 or ffff.
  // Anything else prints all eight groups, so 2001:db8::1 comes out as 2001:db8:0:0:0:0:0:1.
  bool first5_zero = true;
  for (int i = 0; i < 5; ++i) first5_zero = first5_zero && segment(i) == 0;
  auto tail4 = [&] {
    return std::to_string(octets[12]) + "." + std::to_string(octets[13]) + "." + std::to_string(octets[14]) + "." +
           std::to_string(octets[15]);
  };
  if (first5_zero) {
    uint16_t s5 = segment(5);
    if (s5 == 0xffff) return "::ffff:" + tail4();
    if (s5 == 0) {
      if (segment(6) == 0 && segment(7) == 0) return "::";
      if (segment(6) == 0 && segment(7) == 1) return "::1";
      return "::" + tail4();
    }
  }
  std::string s;
  for (int i = 0; i < 8; ++i) s += (i ? ":" : "") + fmt("%x", segment(i));
  return s;
}

SocketAddress SocketAddressView::to_addr() const {
  if (tag == 0) {
    IpV4Address a;
    // The length is capped by the view, so a short span is not read past its end.
    std::memcpy(a.octets.data(), ip.data(), std::min<size_t>(4, ip.size()));
    return SocketAddress::from(SocketAddressV4::create(a, port));
  }
  IpV6Address a;
  std::memcpy(a.octets.data(), ip.data(), std::min<size_t>(16, ip.size()));
  return SocketAddress::from(SocketAddressV6::create(a, port));
}

std::string EtherType::display() const {
  switch (be16(be)) {
    case 0x0800: return "IPv4";
    case 0x0806: return "ARP";
    case 0x86DD: return "IPv6";
    case 0x880B: return "PPP";
    case 0x88A8: return "VLAN";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "[unknown 0x%02x%02x]", be[0], be[1]);
  return buf;
}

std::string ip::Protocol::display() const {
  switch (id) {
    case 0: return "IPv6 Hop-by-Hop Option";
    case 1: return "Internet Control Message";
    case 4: return "IPv4 Encapsulation";
    case 6: return "Transmission Control";
    case 17: return "User Datagram";
    case 41: return "IPv6 Encapsulation";
    case 43: return "Routing Header for IPv6";
    case 44: return "Fragment Header for IPv6";
    case 58: return "ICMP for IPv6";
    case 59: return "No Next Header for IPv6";
    case 60: return "Destination Options for IPv6";
    case 136: return "Lightweight User Datagram";
  }
  return fmt("[unknown 0x%02x]", id);
}

const char *ecn_debug(ExplicitCongestionNotification e) {
  static const char *const names[] = {"NotEct", "Ect1", "Ect0", "Ce"};
  // The mask keeps the index within the four names, whatever value was cast to the enum.
  return names[static_cast<int>(e) & 3];
}

std::string ethernet::Header::debug() const {
  return "ethernet::Header { destination: " + destination.debug() + ", source: " + source.debug() +
         ", ethertype: " + ethertype.debug() + " }";
}

std::string Vihl::debug() const {
  return "Vihl { version: " + std::to_string(version()) + ", header_len: " + std::to_string(header_len()) + " }";
}

std::string ipv4::Tos::debug() const {
  return "ipv4::Tos { dscp: " + std::to_string(dscp()) + ", ecn: " + std::to_string(ecn()) + " }";
}

std::string ipv4::FlagFragment::debug() const {
  return "ipv4::FlagFragment { reserved: " + yes(reserved()) + ", dont_fragment: " + yes(dont_fragment()) +
         ", more_fragments: " + yes(more_fragments()) + ", fragment_offset: " + std::to_string(fragment_offset()) +
         " }";
}

std::string ipv4::Header::debug() const {
  return "ipv4::Header { version: " + std::to_string(vihl.version()) +
         ", header_len: " + std::to_string(vihl.header_len()) + ", dscp: " + std::to_string(tos.dscp()) +
         ", ecn: " + std::to_string(tos.ecn()) + ", total_len: " + std::to_string(be16(total_len_be)) +
         ", id: " + fmt("0x%04x", be16(id_be)) + ", flags (reserved): " + yes(flag_fragment.reserved()) +
         ", flags (don't fragment): " + yes(flag_fragment.dont_fragment()) +
         ", flags (more fragments): " + yes(flag_fragment.more_fragments()) +
         ", fragment_offset: " + std::to_string(flag_fragment.fragment_offset()) + ", ttl: " + std::to_string(ttl) +
         ", protocol: " + protocol.debug() + ", checksum: " + fmt("0x%04x", be16(checksum_be)) +
         ", source: " + source.debug() + ", destination: " + destination.debug() + " }";
}

std::string ipv6::Vtcfl::debug() const {
  return "ipv6::Vtf { version: " + std::to_string(version()) + ", dscp: " + std::to_string(dscp()) +
         ", ecn: " + std::to_string(ecn()) + ", flow_label: " + fmt("0x%05x", flow_label()) + " }";
}

std::string ipv6::Header::debug() const {
  return "ipv6::Header { version: " + std::to_string(vtcfl.version()) + ", dscp: " + std::to_string(vtcfl.dscp()) +
         ", ecn: " + std::to_string(vtcfl.ecn()) + ", flow_label: " + fmt("0x%05x", vtcfl.flow_label()) +
         ", payload_len: " + std::to_string(be16(payload_len_be)) + ", next_header: " + next_header.debug() +
         ", hop_limit: " + std::to_string(hop_limit) + ", source: " + source.debug() +
         ", destination: " + destination.debug() + " }";
}

std::string udp::Header::debug() const {
  return "udp::Header { source: " + std::to_string(be16(source_be)) +
         ", destination: " + std::to_string(be16(destination_be)) + ", len: " + std::to_string(be16(len_be)) +
         ", checksum: " + fmt("0x%04x", be16(checksum_be)) + " }";
}

// ---------------------------------------------------------------------------
// Checksum

std::span<const uint8_t> Checksum::write_sized_portable(uint64_t &acc, std::span<const uint8_t> bytes) {
  // Takes whole 16-byte blocks and returns the rest, as the vector routines do: of 35 bytes, 32
  // are summed and 3 come back.
  size_t n = bytes.size() & ~size_t{15};
  for (size_t i = 0; i < n; i += 2) {
    uint16_t w;
    // memcpy allows an unaligned source and reads the word in native order; finish() makes up for
    // the order.
    std::memcpy(&w, bytes.data() + i, 2);
    acc += w;
  }
  return bytes.subspan(n);
}

#if defined(__x86_64__)
std::span<const uint8_t> Checksum::write_sized_sse(uint64_t &acc, std::span<const uint8_t> bytes) {
  // The limit keeps the 32-bit lanes from overflowing. Each block adds two words to a lane, so
  // 65536 bytes give 4096 * 2 * 65535 = 536862720 at most, well below 2^32.
  if (bytes.size() > 65536) wuk::panic("checksum bulk input above 65536 bytes");
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  size_t i = 0, n = bytes.size();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data() + i));
    // Interleaving with zero widens the eight 16-bit words to 32 bits, four from each half, so
    // carries collect in the upper bits.
    sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(v, zero));
    sum = _mm_add_epi32(sum, _mm_unpackhi_epi16(v, zero));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), sum);
  uint64_t partial = uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  acc += partial;
  return bytes.subspan(i);
}

// Only this function is compiled for AVX2, so it may be called only after the CPU check in
// chosen_bulk().
__attribute__((target("avx2"))) std::span<const uint8_t> Checksum::write_sized_avx(
    uint64_t &acc, std::span<const uint8_t> bytes) {
  if (bytes.size() > 65536) wuk::panic("checksum bulk input above 65536 bytes");
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = zero;
  size_t i = 0, n = bytes.size();
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + i));
    // The 256-bit unpack works within each 128-bit half and so mixes up the word order, which a
    // sum does not depend on.
    sum = _mm256_add_epi32(sum, _mm256_unpacklo_epi16(v, zero));
    sum = _mm256_add_epi32(sum, _mm256_unpackhi_epi16(v, zero));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), sum);
  uint64_t partial = 0;
  for (uint32_t l : lanes) partial += l;
  acc += partial;
  // A remaining 16-byte block goes through the 128-bit routine.
  return write_sized_sse(acc, bytes.subspan(i));
}
#else
// On other targets both names lead to the portable loop, so the selection code can refer to them
// unconditionally.
std::span<const uint8_t> Checksum::write_sized_sse(uint64_t &acc, std::span<const uint8_t> b) {
  return write_sized_portable(acc, b);
}
std::span<const uint8_t> Checksum::write_sized_avx(uint64_t &acc, std::span<const uint8_t> b) {
  return write_sized_portable(acc, b);
}
#endif

namespace {
Checksum::BulkFn chosen_bulk() {
  // The CPU is probed once, on first use; initialisation of a local static is thread-safe, and
  // later calls just read the pointer.
  static Checksum::BulkFn fn = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &Checksum::write_sized_avx;
#endif
    return &Checksum::write_sized_sse;
  }();
  return fn;
}
}  // namespace

Checksum::Checksum() : bulk_(chosen_bulk()) {}

void Checksum::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // A non-negative carry_ is the unpaired last byte of an earlier write. Writing a b c and then d
  // sums the words ab and cd, the same as one write of four bytes.
  if (carry_ >= 0) {
    uint8_t pair[2] = {static_cast<uint8_t>(carry_), bytes[0]};
    uint16_t w;
    std::memcpy(&w, pair, 2);
    acc_ += w;
    carry_ = -1;
    bytes = bytes.subspan(1);
  }
  while (bytes.size() >= 16) {
    // The bulk routines panic above 65536 bytes. That size is also a multiple of 32, so a full
    // chunk leaves no tail and word pairing continues unbroken into the next one.
    size_t chunk = std::min<size_t>(bytes.size(), 65536);
    auto tail = bulk_(acc_, bytes.first(chunk));
    bytes = bytes.subspan(chunk - tail.size());
    // Without progress the loop would never end, so the remaining bytes are left to the word loop
    // below.
    if (tail.size() == chunk) break;
  }
  while (bytes.size() >= 2) {
    uint16_t w;
    std::memcpy(&w, bytes.data(), 2);
    acc_ += w;
    bytes = bytes.subspan(2);
  }
  if (!bytes.empty()) carry_ = bytes[0];
}

// Works on a copy of the accumulator and leaves carry_ alone, so calling it does not disturb later
// writes. A pending odd byte is padded with a zero byte after it.
uint16_t Checksum::finish() const {
  uint64_t acc = acc_;
  if (carry_ >= 0) {
    uint8_t pair[2] = {static_cast<uint8_t>(carry_), 0};
    uint16_t w;
    std::memcpy(&w, pair, 2);
    acc += w;
  }
  uint32_t s = 0;
  for (int i = 0; i < 4; ++i) {
    // Adds the four 16-bit parts and wraps each carry back into the low end, as one's complement
    // addition requires. For 0x2fffe: 0xfffe + 2 = 0x10000, which folds to 1.
    s += static_cast<uint16_t>(acc >> (16 * i));
    s = (s & 0xffff) + (s >> 16);
  }
  s = (s & 0xffff) + (s >> 16);
  // Swapping the bytes of every word only swaps the bytes of the folded sum, so one swap at the
  // end is enough. Bytes 00 01 read as 0x0100 on a little-endian host, complement to 0xfeff and
  // swap to 0xfffe.
  uint16_t folded = static_cast<uint16_t>(~s);
  uint16_t out;
  // Words were read in native order: turn the result into the wire order value.
  if constexpr (std::endian::native == std::endian::little)
    out = static_cast<uint16_t>(folded << 8 | folded >> 8);
  else
    out = folded;
  // Zero and 0xffff are the same value in one's complement, but a zero field in UDP means that no
  // checksum was sent. Callers therefore never see 0, even when the data sums to 0xffff.
  return out == 0 ? 0xffff : out;
}

// ---------------------------------------------------------------------------
// Unicast scopes and address equality across IPv4 embedded in IPv6

const char *unicast_scope_name(UnicastScope s) {
  switch (s) {
    case UnicastScope::Loopback: return "Loopback";
    case UnicastScope::LinkLocal: return "LinkLocal";
    case UnicastScope::Private: return "Private";
    case UnicastScope::Global: return "Global";
  }
  return "?";
}

// Returns nullopt for ranges that are not usable as unicast addresses here. The tests run from top
// to bottom and whatever matches none of them is Global.
std::optional<UnicastScope> IpV4Address::unicast_scope() const {
  const auto &o = octets;
  if (o[0] == 0) return std::nullopt;
  if (o[0] == 10) return UnicastScope::Private;
  if (o[0] == 100 && (o[1] & 0xc0) == 64) return UnicastScope::Private;
  if (o[0] == 127) return UnicastScope::Loopback;
  if (o[0] == 169 && o[1] == 254) return UnicastScope::LinkLocal;
  if (o[0] == 172 && (o[1] & 0xf0) == 16) return UnicastScope::Private;
  if (o[0] == 192 && o[1] == 0 && o[2] == 0) {
    if (o[3] == 9 || o[3] == 10) return UnicastScope::Global;
    return std::nullopt;
  }
  if (o[0] == 192 && o[1] == 0 && o[2] == 2) return std::nullopt;
  if (o[0] == 192 && o[1] == 168) return UnicastScope::Private;
  if (o[0] == 198 && (o[1] & 0xfe) == 18) return std::nullopt;
  if (o[0] == 198 && o[1] == 51 && o[2] == 100) return std::nullopt;
  if (o[0] == 203 && o[1] == 0 && o[2] == 113) return std::nullopt;
  if (o[0] == 233 && o[1] == 252 && o[2] == 0) return std::nullopt;
  // The reserved top block, which includes the broadcast address 255.255.255.255.
  if (o[0] >= 240) return std::nullopt;
  return UnicastScope::Global;
}

std::optional<IpV4Address> IpV6Address::embedded_ipv4() const {
  uint16_t s[8];
  for (int i = 0; i < 8; ++i) s[i] = segment(i);
  const bool first80_zero = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0;
  const bool mapped = first80_zero && s[5] == 0xffff;
  // 64:ff9b::/96, the well-known NAT64 prefix.
  const bool translated = s[0] == 0x64 && s[1] == 0xff9b && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0;
  const bool compatible = first80_zero && s[5] == 0 && !(s[6] == 0 && (s[7] == 0 || s[7] == 1));
  if (!mapped && !translated && !compatible) return std::nullopt;
  return IpV4Address{{octets[12], octets[13], octets[14], octets[15]}};
}

std::optional<UnicastScope> IpV6Address::unicast_scope() const {
  uint16_t s[8];
  for (int i = 0; i < 8; ++i) s[i] = segment(i);
  const bool first96_zero = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0;
  // embedded_ipv4() rejects :: and ::1, so without these two checks both would reach the s[0] == 0
  // test and come out as Global.
  if (first96_zero && s[6] == 0 && s[7] == 0) return std::nullopt;
  if (first96_zero && s[6] == 0 && s[7] == 1) return UnicastScope::Loopback;
  if (auto v4 = embedded_ipv4()) return v4->unicast_scope();
  if (s[0] == 0) return UnicastScope::Global;
  if (s[0] == 0x100 && s[1] == 0 && s[2] == 0 && s[3] == 0) return std::nullopt;
  if (s[0] == 0x2001) {
    // 2001:1::1 and 2001:1::2 lie inside the range refused next, so they have to be tested first.
    if (s[1] == 1 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0 && s[6] == 0 && (s[7] == 1 || s[7] == 2))
      return UnicastScope::Global;
    if (s[1] < 0x200) return std::nullopt;
    if (s[1] == 0xdb8) return std::nullopt;
    if (s[1] == 0x200 && s[2] == 0) return std::nullopt;
  }
  // fc00::/7, unique local addresses: first octets fc and fd both match.
  if ((octets[0] & 0xfe) == 0xfc) return UnicastScope::Private;
  // fe80::/10: the mask accepts second octets 80 to bf.
  if (octets[0] == 0xfe && (octets[1] & 0xc0) == 0x80) return UnicastScope::LinkLocal;
  if (octets[0] == 0xff) return std::nullopt;
  return UnicastScope::Global;
}

std::optional<SocketAddressV4> SocketAddressV4::filter_unspecified() const {
  if (port() == 0 && ip == IpV4Address{}) return std::nullopt;
  return *this;
}

std::optional<SocketAddressV6> SocketAddressV6::filter_unspecified() const {
  if (port() == 0 && ip == IpV6Address{}) return std::nullopt;
  return *this;
}

SocketAddress SocketAddress::unmapped() const {
  if (tag == 1)
    if (auto v4 = v6.ip.embedded_ipv4()) return from(SocketAddressV4{*v4, v6.port_be});
  return *this;
}

bool SocketAddress::unmapped_eq(const SocketAddress &other) const { return unmapped() == other.unmapped(); }

}  // namespace quic
