/*
 * Handles datagrams that reach a server without an existing connection, and decides whether a new
 * one may start. Negotiator answers unsupported versions; ServerGate checks a client's Initial and
 * either returns the IDs for a new connection or queues a Retry or a refusal. Replies wait as
 * finished packets in separate queues until on_transmit copies them out. A record is popped only
 * after its copy succeeds, so a full transmit queue delays replies without losing them.
 */
#include "quic/endpoint_dispatch.h"

#include <cstring>

#include "quic/crypto.h"
#include "quic/frame.h"
#include "quic/protection.h"
#include "quic/retry.h"

namespace quic::endpoint {

namespace {

constexpr uint32_t kDispatchVersion1 = 1;

// Copies a queued packet into the next free transmit entry; false when
// there is none (or it is too small), the record then staying queued.
bool dispatch_push(io::TxQueue &tx, const SocketAddress &remote, const SocketAddress &local, Bytes packet) {
  auto r = tx.push(io::TxHeader{remote, local, ExplicitCongestionNotification::NotEct}, [&](std::span<uint8_t> room) {
    if (room.size() < packet.size()) return size_t{0};
    std::memcpy(room.data(), packet.data(), packet.size());
    return packet.size();
  });
  return r.is_ok();
}

// The address-token format as the Retry encoder asks for tokens.
struct DispatchTokens final : RetryTokenProvider {
  address_token::Format &format;
  address_token::Context cx;
  DispatchTokens(address_token::Format &f, address_token::Context c) : format(f), cx(c) {}
  bool generate_retry_token(const SocketAddress &, Bytes, Bytes original_dcid, std::span<uint8_t> out) override {
    return format.generate_retry_token(cx, original_dcid, out);
  }
};

}  // namespace

namespace version {

Negotiator::Verdict Negotiator::on_datagram(const SocketAddress &remote, const SocketAddress &local,
                                            Bytes datagram) {
  // Five bytes cover the first byte and the 32-bit version. A clear high bit means a short header,
  // which carries no version.
  if (!server_ || datagram.size() < 5 || !(datagram[0] & 0x80)) return Verdict::Pass;
  // Big-endian: 00 00 00 02 gives 2. Casting before the shift matters, since a byte of 0x80 or
  // more shifted by 24 would overflow a signed int.
  const uint32_t v = uint32_t{datagram[1]} << 24 | uint32_t{datagram[2]} << 16 | uint32_t{datagram[3]} << 8 |
                     datagram[4];
  // Version 0 marks a Version Negotiation packet, which must never be answered with another.
  if (v == 0 || v == kDispatchVersion1) return Verdict::Pass;
  // Short datagrams get no reply, so a tiny packet can't draw a larger answer; the cap bounds the
  // queue's memory.
  if (datagram.size() < PACKET_BUFFER_LEN || queue_.size() >= MAX_PENDING) return Verdict::Drop;
  // The invariant long header: version, then each ID with its one-byte length.
  size_t at = 5;
  // With at = 5 and a length byte of 8, the ID covers bytes 6 to 13 and at ends at 14. Comparing n
  // with the remaining size cannot wrap, as at never passes the end.
  auto id = [&]() -> std::optional<Bytes> {
    if (at >= datagram.size()) return std::nullopt;
    const size_t n = datagram[at++];
    if (datagram.size() - at < n) return std::nullopt;
    Bytes b = datagram.subspan(at, n);
    at += n;
    return b;
  };
  auto dcid = id();
  auto scid = dcid ? id() : std::nullopt;
  if (!scid) return Verdict::Drop;
  VersionNegotiation vn;
  // The IDs swap roles: the client expects its own source ID as the reply's destination.
  vn.destination_connection_id = *scid;
  vn.source_connection_id = *dcid;
  Transmission t{remote, local, {}, 0};
  EncoderBuffer e(t.packet.data(), t.packet.size());
  vn.encode(e);
  t.len = e.len();
  queue_.push_back(t);
  return Verdict::Drop;
}

void Negotiator::on_transmit(io::TxQueue &tx) {
  while (!queue_.empty()) {
    const Transmission &t = queue_.front();
    if (!dispatch_push(tx, t.remote, t.local, Bytes(t.packet.data(), t.len))) return;
    queue_.pop_front();
  }
}

}  // namespace version

namespace retry {

bool Dispatch::queue(const SocketAddress &remote, const SocketAddress &local, const ProtectedPacket &initial,
                     Bytes new_local_id, address_token::Format &tokens, random::Generator &random) {
  auto scid = initial.source_connection_id();
  if (!scid) return false;
  DispatchTokens provider(tokens, address_token::Context{remote, *scid, random});
  Transmission t{remote, local, {}, 0, 0};
  auto packet = quic::retry::encode_packet(remote, initial, new_local_id, provider, t.buffer);
  if (!packet) return false;
  // The packet may start anywhere in t.buffer, so offsets are stored: a pointer would still refer
  // to this local t after push_back copies it. 100 bytes at offset 20 give start 20, end 120.
  t.start = static_cast<size_t>(packet->data() - t.buffer.data());
  t.end = t.start + packet->size();
  queue_.push_back(t);
  return true;
}

void Dispatch::on_transmit(io::TxQueue &tx) {
  while (!queue_.empty()) {
    const Transmission &t = queue_.front();
    if (!dispatch_push(tx, t.remote, t.local, Bytes(t.buffer.data() + t.start, t.end - t.start))) return;
    queue_.pop_front();
  }
}

}  // namespace retry

namespace connection_close {

bool Dispatch::queue(const SocketAddress &remote, const SocketAddress &local, const ProtectedPacket &initial,
                     Bytes new_local_id) {
  auto scid = initial.source_connection_id();
  if (!scid || scid->size() > MAX_CONNECTION_ID_LEN || new_local_id.size() > MAX_CONNECTION_ID_LEN) return false;
  // CONNECTION_REFUSED (0x2), no frame type, the fixed reason.
  const std::string_view reason = REFUSED_REASON;
  frame::ConnectionClose close{VarInt::unchecked(0x2), VarInt::unchecked(0),
                               Bytes(reinterpret_cast<const uint8_t *>(reason.data()), reason.size())};
  std::array<uint8_t, 64> frame_bytes{};
  EncoderBuffer fe(frame_bytes.data(), frame_bytes.size());
  close.encode(fe);
  VerbatimPayload payload(Bytes(frame_bytes.data(), fe.len()));
  // Initial keys derive from the client's destination ID, so the client can decrypt the refusal
  // without any handshake.
  auto [key, header_key] = crypto::InitialKey::new_server(initial.destination_connection_id());
  Transmission t{remote, local, {}, 0, 0};
  const PacketNumber zero = PacketNumber::create(PacketNumberSpace::Initial, 0);
  auto r = encode_packet(packet::Initial{initial.version, *scid, new_local_id, {}, zero}, payload, key, header_key, zero,
                         std::nullopt, t.buffer);
  if (r.is_err()) return false;
  t.start = 0;
  t.end = r.value().packet.size();
  queue_.push_back(t);
  return true;
}

void Dispatch::on_transmit(io::TxQueue &tx) {
  while (!queue_.empty()) {
    const Transmission &t = queue_.front();
    if (!dispatch_push(tx, t.remote, t.local, Bytes(t.buffer.data() + t.start, t.end - t.start))) return;
    queue_.pop_front();
  }
}

}  // namespace connection_close

bool ServerGate::precheck(const ProtectedPacket &packet) const {
  size_t dcid = packet.dcid.len();
  return dcid >= 4 && dcid <= MAX_CONNECTION_ID_LEN;
}

// An empty result means no connection should be created; it covers both a silent drop and a queued
// Retry or refusal. Accept carries the original destination ID, the local ID and, after a Retry,
// the Retry's ID.
std::optional<ServerGate::Accept> ServerGate::on_unknown_initial(const SocketAddress &remote,
                                                                 const SocketAddress &local, size_t datagram_len,
                                                                 const ProtectedPacket &initial, const Counts &counts,
                                                                 Timestamp now) {
  if (initial.kind != ProtectedPacket::Kind::Initial) return std::nullopt;
  auto scid = initial.source_connection_id();
  if (!scid || scid->size() > MAX_CONNECTION_ID_LEN) return std::nullopt;
  if (datagram_len < PACKET_BUFFER_LEN) return std::nullopt;
  Bytes dcid = initial.destination_connection_id();
  ConnectionInfo info{remote, local};
  if (initial.token.len() > 0) {
    // The Retry's ID: it must be one of ours in form, or it is no local ID.
    if (dcid.size() != ids_.len()) return std::nullopt;
    // Built from the same address and client source ID as the context in retry::Dispatch::queue,
    // so the token is checked against the values it was issued for.
    address_token::Context cx{remote, *scid, random_};
    auto odcid = tokens_.validate_token(cx, initial.token_bytes());
    if (!odcid) return std::nullopt;
    auto local_id = LocalId::try_from(dcid);
    if (local_id.is_err()) return std::nullopt;
    // After a Retry the client addresses the ID we chose, so its first destination ID can only be
    // recovered from the token.
    return Accept{*odcid, local_id.value(), local_id.value()};
  }
  // QUIC requires at least 8 bytes in the destination ID a client invents for its first Initial.
  if (dcid.size() < 8 || !counts.accepting) return std::nullopt;
  ConnectionAttempt attempt{counts.inflight_handshakes, counts.connections, &remote, now};
  switch (limiter_.on_connection_attempt(attempt)) {
    case endpoint_limits::Outcome::Allow: {
      auto odcid = InitialId::try_from(dcid);
      if (odcid.is_err()) return std::nullopt;
      return Accept{odcid.value(), ids_.generate(info), std::nullopt};
    }
    // The new ID goes out in the Retry; the client's next Initial returns it as dcid, and the
    // token branch above adopts it.
    case endpoint_limits::Outcome::Retry: {
      LocalId id = ids_.generate(info);
      retry_.queue(remote, local, initial, id.bytes(), tokens_, random_);
      return std::nullopt;
    }
    case endpoint_limits::Outcome::Close: {
      LocalId id = ids_.generate(info);
      close_.queue(remote, local, initial, id.bytes());
      return std::nullopt;
    }
    case endpoint_limits::Outcome::Drop:
      return std::nullopt;
  }
  return std::nullopt;
}

// Records still pending mean tx took no more, so the later queues wait for the next call. Version
// replies go first, refusals last.
void ServerGate::on_transmit(io::TxQueue &tx) {
  negotiator_.on_transmit(tx);
  if (negotiator_.pending()) return;
  retry_.on_transmit(tx);
  if (retry_.pending()) return;
  close_.on_transmit(tx);
}

// Yields a candidate for any datagram of 16 bytes or more, so the caller must compare it with
// known tokens. A 43-byte datagram gives bytes 27 to 42.
std::optional<connection::id::ResetToken> stateless_reset_token(Bytes datagram) {
  if (datagram.size() < 16) return std::nullopt;
  connection::id::ResetToken t;
  std::memcpy(t.data(), datagram.data() + datagram.size() - 16, 16);
  return t;
}

}  // namespace quic::endpoint
