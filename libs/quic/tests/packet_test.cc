/*
 * Tests the packet layer: packet-number truncation and expansion, the duplicate-detection window,
 * header decoding, and the builders for stateless resets, Retry packets and Length fields.
 * Decoding tests turn a hex string into a byte vector, pass it through dec to decode_packet, and
 * compare the fields, the leftover bytes or the exact DecoderError. The decoded packet holds spans
 * over that vector, so the vector has to stay alive while the packet is read. Packet-number tests
 * build their inputs with pn and trunc, which fill in the ApplicationData space.
 */
#include <gtest/gtest.h>

#include <random>

#include "quic/connection.h"
#include "quic/packet.h"
#include "test_util.h"

namespace quic {
namespace {

using test::hex;
using test::to_hex;

PacketNumber pn(uint64_t n, PacketNumberSpace s = PacketNumberSpace::ApplicationData) {
  return PacketNumber::create(s, n);
}

// Decodes the first packet of `bytes` with a local ID length of `len`.
Result<DecodedMut<ProtectedPacket>, DecoderError> dec(std::vector<uint8_t> &bytes, size_t len) {
  static const ConnectionInfo info{};
  // The local ID length matters to short headers only, because they carry no length byte for their
  // connection ID. Long headers state both lengths themselves.
  return decode_packet(bytes, info, connection::id::Format(len));
}

// The value must already be cut to the given number of bytes, since nothing here masks it.
TruncatedPacketNumber trunc(uint32_t v, uint8_t bytes) {
  return {PacketNumberLen{PacketNumberSpace::ApplicationData, bytes}, v};
}

TEST(PacketNumbers, TextsAndStepping) {
  EXPECT_EQ(pn(17).debug(), "PacketNumber(ApplicationData, 17)");
  EXPECT_EQ(pn(17).display(), "17");
  PacketNumber max = pn(VarInt::MAX, PacketNumberSpace::Handshake);
  // VarInt::MAX is the last packet number, 2^62 - 1, so next() has nothing to return, while the
  // saturating step stays put and keeps its space.
  EXPECT_FALSE(max.next());
  EXPECT_EQ(max.step_up_saturating(), max);
  EXPECT_EQ(max.step_up_saturating().space(), PacketNumberSpace::Handshake);
  EXPECT_EQ(pn(0).step_down_saturating(), pn(0));
  // The parentheses around the braced value keep its comma from splitting the macro argument.
  EXPECT_EQ((PacketNumberLen{PacketNumberSpace::Initial, 2}).debug(), "PacketNumberLen { space: Initial, value: U16 }");
  EXPECT_EQ(ProtectedPacketNumber{}.debug(), "ProtectedPacketNumber");
}

TEST(PacketNumbers, ExpansionRfcExampleAndWindowEdges) {
  // RFC 9000 appendix A.3.
  EXPECT_EQ(decode_packet_number(pn(0xa82f30ea), trunc(0x9b32, 2)).as_u64(), 0xa82f9b32u);
  // The rows follow from the number expected next, largest + 1. For 0x2ef that is 0x2f0, and one
  // byte gives a window of 0x100 and a half window of 0x80. Truncated 0x70 gives the candidate
  // 0x270, which is not above 0x2f0 - 0x80, so a whole window is added: 0x370. With 0x71 the
  // candidate 0x271 is just inside and stays.
  struct Case {
    uint64_t largest;
    uint32_t truncated;
    uint8_t bytes;
    uint64_t expected;
  } cases[] = {
      {0x2ef, 0x70, 1, 0x370},   // candidate exactly half a window below: moves up
      {0x2ef, 0x71, 1, 0x271},   // one above that: stays
      {0x1ff, 0x80, 1, 0x280},   // candidate exactly half a window above: stays
      {0x1ff, 0x81, 1, 0x181},   // one above that: moves down
      {0, 0xff, 1, 0xff},        // cannot move below zero
      {VarInt::MAX - 1, 0xff, 1, VarInt::MAX},
      {VarInt::MAX, 0x00, 1, VarInt::MAX},  // beyond 2^62 - 1: capped
      {0xffff, 0x0000, 2, 0x10000},
      {0xa82f30ea, 0x30eb, 2, 0xa82f30eb},
      {0x12345678, 0x12345679, 4, 0x12345679},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.largest);
    PacketNumber r = decode_packet_number(pn(c.largest), trunc(c.truncated, c.bytes));
    EXPECT_EQ(r.as_u64(), c.expected);
    EXPECT_EQ(r.space(), PacketNumberSpace::ApplicationData);
  }
}

TEST(PacketNumbers, TruncationRange) {
  auto len = [](uint64_t acked, uint64_t n) { return derive_truncation_range(pn(acked), pn(n)); };
  // A length fits while twice the distance from the acknowledged number is below the window. 2 *
  // 127 = 254 fits the 256 values of one byte, and 2 * 128 = 256 needs a second byte. Four bytes
  // end the same way at a distance of 2^31, where no length is left.
  EXPECT_EQ(len(0, 127)->bytes, 1);
  EXPECT_EQ(len(0, 128)->bytes, 2);
  EXPECT_EQ(len(0, (1u << 15) - 1)->bytes, 2);
  EXPECT_EQ(len(0, 1u << 15)->bytes, 3);
  EXPECT_EQ(len(0, (uint64_t{1} << 31) - 1)->bytes, 4);
  EXPECT_FALSE(len(0, uint64_t{1} << 31));
  // A number below the largest acknowledged one has no length either.
  EXPECT_FALSE(len(10, 9));
  // Whatever length is chosen, the receiver expands it back.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t acked = rng() % (uint64_t{1} << 40);
    // The distance stays below 2^30 because the exponent is at most 30, so four bytes are always
    // enough and the ASSERT_TRUE below can demand a length.
    uint64_t n = acked + rng() % (uint64_t{1} << (rng() % 31));
    auto l = derive_truncation_range(pn(acked), pn(n));
    ASSERT_TRUE(l);
    // Keeps the low 8 * bytes bits. The one being shifted is 64 bits wide, so the shift by 32 for
    // a four-byte length is well defined.
    uint32_t t = static_cast<uint32_t>(n & ((uint64_t{1} << (8 * l->bytes)) - 1));
    ASSERT_EQ(decode_packet_number(pn(acked), {*l, t}).as_u64(), n) << acked << " " << n;
  }
}

