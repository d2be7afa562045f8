// Packet protection, packet writing and the 1-RTT key set.
#include <gtest/gtest.h>

#include "quic/connection.h"
#include "quic/protection.h"
#include "test_util.h"

using namespace quic;
using namespace quic::crypto;
using quic::test::hex;
using quic::test::to_hex;
using quic::test::hexof;
using quic::test::compact;

namespace {


PacketNumber protection_pn(uint64_t n, PacketNumberSpace s = PacketNumberSpace::ApplicationData) {
  return PacketNumber::create(s, n);
}

Result<DecodedMut<ProtectedPacket>, DecoderError> dec(std::span<uint8_t> bytes, size_t len) {
  static const ConnectionInfo info{};
  return decode_packet(bytes, info, connection::id::Format(len));
}

// Writes fixed bytes, padded with zeros (PADDING) to the minimum; an
// optional segment stands after them without being copied.
struct FixedPayload final : PacketPayloadEncoder {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> segment;
  bool interest = true;
  size_t seen_min = 0;
  bool has_transmission_interest() const override { return interest; }
  void encode(EncoderBuffer &b, size_t min_len, size_t, size_t) override {
    seen_min = min_len;
    b.write_bytes(bytes);
    size_t have = bytes.size() + segment.size();
    if (have < min_len) b.write_repeated(min_len - have, 0);
    if (!segment.empty()) b.attach_segment(segment);
  }
};

TEST(PacketProtection, ClientInitialHeaderMask) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto packet = hex("c300000001088394c8f03e5157080000449e00000002");
  auto sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  packet.insert(packet.end(), sample.begin(), sample.end());
  EXPECT_EQ(hexof(hk.sealing_header_protection_mask(sample)), compact("437b9aec36"));
  ASSERT_TRUE(protect(hk, packet, 18, 4).is_ok());
  EXPECT_EQ(hexof(Bytes(packet).first(22)), compact("c000000001088394c8f03e5157080000449e7b9aec34"));
  // The server opens what the client protected.
  auto [skey, shk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  EXPECT_EQ(hexof(shk.opening_header_protection_mask(sample)), compact("437b9aec36"));
}

// The server's Initial of the appendix, opened by the client and sealed by
// the server.
TEST(PacketProtection, ServerInitialBothWays) {
  const std::string header = "c1000000010008f067a5502a4262b50040750001";
  const std::string plaintext =
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00"
      "330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
  const std::string protected_packet =
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4c"
      "f73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7a"
      "af2f58891850abbdca3d20398c276456cbc42158407dd074ee";

  auto [server, server_hk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  auto buf = hex(header + plaintext);
  buf.resize(buf.size() + TAG_LEN);
  size_t h = hex(header).size();
  size_t plen = hex(plaintext).size();
  std::span<uint8_t> s(buf);
  ASSERT_TRUE(server.encrypt(1, s.first(h), s.subspan(h, plen), {}, s.subspan(h + plen)).is_ok());
  ASSERT_TRUE(protect(server_hk, buf, h - 2, 2).is_ok());
  EXPECT_EQ(to_hex(buf), compact(protected_packet));

  auto [client, client_hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto wire = hex(protected_packet);
  auto d = dec(wire, 8);
  ASSERT_TRUE(d.is_ok());
  auto u = unprotect(client_hk, d.value().value, protection_pn(0, PacketNumberSpace::Initial));
  ASSERT_TRUE(u.is_ok()) << u.error().display();
  EXPECT_EQ(u.value().packet_number, protection_pn(1, PacketNumberSpace::Initial));
  EXPECT_EQ(u.value().first_byte, 0xc1);
  auto c = decrypt(client, u.value());
  ASSERT_TRUE(c.is_ok()) << c.error().display();
  EXPECT_EQ(hexof(c.value().payload), compact(plaintext));
  EXPECT_EQ(hexof(c.value().header), compact(header));
}

TEST(PacketProtection, ChaCha20ShortHeader) {
  Secret sec{CipherSuite::TLS_CHACHA20_POLY1305_SHA256,
             SecretBytes<48>(hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b"))};
  auto pair = KeyPair::new_pair(Role::Server, AeadAlgorithm::ChaCha20Poly1305, sec.value.bytes(), sec.value.bytes());
  ASSERT_TRUE(pair);
  const auto &[key, hk] = *pair;
  auto buf = hex("4200bff4 01");
  buf.resize(buf.size() + TAG_LEN);
  std::span<uint8_t> s(buf);
  ASSERT_TRUE(key.encrypt(654360564, s.first(4), s.subspan(4, 1), {}, s.subspan(5)).is_ok());
  ASSERT_TRUE(protect(hk, buf, 1, 3).is_ok());
  EXPECT_EQ(to_hex(buf), compact("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  auto d = dec(buf, 0);
  ASSERT_TRUE(d.is_ok());
  auto u = unprotect(hk, d.value().value, protection_pn(654360500));
  ASSERT_TRUE(u.is_ok());
  EXPECT_EQ(u.value().packet_number.as_u64(), 654360564u);
  auto c = decrypt(key, u.value());
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(hexof(c.value().payload), "01");
}

TEST(PacketProtection, SampleAndTagEdges) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  // 19 bytes after the packet-number offset cannot be unprotected; 20 can.
  for (size_t after : {19u, 20u}) {
    std::vector<uint8_t> b = hex("41 01 02 03 04");
    b.resize(5 + after, 0x55);
    auto d = dec(b, 4);
    ASSERT_TRUE(d.is_ok());
    auto u = unprotect(hk, d.value().value, protection_pn(0));
    EXPECT_EQ(u.is_ok(), after == 20u);
    if (!u) {
      EXPECT_STREQ(u.error().reason, "unexpected eof");
    }
  }
  // A payload shorter than the tag fails before the AEAD runs.
  std::vector<uint8_t> payload(15, 0);
  EXPECT_STREQ(key.decrypt(0, {}, payload).error().reason, "DECRYPT_ERROR");
  // Nonce of packet 0 is the IV: sealing packet 0 and packet 2^62 - 2^62 agree.
  std::vector<uint8_t> a(16 + 4, 1), b(16 + 4, 1);
  std::span<uint8_t> sa(a), sb(b);
  ASSERT_TRUE(key.encrypt(0, {}, sa.first(4), {}, sa.subspan(4)).is_ok());
  ASSERT_TRUE(key.encrypt(uint64_t{1} << 62, {}, sb.first(4), {}, sb.subspan(4)).is_ok());
  EXPECT_EQ(a, b);
}

// One packet of each form written, then opened by the peer, for each
// packet-number length.
TEST(PacketProtection, RoundTripEveryForm) {
  auto [ckey, chk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto [skey, shk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  const auto scid = hex("0102030405060708");
  const auto token = hex("aabbcc");
  struct Case {
    uint64_t largest, number;
    uint8_t pn_len;
  } cases[] = {{0, 127, 1}, {0, 128, 2}, {0, 0x7fffff, 3}, {0, 0x800000, 4}};
  for (int form = 0; form < 3; ++form) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "form " << form << " pn " << c.number);
      PacketNumberSpace space = form == 0 ? PacketNumberSpace::Initial
                                : form == 1 ? PacketNumberSpace::Handshake
                                            : PacketNumberSpace::ApplicationData;
      FixedPayload payload;
      payload.bytes = hex("01 06 00 04 de ad be ef");
      payload.segment = hex("99 98 97");
      std::vector<uint8_t> buf(1300, 0xee);
      Result<EncodedPacket, PacketEncodingError> r = err(PacketEncodingError{});
      if (form == 0) {
        r = encode_packet(packet::Initial{1, quic::test::rfc9001_dcid(), scid, token, protection_pn(c.number, space)}, payload, ckey, chk,
                          protection_pn(c.largest, space), 1200, buf);
      } else if (form == 1) {
        r = encode_packet(packet::Handshake{1, quic::test::rfc9001_dcid(), scid, protection_pn(c.number, space)}, payload, ckey, chk,
                          protection_pn(c.largest, space), std::nullopt, buf);
      } else {
        r = encode_packet(packet::Short{quic::test::rfc9001_dcid(), true, 1, protection_pn(c.number, space)}, payload, ckey, chk, protection_pn(c.largest, space),
                          std::nullopt, buf);
      }
      ASSERT_TRUE(r.is_ok()) << r.error().debug();
      std::span<uint8_t> packet = r.value().packet;
      if (form == 0) {
        EXPECT_GE(packet.size(), 1200u);
      }
      EXPECT_EQ(r.value().rest.size(), buf.size() - packet.size());
      auto d = dec(packet, 8);
      ASSERT_TRUE(d.is_ok()) << d.error().debug();
      EXPECT_TRUE(d.value().rest.empty());
      auto u = unprotect(shk, d.value().value, protection_pn(c.largest, space));
      ASSERT_TRUE(u.is_ok());
      EXPECT_EQ(u.value().packet_number_len, c.pn_len);
      EXPECT_EQ(u.value().packet_number, protection_pn(c.number, space));
      if (form == 2) {
        EXPECT_EQ(u.value().key_phase, 1);
        EXPECT_TRUE(u.value().spin_bit);
        if (c.pn_len == 2) {
          EXPECT_EQ(u.value().first_byte, 0x65);
        }
      }
      auto o = decrypt(skey, u.value());
      ASSERT_TRUE(o.is_ok()) << o.error().display();
      auto plain = o.value().payload;
      ASSERT_GE(plain.size(), payload.bytes.size() + payload.segment.size());
      EXPECT_EQ(hexof(plain.first(payload.bytes.size())), to_hex(payload.bytes));
      EXPECT_EQ(hexof(plain.last(payload.segment.size())), to_hex(payload.segment));
    }
  }
}

TEST(PacketEncoding, SizesAndErrors) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  // A short packet with an 8-byte ID and a 1-byte packet number: header 10,
  // payload at least 19 (the sample rule), tag 16.
  {
    FixedPayload payload;
    payload.bytes = {1};
    std::vector<uint8_t> buf(100);
    auto r = encode_packet(packet::Short{quic::test::rfc9001_dcid(), false, 0, protection_pn(1)}, payload, key, hk, protection_pn(0), std::nullopt, buf);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(payload.seen_min, 19u);
    EXPECT_EQ(r.value().packet.size(), 45u);
  }
  // A 4-byte packet number needs 16 payload bytes.
  {
    FixedPayload payload;
    payload.bytes = {1};
    std::vector<uint8_t> buf(100);
    auto r = encode_packet(packet::Short{quic::test::rfc9001_dcid(), false, 0, protection_pn(0x800000)}, payload, key, hk, protection_pn(0), std::nullopt, buf);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(payload.seen_min, 16u);  // 16 + 4 - 4 outweighs 43 - 13 - 16
  }
  // The Length field's width follows the free capacity: 2 bytes with 1,000
  // bytes free even for a small Length, 1 byte with 60.
  for (size_t cap : {1000u, 60u}) {
    FixedPayload payload;
    payload.bytes = {1};
    std::vector<uint8_t> buf(cap);
    auto r = encode_packet(packet::Handshake{1, {}, {}, protection_pn(0, PacketNumberSpace::Handshake)}, payload, key, hk,
                           protection_pn(0, PacketNumberSpace::Handshake), std::nullopt, buf);
    ASSERT_TRUE(r.is_ok()) << cap;
    // first byte, version, two empty IDs, then the Length.
    uint8_t len_first = r.value().packet[7];
    EXPECT_EQ(len_first & 0xc0, cap == 1000 ? 0x40 : 0x00);
  }
  struct Row {
    uint64_t largest, number;
    size_t cap;
    bool interest;
    bool writes;
    PacketEncodingError::Kind kind;
  } rows[] = {
      {0, 0x80000000, 200, true, true, PacketEncodingError::Kind::PacketNumberTruncationError},
      {5, 4, 200, true, true, PacketEncodingError::Kind::PacketNumberTruncationError},
      {0, 1, 44, true, true, PacketEncodingError::Kind::InsufficientSpace},
      {0, 1, 200, false, true, PacketEncodingError::Kind::EmptyPayload},
      {0, 1, 200, true, false, PacketEncodingError::Kind::EmptyPayload},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.number);
    FixedPayload payload;
    payload.interest = row.interest;
    struct Silent final : PacketPayloadEncoder {
      bool has_transmission_interest() const override { return true; }
      void encode(EncoderBuffer &, size_t, size_t, size_t) override {}
    } silent;
    payload.bytes = {1};
    std::vector<uint8_t> buf(row.cap, 0xab);
    PacketPayloadEncoder &enc = row.writes ? static_cast<PacketPayloadEncoder &>(payload) : silent;
    auto r = encode_packet(packet::Short{quic::test::rfc9001_dcid(), false, 0, protection_pn(row.number)}, enc, key, hk, protection_pn(row.largest), std::nullopt,
                           buf);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, row.kind) << r.error().debug();
    if (row.kind != PacketEncodingError::Kind::EmptyPayload || !row.interest) {
      EXPECT_EQ(buf, std::vector<uint8_t>(row.cap, 0xab));
    }
  }
}

// A packet whose reserved bits are set is refused once it is authentic.
TEST(PacketProtection, ReservedBits) {
  auto [ckey, chk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto [skey, shk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  struct Row {
    std::string header;
    size_t pn_offset;
    size_t id_len;
  } rows[] = {
      {"e4 00000001 00 00 4015 00", 9, 0},  // Handshake with 0x04
      {"c4 00000001 00 00 00 4015 00", 10, 0},  // Initial with 0x04
      {"48 0102030405060708 00", 9, 8},    // short with 0x08
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.header);
    auto buf = hex(row.header);
    size_t h = buf.size();
    buf.resize(h + 4 + TAG_LEN, 0);
    std::span<uint8_t> s(buf);
    ASSERT_TRUE(ckey.encrypt(0, s.first(h), s.subspan(h, 4), {}, s.subspan(h + 4)).is_ok());
    ASSERT_TRUE(protect(chk, buf, row.pn_offset, 1).is_ok());
    auto d = dec(buf, row.id_len);
    ASSERT_TRUE(d.is_ok()) << d.error().debug();
    auto u = unprotect(shk, d.value().value, protection_pn(0, PacketNumberSpace::Handshake));
    ASSERT_TRUE(u.is_ok());
    auto o = decrypt(skey, u.value());
    ASSERT_TRUE(o.is_err());
    ASSERT_TRUE(o.error().is_transport());
    EXPECT_EQ(o.error().transport->code.value.value(), transport::error::PROTOCOL_VIOLATION);
    EXPECT_STREQ(o.error().transport->reason, "reserved bits are non-zero");
  }
}

TEST(PacketProtection, HeaderMaskTouchesOnlyItsBits) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> b(40, static_cast<uint8_t>(i * 7));
    b[0] = 0xc0;
    ASSERT_TRUE(protect(hk, b, 5, 1).is_ok());
    EXPECT_EQ(b[0] & 0xf0, 0xc0);
    b[0] = 0x40;
    ASSERT_TRUE(protect(hk, b, 5, 1).is_ok());
    EXPECT_EQ(b[0] & 0xe0, 0x40);
  }
}

}  // namespace

