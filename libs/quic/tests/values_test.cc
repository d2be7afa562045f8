/*
 * Checks the small value types under the QUIC code against fixed texts, limits and reference
 * numbers: variable-length integers, times and durations, MTU settings, addresses and packet
 * headers, the Internet checksum and the keyed hash of connection ids. The tests stand alone, so
 * they may run in any order. The two hash tests and the connection id test share the constant
 * keys, and `sip` serves as the one-shot hash that split writes must match. Random loops use fixed
 * seeds, so a failing round comes back on the next run. Expected strings are compared whole, so a
 * change of wording or spacing in a display or debug text fails here.
 */
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "quic/connection.h"
#include "quic/event.h"
#include "quic/siphash.h"
#include "quic/inet.h"
#include "quic/time.h"
#include "test_util.h"

namespace quic {
namespace {

using test::hex;
using test::to_hex;

TEST(Values, VarIntRangeAndWidths) {
  EXPECT_TRUE(VarInt::try_from(VarInt::MAX).is_ok());
  EXPECT_EQ(VarInt::try_from(VarInt::MAX + 1).error().display(), "varint range exceeded");
  EXPECT_EQ(VarIntError{}.debug(), "VarIntError");
  // Two bits of the first byte hold the width, which leaves 6 bits in one byte and 14 in two. That
  // is why the steps lie at 63/64 and 16383/16384.
  EXPECT_EQ(VarInt::size_of(63), 1u);
  EXPECT_EQ(VarInt::size_of(64), 2u);
  EXPECT_EQ(VarInt::size_of(16383), 2u);
  EXPECT_EQ(VarInt::size_of(16384), 4u);
  EXPECT_EQ(VarInt::unchecked(5).debug(), "VarInt(5)");
  EXPECT_EQ(VarInt::max().step_up_saturating(), VarInt::max());
  EXPECT_FALSE(VarInt::max().checked_add(VarInt::unchecked(1)));
  // Every value survives encode/decode in its shortest form, and every
  // longer form decodes too.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    // The shift runs from 2 to 63, so a value stays below 2^62 and small ones come up as often as
    // large ones. Unshifted random numbers would almost never reach the one- and two-byte forms.
    uint64_t v = rng() >> (2 + rng() % 62);
    std::vector<uint8_t> out(8);
    EncoderBuffer b(out.data(), out.size());
    b.write_varint(VarInt::unchecked(v));
    ASSERT_EQ(b.len(), VarInt::size_of(v));
    DecoderBuffer d(out.data(), b.len());
    ASSERT_EQ(d.take_varint().value().value(), v);
    EncoderBuffer wide(out.data(), out.size());
    // The buffer is reused: the eight-byte form overwrites the short one, and a decoder must
    // accept it even for a value such as 5.
    wide.write_varint_forced(v, 8);
    DecoderBuffer d8(out.data(), 8);
    ASSERT_EQ(d8.take_varint().value().value(), v);
  }
  // 0x40 has the top bits 01, announcing a two-byte integer, but one byte is there. The error
  // carries the full length needed, 2, not the one byte that is lacking.
  auto two = hex("40");
  EXPECT_EQ(DecoderBuffer(two).take_varint().error(), DecoderError::eof(2));
}

TEST(Values, DecoderErrorTexts) {
  EXPECT_EQ(DecoderError::eof(4).display(), "unexpected eof: 4");
  EXPECT_EQ(DecoderError::eof(4).debug(), "UnexpectedEof(4)");
  EXPECT_EQ(DecoderError::bytes(2).display(), "unexpected bytes: 2");
  EXPECT_EQ(DecoderError::capacity().display(), "length could not be represented in platform's usize type");
  EXPECT_EQ(DecoderError::invariant("broken").display(), "broken");
  // The debug form puts the message in quotes inside the variant name, while display gives the
  // bare text.
  EXPECT_EQ(DecoderError::invariant("broken").debug(), "InvariantViolation(\"broken\")");
  EXPECT_EQ((CheckedRange{3, 7}).debug(), "3..7");
}

TEST(Values, Timestamps) {
  // 3723 s is 1 h, 2 min and 3 s. The fraction appears only when it is not zero, and hours run on
  // past 24 instead of turning into days.
  EXPECT_EQ(Timestamp::from_micros(3'723'000'000).display(), "1:02:03");
  EXPECT_EQ(Timestamp::from_micros(3'723'000'001).display(), "1:02:03.000001");
  EXPECT_EQ(Timestamp::from_micros(90'000'000'000).display(), "25:00:00");
  EXPECT_EQ(Timestamp::from_micros(3'723'000'000).debug(), "Timestamp(1:02:03)");
  EXPECT_EQ(Timestamp::from_micros(0).as_micros(), 1u);  // never zero
  Timestamp t = Timestamp::from_micros(10'000);
  // The receiver is the deadline and the argument the current time. A deadline 999 µs ahead
  // already counts as elapsed, one a full 1000 µs ahead does not, so timers may fire up to a
  // millisecond early.
  EXPECT_TRUE(Timestamp::from_micros(10'999).has_elapsed(t));
  EXPECT_FALSE(Timestamp::from_micros(11'000).has_elapsed(t));
  EXPECT_THROW((void)(t - Timestamp::from_micros(20'000)), wuk::Panic);
  EXPECT_EQ(Timestamp::from_micros(UINT64_MAX - 5).saturating_add(Duration::from_secs(1)).as_micros(), UINT64_MAX);
  // The largest idle timeout a peer can announce, armed on a late clock.
  Duration idle = Duration::from_millis(VarInt::MAX);
  // The timeout is about 2^62 ms, near 4.6e21 µs, which exceeds 64 bits before the clock is even
  // added. Clamping only the final addition would therefore be too late.
  EXPECT_EQ(Timestamp::from_micros(uint64_t{1} << 62).saturating_add(idle).as_micros(), UINT64_MAX);
  StdClock clock;
  EXPECT_GE(clock.get_time().as_micros(), 1u);
}

TEST(Values, Durations) {
  EXPECT_EQ(Duration::from_secs(10).debug(), "10s");
  EXPECT_EQ(Duration::from_millis(25).debug(), "25ms");
  // The text uses the largest unit that leaves a nonzero whole part and drops trailing zeros:
  // 166,500 µs becomes 166.5ms, not 0.1665s.
  EXPECT_EQ(Duration::from_micros(166'500).debug(), "166.5ms");
  EXPECT_EQ(Duration::from_nanos(500).debug(), "500ns");
  EXPECT_EQ(Duration::from_millis(1500).debug(), "1.5s");
  // The plain operators panic when a result leaves the range, below zero included. Callers that
  // may meet extreme values need the saturating forms, which clamp.
  EXPECT_THROW((void)(Duration::max() + Duration::from_nanos(1)), wuk::Panic);
  EXPECT_THROW((void)(Duration::from_secs(1) - Duration::from_secs(2)), wuk::Panic);
  EXPECT_THROW((void)(Duration::max() * 2), wuk::Panic);
  EXPECT_EQ(Duration::max().saturating_add(Duration::from_secs(1)), Duration::max());
  // Nanoseconds of a full second or more carry over: 1 s plus 1.5 s gives 2.5 s.
  EXPECT_EQ(Duration::create(1, 1'500'000'000), Duration::from_millis(2500));
  // Nanosecond counts on both sides of 2^64 (the 64-bit and the 128-bit
  // division), exact to the nanosecond, and saturation above the range.
  using u128 = unsigned __int128;
  const u128 top64 = UINT64_MAX;
  EXPECT_EQ(Duration::from_nanos_u128_saturating(top64), Duration::create(18'446'744'073, 709'551'615));
  EXPECT_EQ(Duration::from_nanos_u128_saturating(top64 + 1), Duration::create(18'446'744'073, 709'551'616));
  EXPECT_EQ(Duration::from_nanos_u128_saturating(u128{999'999'999}), Duration::from_nanos(999'999'999));
  EXPECT_EQ(Duration::from_nanos_u128_saturating(Duration::max().as_nanos() + 1), Duration::max());
  EXPECT_EQ(Duration::from_millis(333).saturating_mul(3), Duration::from_millis(999));
  // The nanosecond part gives 2,999,999,997, so 2 s carry into 15 s and 999,999,997 ns remain.
  EXPECT_EQ(Duration::create(5, 999'999'999).saturating_mul(3), Duration::create(17, 999'999'997));
  // 7 ns times 2^30 is 7,516,192,768 ns, too large for 32 bits. It carries 7 s and leaves
  // 516,192,768 ns, so the nanosecond product needs a wider type.
  EXPECT_EQ(Duration::create(uint64_t{1} << 20, 7).saturating_mul(1u << 30),
            Duration::create((uint64_t{1} << 50) + 7, 516'192'768));
  EXPECT_EQ(Duration::max().saturating_mul(2), Duration::max());
}

TEST(Values, AckDelayScaling) {
  ack::Settings s;
  s.ack_delay_exponent = 3;
  // The field counts units of 2^exponent µs: 25,000 µs / 8 = 3125. Division rounds down, so 7 µs
  // becomes 0.
  EXPECT_EQ(s.encode_ack_delay(Duration::from_millis(25)).value(), 3125u);
  EXPECT_EQ(s.encode_ack_delay(Duration::from_micros(7)).value(), 0u);
  EXPECT_EQ(s.encode_ack_delay(Duration::max()).value(), VarInt::MAX);  // beyond 2^62 µs: capped
  EXPECT_EQ(s.decode_ack_delay(VarInt::unchecked(3125)), Duration::from_millis(25));
  // A peer's largest field with the largest exponent saturates instead of overflowing.
  s.ack_delay_exponent = 20;
  // The scaled delay would be near 2^82 µs. Only a lower bound is checked, which leaves the exact
  // clamped value open.
  EXPECT_GT(s.decode_ack_delay(VarInt::max()), Duration::from_secs(1'000'000));
  s.ack_delay_exponent = 32;
  // The delay here is zero, so it is the exponent itself that is refused, not an overflowing
  // result.
  EXPECT_THROW(s.decode_ack_delay(VarInt{}), wuk::Panic);
}

TEST(Values, MtuBuilder) {
  EXPECT_TRUE(mtu::Builder().with_max_mtu(1200).is_err());
  // Only the base is set, yet the initial MTU comes out as 1400: an unset initial value rises from
  // its default of 1228 to keep base <= initial <= max.
  auto c = mtu::Builder().with_base_mtu(1400).value().build().value();
  EXPECT_EQ(c.initial_mtu, 1400);
  EXPECT_EQ(c.max_mtu, 1500);
  // The setter accepts 1600, and the conflict with the default maximum of 1500 shows up only in
  // build(). In the next check the base is already known, so the setter itself refuses 1300.
  EXPECT_TRUE(mtu::Builder().with_base_mtu(1600).value().build().is_err());
  EXPECT_TRUE(mtu::Builder().with_base_mtu(1400).value().with_initial_mtu(1300).is_err());
  auto d = mtu::Builder().build().value();
  EXPECT_EQ(d.base_mtu, 1228);
  EXPECT_EQ(d.initial_mtu, 1228);
  EXPECT_EQ(d.max_mtu, 1500);
  EXPECT_EQ(mtu::MtuError{}.display(),
            "MTU must have 1228 <= base_mtu (default: 1228) <= initial_mtu (default: 1228) <= max_mtu (default: 1500)");
  EXPECT_TRUE(mtu::InitialMtu::try_from(1227).is_err());
}

TEST(Values, EventForms) {
  auto id = hex("0a ff");
  EXPECT_EQ(event::ConnectionId{id}.debug(), "0x0aff");
  EXPECT_EQ(event::ConnectionId{}.debug(), "0x");
  IpV6Address lo;
  lo.octets[15] = 1;
  EXPECT_EQ(SocketAddress::from(SocketAddressV6::create(lo, 443)).display(), "[::1]:443");
  EXPECT_STREQ(event::display(event::EndpointType::Client), "client");
  auto bad = hex("61 ff 62");
  event::ConnectionCloseFrame f{10, 6, Bytes(bad)};
  // 0xff can't occur in UTF-8 and becomes U+FFFD, the bytes ef bf bd. The literal is split before
  // the last "b" because a hex escape takes in every hex digit that follows, and "\xbdb" would be
  // one escape.
  EXPECT_EQ(*f.reason_lossy_utf8(), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(f.debug(), "ConnectionCloseFrame { error_code: 10, frame_type: Some(6), reason: Some(\"a\xef\xbf\xbd" "b\") }");
  EXPECT_EQ((event::ConnectionCloseFrame{7, {}, {}}).debug(),
            "ConnectionCloseFrame { error_code: 7, frame_type: None, reason: None }");
  EXPECT_EQ(event::server_name_debug("example.com"), "\"example.com\"");
  SocketAddressView view{1, 443, lo.octets};
  EXPECT_EQ(view.to_addr().display(), "[::1]:443");
  EXPECT_EQ(U32::from(0x01020304).display(), "16909060");
  EXPECT_EQ(I16::from(-2).display(), "-2");
  // 70000 is above 65535, so narrowing reports an error instead of cutting off the high bits.
  EXPECT_TRUE(U32::from(70000).try_into<uint16_t>().is_err());
  EXPECT_EQ(U32::from(7).try_into<uint16_t>().value(), 7);
  EXPECT_EQ(NetworkInt<__int128>::from(-5).display(), "-5");
}

TEST(Inet, AddressTexts) {
  // Builds an address from eight 16-bit groups, high byte first as in network order, and returns
  // its text.
  auto v6 = [](std::initializer_list<uint16_t> groups) {
    IpV6Address a;
    int i = 0;
    for (uint16_t g : groups) {
      a.octets[2 * i] = static_cast<uint8_t>(g >> 8);
      a.octets[2 * i + 1] = static_cast<uint8_t>(g);
      ++i;
    }
    return a.display();
  };
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  // With six leading zero groups the last four octets are printed in dotted form; "::" and "::1"
  // above are the exceptions.
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 2}), "::0.0.0.2");
  // Zero runs after a nonzero group are written out in full, so these texts don't match the
  // shortened "1::1" style when compared as strings.
  EXPECT_EQ(v6({1, 0, 0, 0, 0, 0, 0, 1}), "1:0:0:0:0:0:0:1");
  EXPECT_EQ(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(SocketAddress{}.display(), "0.0.0.0:0");
  EXPECT_EQ((EtherType{{0x12, 0x34}}).display(), "[unknown 0x1234]");
  EXPECT_EQ((EtherType{{0x01, 0x02}}).display(), "[unknown 0x0102]");
  EXPECT_EQ((EtherType{{0x86, 0xdd}}).debug(), "EtherType(IPv6)");
  EXPECT_EQ((ip::Protocol{255}).display(), "[unknown 0xff]");
  EXPECT_EQ((ip::Protocol{136}).display(), "Lightweight User Datagram");
  EXPECT_EQ((ip::Protocol{17}).debug(), "ip::Protocol(User Datagram)");
  EXPECT_EQ((MacAddress{{0, 0x1b, 0x2c, 0xff, 1, 2}}).display(), "00:1b:2c:ff:01:02");
  EXPECT_EQ((SocketAddressV4::create({{127, 0, 0, 1}}, 80)).debug(), "SocketAddressV4(127.0.0.1:80)");
  EXPECT_STREQ(ecn_debug(ExplicitCongestionNotification::Ect0), "Ect0");

  // 0x4005 has the don't-fragment bit (0x4000) and offset 5 in the low 13 bits. Setting the
  // reserved bit gives 0xc005, and clearing it must restore 0x4005 with the neighbouring bits
  // untouched.
  ipv4::FlagFragment ff{{0x40, 0x05}};
  ff.set_reserved(true);
  EXPECT_TRUE(ff.reserved());
  EXPECT_TRUE(ff.dont_fragment());
  EXPECT_EQ(ff.fragment_offset(), 5);
  ff.set_reserved(false);
  EXPECT_EQ(ff.value(), 0x4005);
}

TEST(Inet, HeaderDebugForms) {
  auto bytes = hex("45 00 00 3c 1c 46 40 00 40 06 b1 e6 ac 10 0a 63 ac 10 0a 0c");
  ipv4::Header h;
  // The header is laid over raw network bytes, so its fields must stay in wire order without
  // padding, and it must not grow past the 20 bytes supplied.
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(h.debug(),
            "ipv4::Header { version: 4, header_len: 5, dscp: 0, ecn: 0, total_len: 60, id: 0x1c46, flags (reserved): "
            "false, flags (don't fragment): true, flags (more fragments): false, fragment_offset: 0, ttl: 64, "
            "protocol: ip::Protocol(Transmission Control), checksum: 0xb1e6, source: IPv4Address(172.16.10.99), "
            "destination: IPv4Address(172.16.10.12) }");
  // The header's own checksum verifies: summing it with the field in gives 0 (shown as 0xffff).
  Checksum c;
  c.write(bytes);
  EXPECT_EQ(c.finish(), 0xffff);
  // To compute a header checksum, its own field must count as zero; the result is then the b1 e6
  // that stood there.
  bytes[10] = bytes[11] = 0;
  Checksum c2;
  c2.write(bytes);
  EXPECT_EQ(c2.finish(), 0xb1e6);
  udp::Header u{{0x01, 0xbb}, {0xc3, 0x50}, {0, 20}, {0xab, 0xcd}};
  EXPECT_EQ(u.debug(), "udp::Header { source: 443, destination: 50000, len: 20, checksum: 0xabcd }");
  // The word 0x600fffff splits into 4 bits of version, 8 of traffic class (DSCP and ECN) and 20 of
  // flow label.
  ipv6::Vtcfl v{{0x60, 0x0f, 0xff, 0xff}};
  EXPECT_EQ(v.debug(), "ipv6::Vtf { version: 6, dscp: 0, ecn: 0, flow_label: 0xfffff }");
}

TEST(Inet, ChecksumRfc1071AndSplits) {
  Checksum empty;
  EXPECT_EQ(empty.accumulator(), 0u);
  EXPECT_EQ(empty.finish(), 0xffff);
  auto rfc = hex("00 01 f2 03 f4 f5 f6 f7");  // RFC 1071 section 3: sum ddf2, checksum 220d
  Checksum one;
  one.write(rfc);
  EXPECT_EQ(one.finish(), 0x220d);
  EXPECT_EQ(one.debug(), "Checksum(8717)");
  Checksum split;
  for (size_t i = 0; i < rfc.size(); i += 2) split.write(std::span<const uint8_t>(rfc).subspan(i, 2));
  EXPECT_EQ(split.finish(), 0x220d);
  // The bulk routines agree with the portable one on every length and split.
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    // Lengths reach 69,999, so some rounds go past the 65,536 bytes given to the sized routines
    // below, and only `write` sees the rest.
    std::vector<uint8_t> data(rng() % 70000);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    uint64_t ref = 0;
    auto tail = Checksum::write_sized_portable(ref, std::span<const uint8_t>(data).first(std::min<size_t>(data.size(), 65536)));
    (void)tail;
    uint64_t sse = 0, avx = 0;
    auto part = std::span<const uint8_t>(data).first(std::min<size_t>(data.size(), 65536));
    auto t1 = Checksum::write_sized_sse(sse, part);
    auto t2 = Checksum::write_sized_avx(avx, part);
    // The routines return the bytes they did not consume. Their sums are comparable only if they
    // stopped at the same place, with less than 16 bytes left.
    ASSERT_EQ(t1.size(), t2.size());
    ASSERT_LT(t1.size(), 16u);
    // Raw accumulators may differ in how carries are spread, so they are folded to 16 bits first:
    // 0x12345 becomes 0x2345 + 1 = 0x2346.
    auto fold = [](uint64_t a) {
      while (a >> 16) a = (a & 0xffff) + (a >> 16);
      return a;
    };
    ASSERT_EQ(fold(sse), fold(avx));
    ASSERT_EQ(fold(sse), fold(ref));
    Checksum whole, pieces;
    whole.write(data);
    size_t at = 0;
    while (at < data.size()) {
      // Pieces of 1 to 100 bytes can be odd, so a 16-bit word may be split between two writes and
      // the checksum must remember which half comes next.
      size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 100);
      pieces.write(std::span<const uint8_t>(data).subspan(at, n));
      at += n;
    }
    ASSERT_EQ(whole.finish(), pieces.finish());
  }
}

// SipHash-1-3 reference values (Python's bytes hash, which is SipHash-1-3:
// the all-zero key under PYTHONHASHSEED=0, the key below under seed 1).
constexpr hash::SipKey kZeroKey{0, 0};
constexpr hash::SipKey kSeed1Key{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL};  // 29 23 be 84 ... e9 eb

// Hashes a message in a single write.
uint64_t sip(const hash::SipKey &k, const std::vector<uint8_t> &m) {
  hash::SipHasher13 h(k);
  h.write(m.data(), m.size());
  return h.finish();
}

TEST(SipHash13, ReferenceValues) {
  struct Case {
    const char *message;
    uint64_t zero_key, seed1_key;
  };
  // The lengths 1, 7, 8, 9, 15, 16, 17 and 63 lie around the 8-byte block of SipHash, where
  // leftover bytes and the final length byte are easiest to get wrong.
  const Case cases[] = {
      {"00", 7541581120933061747ULL, 17065235956288562361ULL},
      {"00010203040506", 3389392686435873370ULL, 18236736804435172831ULL},
      {"0001020304050607", 16921169381604339434ULL, 13886132150625426689ULL},
      {"000102030405060708", 8471974163824919394ULL, 2344715530062788472ULL},
      {"000102030405060708090a0b0c0d0e", 17514137373579004394ULL, 18052565166098840147ULL},
      {"000102030405060708090a0b0c0d0e0f", 9904005486622393783ULL, 1362851826532315138ULL},
      {"000102030405060708090a0b0c0d0e0f10", 5225236159122152477ULL, 11482969739465166975ULL},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"
       "3435363738393a3b3c3d3e",
       4061470857350050649ULL, 6061935483272200820ULL},
  };
  for (const Case &c : cases) {
    auto m = test::hex(c.message);
    EXPECT_EQ(sip(kZeroKey, m), c.zero_key) << c.message;
    EXPECT_EQ(sip(kSeed1Key, m), c.seed1_key) << c.message;
  }
}

TEST(SipHash13, SplitWritesGiveTheSameHash) {
  std::mt19937_64 rng(3);
  for (int iter = 0; iter < 500; ++iter) {
    std::vector<uint8_t> m(rng() % 70);
    for (auto &x : m) x = static_cast<uint8_t>(rng());
    hash::SipHasher13 h(kSeed1Key);
    for (size_t at = 0; at < m.size();) {
      // A piece has 0 to 11 bytes, so empty writes, partial blocks and writes that cross a block
      // boundary all have to leave the hash unchanged.
      size_t n = std::min<size_t>(rng() % 12, m.size() - at);
      h.write(m.data() + at, n);
      at += n;
    }
    ASSERT_EQ(h.finish(), sip(kSeed1Key, m));
  }
}

TEST(ConnectionIdHash, LengthThenBytesUnderTheKey) {
  ConnectionIdHash zero{kZeroKey}, seeded{kSeed1Key};
  auto id3 = LocalId::try_from(test::hex("01 02 03")).value();
  EXPECT_EQ(zero(id3), 8086395815454877121ULL);  // SipHash-1-3 of 03 00 00 00 00 00 00 00 01 02 03
  EXPECT_EQ(seeded(id3), 11406038733049412721ULL);
  auto id20 = PeerId::try_from(test::hex("000102030405060708090a0b0c0d0e0f10111213")).value();
  EXPECT_EQ(zero(id20), 13297209148664902849ULL);
  EXPECT_EQ(seeded(id20), 4674410799616991002ULL);
  // An empty id is valid and still hashes its length.
  auto empty = InitialId::try_from({}).value();
  EXPECT_EQ(zero(empty), 13646096770106105413ULL);
  EXPECT_EQ(seeded(empty), 10908329647112182908ULL);
  // The same bytes under another id type hash alike; a prefix does not.
  EXPECT_EQ(zero(UnboundedId::try_from(test::hex("01 02 03")).value()), zero(id3));
  // The length goes in first, 2 here against 3, so a shorter id is not merely an earlier state of
  // the longer one's hash.
  EXPECT_NE(zero(LocalId::try_from(test::hex("01 02")).value()), zero(id3));
}

TEST(ConnectionIdHash, ProcessKeyIsRandomAndStable) {
  const hash::SipKey &k = hash::process_key();
  // Equal addresses show that there is one key object. A key that changed between calls would make
  // entries of existing maps impossible to find.
  EXPECT_EQ(&k, &hash::process_key());
  EXPECT_FALSE(k.k0 == 0 && k.k1 == 0);
  ConnectionIdHash h;
  EXPECT_EQ(h.key.k0, k.k0);
  EXPECT_EQ(h.key.k1, k.k1);
  // The map default-constructs its hasher, which takes the process key as `h` does above, so
  // inserting and looking up agree.
  std::unordered_map<LocalId, int, ConnectionIdHash> map;
  for (uint8_t i = 0; i < 50; ++i) map.emplace(LocalId::try_from(std::vector<uint8_t>(8, i)).value(), i);
  EXPECT_EQ(map.at(LocalId::try_from(std::vector<uint8_t>(8, 42)).value()), 42);
}

TEST(XdpEncoderState, Default) {
  xdp::encoder::State s;
  EXPECT_EQ(s.checksum.accumulator(), 0u);
  // Finishing here and writing more below works only because `finish` leaves the accumulator as it
  // was.
  EXPECT_EQ(s.checksum.finish(), 0xFFFF);
  EXPECT_EQ(s.ipv4_id_counter, 0);
  EXPECT_TRUE(s.ipv4_checksum);
  // Its checksum uses the process's bulk routine like any other.
  std::vector<uint8_t> words = test::hex("00 01 f2 03 f4 f5 f6 f7");
  Checksum plain;
  plain.write(words);
  s.checksum.write(words);
  EXPECT_EQ(s.checksum.finish(), plain.finish());
}

}  // namespace
}  // namespace quic