TEST(SlidingWindow, DuplicatesAndAge) {
  SlidingWindow w;
  // With 200 as the right edge, the window also covers the 128 numbers below it, 72 to 199. That
  // makes 72 the oldest number still accepted and 71 the first that is too old.
  ASSERT_TRUE(w.insert(pn(200)).is_ok());
  EXPECT_EQ(w.check(pn(200)).error(), SlidingWindowError::Duplicate);
  // check only asks and records nothing, which is why the insert of the same number still succeeds
  // on the next line.
  EXPECT_TRUE(w.check(pn(72)).is_ok());
  EXPECT_TRUE(w.insert(pn(72)).is_ok());
  EXPECT_EQ(w.insert(pn(72)).error(), SlidingWindowError::Duplicate);
  EXPECT_EQ(w.insert(pn(71)).error(), SlidingWindowError::TooOld);
  EXPECT_TRUE(w.insert(pn(201)).is_ok());
  EXPECT_EQ(w.right_edge()->as_u64(), 201u);
  EXPECT_EQ(w.window() & 1, 1u);  // 200 at bit 0
  EXPECT_TRUE(w.insert(pn(500)).is_ok());
  // The jump from 201 to 500 is longer than the 128-bit window, so every bit is shifted out. The
  // edge itself has no bit in the window, which leaves it at zero.
  EXPECT_EQ(w.window(), 0u);
  EXPECT_TRUE(w.check(pn(201)).is_err());  // too old now
  EXPECT_TRUE(w.check(pn(499)).is_ok());
}

