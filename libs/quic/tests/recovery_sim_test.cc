// RFC 9002 behaviour on the simulated path: a sender with loss recovery and
// CUBIC, a receiver with the ACK manager, datagrams through seeded links on a
// virtual clock. Loss by packet count and by time, one backoff doubling per
// probe timeout, the persistent-congestion collapse, the CE response, and a
// long lossy run in which every packet ends acknowledged or lost exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quic/ack_manager.h"
#include "quic_sim/sim_path.h"
#include "recovery_harness.h"

namespace quic {
namespace {

using E = ExplicitCongestionNotification;
constexpr auto SimApp = PacketNumberSpace::ApplicationData;

struct SimPacket {
  uint64_t pn;
  uint16_t size;
};

// The receiver's ACK-only packet being built.
struct SimAckPacket {
  explicit SimAckPacket(uint64_t n, Timestamp now) : storage(1200), out(storage.data(), storage.size()), n(n), now(now) {}
  std::vector<uint8_t> storage;
  EncoderBuffer out;
  uint64_t n;
  Timestamp now;
  bool eliciting = false;
  size_t remaining_capacity() const { return out.remaining_capacity(); }
  PacketNumber packet_number() const { return PacketNumber::create(SimApp, n); }
  Timestamp current_time() const { return now; }
  transmission::Constraint transmission_constraint() const { return transmission::Constraint::None; }
  transmission::Mode transmission_mode() const { return transmission::Mode::Normal; }
  EncoderBuffer &buffer() { return out; }
  bool is_ack_eliciting() const { return eliciting; }
  void mark_ack_eliciting() { eliciting = true; }
};

class Sim {
 public:
  enum class Fate : uint8_t { InFlight, Acked, Lost };

  Sim(sim::LinkConfig forward, sim::LinkConfig reverse, uint64_t seed, ack::Settings receiver_settings = {})
      : fwd(forward, seed), rev(reverse, seed ^ 0x5a5a5a5aull), receiver(SimApp, receiver_settings) {
    s.paths.push_back(test::make_path());
    s.paths[0].rtt.on_max_ack_delay(Duration::from_millis(25));
  }

  sim::VirtualClock clock;
  sim::Link<SimPacket> fwd;
  sim::Link<std::vector<uint8_t>> rev;
  test::RecoverySpace s;
  recovery::Manager m{SimApp};
  test::RecordingPublisher pub;
  test::SeededRng rng;
  ack::AckManager receiver;
  uint64_t rx_pn = 0;
  std::vector<Fate> fate;
  std::vector<Timestamp> sent_at;
  std::set<uint64_t> drop;  // packet numbers the forward link drops
  bool use_ecn = false;
  uint64_t to_send = 0;
  uint64_t resolved_twice = 0;
  // What the timer-driven detections declared lost, and when.
  std::vector<std::pair<uint64_t, Timestamp>> lost_by_timer, lost_by_ack;
  std::vector<uint32_t> backoff_after_pto;
  uint32_t min_window = UINT32_MAX;
  uint64_t ecn_congestion = 0;
  // An application offering one packet per `offer_every` until `offer_until`
  // (none: the packets of run() are all there at once).
  std::optional<Duration> offer_every;
  Timestamp offer_until;
  std::optional<Timestamp> next_offer;
  uint64_t loss_signals = 0;

  path::Path &path() { return s.paths[0]; }
  Timestamp now() const { return clock.get_time(); }

  void send_one() {
    const Timestamp t = now();
    const E ecn = use_ecn ? path().ecn.ecn(t) : E::NotEct;
    const uint64_t n = s.send(m, t, pub, 1200, true, 0, ecn);
    fate.resize(n + 1, Fate::InFlight);
    sent_at.resize(n + 1);
    sent_at[n] = t;
    if (!drop.count(n)) fwd.send(t, {SimPacket{n, 1200}, ecn});
  }

  void transmit() {
    bool sent = false;
    for (;;) {
      if (m.requires_probe()) {
        send_one();
        m.on_probe_sent();
        sent = true;
        continue;
      }
      if (to_send == 0 || path().cc.bytes_in_flight() + 1200 > path().cc.congestion_window()) break;
      send_one();
      --to_send;
      sent = true;
    }
    if (sent) m.on_transmit_burst_complete(path(), now(), true, rng);
  }