namespace {

TEST(PacketProtection, LongIdsOfVersionOneAreDropped) {
  auto [key, hk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  std::vector<uint8_t> b = {0xc0, 0, 0, 0, 1, 21};
  b.resize(b.size() + 21, 0xab);
  for (uint8_t x : {0x00, 0x00, 0x40, 0x20}) b.push_back(x);
  b.resize(b.size() + 32, 0);
  auto d = dec(b, 8);
  ASSERT_TRUE(d.is_ok()) << d.error().debug();
  auto u = unprotect(hk, d.value().value, protection_pn(0, PacketNumberSpace::Initial));
  ASSERT_TRUE(u.is_err());
  EXPECT_STREQ(u.error().reason, "destination connection exceeds max length");
}

TEST(PacketEncoding, UnpaddedInitialPayloads) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  const auto scid = hex("0102030405060708");
  auto initial = [&](PacketPayloadEncoder &p, std::optional<size_t> min, std::vector<uint8_t> &buf) {
    return encode_packet(packet::Initial{1, quic::test::rfc9001_dcid(), scid, {}, protection_pn(0, PacketNumberSpace::Initial)},
                         p, key, hk, protection_pn(0, PacketNumberSpace::Initial), min, buf);
  };
  std::vector<uint8_t> buf(1500);
  auto hello = std::vector<uint8_t>(300, 0x16);
  CryptoFramePayload frame(0, hello);
  auto r = initial(frame, std::nullopt, buf);
  ASSERT_TRUE(r.is_ok());
  EXPECT_LT(r.value().packet.size(), 400u);  // not padded
  auto d = dec(r.value().packet, 8);
  auto [skey, shk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  auto c = decrypt(skey, unprotect(shk, d.value().value, protection_pn(0, PacketNumberSpace::Initial)).value());
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(c.value().payload.size(), 1 + 1 + 2 + 300u);
  // Shorter than the minimum payload: nothing is sent.
  CryptoFramePayload small(0, hello);
  EXPECT_EQ(initial(small, 1200, buf).error().kind, PacketEncodingError::Kind::EmptyPayload);
  const auto close_bytes = hex("1c 00 00 00");
  VerbatimPayload close(close_bytes);
  EXPECT_EQ(initial(close, std::nullopt, buf).error().kind, PacketEncodingError::Kind::EmptyPayload);
  const std::vector<uint8_t> longer_bytes(40, 0);
  VerbatimPayload longer(longer_bytes);
  ASSERT_TRUE(initial(longer, std::nullopt, buf).is_ok());
  VerbatimPayload empty{Bytes{}};
  EXPECT_EQ(initial(empty, std::nullopt, buf).error().kind, PacketEncodingError::Kind::EmptyPayload);
}

}  // namespace