TEST(SlidingWindow, EvictedSets) {
  auto evicted = [](uint64_t first, uint64_t second) {
    SlidingWindow w;
    (void)w.insert(pn(first));
    // The evicted set holds numbers that leave the window without ever having been received.
    return w.insert_with_evicted(pn(second)).value();
  };
  // Moving the edge to 201 makes 73 the oldest number covered, so just 72 drops out.
  EXPECT_EQ(evicted(200, 201).debug(), "{72}");
  auto big = evicted(200, 330).to_vector();
  // An edge of 330 covers 202 to 329, so the whole old window of 128 numbers leaves at once. 200
  // is not among them because it was received.
  ASSERT_EQ(big.size(), 128u);
  EXPECT_EQ(big.front().as_u64(), 72u);
  EXPECT_EQ(big.back().as_u64(), 199u);
  // Nothing lies below packet number 0, so the positions under it are not reported as evicted.
  EXPECT_TRUE(evicted(0, 300).to_vector().empty());
  SlidingWindow w;
  (void)w.insert(pn(10));
  // A number below the edge fills a gap and does not move the window, so nothing can be evicted.
  EXPECT_TRUE(w.insert_with_evicted(pn(5)).value().to_vector().empty());
}

// Writes a long header back from decoded fields.
std::vector<uint8_t> reencode(const ProtectedPacket &p) {
  // The 16 spare bytes are slack for the encoder; the resize at the end cuts the vector to what
  // was written.
  std::vector<uint8_t> out(p.packet.size() + 16);
  EncoderBuffer b(out.data(), out.size());
  b.write_u8(p.first_byte);
  // A short header has neither a version nor ID length bytes; its destination ID follows the first
  // byte directly. It has no source ID, so source_connection_id() is dereferenced in the
  // long-header branch alone.
  if (p.kind == ProtectedPacket::Kind::Short) {
    b.write_bytes(p.destination_connection_id());
  } else {
    b.write_u32(p.version);
    b.write_u8(static_cast<uint8_t>(p.dcid.len()));
    b.write_bytes(p.destination_connection_id());
    b.write_u8(static_cast<uint8_t>(p.scid.len()));
    b.write_bytes(*p.source_connection_id());
  }
  switch (p.kind) {
    case ProtectedPacket::Kind::VersionNegotiation: b.write_bytes(p.supported_versions); break;
    case ProtectedPacket::Kind::Retry:
      b.write_bytes(p.token_bytes());
      b.write_bytes(p.retry_tag);
      break;
    case ProtectedPacket::Kind::Short: b.write_bytes(p.packet.subspan(p.header_len)); break;
    // Initial, 0-RTT and Handshake packets end in a Length field and a payload, and an Initial
    // puts its token before them.
    default:
      if (p.kind == ProtectedPacket::Kind::Initial) {
        b.write_varint(VarInt::unchecked(p.token.len()));
        b.write_bytes(p.token_bytes());
      }
      // Length counts everything after the header, the packet number included. The varint is built
      // from the value alone, so an input that used a longer encoding than necessary would not
      // come back byte for byte; the examples use one-byte forms.
      b.write_varint(VarInt::unchecked(p.packet.size() - p.header_len));
      b.write_bytes(p.packet.subspan(p.header_len));
  }
  out.resize(b.len());
  return out;
}

