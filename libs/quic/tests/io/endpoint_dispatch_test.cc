// What a server answers without a connection, from crafted datagrams.
#include <gtest/gtest.h>

#include <vector>

#include "quic/endpoint_dispatch.h"
#include "quic/crypto.h"
#include "quic/frame.h"
#include "quic/protection.h"
#include "quic/providers.h"
#include "quic/retry.h"

namespace {

using namespace quic;
using namespace quic::endpoint;
using Bytes8 = std::vector<uint8_t>;

// A client's first datagram: a long header of the given type and version,
// then filler up to `len` bytes (its protection is never opened here).
Bytes8 crafted_long(uint8_t type, uint32_t version, const Bytes8 &dcid, const Bytes8 &scid, const Bytes8 &token,
                    size_t len) {
  Bytes8 d;
  // Long-header and fixed bits, then the type in bits 4-5, then a 4-byte packet number length in
  // the low bits. Type 2 (Handshake) gives 0xe3.
  d.push_back(static_cast<uint8_t>(0xc0 | type << 4 | 0x03));
  for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(version >> s));
  // A plain length byte, so IDs of up to 255 bytes can be written, more than version 1 permits.
  // The negotiation test relies on this.
  d.push_back(static_cast<uint8_t>(dcid.size()));
  d.insert(d.end(), dcid.begin(), dcid.end());
  d.push_back(static_cast<uint8_t>(scid.size()));
  d.insert(d.end(), scid.begin(), scid.end());
  // Only an Initial has a token field. Its length is a two-byte varint with prefix 0x40, so 86
  // bytes becomes 0x40 0x56 and an empty token still writes 0x40 0x00.
  if (type == 0) {
    d.push_back(static_cast<uint8_t>(0x40 | token.size() >> 8));
    d.push_back(static_cast<uint8_t>(token.size()));
    d.insert(d.end(), token.begin(), token.end());
  }
  // The 2 is the length field itself. With an 8-byte and a 4-byte ID, no token and len 1200, 21
  // bytes are written so far, so payload is 1177 (0x499), sent as 0x44 0x99. `len` must cover the
  // header, or this unsigned subtraction wraps.
  size_t payload = len - d.size() - 2;
  d.push_back(static_cast<uint8_t>(0x40 | payload >> 8));
  d.push_back(static_cast<uint8_t>(payload));
  d.resize(len, 0x5a);
  return d;
}

ProtectedPacket decode(Bytes8 &d) {
  // The 8 is the ID length assumed for short headers, which do not state it. Long headers carry
  // their own lengths.
  auto r = decode_packet(d, ConnectionInfo{}, connection::id::Format(8));
  EXPECT_TRUE(r.is_ok());
  return r.value().value;
}

SocketAddress client() { return SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 1}}, 50000)); }
SocketAddress server() { return SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 2}}, 443)); }

// The datagrams a transmit side of one ring got.
std::vector<Bytes8> sent(io::Tx &tx, ring::Consumer &c) {
  (void)tx;
  std::vector<Bytes8> out;
  if (!c.acquire()) return out;
  auto run = c.data();
  for (uint32_t i = 0; i < c.len(); ++i) {
    auto *p = static_cast<uint8_t *>(run[i].msg_hdr.msg_iov[0].iov_base);
    // Copied out before the release below, since released entries go back to the producer and
    // their buffers may be reused.
    out.emplace_back(p, p + run[i].msg_hdr.msg_iov[0].iov_len);
  }
  c.release(c.len());
  return out;
}

// The two IDs differ in length and content, so a reply that fails to swap source and destination
// is noticed.
const Bytes8 kDcid = {1, 2, 3, 4, 5, 6, 7, 8}, kScid = {9, 9, 9, 9};