  // What was tracked before a call into the manager; after it, a packet no
  // longer tracked was acknowledged unless a loss event named it.
  std::vector<uint64_t> tracked_now() const {
    std::vector<uint64_t> v;
    m.sent_packets().for_each([&](PacketNumber pn, const recovery::SentPacketInfo &) { v.push_back(pn.as_u64()); });
    return v;
  }

  void settle(const std::vector<uint64_t> &before, std::vector<std::pair<uint64_t, Timestamp>> *lost_log) {
    std::set<uint64_t> lost;
    for (const auto &l : pub.lost) {
      lost.insert(l.header.packet_number);
      if (!std::binary_search(before.begin(), before.end(), l.header.packet_number)) ++resolved_twice;
      if (lost_log) lost_log->emplace_back(l.header.packet_number, now());
    }
    for (uint64_t n : before) {
      if (m.sent_packets().get(PacketNumber::create(SimApp, n))) continue;
      mark(n, lost.count(n) ? Fate::Lost : Fate::Acked);
    }
    s.newly_acked.clear();
    s.lost.clear();
    min_window = std::min(min_window, path().cc.congestion_window());
    for (auto &c : pub.congestion) {
      ecn_congestion += c.second == recovery::event::CongestionSource::Ecn;
      loss_signals += c.second == recovery::event::CongestionSource::PacketLoss;
    }
    pub.congestion.clear();
    pub.metrics.clear();
    pub.lost.clear();
  }

  void mark(uint64_t n, Fate f) {
    if (n >= fate.size() || fate[n] != Fate::InFlight) {
      ++resolved_twice;
      return;
    }
    fate[n] = f;
  }

  void send_ack_if_due() {
    if (!receiver.has_transmission_interest()) return;
    SimAckPacket p(rx_pn++, now());
    if (!receiver.on_transmit(p)) return;
    receiver.on_transmit_complete(p);
    rev.send(now(), {std::vector<uint8_t>(p.storage.begin(), p.storage.begin() + p.out.len()), E::NotEct});
  }