TEST(HeaderDecoding, EveryHeaderForm) {
  // The leading 08 is the ID's length byte, so this string is for long headers only.
  const std::string dcid = "08 83 94 c8 f0 3e 51 57 08";
  struct Example {
    ProtectedPacket::Kind kind;
    std::string bytes;
  } examples[] = {
      {ProtectedPacket::Kind::Initial, "c3 00 00 00 01 " + dcid + " 00 02 aa bb 05 00 00 00 01 11"},
      {ProtectedPacket::Kind::ZeroRtt, "d1 00 00 00 01 " + dcid + " 04 01 02 03 04 03 00 01 22"},
      {ProtectedPacket::Kind::Handshake, "e0 00 00 00 01 00 04 01 02 03 04 02 07 33"},
      {ProtectedPacket::Kind::Retry,
       "f0 00 00 00 01 00 04 0a 0b 0c 0d 74 6f 6b 65 6e 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
      {ProtectedPacket::Kind::VersionNegotiation, "80 00 00 00 00 " + dcid + " 00 00 00 00 01 ff 00 00 1d"},
      {ProtectedPacket::Kind::Short, "41 01 02 03 04 05 06 07 08 09"},
  };
  for (const auto &ex : examples) {
    SCOPED_TRACE(ex.bytes);
    auto bytes = hex(ex.bytes);
    auto r = dec(bytes, 4);
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    const ProtectedPacket &p = r.value().value;
    EXPECT_EQ(p.kind, ex.kind);
    // Nothing may be left over: a packet with a Length ends exactly at the datagram's end in these
    // examples, and the kinds without one take all remaining bytes.
    EXPECT_TRUE(r.value().rest.empty());
    EXPECT_EQ(to_hex(reencode(p)), to_hex(bytes));
  }
}

TEST(HeaderDecoding, FieldsAndCoalescedPackets) {
  auto bytes = hex("c3 00 00 00 01 04 aa bb cc dd 02 ee ff 01 99 02 07 08 | e0 00 00 00 01 00 00 01 42 | 00 00");
  auto r = dec(bytes, 4);
  ASSERT_TRUE(r.is_ok());
  const auto &p = r.value().value;
  EXPECT_EQ(p.kind, ProtectedPacket::Kind::Initial);
  EXPECT_EQ(p.version, 1u);
  EXPECT_EQ(to_hex({p.destination_connection_id().begin(), p.destination_connection_id().end()}), "aa bb cc dd");
  EXPECT_EQ(to_hex({p.source_connection_id()->begin(), p.source_connection_id()->end()}), "ee ff");
  EXPECT_EQ(to_hex({p.token_bytes().begin(), p.token_bytes().end()}), "99");
  // 1 first byte, 4 of version, 1 + 4 for the destination ID, 1 + 2 for the source ID, 1 + 1 for
  // the token and 1 of Length make 16. The two payload bytes bring the packet to 18.
  EXPECT_EQ(p.header_len, 16u);
  EXPECT_EQ(p.packet.size(), 18u);
  // The ID is kept as a range of offsets into the packet: its length byte sits at 5, its bytes at
  // 6 to 9.
  EXPECT_EQ(p.dcid.debug(), "6..10");
  std::vector<uint8_t> rest(r.value().rest.begin(), r.value().rest.end());
  auto r2 = dec(rest, 4);
  ASSERT_TRUE(r2.is_ok());
  EXPECT_EQ(r2.value().value.kind, ProtectedPacket::Kind::Handshake);
  EXPECT_EQ(r2.value().value.packet.size(), 9u);
  // The two trailing zero bytes are handed back undecoded; a further call would have to judge
  // them.
  EXPECT_EQ(r2.value().rest.size(), 2u);

  auto vn = hex("80 00 00 00 00 00 00 00 00 00 01 ff 00 00 1d");
  auto v = dec(vn, 0).value().value;
  VersionNegotiationIterator it(v.supported_versions);
  EXPECT_EQ(*it.next(), 1u);
  EXPECT_EQ(*it.next(), 0xff00001du);
  EXPECT_FALSE(it.next());
}

TEST(HeaderDecoding, Errors) {
  auto decode = [](const std::string &h) {
    auto bytes = hex(h);
    auto r = dec(bytes, 4);
    // EXPECT is used because the ASSERT macros return void and cannot stand in a lambda that
    // returns a value.
    EXPECT_TRUE(r.is_err());
    return r.is_err() ? r.error() : DecoderError{};
  };
  // Connection IDs may be up to 20 bytes long, so these are the first length refused (0x15) and
  // the last one accepted (0x14).
  std::string id21, id20;
  for (int i = 0; i < 21; ++i) id21 += "ab ";
  for (int i = 0; i < 20; ++i) id20 += "ab ";
  EXPECT_EQ(decode("e0 00 00 00 01 15 " + id21 + "00 00"),
            DecoderError::invariant("destination connection exceeds max length"));
  EXPECT_EQ(decode("e0 00 00 00 01 00 15 " + id21 + "00"),
            DecoderError::invariant("source connection exceeds max length"));
  // Each row: bytes, local ID length, the error.
  struct Row {
    std::string bytes;
    size_t local_len;
    // eof carries the size of the read that failed, not the number of bytes missing: an ID length
    // of 0x1e with five bytes present gives eof(30). An absent Length varint gives eof(0), while
    // one whose first byte announces two bytes gives eof(2).
    DecoderError error;
  } rows[] = {
      {"e0 00 00 00 01 1e 01 02 03 04 05", 4, DecoderError::eof(30)},
      {"e0 00 00 00 01", 4, DecoderError::eof(1)},
      {"e0 00 00 00 01 00 00", 4, DecoderError::eof(0)},
      {"e0 00 00 00 01 00 00 40", 4, DecoderError::eof(2)},
      {"e0 00 00 00 01 00 00 05 01 02", 4, DecoderError::eof(5)},  // Length beyond the datagram
      {"c0 00 00 00 01 00 00 05 01", 4, DecoderError::eof(5)},     // Initial token cut short
      {"c0", 4, DecoderError::eof(4)},
      {"c0 00 00 00", 4, DecoderError::eof(4)},
      {"80 00 00", 4, DecoderError::eof(4)},
      {"00 01 02 03 04", 4, DecoderError::invariant("invalid packet")},
      {"3f 01 02 03 04", 4, DecoderError::invariant("invalid packet")},
      {"80 00 00 00 01 00 00", 4, DecoderError::invariant("invalid version negotiation packet")},
      {"80 00 00 00 00 00 00", 4, DecoderError::invariant("missing at least one version")},
      {"f3 00 00 00 00 00 00 00 00 00 01 00 00", 4, DecoderError::invariant("invalid payload length")},
      {"80 00 00 00 00", 4, DecoderError::eof(1)},
      {"80 00 00 00 00 04 01", 4, DecoderError::eof(4)},
      {"80 00 00 00 00 15 " + id21 + "00 00 00 00 01", 4,
       DecoderError::invariant("destination connection exceeds max length")},
      {"80 00 00 00 00 00 15 " + id21 + "00 00 00 01", 4,
       DecoderError::invariant("source connection exceeds max length")},
      {"f0 00 00 00 01 00 00 01 02", 4, DecoderError::invariant("Token cannot be empty")},
      {"f0 00 00 00 01 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", 4,
       DecoderError::invariant("Token cannot be empty")},
      {"f0 00 00 00 01 15 " + id21 + "00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", 4,
       DecoderError::invariant("destination connection exceeds max length")},
      {"41 01 02", 4, DecoderError::invariant("invalid connection id")},
      {"41 " + id21, 21, DecoderError::invariant("destination connection exceeds max length")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.bytes);
    auto bytes = hex(row.bytes);
    auto r = dec(bytes, row.local_len);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), row.error) << r.error().debug();
  }
  // Besides the 20-byte ID, this shows that a Length of zero passes at this stage.
  auto ok20 = hex("e0 00 00 00 01 14 " + id20 + "00 00");
  EXPECT_TRUE(dec(ok20, 4).is_ok());
  std::vector<uint8_t> empty;
  EXPECT_EQ(dec(empty, 4).error(), DecoderError::eof(1));
}

