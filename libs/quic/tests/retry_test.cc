// Retry and Version Negotiation packets.
#include <gtest/gtest.h>

#include "quic/connection.h"
#include "quic/crypto.h"
#include "quic/retry.h"
#include "test_util.h"

using namespace quic;
using quic::test::compact;
using quic::test::hex;
using quic::test::hexof;
using quic::test::to_hex;

namespace {

// The span does not own the bytes, so each test keeps its vector alive while it uses the decoded
// packet.
Result<DecodedMut<ProtectedPacket>, DecoderError> dec(std::span<uint8_t> bytes) {
  return decode_packet(bytes, ConnectionInfo{}, connection::id::Format(8));
}

// Fills the token space it is given with 0, 1, 2 and so on and records the original ID, even when
// accept is false; only the return value refuses.
struct Tokens final : RetryTokenProvider {
  bool accept = true;
  std::vector<uint8_t> seen_odcid;
  bool generate_retry_token(const SocketAddress &, Bytes, Bytes odcid, std::span<uint8_t> out) override {
    seen_odcid.assign(odcid.begin(), odcid.end());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return accept;
  }
};

// After the IDs come an empty token (0x00), a length of 2 and two zero payload bytes. The ID
// lengths are written as given, so a test can build IDs outside the protocol's limits.
std::vector<uint8_t> initial_with(const std::vector<uint8_t> &dcid, const std::vector<uint8_t> &scid) {
  std::vector<uint8_t> b = {0xc0, 0, 0, 0, 1, static_cast<uint8_t>(dcid.size())};
  b.insert(b.end(), dcid.begin(), dcid.end());
  b.push_back(static_cast<uint8_t>(scid.size()));
  b.insert(b.end(), scid.begin(), scid.end());
  for (uint8_t x : {0x00, 0x02, 0x00, 0x00}) b.push_back(x);
  return b;
}

TEST(Retry, WrittenValidatedAndRefusedWhenChanged) {
  const auto odcid = quic::test::rfc9001_dcid();
  const auto scid = hex("1112131415161718");
  const auto local = hex("2122232425262728");
  auto wire = initial_with(odcid, scid);
  auto initial = dec(wire).value().value;
  Tokens tokens;
  std::vector<uint8_t> buf(400);
  auto r = retry::encode_packet(SocketAddress{}, initial, local, tokens, buf);
  ASSERT_TRUE(r);
  // 1 first byte + 4 version + 1 + 8 destination ID + 1 + 8 source ID + 86 token + 16 tag = 125.
  // The 9 bytes before it match a length byte plus the 8-byte original ID, which the tag covers
  // but the wire omits.
  EXPECT_EQ(r->size(), 125u);
  EXPECT_EQ(r->data() - buf.data(), 9);
  EXPECT_EQ((*r)[0], 0xff);
  EXPECT_EQ(tokens.seen_odcid, odcid);

  std::vector<uint8_t> packet(r->begin(), r->end());
  auto d = dec(packet);
  ASSERT_TRUE(d.is_ok()) << d.error().debug();
  const ProtectedPacket &p = d.value().value;
  EXPECT_EQ(p.kind, ProtectedPacket::Kind::Retry);
  // The IDs trade places: the client's source ID becomes the destination, and the new local ID is
  // the source.
  EXPECT_EQ(hexof(p.destination_connection_id()), to_hex(scid));
  EXPECT_EQ(hexof(*p.source_connection_id()), to_hex(local));
  EXPECT_EQ(p.token_bytes().size(), 86u);
  EXPECT_TRUE(retry::validate(p, odcid).is_ok());
  EXPECT_STREQ(retry::validate(p, hex("8394c8f03e515709")).error().reason, "DECRYPT_ERROR");
  // One byte changed anywhere: first byte, version, either ID, token, tag.
  for (size_t at = 0; at < packet.size(); ++at) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> changed = packet;
    changed[at] ^= 0x01;
    auto c = dec(changed);
    // Byte 4 turns version 1 into 0, which means Version Negotiation; bytes 5 and 14 turn an ID
    // length of 8 into 9 and shift all that follows. Decoding may fail there, so validate runs
    // only on a decoded packet.
    if (at == 4 || at == 5 || at == 14) {
      EXPECT_TRUE(c.is_err() || retry::validate(c.value().value, odcid).is_err());  // version 0, an ID length
      continue;
    }
    ASSERT_TRUE(c.is_ok());
    EXPECT_TRUE(retry::validate(c.value().value, odcid).is_err());
  }
}

TEST(Retry, TheAppendixPacketValidates) {
  auto wire = hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto d = dec(wire);
  ASSERT_TRUE(d.is_ok());
  EXPECT_TRUE(retry::validate(d.value().value, quic::test::rfc9001_dcid()).is_ok());
}

TEST(Retry, NoRetry) {
  const auto scid = hex("11121314");
  Tokens tokens;
  std::vector<uint8_t> buf(400);
  // One below the 8-byte minimum for a client's first destination ID, and one above version 1's
  // 20-byte maximum.
  for (size_t len : {7u, 21u}) {
    auto wire = initial_with(std::vector<uint8_t>(len, 0x33), scid);
    auto initial = dec(wire).value().value;
    EXPECT_FALSE(retry::encode_packet(SocketAddress{}, initial, hex("0102030405060708"), tokens, buf)) << len;
  }
  // The local ID must differ from the client's destination ID. The later calls end it in 09, so
  // that this rule cannot be what refuses them.
  auto wire = initial_with(hex("0102030405060708"), scid);
  auto initial = dec(wire).value().value;
  EXPECT_FALSE(retry::encode_packet(SocketAddress{}, initial, hex("0102030405060708"), tokens, buf));
  tokens.accept = false;
  EXPECT_FALSE(retry::encode_packet(SocketAddress{}, initial, hex("0102030405060709"), tokens, buf));
  tokens.accept = true;
  // With a 4-byte client ID and an 86-byte token the packet alone needs 121 bytes, one more than
  // this.
  std::vector<uint8_t> small(120);
  EXPECT_FALSE(retry::encode_packet(SocketAddress{}, initial, hex("0102030405060709"), tokens, small));
}

TEST(VersionNegotiation, AnswersAnInitial) {
  auto wire = initial_with(hex("d1d2d3d4d5"), hex("5152"));
  auto initial = dec(wire).value().value;
  auto vn = VersionNegotiation::from_initial(initial);
  auto bytes = encode_to_vec(vn);
  // Version 0 marks the packet, the IDs are swapped with their own lengths (2 and 5), and the list
  // offers version 1 and a reserved value that no peer may select.
  EXPECT_EQ(to_hex(bytes), compact("c0 00000000 02 5152 05 d1d2d3d4d5 00000001 dadadada"));
  auto d = dec(bytes);
  ASSERT_TRUE(d.is_ok());
  EXPECT_EQ(d.value().value.kind, ProtectedPacket::Kind::VersionNegotiation);
}

}  // namespace
