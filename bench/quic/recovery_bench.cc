// Loss recovery's cost per ACK frame with 1, 32 and 256 ranges, and per
// packet sent and then acknowledged (ACK manager on the receiving side, loss
// recovery and CUBIC on the sending side): the budget of acknowledgement
// processing per packet.
#include <benchmark/benchmark.h>

#include "quic/ack_manager.h"
#include "recovery_harness.h"

namespace {

using namespace quic;

// ACK frames of `ranges` ranges over 2 x ranges packets (every other one
// acknowledged), each replayed against freshly sent packets.
void BM_Recovery_AckFrame(benchmark::State &state) {
  const uint64_t ranges = static_cast<uint64_t>(state.range(0));
  std::vector<std::pair<uint64_t, uint64_t>> asc;
  for (uint64_t i = 0; i < ranges; ++i) asc.emplace_back(2 * i, 2 * i);
  test::AckFrame frame(asc);
  for (auto _ : state) {
    state.PauseTiming();
    test::RecoverySpace s;
    s.paths.push_back(test::make_path());
    recovery::Manager m(PacketNumberSpace::ApplicationData);
    recovery::event::NoopPublisher pub;
    test::SeededRng rng;
    const Timestamp t0 = Timestamp::from_micros(1'000'000);
    for (uint64_t i = 0; i < 2 * ranges; ++i) s.send(m, t0, pub);
    auto c = s.ctx(0);
    state.ResumeTiming();
    auto r = m.on_ack_frame(t0 + Duration::from_millis(20), frame.ack, rng, c, pub);
    benchmark::DoNotOptimize(r);
  }
  state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_Recovery_AckFrame)->Arg(1)->Arg(32)->Arg(256);

struct BenchAckPacket {
  explicit BenchAckPacket(uint64_t n, Timestamp now) : out(storage, sizeof storage), n(n), now(now) {}
  uint8_t storage[1200];
  EncoderBuffer out;
  uint64_t n;
  Timestamp now;
  bool eliciting = false;
  size_t remaining_capacity() const { return out.remaining_capacity(); }
  PacketNumber packet_number() const { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); }
  Timestamp current_time() const { return now; }
  transmission::Constraint transmission_constraint() const { return transmission::Constraint::None; }
  transmission::Mode transmission_mode() const { return transmission::Mode::Normal; }
  EncoderBuffer &buffer() { return out; }
  bool is_ack_eliciting() const { return eliciting; }
  void mark_ack_eliciting() { eliciting = true; }
};

// Per packet: sent and recorded, received and recorded by the peer's ACK
// manager, and every second packet an ACK frame written, decoded and
// processed by loss recovery.
void BM_Recovery_SentAndAcknowledged(benchmark::State &state) {
  test::RecoverySpace s;
  s.paths.push_back(test::make_path());
  recovery::Manager m(PacketNumberSpace::ApplicationData);
  recovery::event::NoopPublisher pub;
  test::SeededRng rng;
  ack::AckManager peer(PacketNumberSpace::ApplicationData, ack::Settings{Duration(), 3, 4, 10});
  uint64_t t = 1'000'000, peer_pn = 0;
  for (auto _ : state) {
    const Timestamp now = Timestamp::from_micros(t);
    const uint64_t n = s.send(m, now, pub);
    peer.on_processed_packet(
        {PacketNumber::create(PacketNumberSpace::ApplicationData, n), now, ExplicitCongestionNotification::NotEct,
         true, false});
    if (peer.has_transmission_interest()) {
      BenchAckPacket p(peer_pn++, now);
      if (peer.on_transmit(p)) {
        peer.on_transmit_complete(p);
        auto d = frame::decode_frame(DecoderBuffer(Bytes(p.storage, p.out.len())));
        auto c = s.ctx(0);
        (void)m.on_ack_frame(now + Duration::from_micros(100), std::get<frame::Ack>(d.value().value), rng, c, pub);
      }
    }
    t += 10;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Recovery_SentAndAcknowledged);

}  // namespace