TEST(HeaderDecoding, DispatchEdges) {
  std::string id21;
  for (int i = 0; i < 21; ++i) id21 += "cd ";
  // An Initial's IDs are bounded only by the bytes present.
  auto initial = hex("c0 00 00 00 01 15 " + id21 + "00 00 02 aa bb");
  auto i = dec(initial, 4);
  ASSERT_TRUE(i.is_ok()) << i.error().debug();
  EXPECT_EQ(i.value().value.destination_connection_id().size(), 21u);

  // A version of zero selects version negotiation whatever the type bits say, so even 0xf3, which
  // would otherwise be a Retry, takes this path.
  for (const char *first : {"80", "f3"}) {
    SCOPED_TRACE(first);
    auto vn = hex(std::string(first) + " 00 00 00 00 01 aa 01 bb 00 00 00 01 da da da da | ff");
    // Dropping the trailing ff leaves 8 bytes, two whole versions. A list that is not a multiple
    // of four bytes is refused.
    vn.pop_back();
    auto r = dec(vn, 4);
    ASSERT_TRUE(r.is_ok()) << r.error().debug();
    EXPECT_EQ(r.value().value.kind, ProtectedPacket::Kind::VersionNegotiation);
    EXPECT_EQ(r.value().value.supported_versions.size(), 8u);
    EXPECT_TRUE(r.value().rest.empty());
  }

  auto retry = hex("f0 00 00 00 01 00 00 77 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
  auto r = dec(retry, 4);
  ASSERT_TRUE(r.is_ok());
  // A Retry has no token length. The last 16 bytes are the integrity tag and whatever precedes
  // them is the token, here one byte of 17.
  EXPECT_EQ(to_hex({r.value().value.token_bytes().begin(), r.value().value.token_bytes().end()}), "77");
  EXPECT_EQ(r.value().value.retry_tag.size(), 16u);

  // The spin bit is read as sent; key phase and packet-number length stay masked.
  auto spin = hex("67 01 02 03 04 05 06 07 08");
  auto s1 = dec(spin, 4);
  ASSERT_TRUE(s1.is_ok());
  EXPECT_TRUE(s1.value().value.spin_bit);
  EXPECT_EQ(s1.value().value.header_len, 5u);
  auto nospin = hex("47 01 02 03 04 05");
  EXPECT_FALSE(dec(nospin, 4).value().value.spin_bit);
}

TEST(HeaderDecoding, ProtectionSample) {
  auto bytes = hex("41 01 02 03 04 aa bb cc");
  // The sample starts four bytes after the header, whatever the packet number's real length. Only
  // three bytes follow the 5-byte header here, so skipping those four fails before any sample is
  // read.
  EXPECT_EQ(header_protection_sample(bytes, 5, 16).error(), DecoderError::eof(4));
  EXPECT_EQ(header_protection_sample(bytes, 9, 16).error(), DecoderError::eof(9));
  // Exactly enough for a 16-byte sample at offset 5 + 4 = 9, so asking for 17 bytes fails.
  std::vector<uint8_t> longer(5 + 4 + 16, 0x11);
  longer[9] = 0x77;
  auto s = header_protection_sample(longer, 5, 16);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s.value()[0], 0x77);
  EXPECT_EQ(header_protection_sample(longer, 5, 17).error(), DecoderError::eof(17));
  ProtectedPayload pp{5, longer};
  EXPECT_EQ(pp.debug(), "ProtectedPayload { header_len: 5, buffer_len: 25 }");
  std::vector<uint8_t> mut(longer);
  EncryptedPayload ep{5, {PacketNumberSpace::ApplicationData, 2}, mut};
  auto [h, rest] = ep.split_mut();
  // The first part is the header plus the two-byte packet number, 5 + 2, and the remaining 18
  // bytes are the payload.
  EXPECT_EQ(h.size(), 7u);
  EXPECT_EQ(rest.size(), 18u);
  EXPECT_EQ(ep.debug(),
            "EncryptedPayload { header_len: 5, packet_number_len: PacketNumberLen { space: ApplicationData, value: U16 }, "
            "buffer_len: 25 }");
}

