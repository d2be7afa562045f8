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


// Seals packets, masks their headers, and opens them again, comparing the bytes with the published
// vectors of RFC 9001 or with the input. Sending is encrypt then protect, or encode_packet for
// both at once; receiving is dec, unprotect, then decrypt, and that order is forced because the
// header mask is sampled from the ciphertext and the unmasked header is authenticated by the AEAD.
// Most of these steps work in place on the caller's buffer, so a test that needs the sealed bytes
// afterwards compares or rebuilds them. Client and server keys come from the same connection ID or
// secrets, so one side's sealing key matches the other's opening key.
PacketNumber protection_pn(uint64_t n, PacketNumberSpace s = PacketNumberSpace::ApplicationData) {
  return PacketNumber::create(s, n);
}

// len is the destination ID length expected in a short header, which does not carry it; long
// headers state their own. The decoded packet refers to bytes, so the buffer must stay alive and
// unmoved until decrypt is done.
Result<DecodedMut<ProtectedPacket>, DecoderError> dec(std::span<uint8_t> bytes, size_t len) {
  static const ConnectionInfo info{};
  return decode_packet(bytes, info, connection::id::Format(len));
}

// Writes fixed bytes, padded with zeros (PADDING) to the minimum; an
// optional segment stands after them without being copied.
struct FixedPayload final : PacketPayloadEncoder {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> segment;
  // Set to false, this makes encode_packet treat the payload as having nothing to send.
  bool interest = true;
  // Keeps the minimum length that encode_packet asked for, so that tests can assert the size rule
  // itself.
  size_t seen_min = 0;
  bool has_transmission_interest() const override { return interest; }
  void encode(EncoderBuffer &b, size_t min_len, size_t, size_t) override {
    seen_min = min_len;
    b.write_bytes(bytes);
    // The segment counts towards the minimum, and the zeros go between bytes and segment. With 8
    // bytes, a segment of 3 and a minimum of 19, 8 zeros are written and the segment still ends
    // the plaintext.
    size_t have = bytes.size() + segment.size();
    if (have < min_len) b.write_repeated(min_len - have, 0);
    // Only a reference is attached, so this object must outlive the encode_packet call.
    if (!segment.empty()) b.attach_segment(segment);
  }
};

TEST(PacketProtection, ClientInitialHeaderMask) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto packet = hex("c300000001088394c8f03e5157080000449e00000002");
  auto sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  // The header is 22 bytes with its packet number at offset 18. The sample starts four bytes after
  // that offset whatever the number's length, here right behind the header.
  packet.insert(packet.end(), sample.begin(), sample.end());
  EXPECT_EQ(hexof(hk.sealing_header_protection_mask(sample)), compact("437b9aec36"));
  ASSERT_TRUE(protect(hk, packet, 18, 4).is_ok());
  // Worked from the mask 43 7b 9a ec 36: a long header masks only the low four bits of its first
  // byte, so c3 ^ 03 = c0, and the packet number becomes 00000002 ^ 7b9aec36 = 7b9aec34.
  EXPECT_EQ(hexof(Bytes(packet).first(22)), compact("c000000001088394c8f03e5157080000449e7b9aec34"));
  // The server opens what the client protected.
  auto [skey, shk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  // Equal masks show that the server derives the client's header key for its opening side.
  EXPECT_EQ(hexof(shk.opening_header_protection_mask(sample)), compact("437b9aec36"));
}

