/*
 * Checks the address helpers and the small number helpers against tables of expected results.
 * Addresses are parsed from text by `inet_pton`, then classified by scope, compared with and
 * without unmapping of IPv4 embedded in IPv6, and filtered when unspecified. The number tests
 * cover saturating arithmetic and the biased range draw, which gets its bytes from a predictable
 * generator. Many rows sit just inside or outside the edge of an address block.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quic/inet.h"
#include "quic/number.h"
#include "quic/packet.h"

namespace quic {
namespace {

IpV6Address parse_v6(const char *text) {
  IpV6Address a;
  // The octets are filled in network order. Text that does not parse fails the test and names
  // itself, but the function still returns an address.
  EXPECT_EQ(inet_pton(AF_INET6, text, a.octets.data()), 1) << text;
  return a;
}
IpV4Address parse_v4(const char *text) {
  IpV4Address a;
  EXPECT_EQ(inet_pton(AF_INET, text, a.octets.data()), 1) << text;
  return a;
}
// An address without a unicast scope becomes "none", so the tables can hold plain strings.
std::string scope_text(std::optional<UnicastScope> s) { return s ? unicast_scope_name(*s) : "none"; }

TEST(Numbers, SaturatingArithmetic) {
  // 300 x 300 is 90,000 and is capped at the 16-bit maximum. 255 x 257 on the next line is exactly
  // 65,535, so it reaches the maximum without overflowing.
  EXPECT_EQ(number::saturating_mul(300, 300), 65'535);
  EXPECT_EQ(number::saturating_mul(255, 257), 65'535);
  EXPECT_EQ(number::saturating_mul(256, 255), 65'280);
  uint32_t a = 4'294'967'290u;
  number::saturating_add_assign(a, 10);
  EXPECT_EQ(a, 4'294'967'295u);
  uint32_t b = 5;
  number::saturating_sub_assign(b, 10);
  EXPECT_EQ(b, 0u);
  // Reaching zero exactly is not a sticky state: the later addition starts from 0 and gives 7.
  uint32_t c = 10;
  number::saturating_sub_assign(c, 10);
  number::saturating_add_assign(c, 7);
  EXPECT_EQ(c, 7u);
}

// Fills every request with ff, fe, fd and so on, and counts requests so that a test can tell
// whether randomness was used at all.
struct FixedBytesRng final : random::Generator {
  int draws = 0;
  void public_random_fill(std::span<uint8_t> d) override {
    ++draws;
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xff - i);
  }
  void private_random_fill(std::span<uint8_t>) override { ++draws; }
};

TEST(Numbers, RangeDrawTakesNoBytesForOneValue) {
  FixedBytesRng rng;
  EXPECT_EQ(random::gen_range_biased(rng, 7, 7), 7u);
  EXPECT_EQ(rng.draws, 0);
  // ff fe fd ... f8 little-endian, reduced modulo 10.
  const uint64_t raw = 0xf8f9fafbfcfdfeffull;
  // The range 10 to 19 holds ten values. `raw` ends in the decimal digit 7, so the draw is 17.
  EXPECT_EQ(random::gen_range_biased(rng, 10, 19), 10 + raw % 10);
  // The full range has 2^64 values, which 64 bits cannot hold, so the modulus is UINT64_MAX. `raw`
  // is smaller and comes back unchanged.
  EXPECT_EQ(random::gen_range_biased(rng, 0, UINT64_MAX), raw % UINT64_MAX);
  EXPECT_EQ(rng.draws, 2);
}

TEST(AddressScope, IpV6AndEmbeddedIpV4) {
  struct Case {
    const char *addr;
    const char *scope;
  };
  const Case cases[] = {
      {"::", "none"},
      {"::1", "Loopback"},
      {"::ffff:10.0.0.1", "Private"},
      {"::ffff:1.2.3.4", "Global"},
      {"64:ff9b::127.0.0.1", "Loopback"},
      {"::2", "none"},  // IPv4-compatible 0.0.0.2
      {"::10.1.2.3", "Private"},
      {"::1:0:1", "Global"},
      {"100::", "none"},
      {"100::1:0:0:0", "none"},
      {"100:0:0:1::", "Global"},
      {"2001:1::1", "Global"},
      {"2001:1::2", "Global"},
      {"2001:1::3", "none"},
      {"2001:1ff::1", "none"},
      {"2001:db8::1", "none"},
      {"2001:200::1", "none"},
      {"2001:200:1::1", "Global"},
      {"2001:201::1", "Global"},
      {"2001:db9::1", "Global"},
      {"fc00::1", "Private"},
      {"fdff::1", "Private"},
      {"fe80::1", "LinkLocal"},
      {"febf::1", "LinkLocal"},
      {"fec0::1", "Global"},
      {"ff02::1", "none"},
      {"2a00:1450::1", "Global"},
      {"::ffff:224.0.0.1", "Global"},
      {"::ffff:240.0.0.1", "none"},
      {"::ffff:255.255.255.255", "none"},
      {"::ffff:100.128.0.0", "Global"},
      {"::ffff:100.127.255.255", "Private"},
      {"::ffff:100.64.0.0", "Private"},
      {"::ffff:100.63.255.255", "Global"},
      {"::ffff:0.1.2.3", "none"},
      {"::ffff:169.254.1.1", "LinkLocal"},
      {"::ffff:172.16.0.1", "Private"},
      {"::ffff:172.31.255.255", "Private"},
      {"::ffff:172.32.0.1", "Global"},
      {"::ffff:192.0.0.9", "Global"},
      {"::ffff:192.0.0.10", "Global"},
      {"::ffff:192.0.0.11", "none"},
      {"::ffff:192.0.2.1", "none"},
      {"::ffff:192.168.1.1", "Private"},
      {"::ffff:198.18.0.1", "none"},
      {"::ffff:198.19.255.255", "none"},
      {"::ffff:198.20.0.1", "Global"},
      {"::ffff:198.51.100.1", "none"},
      {"::ffff:203.0.113.1", "none"},
      {"::ffff:233.252.0.1", "none"},
  };
  for (const Case &c : cases) EXPECT_EQ(scope_text(parse_v6(c.addr).unicast_scope()), c.scope) << c.addr;
  EXPECT_EQ(scope_text(parse_v4("127.0.0.1").unicast_scope()), "Loopback");
  EXPECT_EQ(scope_text(parse_v4("8.8.8.8").unicast_scope()), "Global");
}

TEST(AddressScope, UnmappedEqualityAndUnspecified) {
  auto s4 = [](const char *a, uint16_t p) { return SocketAddress::from(SocketAddressV4::create(parse_v4(a), p)); };
  auto s6 = [](const char *a, uint16_t p) { return SocketAddress::from(SocketAddressV6::create(parse_v6(a), p)); };
  struct Case {
    SocketAddress a, b;
    bool eq;
  };
  // `64:ff9b::a00:1` ends in the bytes 0a 00 00 01, which is 10.0.0.1. `::1` and `::` keep their
  // IPv6 meaning and match no IPv4 address, while `::2` does unmap to 0.0.0.2.
  const Case cases[] = {
      {s4("10.0.0.1", 443), s6("::ffff:10.0.0.1", 443), true},
      {s4("10.0.0.1", 443), s6("64:ff9b::a00:1", 443), true},
      {s6("::ffff:10.0.0.1", 443), s6("64:ff9b::a00:1", 443), true},
      {s4("10.0.0.1", 443), s6("::ffff:10.0.0.1", 80), false},
      {s6("::1", 443), s4("0.0.0.1", 443), false},
      {s6("::", 443), s4("0.0.0.0", 443), false},
      {s6("::2", 443), s4("0.0.0.2", 443), true},
      {s6("fe80::1", 443), s6("fe80::1", 443), true},
      {s6("fe80::1", 443), s6("fe80::2", 443), false},
      {s4("10.0.0.1", 443), s4("10.0.0.1", 443), true},
  };
  // Both directions are checked, since either side may be the one that needs unmapping.
  for (const Case &c : cases) {
    EXPECT_EQ(c.a.unmapped_eq(c.b), c.eq) << c.a.display() << " " << c.b.display();
    EXPECT_EQ(c.b.unmapped_eq(c.a), c.eq) << c.b.display() << " " << c.a.display();
  }
  // Plain equality (no mapped forms): a difference in either half of an
  // IPv6 address, in the first or last byte, or in the port alone.
  const Case plain[] = {
      {s6("fe80::1", 443), s6("fe80::1", 443), true},       {s6("fe80::1", 443), s6("fe90::1", 443), false},
      {s6("fe80::1", 443), s6("fe80::2", 443), false},      {s6("2001:db8::1", 443), s6("2001:db8::1", 444), false},
      {s4("10.0.0.1", 443), s4("10.0.0.1", 443), true},     {s4("10.0.0.1", 443), s4("11.0.0.1", 443), false},
      {s4("10.0.0.1", 443), s4("10.0.0.2", 443), false},    {s4("10.0.0.1", 443), s4("10.0.0.1", 444), false},
      {s4("0.0.0.0", 0), SocketAddress{}, true},
  };
  // No row mixes an IPv4 address with its embedded form, so `==` and `unmapped_eq` must agree.
  for (const Case &c : plain) {
    EXPECT_EQ(c.a == c.b, c.eq) << c.a.display() << " " << c.b.display();
    EXPECT_EQ(c.b == c.a, c.eq) << c.b.display() << " " << c.a.display();
    EXPECT_EQ(c.a.unmapped_eq(c.b), c.eq) << c.a.display() << " " << c.b.display();
  }

  // Only an address and port that are both zero count as unspecified; either one being set keeps
  // the value.
  EXPECT_TRUE(SocketAddressV4::create(parse_v4("0.0.0.0"), 443).filter_unspecified().has_value());
  EXPECT_FALSE(SocketAddressV4::create(parse_v4("0.0.0.0"), 0).filter_unspecified().has_value());
  EXPECT_TRUE(SocketAddressV4::create(parse_v4("1.2.3.4"), 0).filter_unspecified().has_value());
  EXPECT_FALSE(SocketAddressV6::create(parse_v6("::"), 0).filter_unspecified().has_value());
  EXPECT_TRUE(SocketAddressV6::create(parse_v6("::"), 1).filter_unspecified().has_value());
  EXPECT_TRUE(SocketAddressV6::create(parse_v6("::1"), 0).filter_unspecified().has_value());
}

}  // namespace
}  // namespace quic