// A predictable generator: the bytes count up and wrap after 255. Both fill methods share the
// counter, so a test can tell from next whether anything was drawn.
struct CountingRng : random::Generator {
  uint8_t next = 0;
  void public_random_fill(std::span<uint8_t> d) override {
    for (auto &b : d) b = next++;
  }
  void private_random_fill(std::span<uint8_t> d) override { public_random_fill(d); }
};

TEST(Builders, RandomRange) {
  CountingRng rng;
  EXPECT_EQ(random::gen_range_biased(rng, 7, 7), 7u);
  EXPECT_EQ(rng.next, 0);  // nothing drawn
  for (int i = 0; i < 20; ++i) {
    uint64_t v = random::gen_range_biased(rng, 10, 13);
    // Both bounds are inclusive.
    EXPECT_GE(v, 10u);
    EXPECT_LE(v, 13u);
  }
  (void)random::gen_range_biased(rng, 0, UINT64_MAX);
}

TEST(Builders, StatelessReset) {
  stateless_reset::Token token;
  for (int i = 0; i < 16; ++i) token[i] = static_cast<uint8_t>(0xe0 + i);
  CountingRng rng;
  std::vector<uint8_t> buf(200, 0);
  for (int i = 0; i < 50; ++i) {
    auto n = stateless_reset::encode_packet(token, 16, 100, rng, buf);
    ASSERT_TRUE(n);
    // A reset must be shorter than the packet that triggered it, hence 99 for a trigger of 100,
    // and is at least 42 bytes with a 16-byte tag.
    EXPECT_GE(*n, 42u);
    EXPECT_LE(*n, 99u);
    EXPECT_EQ(buf[0] & 0xc0, 0x40);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), buf.begin() + static_cast<long>(*n) - 16));
  }
  std::vector<uint8_t> untouched(100, 0xaa);
  // A trigger of 42 would allow at most 41 bytes, below the minimum, so nothing is sent and the
  // buffer is left as it was.
  EXPECT_FALSE(stateless_reset::encode_packet(token, 16, 42, rng, untouched));
  EXPECT_EQ(untouched, std::vector<uint8_t>(100, 0xaa));
  std::vector<uint8_t> small(41);
  EXPECT_FALSE(stateless_reset::encode_packet(token, 16, 1000, rng, small));
}