  // One event step; false when nothing is left to happen.
  bool step() {
    while (next_offer && !(now() < *next_offer)) {
      ++to_send;
      next_offer = *next_offer + *offer_every;
      if (offer_until < *next_offer) next_offer.reset();
    }
    transmit();
    std::optional<Timestamp> next;
    auto consider = [&](std::optional<Timestamp> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    consider(next_offer);
    consider(fwd.next_arrival());
    consider(rev.next_arrival());
    consider(m.next_expiration());
    consider(receiver.next_expiration());
    if (!next) return false;
    clock.advance_to(*next);
    for (auto &a : fwd.receive(now())) {
      receiver.on_processed_packet(
          ack::ProcessedPacket{PacketNumber::create(SimApp, a.datagram.payload.pn), a.at, a.datagram.ecn, true, false});
      send_ack_if_due();
    }
    receiver.on_timeout(now());
    send_ack_if_due();
    for (auto &a : rev.receive(now())) {
      DecoderBuffer b(Bytes(a.datagram.payload));
      while (!b.is_empty()) {
        auto d = frame::decode_frame(b);
        EXPECT_TRUE(d.is_ok());
        if (!d.is_ok()) return false;
        b = d.value().rest;
        if (auto *f = std::get_if<frame::Ack>(&d.value().value)) {
          auto c = s.ctx(0);
          const auto before = tracked_now();
          auto r = m.on_ack_frame(now(), *f, rng, c, pub);
          EXPECT_TRUE(r.is_ok());
          settle(before, &lost_by_ack);
        }
      }
    }
    if (auto t = m.next_expiration(); t && t->has_elapsed(now())) {
      const bool pto = !m.loss_timer();
      auto c = s.ctx(0);
      const auto before = tracked_now();
      m.on_timeout(now(), rng, 2 * path().pto_backoff, c, pub);
      if (pto) backoff_after_pto.push_back(path().pto_backoff);
      settle(before, &lost_by_timer);
    }
    return true;
  }

  void run(uint64_t packets, uint64_t max_steps = 10'000'000) {
    to_send += packets;
    for (uint64_t i = 0; i < max_steps; ++i) {
      if (to_send == 0 && m.tracked_packets() == 0 && !m.requires_probe()) return;
      if (!step()) return;
    }
    ADD_FAILURE() << "the simulation did not settle";
  }

  // Runs until the clock reaches `t`.
  void run_until(Timestamp t) {
    while (now() < t && step()) {
    }
  }

  // Offers `packets` at one per `every` and runs until all are resolved.
  void run_offered(uint64_t packets, Duration every, uint64_t max_steps = 10'000'000) {
    offer_every = every;
    next_offer = now();
    offer_until = now() + every * static_cast<uint32_t>(packets - 1);
    for (uint64_t i = 0; i < max_steps; ++i) {
      if (!next_offer && to_send == 0 && m.tracked_packets() == 0 && !m.requires_probe()) return;
      if (!step()) return;
    }
    ADD_FAILURE() << "the simulation did not settle";
  }

  bool all_resolved() const {
    for (Fate f : fate)
      if (f == Fate::InFlight) return false;
    return true;
  }
};

sim::LinkConfig sim_clean(uint64_t delay_ms = 20) {
  sim::LinkConfig c;
  c.delay = Duration::from_millis(delay_ms);
  return c;
}

TEST(RecoverySim, LossByThreePackets) {
  // A receiver that acknowledges every packet at once: the ACK of packet 8
  // arrives before 9/8 RTT have passed since packet 5 was sent.
  Sim sim(sim_clean(), sim_clean(), 1, ack::Settings{Duration(), 3, 4, 10});
  sim.drop = {5};
  sim.run(12);
  ASSERT_EQ(sim.lost_by_ack.size(), 1u);
  EXPECT_EQ(sim.lost_by_ack[0].first, 5u);
  EXPECT_TRUE(sim.lost_by_timer.empty());
  EXPECT_TRUE(sim.all_resolved());
  EXPECT_EQ(sim.resolved_twice, 0u);
}

TEST(RecoverySim, LossByNineEighthsRtt) {
  Sim sim(sim_clean(), sim_clean(), 2);
  sim.run(20);  // an RTT estimate first
  const uint64_t first = sim.fate.size();
  sim.drop = {first};  // the next-to-last packet: only one packet after it
  sim.run(2);
  ASSERT_EQ(sim.lost_by_timer.size(), 1u);
  EXPECT_EQ(sim.lost_by_timer[0].first, first);
  EXPECT_TRUE(sim.lost_by_ack.empty());
  // Declared at the send time plus 9/8 of max(smoothed, latest) RTT (the
  // estimator barely moves in between: about 40 ms).
  const Duration waited = sim.lost_by_timer[0].second - sim.sent_at[first];
  EXPECT_GE(waited, Duration::from_millis(45));
  EXPECT_LE(waited, Duration::from_millis(47));
  EXPECT_EQ(sim.resolved_twice, 0u);
}

TEST(RecoverySim, OneBackoffDoublingPerProbeTimeout) {
  Sim sim(sim_clean(), sim_clean(), 3);
  sim.run(20);
  sim.fwd.blackout_until(sim.now() + Duration::from_secs(3));
  sim.run(4);
  ASSERT_GE(sim.backoff_after_pto.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sim.backoff_after_pto[i], 2u << i);
  EXPECT_EQ(sim.path().pto_backoff, 1u);  // acknowledged again on a validated path
  EXPECT_TRUE(sim.all_resolved());
  EXPECT_EQ(sim.resolved_twice, 0u);
}

TEST(RecoverySim, PersistentCongestionCollapsesTheWindow) {
  Sim sim(sim_clean(), sim_clean(), 4);
  sim.run(200);
  EXPECT_GT(sim.path().cc.congestion_window(), 20'000u);
  sim.min_window = UINT32_MAX;
  sim.fwd.blackout_until(sim.now() + Duration::from_secs(2));
  sim.run(10);
  EXPECT_EQ(sim.min_window, 2400u);
  EXPECT_TRUE(sim.all_resolved());
  // A short outage is an ordinary congestion event, no collapse.
  Sim brief(sim_clean(), sim_clean(), 5);
  brief.run(200);
  brief.min_window = UINT32_MAX;
  brief.drop = {brief.fate.size() + 2};
  brief.run(10);
  EXPECT_GT(brief.min_window, 2400u);
}

TEST(RecoverySim, CeMarksReduceTheWindow) {
  Sim sim(sim_clean(), sim_clean(), 6);
  sim.use_ecn = true;
  sim.run(100);
  ASSERT_TRUE(sim.path().ecn.is_capable());
  EXPECT_EQ(sim.ecn_congestion, 0u);
  const uint32_t window = sim.path().cc.congestion_window();
  auto cfg = sim_clean();
  cfg.ce_mark = 0.05;
  sim.fwd.set_config(cfg);
  sim.run(200);
  EXPECT_GT(sim.ecn_congestion, 0u);
  EXPECT_TRUE(sim.path().ecn.is_capable());  // the peer reports its marks
  EXPECT_LT(sim.path().cc.congestion_window(), window + 200u * 1200u);
  EXPECT_NE(sim.path().cc.state(), recovery::CubicCongestionController::State::SlowStart);
}

TEST(RecoverySim, EveryPacketEndsAckedOrLostExactlyOnce) {
  sim::LinkConfig fwd = sim_clean(15);
  fwd.loss = 0.01;
  fwd.burst_start = 0.002;
  fwd.burst_length = 5;
  fwd.jitter = Duration::from_millis(1);
  fwd.duplicate = 0.005;
  sim::LinkConfig rev = sim_clean(15);
  rev.loss = 0.01;
  rev.jitter = Duration::from_millis(2);
  Sim sim(fwd, rev, 0x1234);
  sim.run(100'000);
  EXPECT_TRUE(sim.all_resolved());
  EXPECT_EQ(sim.resolved_twice, 0u);
  EXPECT_GE(sim.fate.size(), 100'000u);
  size_t lost = 0;
  for (auto f : sim.fate) lost += f == Sim::Fate::Lost;
  // Every dropped datagram is declared lost (spurious declarations of
  // reordered ones add to that).
  EXPECT_GE(lost, sim.fwd.lost());
  EXPECT_LT(lost, sim.fwd.lost() * 3);
}

// Reordering: a link that delays each datagram by 10 +/- 10 ms (uniform),
// so datagrams overtake each other by up to about 200 packets at the
// offered 10 packets per ms. Fixed thresholds of 3 packets and 9/8 RTT
// declare thousands of spurious losses and keep the window far below the
// path's capacity; the raised thresholds (and the cuts undone when their
// losses turn out spurious) let the sender keep pace with the application.
// The receiver reports up to 255 ACK ranges: with 10 the late packets
// below its lowest range are never acknowledged, so the sender cannot tell
// those losses were spurious.
TEST(RecoverySim, ReorderingKeepsGoodputNearTheOfferedRate) {
  struct Row {
    const char *name;
    uint64_t delay_ms, jitter_ms;
    double loss;
    bool reorders;
  };
  const Row rows[] = {
      {"10 +/- 10 ms", 0, 20, 0, true},
      {"10 +/- 10 ms with 0.1 % loss", 0, 20, 0.001, true},
      {"10 ms, no reordering", 10, 0, 0, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    sim::LinkConfig fwd;
    fwd.delay = Duration::from_millis(r.delay_ms);
    fwd.jitter = Duration::from_millis(r.jitter_ms);
    fwd.loss = r.loss;
    sim::LinkConfig rev = fwd;
    rev.loss = 0;
    ack::Settings rx;
    rx.ack_ranges_limit = 255;
    Sim sim(fwd, rev, 0x5eed, rx);
    constexpr uint32_t packets = 30'000;  // 3 s at 10 per ms
    const Duration every = Duration::from_micros(100);
    const Timestamp start = sim.now();
    sim.run_offered(packets, every);
    // The last packet is acknowledged within half a second of being
    // offered: the sender kept pace (at 3 packets and 9/8 RTT it needs
    // more than twice the offered time).
    const Duration took = sim.now() - start;
    EXPECT_LT(took, every * packets + Duration::from_millis(500))
        << "took " << static_cast<uint64_t>(took.as_millis()) << " ms";
    EXPECT_TRUE(sim.all_resolved());
    EXPECT_EQ(sim.resolved_twice, 0u);
    if (r.reorders) {
      EXPECT_GT(sim.m.spurious_losses(), 0u);
      EXPECT_GT(sim.m.packet_threshold(), recovery::Manager::PACKET_THRESHOLD);
    } else {
      EXPECT_EQ(sim.m.spurious_losses(), 0u);
      EXPECT_EQ(sim.m.packet_threshold(), recovery::Manager::PACKET_THRESHOLD);
      EXPECT_EQ(sim.m.reordering_window(), Duration());
    }
  }
}

}  // namespace
}  // namespace quic