TEST(VersionNegotiation, AnsweredFrom1200Bytes) {
  version::Negotiator n(event::EndpointType::Server);
  using V = version::Negotiator::Verdict;
  // `verdict` and `queued` are separate because Drop covers two cases: answered with a Version
  // Negotiation packet (1) or discarded in silence (0).
  struct Case {
    const char *name;
    uint8_t type;
    uint32_t version;
    size_t len;
    V verdict;
    size_t queued;
  } cases[] = {
      {"other version, 1200 bytes", 0, 0x1a2a3a4a, 1200, V::Drop, 1},
      {"other version, 1199 bytes", 0, 0x1a2a3a4a, 1199, V::Drop, 0},
      // Another version's type bits mean nothing here: a version 2
      // Initial carries the bits of a version 1 0-RTT packet.
      {"version 2 Initial", 1, 0x6b3343cf, 1200, V::Drop, 1},
      {"another version's type 3", 3, 0x1a2a3a4a, 1300, V::Drop, 1},
      {"version 1", 0, 1, 1200, V::Pass, 0},
      {"version 1, short", 0, 1, 300, V::Pass, 0},
      {"version 1 0-RTT", 1, 1, 1200, V::Pass, 0},
  };
  for (auto &c : cases) {
    // All rows share one negotiator, so each is judged by the growth of the queue and not by its
    // total.
    size_t before = n.pending();
    auto d = crafted_long(c.type, c.version, kDcid, kScid, {}, c.len);
    EXPECT_EQ(n.on_datagram(client(), server(), d), c.verdict) << c.name;
    EXPECT_EQ(n.pending() - before, c.queued) << c.name;
  }
  {
    // Another version's IDs may be up to 255 bytes long, and are echoed;
    // a Version Negotiation packet itself is never answered.
    const Bytes8 long_id(255, 0x77);
    auto d = crafted_long(0, 0x1a2a3a4a, long_id, kScid, {}, 1200);
    size_t before = n.pending();
    EXPECT_EQ(n.on_datagram(client(), server(), d), V::Drop);
    EXPECT_EQ(n.pending(), before + 1);
    // Version 0 marks a Version Negotiation packet. Answering one could make two endpoints reply
    // to each other without end.
    Bytes8 vn_in = crafted_long(0, 0, kDcid, kScid, {}, 1200);
    EXPECT_EQ(n.on_datagram(client(), server(), vn_in), V::Pass);
    EXPECT_EQ(n.pending(), before + 1);
  }
  version::Negotiator on_client(event::EndpointType::Client);
  auto d = crafted_long(0, 0x1a2a3a4a, kDcid, kScid, {}, 1200);
  // The same datagram that a server answers goes straight through on a client, which does not
  // negotiate on behalf of its peer.
  EXPECT_EQ(on_client.on_datagram(client(), server(), d), V::Pass);
  EXPECT_EQ(on_client.pending(), 0u);

  io::Tx tx;
  // The producer half moves into `tx`, while the test keeps the consumer and reads what would have
  // gone to the socket.
  auto [p, c] = ring::pair(4, 1228);
  tx.rings.push_back(std::move(p));
  {
    io::TxQueue q(tx);
    n.on_transmit(q);
  }
  EXPECT_EQ(n.pending(), 0u);
  auto out = sent(tx, c);
  // Three rows of the table queued an answer and the 255-byte ID added the fourth, which is why it
  // is found at out[3].
  ASSERT_EQ(out.size(), 4u);
  // The 15 fixed bytes are 1 first byte, 4 of version 0, 2 ID length bytes and two 4-byte
  // versions. That gives 274 bytes here and 27 for out[0].
  EXPECT_EQ(out[3].size(), 15u + 255 + kScid.size());
  EXPECT_EQ(out[0].size(), 15u + kDcid.size() + kScid.size());
  auto vn = decode(out[0]);
  EXPECT_EQ(vn.kind, ProtectedPacket::Kind::VersionNegotiation);
  // The reply is addressed to the client's source ID and names the client's destination ID as its
  // source.
  EXPECT_EQ(Bytes8(vn.destination_connection_id().begin(), vn.destination_connection_id().end()), kScid);
  EXPECT_EQ(Bytes8(vn.source_connection_id()->begin(), vn.source_connection_id()->end()), kDcid);
  VersionNegotiationIterator it(vn.supported_versions);
  EXPECT_EQ(it.next(), std::optional<uint32_t>(1));
  // This value fits the 0x?a?a?a?a pattern that QUIC reserves, so a client must cope with a listed
  // version it does not know.
  EXPECT_EQ(it.next(), std::optional<uint32_t>(0xdadadada));
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(VersionNegotiation, AtMost1024Waiting) {
  version::Negotiator n(event::EndpointType::Server);
  auto d = crafted_long(0, 0x0a0a0a0a, kDcid, kScid, {}, 1200);
  // 1030 datagrams overshoot the bound, so the surplus must be discarded and not grow the queue.
  for (int i = 0; i < 1030; ++i) n.on_datagram(client(), server(), d);
  EXPECT_EQ(n.pending(), version::Negotiator::MAX_PENDING);
}

// A Retry carries an 86-byte token that brings back the client's first
// Destination Connection ID once, for that client only.
TEST(RetryDispatch, TokenOf86Bytes) {
  provider::random::Generator rng;
  auto format = address_token::Provider().start();
  endpoint::retry::Dispatch dispatch;
  auto d = crafted_long(0, 1, kDcid, kScid, {}, 1200);
  auto initial = decode(d);
  const Bytes8 new_id = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22};
  ASSERT_TRUE(dispatch.queue(client(), server(), initial, new_id, format, rng));
  // The server's new ID must differ from the client's.
  EXPECT_FALSE(dispatch.queue(client(), server(), initial, kDcid, format, rng));
  io::Tx tx;
  auto [p, c] = ring::pair(4, 1228);
  tx.rings.push_back(std::move(p));
  {
    io::TxQueue q(tx);
    dispatch.on_transmit(q);
  }
  auto out = sent(tx, c);
  ASSERT_EQ(out.size(), 1u);
  auto r = decode(out[0]);
  ASSERT_EQ(r.kind, ProtectedPacket::Kind::Retry);
  EXPECT_EQ(r.token.len(), address_token::TOKEN_LEN);
  // The integrity tag covers the client's first Destination Connection ID, which the Retry does
  // not carry in the clear, so the caller must supply it.
  EXPECT_TRUE(quic::retry::validate(r, kDcid).is_ok());
  EXPECT_EQ(Bytes8(r.source_connection_id()->begin(), r.source_connection_id()->end()), new_id);
  Bytes8 token(r.token_bytes().begin(), r.token_bytes().end());
  // Same IP address as client(), with port 50001 in place of 50000: the port alone must be enough
  // to refuse the token.
  auto other = SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 1}}, 50001));
  address_token::Context spoofed{other, kScid, rng};
  // Tried before the real client on purpose. If a failed check used the token up, the validation
  // below would fail.
  EXPECT_FALSE(format.validate_token(spoofed, token));
  address_token::Context cx{client(), kScid, rng};
  auto odcid = format.validate_token(cx, token);
  ASSERT_TRUE(odcid);
  EXPECT_EQ(Bytes8(odcid->bytes().begin(), odcid->bytes().end()), kDcid);
  EXPECT_FALSE(format.validate_token(cx, token));  // replayed
}