TEST(Builders, RetryFromInitialAndLengthCursor) {
  auto bytes = hex("c3 00 00 00 01 04 aa bb cc dd 02 ee ff 00 01 00");
  auto p = dec(bytes, 4).value().value;
  uint8_t fresh[] = {1, 2, 3, 4, 5, 6, 7, 8};
  Retry r = Retry::from_initial(p, fresh);
  EXPECT_EQ(r.first_byte, 0xff);
  EXPECT_EQ(r.version, 1u);
  // The IDs swap roles: the Retry goes to the client's source ID and carries the fresh ID as its
  // own source.
  EXPECT_EQ(to_hex({r.destination_connection_id.begin(), r.destination_connection_id.end()}), "ee ff");
  EXPECT_EQ(r.source_connection_id.size(), 8u);
  EXPECT_TRUE(r.retry_token.empty());
  EXPECT_EQ(r.integrity_tag, Retry::EMPTY_TAG);

  std::vector<uint8_t> out(8, 0);
  // The field keeps the width reserved for the largest expected length, so 5 is written as 40 05
  // although one byte would hold it. Shrinking it would shift the bytes that follow.
  LongPayloadLenCursor{2, 1000}.update(out, 5);  // placeholder sized for 1000: 2 bytes
  EXPECT_EQ(to_hex(out), "00 00 40 05 00 00 00 00");
  LongPayloadLenCursor{0, uint64_t{1} << 40}.update(out, 300);
  EXPECT_EQ(to_hex(out), "c0 00 00 00 00 00 01 2c");
  EXPECT_THROW(LongPayloadLenCursor({0, 10}).update(out, uint64_t{1} << 62), wuk::Panic);
}

TEST(AckSet, ContainsTheInclusiveRange) {
  auto pn = [](uint64_t n) { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); };
  const ack::set::Set set{pn(5), pn(9)};
  struct Case {
    uint64_t n;
    bool in;
  };
  // Naming Case in the first element lets the compiler deduce the type of the whole list.
  for (Case c : {Case{0, false}, {4, false}, {5, true}, {7, true}, {9, true}, {10, false}, {VarInt::MAX, false}})
    EXPECT_EQ(set.contains(pn(c.n)), c.in) << c.n;
  const ack::set::Set one{pn(0), pn(0)};
  EXPECT_TRUE(one.contains(pn(0)));
  EXPECT_FALSE(one.contains(pn(1)));
  // The range ends at the largest packet number, where a bound of end + 1 would no longer be a
  // valid number.
  const ack::set::Set top{pn(VarInt::MAX - 1), pn(VarInt::MAX)};
  EXPECT_TRUE(top.contains(pn(VarInt::MAX)));
  EXPECT_FALSE(top.contains(pn(VarInt::MAX - 2)));
}

}  // namespace
}  // namespace quic
