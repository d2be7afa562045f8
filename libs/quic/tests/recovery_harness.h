// A recovery context over real paths for the loss-recovery tests and the
// simulated-path runs: it tracks the next packet number of the space (so
// ACKs of packets never sent are caught), records what the manager reports
// to frame owners, and builds ACK frames the way a peer encodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quic/loss_recovery.h"

namespace quic::test {

inline SocketAddress v4_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  IpV4Address ip;
  ip.octets = {a, b, c, d};
  return SocketAddress::from(SocketAddressV4::create(ip, port));
}

// The defaults give a client-side path with a validated peer. The path is marked active and
// activated by hand, since no path manager runs here to do it.
inline path::Path make_path(bool peer_validated = true, bool is_server = false, const mtu::Config &mtu = {},
                            SocketAddress remote = v4_addr(192, 0, 2, 1, 443)) {
  path::Path p(path::Handle{remote, v4_addr(10, 0, 0, 1, 50000)}, PeerId{}, LocalId{}, recovery::RttEstimator(),
               recovery::CubicCongestionController(1200), peer_validated, mtu, 3, is_server);
  p.active = true;
  p.activated = true;
  return p;
}

// xorshift64*: deterministic public and private bytes.
struct SeededRng final : random::Generator {
  // Setting the low bit keeps the state from being zero, which the shifts and xors would map to
  // zero forever. As a result seeds 2 and 3 give the same sequence.
  explicit SeededRng(uint64_t seed = 0x9e3779b97f4a7c15ull) : s(seed | 1) {}
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545f4914f6cdd1dull;
  }
  void fill(std::span<uint8_t> d) {
    // Each output byte costs one full step and takes the top 8 bits of the product.
    for (auto &b : d) b = static_cast<uint8_t>(next() >> 56);
  }
  // Public and private requests draw from one shared state, so the order in which they interleave
  // affects the bytes both receive.
  void public_random_fill(std::span<uint8_t> d) override { fill(d); }
  void private_random_fill(std::span<uint8_t> d) override { fill(d); }
};

// Entries pile up in call order until the test clears the vectors, so a test that checks one step
// has to clear them before it.
struct RecordingPublisher final : recovery::event::Publisher {
  std::vector<recovery::event::RecoveryMetrics> metrics;
  std::vector<std::pair<uint8_t, recovery::event::CongestionSource>> congestion;
  std::vector<recovery::event::PacketLost> lost;
  std::vector<recovery::event::MtuUpdated> mtu;
  void on_recovery_metrics(const recovery::event::RecoveryMetrics &m) override { metrics.push_back(m); }
  void on_congestion(uint8_t p, recovery::event::CongestionSource s) override { congestion.emplace_back(p, s); }
  void on_packet_lost(const recovery::event::PacketLost &l) override { lost.push_back(l); }
  void on_mtu_updated(const recovery::event::MtuUpdated &m) override { mtu.push_back(m); }
};

// One space's sent-packet numbers and the frame owners' view.
struct RecoverySpace {
  PacketNumberSpace space = PacketNumberSpace::ApplicationData;
  std::vector<path::Path> paths;
  uint8_t active = 0;
  uint64_t next_pn = 0;
  // A packet number that is deliberately left unsent; an ACK that covers it is refused.
  std::optional<uint64_t> skipped;
  bool confirmed = true;
  std::vector<std::pair<uint64_t, uint64_t>> pruned, newly_acked, lost;
  int rtt_updates = 0;

  PacketNumber pn(uint64_t n) const { return PacketNumber::create(space, n); }

  // A thin view made for each call: it points back at the space, so whatever the manager reports
  // through it outlives it. The space must not move while a context is in use.
  struct Ctx {
    RecoverySpace *s;
    uint8_t id;
    path::Path &path_mut() { return s->paths[id]; }
    uint8_t path_id() const { return id; }
    path::Path &path_mut_by_id(uint8_t i) { return s->paths.at(i); }
    path::Path &active_path_mut() { return s->paths[s->active]; }
    uint8_t active_path_id() const { return s->active; }
    // With `next_pn` at 7 and 5 skipped, an ACK of 3 to 4 passes, 4 to 6 fails because it contains
    // 5, and 6 to 7 fails because 7 hasn't been sent.
    bool validate_packet_ack(Timestamp, ack::set::Set r, std::optional<PacketNumber>) const {
      if (r.end.as_u64() >= s->next_pn) return false;
      return !(s->skipped && r.contains(s->pn(*s->skipped)));
    }
    void on_packet_ack(ack::set::Set r) { s->pruned.emplace_back(r.start.as_u64(), r.end.as_u64()); }
    void on_new_packet_ack(ack::set::Set r) { s->newly_acked.emplace_back(r.start.as_u64(), r.end.as_u64()); }
    void on_packet_loss(ack::set::Set r) { s->lost.emplace_back(r.start.as_u64(), r.end.as_u64()); }
    void on_rtt_update(Timestamp) { ++s->rtt_updates; }
    bool is_handshake_confirmed() const { return s->confirmed; }
    uint32_t quic_version() const { return 1; }
  };
  Ctx ctx(uint8_t id) { return Ctx{this, id}; }
  // Uses the active path, whereas `send` defaults to path 0 whichever path is active.
  Ctx ctx() { return Ctx{this, active}; }

  // Sends the next packet number (skipping the skipped one) on path `id`.
  uint64_t send(recovery::Manager &m, Timestamp t, recovery::event::Publisher &pub, uint16_t bytes = 1200,
                bool eliciting = true, uint8_t id = 0,
                ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct,
                transmission::Mode mode = transmission::Mode::Normal) {
    // This must run before the number is taken: with `next_pn` and `skipped` both 5, the packet
    // gets 6 and `next_pn` becomes 7.
    if (skipped && next_pn == *skipped) ++next_pn;
    const uint64_t n = next_pn++;
    auto c = ctx(id);
    m.on_packet_sent(pn(n), recovery::SentOutcome{bytes, eliciting, true}, t, ecn, mode, std::nullopt, c, pub);
    return n;
  }
};

// An ACK frame as a peer encodes it, decoded back (its ranges are a view of `bytes`).
struct AckFrame {
  std::vector<uint8_t> bytes;
  frame::Ack ack;
  // Each pair is an inclusive first and last packet number, with the lowest range first. The
  // values go in unchecked, so callers must keep them within QUIC's variable-length integer limit
  // of 2^62 - 1.
  AckFrame(std::vector<std::pair<uint64_t, uint64_t>> ascending, uint64_t delay_field = 0,
           std::optional<frame::EcnCounts> ecn = std::nullopt) {
    std::vector<frame::AckRange> rs;
    for (auto [a, b] : ascending) rs.push_back({VarInt::unchecked(a), VarInt::unchecked(b)});
    frame::AckFromRanges f{VarInt::unchecked(delay_field), rs, ecn};
    // The buffer gets its final size before encoding and must not be resized later, because the
    // decoded ranges point into it.
    bytes.resize(f.encoding_size());
    EncoderBuffer e(bytes.data(), bytes.size());
    f.encode(e);
    auto d = frame::decode_frame(DecoderBuffer(Bytes(bytes)));
    // Panics on a bad decode so that a malformed test frame isn't mistaken for a failure of the
    // manager.
    if (!d.is_ok()) panic("test ACK frame does not decode");
    ack = std::get<frame::Ack>(d.value().value);
  }
  // A copied `ack` would still view the source's buffer. Deleting the copy constructor also
  // suppresses the implicit move, so the frame stays where it was built.
  AckFrame(const AckFrame &) = delete;
};

}  // namespace quic::test