TEST(StatelessReset, TokenFrom16Bytes) {
  Bytes8 d15(15, 7), d16(16, 7);
  // In a 16-byte datagram the token is the whole datagram, so the marker belongs in byte 0.
  d16[0] = 1;
  EXPECT_FALSE(stateless_reset_token(d15));
  auto t = stateless_reset_token(d16);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0], 1);
  Bytes8 longer(40, 0);
  // The token is the last 16 bytes: 40 - 16 = 24 is where it starts.
  longer[24] = 9;
  EXPECT_EQ((*stateless_reset_token(longer))[0], 9);
}

}  // namespace

namespace {

// The refusing close opens with the client's Initial keys and holds one
// CONNECTION_CLOSE with CONNECTION_REFUSED and the fixed reason.
TEST(RefusingClose, OpensAtTheClientAsConnectionRefused) {
  endpoint::connection_close::Dispatch dispatch;
  auto d = crafted_long(0, 1, kDcid, kScid, {}, 1200);
  auto initial = decode(d);
  const Bytes8 new_id = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22};
  // Unlike a Retry, a close needs neither a token format nor a random generator.
  ASSERT_TRUE(dispatch.queue(client(), server(), initial, new_id));
  io::Tx tx;
  auto [p, c] = ring::pair(4, 1228);
  tx.rings.push_back(std::move(p));
  {
    io::TxQueue q(tx);
    dispatch.on_transmit(q);
  }
  auto out = sent(tx, c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_LE(out[0].size(), endpoint::connection_close::PACKET_LEN);
  auto decoded = decode_packet(out[0], ConnectionInfo{}, connection::id::Format(8));
  ASSERT_TRUE(decoded.is_ok());
  auto &pkt = decoded.value().value;
  EXPECT_EQ(pkt.kind, ProtectedPacket::Kind::Initial);
  EXPECT_EQ(Bytes8(pkt.destination_connection_id().begin(), pkt.destination_connection_id().end()), kScid);
  // A server's Initial must carry an empty token; clients discard one that does not.
  EXPECT_EQ(pkt.token.len(), 0u);
  // The client's keys come from its own first Destination Connection ID.
  auto [key, hk] = crypto::InitialKey::new_client(kDcid);
  // Header protection comes off first, because the packet number it hides is needed to decrypt.
  // The 0 is the reference for expanding the truncated number.
  auto u = unprotect(hk, pkt, PacketNumber::create(PacketNumberSpace::Initial, 0));
  ASSERT_TRUE(u.is_ok());
  auto clear = decrypt(key, u.value());
  ASSERT_TRUE(clear.is_ok());
  EXPECT_EQ(clear.value().packet_number.as_u64(), 0u);
  auto f = frame::decode_frame(DecoderBuffer(clear.value().payload));
  ASSERT_TRUE(f.is_ok());
  // get_if gives null when the first frame is of another type, so the assertion below guards every
  // later dereference.
  auto *close = std::get_if<frame::ConnectionClose>(&f.value().value);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->error_code.value(), 0x2u);
  ASSERT_TRUE(close->frame_type);
  // The field is present with value 0, which in a CONNECTION_CLOSE means that no particular frame
  // type caused it.
  EXPECT_EQ(close->frame_type->value(), 0u);
  ASSERT_TRUE(close->reason);
  EXPECT_EQ(std::string(close->reason->begin(), close->reason->end()), "The server refused the connection");
}

}  // namespace

