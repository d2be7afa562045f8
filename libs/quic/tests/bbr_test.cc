// The BBR building blocks against their tables: construction and the
// pacer's initial rate, the filters, the models' bounds, probe timing,
// probe-RTT entry and the full-pipe ECN test.
#include <gtest/gtest.h>

#include "quic/bbr.h"
#include "recovery_harness.h"

namespace quic::recovery::bbr {
namespace {

Timestamp bbr_t(uint64_t ms) { return Timestamp::from_micros(1'000'000 + ms * 1000); }

TEST(Bbr, ConstructionTable) {
  struct Row {
    const char *name;
    std::optional<uint32_t> setting;
    uint32_t window;
  };
  // With 1200-byte datagrams the default window is 10 x 1200 = 12,000. A setting of 1000 is raised
  // to the minimum of 4 x 1200 = 4800, and a larger setting is taken as it is.
  const Row rows[] = {{"default", std::nullopt, 12000}, {"a 1000-byte setting", 1000, 4800}, {"large", 100000, 100000}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    BbrCongestionController c(1200, ApplicationSettings{r.setting});
    EXPECT_EQ(c.congestion_window(), r.window);
    EXPECT_EQ(c.state(), State::Startup);
    EXPECT_EQ(c.pacer().send_quantum(), 12000u);
    EXPECT_DOUBLE_EQ(c.ecn_alpha(), 1.0);
  }
  // 1,024,000,000 / 12000 = 85333; x 2.77 -> 30806; x 0.99 -> 31117.
  EXPECT_EQ(pacing::Pacer(1200, {}).pacing_rate().nanos_per_kibibyte(), 31117u);
  Endpoint e{ApplicationSettings{}};
  // The endpoint passes the path's datagram size on, so the default window becomes 10 x 1400 =
  // 14,000.
  EXPECT_EQ(e.new_congestion_controller(PathInfo{{}, 1400}).congestion_window(), 14000u);
}

TEST(Bbr, ProbeWaitTable) {
  // Hands out the two values in turn, lowest byte first, so the table can choose each draw
  // separately. The first request decides the rounds and the second the wait, so the rows depend
  // on the order of the draws.
  struct FixedRng final : random::Generator {
    uint64_t values[2];
    int i = 0;
    void public_random_fill(std::span<uint8_t> d) override {
      uint64_t v = values[i++ % 2];
      for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(v >> (8 * (k % 8)));
    }
    void private_random_fill(std::span<uint8_t> d) override { public_random_fill(d); }
  };
  struct Row {
    uint64_t first, r;
    uint8_t rounds;
    Duration wait;
  };
  // The rounds are the first value modulo 2. The wait is 2000 ms plus the second value modulo
  // 1001: 1000 gives 3000 ms, the longest wait, and 1001 wraps round to 2000 ms.
  const Row rows[] = {{1, 1000, 1, Duration::from_millis(3000)}, {2, 1001, 0, Duration::from_millis(2000)}};
  for (const auto &row : rows) {
    FixedRng rng;
    rng.values[0] = row.first;
    rng.values[1] = row.r;
    probe_bw::State s;
    s.pick_probe_wait(rng);
    EXPECT_EQ(s.bw_probe_wait(), row.wait);
    EXPECT_EQ(s.rounds_since_bw_probe(), row.rounds);
  }
}

TEST(Bbr, TimeToProbe) {
  probe_bw::State s;
  // The round limit is the window in packets, but at most 63. A window of 100 packets is due at 63
  // rounds and not at 62, while one of 10 packets is due after 10.
  s.set_rounds_since_bw_probe(63);
  EXPECT_TRUE(s.is_time_to_probe_bw(100 * 1200, 1200, bbr_t(0)));
  s.set_rounds_since_bw_probe(62);
  EXPECT_FALSE(s.is_time_to_probe_bw(100 * 1200, 1200, bbr_t(0)));
  EXPECT_TRUE(s.is_time_to_probe_bw(10 * 1200, 1200, bbr_t(0)));  // 10 Reno rounds
  EXPECT_THROW(s.is_time_to_probe_bw(1200, 0, bbr_t(0)), wuk::Panic);
  test::SeededRng rng;
  s.pick_probe_wait(rng);
  s.set_rounds_since_bw_probe(0);
  s.set_cycle_start(bbr_t(0));
  // The wait has to be exceeded, not just reached: at exactly its end it is not yet time, one
  // millisecond later it is. The rounds were set to 0 first so that they cannot trigger the probe.
  EXPECT_FALSE(s.is_time_to_probe_bw(100 * 1200, 1200, bbr_t(0) + s.bw_probe_wait()));
  EXPECT_TRUE(s.is_time_to_probe_bw(100 * 1200, 1200, bbr_t(1) + s.bw_probe_wait()));
  EXPECT_FALSE(s.has_elapsed_in_phase(Duration::from_millis(10), bbr_t(10)));
  EXPECT_TRUE(s.has_elapsed_in_phase(Duration::from_millis(10), bbr_t(11)));
  // The counter is 8 bits wide and stops at 255; if it wrapped, 300 rounds would read as 44 and a
  // due probe could be missed.
  for (int i = 0; i < 300; ++i) s.on_round_start();
  EXPECT_EQ(s.rounds_since_bw_probe(), 255);
}

TEST(Bbr, WindowedMaximumFilter) {
  // The window is two cycles, and ages are computed in 8 bits, so from 255 to 0 is one cycle and
  // not a step backwards.
  windowed_filter::WindowedFilter<uint64_t, uint8_t, uint8_t> f(2);
  f.update(100, 255);
  f.update(50, 0);  // one cycle later: the larger value stays
  EXPECT_EQ(f.value(), 100u);
  f.update(10, 1);  // 255 -> 1 is two cycles (wrapping): replaced
  EXPECT_EQ(f.value(), 10u);
  EXPECT_EQ(f.last_updated(), 1);
  f.update(10, 2);  // equal: replaces and moves the stamp
  EXPECT_EQ(f.last_updated(), 2);
}

TEST(Bbr, MaxBandwidthIgnoresAppLimitedSamplesBelowTheMaximum) {
  data_rate::Model m;
  RateSample fast{Duration::from_millis(10), 100'000, 0, false};
  RateSample slow{Duration::from_millis(10), 10'000, 0, true};
  m.update_max_bw(slow);  // against an empty filter, app-limited counts
  EXPECT_EQ(m.max_bw(), slow.delivery_rate());
  m.update_max_bw(fast);
  // An application-limited sample shows how little there was to send, not what the path can carry,
  // so it must not replace the faster maximum. The same sample did count above, while there was no
  // maximum.
  m.update_max_bw(slow);
  EXPECT_EQ(m.max_bw(), fast.delivery_rate());
  data_rate::Model e;
  e.update_max_bw(RateSample{Duration(), 0, 0, true});  // zero bandwidth, app-limited: ignored
  EXPECT_FALSE(e.max_bw());
  // The model's bandwidth is the lowest bound.
  m.bound_bw_for_model();
  EXPECT_EQ(m.bw(), fast.delivery_rate());
  m.set_bw_hi(slow.delivery_rate());
  m.bound_bw_for_model();
  EXPECT_EQ(m.bw(), slow.delivery_rate());
  // Before any sample the model's bandwidth is zero, not unlimited.
  EXPECT_EQ(data_rate::Model().bw(), Bandwidth::zero());
}

TEST(Bbr, LowerBound) {
  data_rate::Model m;
  const Bandwidth max = Bandwidth::from_count(1000);
  // 1024 bytes in 1000 ns are 1000 ns per KiB. The count is time per amount, so a smaller count is
  // a higher bandwidth.
  m.update_max_bw(RateSample{Duration::from_nanos(1000), 1024, 0, false});
  ASSERT_EQ(m.max_bw(), max);
  // 5000 ns/KiB is slower than the floor of 0.7 times the maximum, so the floor is used: 1000 /
  // 0.7 = 1428.57, cut to 1428.
  m.update_lower_bound(Bandwidth::from_count(5000));  // 0.7 x 1000 ns/KiB -> 1428
  EXPECT_EQ(m.bw_lo(), Bandwidth::from_count(1428));
  m.update_lower_bound(Bandwidth::from_count(1200));  // more than 0.7 x: taken
  EXPECT_EQ(m.bw_lo(), Bandwidth::from_count(1200));
  data_rate::Model empty;
  empty.update_lower_bound(Bandwidth::from_count(777));  // ZERO becomes the latest
  EXPECT_EQ(empty.bw_lo(), Bandwidth::from_count(777));
}

TEST(Bbr, MinRttFilters) {
  data_volume::Model v;
  v.update_min_rtt(Duration::from_millis(50), bbr_t(0));
  EXPECT_EQ(v.min_rtt(), Duration::from_millis(50));
  v.update_min_rtt(Duration::from_millis(50), bbr_t(100));  // equal: the stamp moves
  EXPECT_EQ(v.probe_rtt_filter().last_updated, bbr_t(100));
  EXPECT_EQ(v.min_rtt_filter().last_updated, bbr_t(100));
  v.update_min_rtt(Duration::from_millis(80), bbr_t(200));
  // 80 ms is above both filters and neither has expired, so nothing changes.
  EXPECT_EQ(v.min_rtt(), Duration::from_millis(50));
  EXPECT_FALSE(v.probe_rtt_expired());
  v.update_min_rtt(Duration::from_millis(80), bbr_t(5100));  // 5 s since the probe-RTT update
  EXPECT_TRUE(v.probe_rtt_expired());
  EXPECT_EQ(v.probe_rtt_filter().value, Duration::from_millis(80));
  // The two filters expire separately: the 5 s one has already moved to 80 ms, while the 10 s
  // minimum still holds 50 ms.
  EXPECT_EQ(v.min_rtt(), Duration::from_millis(50));
  // 10 s after its last update the minimum takes the probe-RTT filter's
  // value, which (itself expired again) took this sample.
  v.update_min_rtt(Duration::from_millis(90), bbr_t(10'100));
  EXPECT_EQ(v.min_rtt(), Duration::from_millis(90));
}

TEST(Bbr, AckAggregation) {
  data_volume::Model v;
  const Bandwidth bw = Bandwidth::create(1'000'000, Duration::from_secs(1));  // 1 MB/s
  // The first call starts the interval, when no bytes are expected yet, so all 5000 count as
  // extra.
  v.update_ack_aggregation(bw, 5000, 12000, 1, bbr_t(0));
  EXPECT_EQ(v.extra_acked(), 5000u);
  // 10 ms at 1 MB/s is about 10,000 expected bytes; 30,000 acknowledged: extra capped by the window.
  v.update_ack_aggregation(bw, 25'000, 12000, 1, bbr_t(10));
  // 30,000 acknowledged less about 10,000 expected leaves 20,000, above the 12,000 window.
  EXPECT_EQ(v.extra_acked(), 12000u);
  // At infinite bandwidth the acknowledged bytes cannot keep up with the expected ones, so the
  // interval starts again at this instant with only these 10 bytes.
  v.update_ack_aggregation(Bandwidth::infinity(), 10, 12000, 2, bbr_t(20));
  EXPECT_EQ(v.aggregation_start(), bbr_t(20));
  EXPECT_EQ(v.aggregation_acked(), 10u);
}

TEST(Bbr, CongestionSignalsPerRound) {
  data_rate::Model rate;
  data_volume::Model volume;
  congestion::State s;
  bandwidth::PacketInfo p;
  p.delivered_bytes = 0;
  // The third field is the ECN count: with 1 here, each update that uses this sample sees a
  // congestion mark in its round.
  RateSample rs{Duration::from_millis(10), 10'000, 1, false};
  s.on_loss();
  s.update(p, rs, 10'000, rate, volume, 1.0, false, 12000);
  EXPECT_TRUE(s.loss_round().round_start);
  EXPECT_TRUE(s.ecn_in_round());
  // Loss and ECN: max(10,000, 0.7 x 12,000) = 10,000, capped at 12,000 x 0.67
  // (8039.99..., truncated).
  EXPECT_EQ(volume.inflight_lo(), 8039u);
  EXPECT_NE(rate.bw_lo(), Bandwidth::infinity());
  // ECN only, next round.
  congestion::State e;
  data_volume::Model v2;
  e.update(p, rs, 10'000, rate, v2, 0.5, false, 12000);
  // With ECN alone the cut is scaled by alpha: 12,000 x (1 - 0.33 x 0.5) is about 10,020.
  EXPECT_EQ(v2.inflight_lo(), static_cast<uint64_t>(12000 * (1 - 0.33 * 0.5)));
  // Probing for bandwidth: no bounds change.
  congestion::State q;
  data_volume::Model v3;
  q.on_loss();
  q.update(p, rs, 10'000, rate, v3, 1.0, true, 12000);
  EXPECT_EQ(v3.inflight_lo(), data_volume::Model::UNBOUNDED);
  // Not a round start: the second ACK of the round.
  bandwidth::PacketInfo early;
  // A packet sent when 5 bytes were delivered belongs to the round that began at 10,000, so its
  // ACK does not start a new one.
  early.delivered_bytes = 5;
  congestion::State r2 = s;
  r2.update(early, rs, 20'000, rate, volume, 1.0, false, 12000);
  EXPECT_FALSE(r2.loss_round().round_start);
}

TEST(Bbr, ProbeRttEntry) {
  bandwidth::Estimator est;
  est.set_delivered_bytes(1000);
  RoundCounter round;
  probe_rtt::State s;
  // 9000 bytes in flight are above the 4800 target, so the clock for the phase does not start. The
  // estimator is still marked application-limited up to 1000 + 9000 = 10,000 bytes.
  s.handle_probe_rtt(est, round, 4800, 9000, bbr_t(0));  // too much in flight
  EXPECT_FALSE(s.done_stamp());
  EXPECT_EQ(est.app_limited_delivered_bytes(), 10'000u);
  // In flight has come down to the target, which sets the end to 5 + 200 = 205 ms and the round's
  // end to the 1000 bytes delivered so far.
  s.handle_probe_rtt(est, round, 4800, 4800, bbr_t(5));
  EXPECT_EQ(s.done_stamp(), bbr_t(205));
  EXPECT_EQ(round.next_round_delivered_bytes, 1000u);
  EXPECT_FALSE(s.round_done());
  // Set by hand to stand for an ACK that begins a new round, which is what marks the round as
  // done.
  round.round_start = true;
  s.handle_probe_rtt(est, round, 4800, 4800, bbr_t(10));
  EXPECT_TRUE(s.round_done());
}

TEST(Bbr, ExcessiveExplicitCongestion) {
  struct Row {
    std::vector<bool> in, out;
  };
  // Two marked rounds in a row are needed. In {true, false, true} the unmarked round clears the
  // count, so the last one is again only the first.
  const Row rows[] = {{{true, true}, {false, true}}, {{true, false, true}, {false, false, false}},
                      {{true, true, true}, {false, true, true}}};
  for (const auto &r : rows) {
    full_pipe::Estimator e;
    std::vector<bool> out;
    for (bool b : r.in) out.push_back(e.excessive_explicit_congestion(b));
    EXPECT_EQ(out, r.out);
  }
}

}  // namespace
}  // namespace quic::recovery::bbr