// The server's Initial of the appendix, opened by the client and sealed by
// the server.
TEST(PacketProtection, ServerInitialBothWays) {
  // The two-byte Length, 4075, stands for 117: 2 bytes of packet number, 99 of plaintext and 16 of
  // tag.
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
  // encrypt writes the tag behind the payload, so its room must exist before the spans are taken;
  // a later resize could move the buffer.
  buf.resize(buf.size() + TAG_LEN);
  size_t h = hex(header).size();
  size_t plen = hex(plaintext).size();
  std::span<uint8_t> s(buf);
  ASSERT_TRUE(server.encrypt(1, s.first(h), s.subspan(h, plen), {}, s.subspan(h + plen)).is_ok());
  // The packet number is the last two bytes of the 20-byte header, which puts its offset at 18.
  ASSERT_TRUE(protect(server_hk, buf, h - 2, 2).is_ok());
  EXPECT_EQ(to_hex(buf), compact(protected_packet));

  auto [client, client_hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto wire = hex(protected_packet);
  auto d = dec(wire, 8);
  ASSERT_TRUE(d.is_ok());
  auto u = unprotect(client_hk, d.value().value, protection_pn(0, PacketNumberSpace::Initial));
  ASSERT_TRUE(u.is_ok()) << u.error().display();
  EXPECT_EQ(u.value().packet_number, protection_pn(1, PacketNumberSpace::Initial));
  // The wire carries cf. Unprotecting has to restore c1, because the first byte belongs to the
  // authenticated header and decrypt would fail on any other value.
  EXPECT_EQ(u.value().first_byte, 0xc1);
  auto c = decrypt(client, u.value());
  ASSERT_TRUE(c.is_ok()) << c.error().display();
  EXPECT_EQ(hexof(c.value().payload), compact(plaintext));
  EXPECT_EQ(hexof(c.value().header), compact(header));
}

// A stream chunk sealed from its own buffer (the scatter form) and copied
// behind the inline payload and sealed with it in place give the same
// packet, byte for byte, and the same as the plaintext sealed in one piece;
// the peer opens it. Sizes around the AES and vector block boundaries, an
// empty inline part, and chunks larger than a 1500-byte path's packet.
TEST(PacketProtection, ExtraChunkSealedInPlaceOrApartGivesTheSameBytes) {
  // secret_len is the output size of the hash paired with the cipher: 48 bytes for the SHA-384
  // suite, 32 for the two SHA-256 ones.
  struct Suite {
    const char *name;
    AeadAlgorithm aead;
    size_t secret_len;
  } suites[] = {{"AES-128-GCM", AeadAlgorithm::Aes128Gcm, 32},
                {"AES-256-GCM", AeadAlgorithm::Aes256Gcm, 48},
                {"ChaCha20-Poly1305", AeadAlgorithm::ChaCha20Poly1305, 32}};
  const std::pair<size_t, size_t> sizes[] = {{0, 1},   {1, 15},   {5, 1400}, {15, 17},  {16, 16}, {17, 1455},
                                             {31, 1},  {40, 0},   {3, 4000}, {64, 64},  {100, 1}, {0, 1439},
                                             {13, 511}, {255, 257}};
  const std::vector<uint8_t> header = hex("41 0102030405060708 00a1");
  for (const auto &suite : suites) {
    std::vector<uint8_t> client_secret(suite.secret_len), server_secret(suite.secret_len);
    // The two directions get different secrets, so a key taken from the wrong direction fails to
    // open the packet rather than passing unnoticed.
    for (size_t i = 0; i < suite.secret_len; ++i) {
      client_secret[i] = static_cast<uint8_t>(i * 7 + 1);
      server_secret[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    auto sealer = KeyPair::new_pair(Role::Server, suite.aead, client_secret, server_secret);
    auto opener = KeyPair::new_pair(Role::Client, suite.aead, client_secret, server_secret);
    ASSERT_TRUE(sealer && opener) << suite.name;
    for (const auto &[inline_len, extra_len] : sizes) {
      SCOPED_TRACE(std::string(suite.name) + ": inline " + std::to_string(inline_len) + ", extra " +
                   std::to_string(extra_len));
      std::vector<uint8_t> plain(inline_len + extra_len);
      // Mixing inline_len into the pattern and stepping by 31 makes neighbouring bytes differ, so
      // a chunk shifted by a byte or a block shows up in the comparison.
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + inline_len);
      const std::vector<uint8_t> extra(plain.begin() + static_cast<long>(inline_len), plain.end());
      // All three layouts below must use this one number: the nonce comes from it, and different
      // nonces would give different bytes for equal plaintext.
      const uint64_t pn = 1000 + inline_len + extra_len;
      const size_t h = header.size();
      // Leaves the chunk's room as zeros. The chunk itself is supplied only through extra, so the
      // result is right only if encrypt really reads it from there.
      auto layout = [&](std::vector<uint8_t> &b) {
        b = header;
        b.insert(b.end(), plain.begin(), plain.begin() + static_cast<long>(inline_len));
        b.resize(h + plain.size() + TAG_LEN);
      };
      // In place: the chunk's room follows the inline bytes.
      std::vector<uint8_t> in_place;
      layout(in_place);
      std::span<uint8_t> a(in_place);
      // The last argument is where the sealed chunk and the tag go, extra_len + TAG_LEN bytes.
      // Here it directly follows the inline bytes, so the output is already one continuous packet.
      ASSERT_TRUE(sealer->first.encrypt(pn, a.first(h), a.subspan(h, inline_len), extra, a.subspan(h + inline_len)));
      // Apart: the inline bytes and the chunk's room in separate buffers.
      std::vector<uint8_t> front(in_place.size() - extra_len - TAG_LEN), back(extra_len + TAG_LEN);
      std::copy(header.begin(), header.end(), front.begin());
      std::copy(plain.begin(), plain.begin() + static_cast<long>(inline_len), front.begin() + static_cast<long>(h));
      std::span<uint8_t> f(front);
      ASSERT_TRUE(sealer->first.encrypt(pn, f.first(h), f.subspan(h), extra, back));
      std::vector<uint8_t> apart = front;
      apart.insert(apart.end(), back.begin(), back.end());
      // One piece: the whole plaintext inline, no chunk.
      std::vector<uint8_t> whole = header;
      whole.insert(whole.end(), plain.begin(), plain.end());
      whole.resize(h + plain.size() + TAG_LEN);
      std::span<uint8_t> w(whole);
      ASSERT_TRUE(sealer->first.encrypt(pn, w.first(h), w.subspan(h, plain.size()), {}, w.subspan(h + plain.size())));
      EXPECT_EQ(to_hex(in_place), to_hex(apart));
      EXPECT_EQ(to_hex(in_place), to_hex(whole));
      std::span<uint8_t> o(in_place);
      // Opens in place and overwrites the ciphertext in in_place, so this has to follow the two
      // comparisons above.
      ASSERT_TRUE(opener->first.decrypt(pn, o.first(h), o.subspan(h)));
      // decrypt leaves the tag's room at the end of the buffer, so the last TAG_LEN bytes are left
      // out of the comparison.
      EXPECT_EQ(to_hex(std::vector<uint8_t>(in_place.begin() + static_cast<long>(h), in_place.end() - TAG_LEN)),
                to_hex(plain));
    }
  }
}

TEST(PacketProtection, ChaCha20ShortHeader) {
  Secret sec{CipherSuite::TLS_CHACHA20_POLY1305_SHA256,
             SecretBytes<48>(hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"))};
  // The same secret serves both directions, which lets this one pair seal the packet and open it
  // again.
  auto pair = KeyPair::new_pair(Role::Server, AeadAlgorithm::ChaCha20Poly1305, sec.value.bytes(), sec.value.bytes());
  ASSERT_TRUE(pair);
  const auto &[key, hk] = *pair;
  // One first byte, a three-byte packet number, and one byte of payload. 654360564 is 0x2700bff4,
  // of which only the low 24 bits, 00bff4, are sent.
  auto buf = hex("4200bff4 01");
  buf.resize(buf.size() + TAG_LEN);
  std::span<uint8_t> s(buf);
  ASSERT_TRUE(key.encrypt(654360564, s.first(4), s.subspan(4, 1), {}, s.subspan(5)).is_ok());
  // The packet is 21 bytes, the shortest that can be protected here: the sample covers offsets 5
  // to 20 and ends on the last byte.
  ASSERT_TRUE(protect(hk, buf, 1, 3).is_ok());
  EXPECT_EQ(to_hex(buf), compact("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  auto d = dec(buf, 0);
  ASSERT_TRUE(d.is_ok());
  // The expected number rebuilds the missing upper bits. Near 654360500 the only match for 00bff4
  // is 654360564; with a distant value such as 0 the number, and with it the nonce, would come out
  // wrong.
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
    // The packet number would begin at offset 5, after the first byte and a 4-byte ID.
    // Unprotecting skips 4 bytes for the longest packet number and samples 16, hence the limit of
    // 20. Decoding accepts both sizes, as it does not look for the sample.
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
  // 2^62 has its single set bit above the 62-bit range of packet numbers, and the result is
  // expected to match packet 0.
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
      // Starts as an error only because a Result must hold something; each branch below replaces
      // it.
      Result<EncodedPacket, PacketEncodingError> r = err(PacketEncodingError{});
      if (form == 0) {
        // The Initial keys serve all three forms, since the test is about header layout and packet
        // numbers. Only this form asks for a minimum packet size, 1200 bytes.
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
      // The long forms must state a Length that reaches exactly the end of the packet, otherwise
      // bytes would be left over here.
      EXPECT_TRUE(d.value().rest.empty());
      // The receiver has to expand the number against the same largest value that the sender used
      // to truncate it.
      auto u = unprotect(shk, d.value().value, protection_pn(c.largest, space));
      ASSERT_TRUE(u.is_ok());
      EXPECT_EQ(u.value().packet_number_len, c.pn_len);
      EXPECT_EQ(u.value().packet_number, protection_pn(c.number, space));
      if (form == 2) {
        EXPECT_EQ(u.value().key_phase, 1);
        EXPECT_TRUE(u.value().spin_bit);
        if (c.pn_len == 2) {
          // 0x40 is the fixed bit, 0x20 the spin bit, 0x04 the key phase and 0x01 a packet number
          // of two bytes, together 0x65.
          EXPECT_EQ(u.value().first_byte, 0x65);
        }
      }
      auto o = decrypt(skey, u.value());
      ASSERT_TRUE(o.is_ok()) << o.error().display();
      auto plain = o.value().payload;
      ASSERT_GE(plain.size(), payload.bytes.size() + payload.segment.size());
      // Padding may stand between the two parts, so only the start and the end of the plaintext
      // are compared.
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
    // The larger of two demands: 16 + 4 - 1 = 19 for the sample, and 43 - 10 - 16 = 17 for the
    // smallest packet.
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
    // Claims to have data and then writes none, so the empty payload is noticed only after encode
    // has run.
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
    // An encoding refused before the payload is asked to write must leave the buffer as it was.
    // The Silent row is exempt: it fails after encode was called, when the header's place may
    // already have been used.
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
    // The header is sealed with the reserved bit already set, so the packet is authentic and the
    // bit itself is the only ground for refusal.
    ASSERT_TRUE(ckey.encrypt(0, s.first(h), s.subspan(h, 4), {}, s.subspan(h + 4)).is_ok());
    ASSERT_TRUE(protect(chk, buf, row.pn_offset, 1).is_ok());
    auto d = dec(buf, row.id_len);
    ASSERT_TRUE(d.is_ok()) << d.error().debug();
    auto u = unprotect(shk, d.value().value, protection_pn(0, PacketNumberSpace::Handshake));
    // unprotect passes the packet on without judging the reserved bits, as nothing in the header
    // is authenticated yet. Only decrypt, once the tag has matched, may turn them into a
    // connection error.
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
    // Stepping the filler by 7 gives 64 different samples, and so a different mask to try each
    // time.
    std::vector<uint8_t> b(40, static_cast<uint8_t>(i * 7));
    b[0] = 0xc0;
    ASSERT_TRUE(protect(hk, b, 5, 1).is_ok());
    // A long header may change only in its low four bits, so the form, fixed and type bits
    // survive.
    EXPECT_EQ(b[0] & 0xf0, 0xc0);
    b[0] = 0x40;
    ASSERT_TRUE(protect(hk, b, 5, 1).is_ok());
    // A short header may change in its low five bits, which include the key phase; the form, fixed
    // and spin bits stay readable. The filler is still in place from the sample offset on, so the
    // sample is the same as for the long header.
    EXPECT_EQ(b[0] & 0xe0, 0x40);
  }
}

}  // namespace

namespace {

TEST(PacketProtection, LongIdsOfVersionOneAreDropped) {
  auto [key, hk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  // A version 1 long header that announces a 21-byte destination ID, one more than that version
  // allows.
  std::vector<uint8_t> b = {0xc0, 0, 0, 0, 1, 21};
  b.resize(b.size() + 21, 0xab);
  // An empty source ID, an empty token, and the Length 0x4020, which is 32 in two bytes and
  // matches the bytes added next. The rest is well formed, so the ID length alone causes the
  // refusal.
  for (uint8_t x : {0x00, 0x00, 0x40, 0x20}) b.push_back(x);
  b.resize(b.size() + 32, 0);
  // Decoding lets the long ID through; it is unprotect that refuses the packet, before any key is
  // used on it.
  auto d = dec(b, 8);
  ASSERT_TRUE(d.is_ok()) << d.error().debug();
  auto u = unprotect(hk, d.value().value, protection_pn(0, PacketNumberSpace::Initial));
  ASSERT_TRUE(u.is_err());
  EXPECT_STREQ(u.error().reason, "destination connection exceeds max length");
}

TEST(PacketEncoding, UnpaddedInitialPayloads) {
  auto [key, hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  const auto scid = hex("0102030405060708");
  // min is the smallest whole packet wanted. It reaches the payload encoder as a minimum length,
  // and the encoder has to do the padding itself.
  auto initial = [&](PacketPayloadEncoder &p, std::optional<size_t> min, std::vector<uint8_t> &buf) {
    return encode_packet(packet::Initial{1, quic::test::rfc9001_dcid(), scid, {}, protection_pn(0, PacketNumberSpace::Initial)},
                         p, key, hk, protection_pn(0, PacketNumberSpace::Initial), min, buf);
  };
  std::vector<uint8_t> buf(1500);
  auto hello = std::vector<uint8_t>(300, 0x16);
  CryptoFramePayload frame(0, hello);
  auto r = initial(frame, std::nullopt, buf);
  ASSERT_TRUE(r.is_ok());
  // The header takes 27 bytes, the frame 304 and the tag 16, which makes 347.
  EXPECT_LT(r.value().packet.size(), 400u);  // not padded
  auto d = dec(r.value().packet, 8);
  auto [skey, shk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  auto c = decrypt(skey, unprotect(shk, d.value().value, protection_pn(0, PacketNumberSpace::Initial)).value());
  ASSERT_TRUE(c.is_ok());
  // Frame type, a one-byte offset of 0, and a two-byte length, because 300 does not fit the 63 of
  // a one-byte one, then the data.
  EXPECT_EQ(c.value().payload.size(), 1 + 1 + 2 + 300u);
  // Shorter than the minimum payload: nothing is sent.
  CryptoFramePayload small(0, hello);
  // The 304-byte frame cannot fill a 1200-byte packet, and this payload does not pad, so it writes
  // nothing and the encoder reports it as empty.
  EXPECT_EQ(initial(small, 1200, buf).error().kind, PacketEncodingError::Kind::EmptyPayload);
  const auto close_bytes = hex("1c 00 00 00");
  VerbatimPayload close(close_bytes);
  // Four bytes stay below the minimum payload even without a packet size: the sample rule alone
  // asks for 19 with a one-byte packet number. The 40 bytes tried next are enough.
  EXPECT_EQ(initial(close, std::nullopt, buf).error().kind, PacketEncodingError::Kind::EmptyPayload);
  const std::vector<uint8_t> longer_bytes(40, 0);
  VerbatimPayload longer(longer_bytes);
  ASSERT_TRUE(initial(longer, std::nullopt, buf).is_ok());
  VerbatimPayload empty{Bytes{}};
  EXPECT_EQ(initial(empty, std::nullopt, buf).error().kind, PacketEncodingError::Kind::EmptyPayload);
}

}  // namespace

// The client's whole Initial of RFC 9001's appendix: the ClientHello in a
// CRYPTO frame padded to 1162 bytes, packet number 2 in four bytes, sealed
// and protected into the 1200 bytes the appendix prints (its tag ends
// e221af44860018ab0856972e194cd934); the server opens it back.
TEST(PacketProtection, ClientInitialWholePacket) {
  const std::string header = "c300000001088394c8f03e5157080000449e00000002";
  const std::string crypto_frame =
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c000"
      "000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e00050005010000"
      "0000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d00"
      "10000e0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ff"
      "ff0801100104800075300901100f088394c8f03e51570806048000ffff";
  const std::string protected_packet =
      "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c0bab7df5976d"
      "27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c8eb7539ec4d4905fed1bee1f"
      "c8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5457a"
      "fd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5"
      "a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6"
      "a8e5eba0fc3dd60bc8e30c5c4287e53805db059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e8"
      "46d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba66117"
      "22395c906556be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
      "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00f064c99e3dd9"
      "7911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699d"
      "bfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd14de71e6c418559302f939b0e1abd576f279"
      "c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198e3fc433f9f254101"
      "0ae17c1bf202580f6047472fb36857fe843b19f5984009ddc324044e847a4f4a0ab34f719595de37252d6235365e9b84392b06108534"
      "9d73203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705"
      "769d1de354270123cb11450efc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19"
      "896d2bf59a071b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
      "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499dbd49adabc867"
      "6eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e8f2e6ff5800175f113253d8f"
      "a9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f0940054da"
      "48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab760d58a606654f9f4400e8b38591356fbf6425aca26dc852"
      "44259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf5"
      "79be0a39013137aac6d404f518cfd46840647e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44"
      "860018ab0856972e194cd934";

  auto plaintext = hex(crypto_frame);
  // Four bytes of frame header (type, offset 0, and the length 40f1, which is 241) and 241 bytes
  // of ClientHello.
  ASSERT_EQ(plaintext.size(), 245u);
  // 1162 is what remains of 1200 after the 22-byte header and the 16-byte tag. The header's
  // Length, 449e, agrees: 1182 = 4 + 1162 + 16.
  plaintext.resize(1162, 0);

  auto [client, client_hk] = InitialKey::new_client(quic::test::rfc9001_dcid());
  auto buf = hex(header);
  const size_t h = buf.size();
  buf.insert(buf.end(), plaintext.begin(), plaintext.end());
  buf.resize(buf.size() + TAG_LEN);
  ASSERT_EQ(buf.size(), 1200u);
  std::span<uint8_t> s(buf);
  // The number given here only forms the nonce; it must equal the 00000002 written in the header,
  // or the receiver would derive another nonce and fail to open the packet.
  ASSERT_TRUE(client.encrypt(2, s.first(h), s.subspan(h, plaintext.size()), {}, s.subspan(h + plaintext.size())).is_ok());
  ASSERT_TRUE(protect(client_hk, buf, h - 4, 4).is_ok());
  EXPECT_EQ(to_hex(buf), compact(protected_packet));
  // Header protection runs after sealing and touches only the first byte and the packet number, so
  // the tag stays as the AEAD wrote it.
  EXPECT_EQ(hexof(Bytes(buf).last(TAG_LEN)), compact("e221af44860018ab0856972e194cd934"));

  auto [server, server_hk] = InitialKey::new_server(quic::test::rfc9001_dcid());
  auto wire = hex(protected_packet);
  auto d = dec(wire, 8);
  ASSERT_TRUE(d.is_ok());
  auto u = unprotect(server_hk, d.value().value, protection_pn(0, PacketNumberSpace::Initial));
  ASSERT_TRUE(u.is_ok()) << u.error().display();
  EXPECT_EQ(u.value().packet_number, protection_pn(2, PacketNumberSpace::Initial));
  auto c = decrypt(server, u.value());
  ASSERT_TRUE(c.is_ok()) << c.error().display();
  // The authenticated header is the unmasked one, starting with c3 and ending with 00000002, not
  // the bytes seen on the wire.
  EXPECT_EQ(hexof(c.value().header), compact(header));
  EXPECT_EQ(hexof(c.value().payload), to_hex(plaintext));

  // One changed byte anywhere in the sealed part fails to open.
  wire = hex(protected_packet);
  // Offset 600 lies inside the ciphertext and well behind the sample at 22 to 37, so the header
  // mask is unchanged and unprotect still succeeds; only the AEAD notices the change.
  wire[600] ^= 0x01;
  auto d2 = dec(wire, 8);
  ASSERT_TRUE(d2.is_ok());
  auto u2 = unprotect(server_hk, d2.value().value, protection_pn(0, PacketNumberSpace::Initial));
  ASSERT_TRUE(u2.is_ok());
  EXPECT_FALSE(decrypt(server, u2.value()).is_ok());
}