namespace {

// Gives whatever outcome a test sets and counts the calls, so a test can tell a packet stopped
// before the limiter from one the limiter turned away.
struct FixedLimiter final : endpoint_limits::Limiter {
  endpoint_limits::Outcome outcome = endpoint_limits::Outcome::Allow;
  int asked = 0;
  endpoint_limits::Outcome on_connection_attempt(const ConnectionAttempt &) override {
    ++asked;
    return outcome;
  }
};

class Gate : public ::testing::Test {
 protected:
  Gate() : ids_(provider::connection_id::Format::Builder().with_len(8).value().build()) {}
  // Runs one datagram through the gate in order: negotiation on the raw bytes, the precheck on the
  // decoded packet, then admission. An empty result does not say which step stopped it, so tests
  // look at the queues and at `asked`.
  std::optional<endpoint::ServerGate::Accept> offer(Bytes8 d, endpoint::ServerGate::Counts counts = {}) {
    // Decoding comes before negotiation here, so even a datagram of another version has to decode.
    auto r = decode_packet(d, ConnectionInfo{}, connection::id::Format(8));
    EXPECT_TRUE(r.is_ok());
    if (r.is_err()) return std::nullopt;
    if (!gate_.negotiate(client(), server(), d) || !gate_.precheck(r.value().value)) return std::nullopt;
    // The datagram's size is passed along with the packet because the 1200-byte minimum applies to
    // the whole datagram.
    return gate_.on_unknown_initial(client(), server(), d.size(), r.value().value, counts, Timestamp::from_micros(5));
  }
  // The token of the Retry the gate queued last.
  Bytes8 retry_token(Bytes8 *retry_scid) {
    // Sends everything the gate has pending, so its queues are drained afterwards. The ring has
    // room for more than the one Retry expected.
    io::Tx tx;
    auto [p, c] = ring::pair(8, 1228);
    tx.rings.push_back(std::move(p));
    {
      io::TxQueue q(tx);
      gate_.on_transmit(q);
    }
    auto out = sent(tx, c);
    EXPECT_FALSE(out.empty());
    // The expectation above records a failure but does not stop the function, and back() on an
    // empty vector is undefined.
    if (out.empty()) return {};
    auto r = decode(out.back());
    *retry_scid = Bytes8(r.source_connection_id()->begin(), r.source_connection_id()->end());
    return Bytes8(r.token_bytes().begin(), r.token_bytes().end());
  }
  provider::connection_id::Format ids_;
  provider::random::Generator rng_;
  address_token::Format tokens_ = address_token::Provider().start();
  FixedLimiter limiter_;
  // Declared last because members are initialised in declaration order and the gate is built from
  // the four above. Tests change limiter_ after this point and rely on the gate seeing it.
  endpoint::ServerGate gate_{ids_, tokens_, limiter_, rng_};
};

TEST_F(Gate, AllowedClientsAndWhatIsDropped) {
  auto ok = offer(crafted_long(0, 1, kDcid, kScid, {}, 1200));
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes8(ok->original_dcid.bytes().begin(), ok->original_dcid.bytes().end()), kDcid);
  // A fresh ID of the length set in the fixture, not the one the client chose.
  EXPECT_EQ(ok->local_id.len(), 8u);
  EXPECT_FALSE(ok->retry_source_id);
  // The baseline for the drops below: the count must still be 1 once they have all been refused.
  EXPECT_EQ(limiter_.asked, 1);
  struct Case {
    const char *name;
    Bytes8 datagram;
  } drops[] = {
      {"1199 bytes", crafted_long(0, 1, kDcid, kScid, {}, 1199)},
      {"7-byte destination ID", crafted_long(0, 1, Bytes8(7, 1), kScid, {}, 1200)},
      {"3-byte destination ID", crafted_long(0, 1, Bytes8(3, 1), kScid, {}, 1200)},
      {"Handshake packet", crafted_long(2, 1, kDcid, kScid, {}, 1200)},
  };
  for (auto &c : drops) EXPECT_FALSE(offer(c.datagram)) << c.name;
  EXPECT_EQ(limiter_.asked, 1) << "a short datagram or a bad ID never reaches the limiter";
  EXPECT_FALSE(offer(crafted_long(0, 1, kDcid, kScid, {}, 1200), {0, 0, false}));  // nobody accepts
  // Each refusal so far was silent, with no Retry, close or negotiation packet queued.
  EXPECT_EQ(gate_.pending(), 0u);
}

// Retry, then the client's second Initial with the token: admitted once,
// with the Retry's ID as its local ID. A short copy does not use it up.
TEST_F(Gate, RetryTokenAdmitsOnce) {
  limiter_.outcome = endpoint_limits::Outcome::Retry;
  EXPECT_FALSE(offer(crafted_long(0, 1, kDcid, kScid, {}, 1200)));
  ASSERT_EQ(gate_.retries().pending(), 1u);
  Bytes8 retry_scid;
  Bytes8 token = retry_token(&retry_scid);
  ASSERT_EQ(token.size(), 86u);
  // The first offer asked the limiter once. Starting again from 0 lets the check at the end cover
  // just the offers that carry the token.
  limiter_.asked = 0;
  // A spoofed copy in a short datagram is dropped before the token is looked at.
  EXPECT_FALSE(offer(crafted_long(0, 1, retry_scid, kScid, token, 1199)));
  // An ID not of our length is never taken as a local ID.
  EXPECT_FALSE(offer(crafted_long(0, 1, Bytes8(9, 1), kScid, token, 1200)));
  // The limiter is still set to Retry, so admission here can only come from the token. The client
  // now uses the Retry's source ID as its destination.
  auto ok = offer(crafted_long(0, 1, retry_scid, kScid, token, 1200));
  ASSERT_TRUE(ok);
  // This packet no longer contains the first destination ID, so it must have been recovered from
  // the token.
  EXPECT_EQ(Bytes8(ok->original_dcid.bytes().begin(), ok->original_dcid.bytes().end()), kDcid);
  EXPECT_EQ(Bytes8(ok->local_id.bytes().begin(), ok->local_id.bytes().end()), retry_scid);
  ASSERT_TRUE(ok->retry_source_id);
  EXPECT_EQ(limiter_.asked, 0) << "a valid token skips the limiter";
  EXPECT_FALSE(offer(crafted_long(0, 1, retry_scid, kScid, token, 1200)));  // replayed
}

TEST_F(Gate, RefusedAndDroppedByTheLimiter) {
  limiter_.outcome = endpoint_limits::Outcome::Close;
  EXPECT_FALSE(offer(crafted_long(0, 1, kDcid, kScid, {}, 1200)));
  EXPECT_EQ(gate_.closes().pending(), 1u);
  limiter_.outcome = endpoint_limits::Outcome::Drop;
  EXPECT_FALSE(offer(crafted_long(0, 1, kDcid, kScid, {}, 1200)));
  // The one pending packet is the close from before; Drop added nothing.
  EXPECT_EQ(gate_.pending(), 1u);
  // Another version: answered from 1200 bytes, before any of the above.
  EXPECT_FALSE(offer(crafted_long(0, 0x5a5a5a5a, kDcid, kScid, {}, 1200)));
  // The limiter is still set to Drop, yet an answer is queued, because negotiation runs ahead of
  // it.
  EXPECT_EQ(gate_.negotiator().pending(), 1u);
}

// The default limiter at the gate: port 53 is blocked, port 5353 gets ten
// attempts a second.
TEST(GateLimits, DefaultLimiterPorts) {
  auto ids = provider::connection_id::Format::Builder().with_len(8).value().build();
  provider::random::Generator rng;
  auto tokens = address_token::Provider().start();
  endpoint_limits::Limits limits;
  endpoint::ServerGate gate(ids, tokens, limits, rng);
  auto from = [](uint16_t port) { return SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 1}}, port)); };
  auto d = crafted_long(0, 1, kDcid, kScid, {}, 1200);
  // One decoded packet serves all the calls below. It has no token, so nothing is used up and only
  // the address and time vary.
  auto packet = decode(d);
  endpoint::ServerGate::Counts counts;
  EXPECT_FALSE(gate.on_unknown_initial(from(53), server(), d.size(), packet, counts, Timestamp::from_micros(1)));
  EXPECT_TRUE(gate.on_unknown_initial(from(54), server(), d.size(), packet, counts, Timestamp::from_micros(1)));
  int admitted = 0;
  // The attempts come at 10 to 20 microseconds, all inside one window, so the eleventh is the one
  // refused.
  for (int i = 0; i < 11; ++i)
    admitted += gate.on_unknown_initial(from(5353), server(), d.size(), packet, counts, Timestamp::from_micros(10 + i))
                    .has_value();
  EXPECT_EQ(admitted, 10);
  // The window opened at 10 microseconds and lasts a second, so 1.1 s lies past its end and starts
  // a new one.
  EXPECT_TRUE(gate.on_unknown_initial(from(5353), server(), d.size(), packet, counts, Timestamp::from_micros(1'100'000)));
}

}  // namespace
