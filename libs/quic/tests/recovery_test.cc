#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "quic/cubic.h"
#include "quic/recovery.h"

namespace quic::recovery {
namespace {

constexpr auto AppSpace = PacketNumberSpace::ApplicationData;

// A clock the tests move by hand.
struct ManualClock : Clock {
  uint64_t us = 1'000'000;
  Timestamp get_time() const override { return Timestamp::from_micros(us); }
  Timestamp advance_ms(uint64_t ms) {
    us += ms * 1000;
    return get_time();
  }
};

Duration ms(uint64_t v) { return Duration::from_millis(v); }
Duration us(uint64_t v) { return Duration::from_micros(v); }

TEST(RttEstimator, DefaultsAndNewPaths) {
  RttEstimator d;
  EXPECT_EQ(d.smoothed_rtt(), ms(333));
  EXPECT_EQ(d.rttvar(), us(166'500));
  EXPECT_EQ(d.max_ack_delay(), Duration());
  EXPECT_FALSE(d.first_rtt_sample());
  d.on_max_ack_delay(ms(25));
  auto zero = RttEstimator::for_new_path(d, Duration());
  EXPECT_EQ(zero.latest_rtt(), us(1));
  EXPECT_EQ(zero.min_rtt(), us(1));
  EXPECT_EQ(zero.rttvar(), Duration::from_nanos(500));
  EXPECT_EQ(zero.max_ack_delay(), ms(25));
  EXPECT_EQ(RttEstimator::for_new_path(d, ms(100)).rttvar(), ms(50));
}

TEST(RttEstimator, UpdateTable) {
  ManualClock clock;
  RttEstimator first;
  first.update_rtt(ms(30), ms(100), clock.get_time(), true, AppSpace);
  EXPECT_EQ(first.min_rtt(), ms(100));
  EXPECT_EQ(first.smoothed_rtt(), ms(100));
  EXPECT_EQ(first.rttvar(), ms(50));
  RttEstimator big;
  big.update_rtt(Duration(), ms(1500), clock.get_time(), false, AppSpace);
  EXPECT_EQ(big.rttvar(), ms(750));
  RttEstimator tiny;
  tiny.update_rtt(Duration(), Duration::from_nanos(500), clock.get_time(), false, AppSpace);
  EXPECT_EQ(tiny.latest_rtt(), us(1));

  // A row: confirmed, min 50 ms, max_ack_delay 25 ms, sample 100 ms with a
  // 40 ms delay, from smoothed 80 ms / variance 10 ms.
  auto primed = [&](Duration min, Duration srtt, Duration var) {
    return RttEstimator::with_state(min, min, srtt, var, ms(25), clock.get_time());
  };
  RttEstimator a = primed(ms(50), ms(80), ms(10));
  a.update_rtt(ms(40), ms(100), clock.advance_ms(1), true, AppSpace);
  EXPECT_EQ(a.rttvar(), us(8750));
  EXPECT_EQ(a.smoothed_rtt(), us(79'375));

  RttEstimator b = primed(ms(50), ms(80), ms(10));
  b.update_rtt(ms(20), ms(60), clock.advance_ms(1), false, AppSpace);
  EXPECT_EQ(b.latest_rtt(), ms(60));
  EXPECT_EQ(b.smoothed_rtt(), ms(80));
  EXPECT_EQ(b.rttvar(), ms(10));

  RttEstimator c = primed(ms(50), ms(80), ms(10));
  c.update_rtt(ms(20), ms(60), clock.advance_ms(1), true, AppSpace);
  // adjusted 60 ms: var = 3/4 * 10 + 1/4 * 20 = 12.5, srtt = 7/8 * 80 + 60/8 = 77.5
  EXPECT_EQ(c.rttvar(), us(12'500));
  EXPECT_EQ(c.smoothed_rtt(), us(77'500));

  RttEstimator init = primed(ms(50), ms(80), ms(10));
  init.update_rtt(ms(100), ms(200), clock.advance_ms(1), false, PacketNumberSpace::Initial);
  // The delay is ignored in the Initial space: adjusted = 200 ms.
  EXPECT_EQ(init.smoothed_rtt(), ms(95));

  RttEstimator pc = primed(ms(50), ms(80), ms(10));
  pc.on_persistent_congestion();
  pc.update_rtt(Duration(), ms(200), clock.advance_ms(1), true, AppSpace);
  EXPECT_EQ(pc.min_rtt(), ms(200));

  // A peer's huge ACK delay saturates instead of overflowing.
  RttEstimator huge = primed(ms(50), ms(80), ms(10));
  huge.update_rtt(Duration::max(), ms(100), clock.advance_ms(1), false, AppSpace);
  EXPECT_EQ(huge.smoothed_rtt(), ms(80));
}

// The probe timeout's base is kept beside the estimate: after each way the
// estimate or max_ack_delay changes it is smoothed + max(4 x variance, 1 ms)
// of the estimate now, plus max_ack_delay for application data, in whole
// microseconds; a sample too small to count leaves it as it was.
TEST(RttEstimator, ProbeTimeoutBaseFollowsEveryChange) {
  ManualClock clock;
  const auto primed = [&] { return RttEstimator::with_state(ms(50), ms(50), ms(80), ms(10), ms(25), clock.get_time()); };
  struct Row {
    const char *name;
    RttEstimator e;
    Duration other, app;  // Initial and Handshake; application data
  };
  RttEstimator mad;
  mad.on_max_ack_delay(ms(25));
  RttEstimator first;
  first.update_rtt(ms(30), ms(100), clock.get_time(), true, AppSpace);
  RttEstimator later = primed();
  later.update_rtt(ms(20), ms(60), clock.advance_ms(1), true, AppSpace);
  RttEstimator unchanged = primed();
  unchanged.update_rtt(ms(20), ms(60), clock.advance_ms(1), false, AppSpace);
  RttEstimator restarted = primed();
  restarted.on_persistent_congestion();
  restarted.update_rtt(Duration(), ms(200), clock.advance_ms(1), true, AppSpace);
  RttEstimator mad_later = primed();
  mad_later.on_max_ack_delay(ms(5));
  const Row rows[] = {
      {"default", RttEstimator(), ms(999), ms(999)},
      {"initial RTT", RttEstimator(ms(100)), ms(300), ms(300)},
      {"max_ack_delay set", mad, ms(999), ms(1024)},
      {"new path keeps max_ack_delay", RttEstimator::for_new_path(mad, ms(100)), ms(300), ms(325)},
      {"restored state", primed(), ms(120), ms(145)},
      {"first sample", first, ms(300), ms(300)},
      {"later sample", later, us(127'500), us(152'500)},
      {"sample too small to count", unchanged, ms(120), ms(145)},
      {"sample after persistent congestion", restarted, ms(600), ms(625)},
      {"max_ack_delay changed", mad_later, ms(120), ms(125)},
      {"variance below the floor",
       RttEstimator::with_state(ms(50), ms(50), ms(80), us(200), ms(25), clock.get_time()), ms(81), ms(106)},
      {"nanoseconds cut to microseconds",
       RttEstimator::with_state(ms(50), ms(50), Duration::from_nanos(80'000'999), Duration::from_nanos(2'500'999),
                                Duration::from_nanos(25'000'999), clock.get_time()),
       us(90'003), us(115'003)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.e.pto_base(PacketNumberSpace::Initial), r.other);
    EXPECT_EQ(r.e.pto_base(PacketNumberSpace::Handshake), r.other);
    EXPECT_EQ(r.e.pto_base(AppSpace), r.app);
  }
  // A peer's extreme values saturate instead of overflowing.
  const auto huge =
      RttEstimator::with_state(ms(50), ms(50), Duration::max(), Duration::max(), Duration::max(), clock.get_time());
  EXPECT_GE(huge.pto_base(PacketNumberSpace::Initial), us(UINT64_MAX));
  EXPECT_GE(huge.pto_base(AppSpace), huge.pto_base(PacketNumberSpace::Initial));
}

TEST(LossDetection, Outcomes) {
  Timestamp t = Timestamp::from_micros(1'000'000);
  auto pn = [](uint64_t n) { return PacketNumber::create(AppSpace, n); };
  EXPECT_TRUE(loss::detect(ms(100), t, 3, pn(10), pn(11), t + us(99'500)).lost);
  auto later = loss::detect(ms(100), t, 3, pn(10), pn(12), t + ms(98));
  EXPECT_FALSE(later.lost);
  EXPECT_EQ(later.lost_time, t + ms(100));
  EXPECT_TRUE(loss::detect(ms(100), t, 3, pn(10), pn(13), t + ms(1)).lost);
  EXPECT_THROW(loss::detect(ms(100), t, 3, pn(10), pn(9), t), wuk::Panic);
  RttEstimator r;
  EXPECT_EQ(loss::time_threshold(r), us(374'625));
  EXPECT_FALSE(loss::detect(Duration::max(), t, 3, pn(10), pn(10), t).lost);  // saturates
}

TEST(Bandwidth, Values) {
  auto b = Bandwidth::create(1024, ms(1));
  EXPECT_EQ(b.nanos_per_kibibyte(), 1'000'000u);
  EXPECT_EQ((b * Ratio::create(5, 4)).nanos_per_kibibyte(), 800'000u);
  EXPECT_EQ(Bandwidth::zero() * Ratio::create(5, 4), Bandwidth::zero());
  EXPECT_EQ(Bandwidth::create(0, ms(1)), Bandwidth::zero());
  EXPECT_EQ(Bandwidth::create(10, Duration()), Bandwidth::zero());
  EXPECT_GT(Bandwidth::create(2048, ms(1)), b);
  EXPECT_THROW(b * (Ratio{0, 1}), wuk::Panic);

  bandwidth::Estimator e;
  ManualClock clock;
  auto first = e.on_packet_sent(0, 1200, false, clock.get_time());
  EXPECT_EQ(first.first_sent_time, clock.get_time());
  EXPECT_EQ(first.delivered_time, clock.get_time());
  e.set_delivered_bytes(3000);
  auto limited = e.on_packet_sent(0, 1200, true, clock.advance_ms(5));
  EXPECT_EQ(*e.app_limited_delivered_bytes(), 4200u);
  EXPECT_TRUE(limited.is_app_limited);
  auto sat = e.on_packet_sent(UINT32_MAX - 100, 1200, false, clock.advance_ms(1));
  EXPECT_EQ(sat.bytes_in_flight, UINT32_MAX);
}

// ---------------------------------------------------------------------------
// CUBIC

SocketAddress v4() { return SocketAddress::from(SocketAddressV4::create({{192, 0, 2, 1}}, 443)); }
SocketAddress v6() { return SocketAddress::from(SocketAddressV6::create({}, 443)); }

TEST(Cubic, InitialWindows) {
  struct Row {
    uint16_t mss;
    std::optional<uint32_t> setting;
    uint32_t window;
  } rows[] = {{1200, {}, 12000}, {1472, {}, 14720}, {1500, {}, 14720}, {8000, {}, 16000},
              {65000, {}, 130000}, {1200, 1000, 2400}, {1200, 50000, 50000}};
  for (const auto &r : rows) {
    EXPECT_EQ(CubicCongestionController(r.mss, r.setting).congestion_window(), r.window) << r.mss;
  }
  cubic::Endpoint ep;
  EXPECT_EQ(ep.new_congestion_controller(PathInfo::create(1500, v4())).congestion_window(), 14720u);
  EXPECT_EQ(PathInfo::create(1500, v4()).max_datagram_size, 1472);
  EXPECT_EQ(PathInfo::create(1500, v6()).max_datagram_size, 1452);
  EXPECT_EQ(PathInfo::create(1200, v4()).max_datagram_size, 1200);
  EXPECT_EQ(PathInfo::create(20, v6()).max_datagram_size, 1200);
  CubicCongestionController c(1200);
  EXPECT_EQ(c.state(), CubicCongestionController::State::SlowStart);
  EXPECT_TRUE(c.under_utilized());
  EXPECT_EQ(c.slow_start().threshold, FLT_MAX);
}

TEST(Cubic, CongestionEventTable) {
  ManualClock clock;
  CubicCongestionController c(1200);
  c.set_congestion_window(120000);
  c.on_congestion_event(clock.get_time());
  EXPECT_EQ(c.congestion_window(), 84000u);
  EXPECT_FLOAT_EQ(c.w_max(), 100.0f);
  EXPECT_NEAR(c.k().as_secs_f32(), 4.217f, 0.001f);
  EXPECT_TRUE(c.requires_fast_retransmission());

  CubicCongestionController f(1200);
  f.set_congestion_window(120000);
  f.set_w_last_max(110);
  Timestamp before = clock.get_time();
  f.on_packet_sent(before, 1200, false, ms(50));
  f.on_congestion_event(clock.advance_ms(1));
  EXPECT_NEAR(f.w_max(), 85.0f, 0.001f);
  EXPECT_NEAR(f.k().as_secs_f32(), 3.347f, 0.001f);

  // A second event inside the recovery period changes nothing but the peak.
  f.on_ack(before, 0, RttEstimator(ms(50)), clock.advance_ms(1));  // sent before the event
  EXPECT_EQ(f.state(), CubicCongestionController::State::Recovery);
  EXPECT_GT(f.max_bytes_in_flight(), 0u);
  uint32_t w = f.congestion_window();
  f.on_congestion_event(clock.advance_ms(1));
  EXPECT_EQ(f.congestion_window(), w);
  EXPECT_EQ(f.max_bytes_in_flight(), 0u);

  CubicCongestionController s(1200);
  s.set_congestion_window(10000);
  s.on_congestion_event(clock.get_time());
  EXPECT_EQ(s.slow_start().threshold, 19200.0f);
  EXPECT_EQ(s.congestion_window(), 7000u);
}

// While the recovery period lasts no loss reduces the window; after it
// ends, the loss of a packet sent before it began (found late, by the time
// threshold) reduces nothing, and one sent after it began does.
TEST(Cubic, LossFromTheFlightARecoveryAnsweredReducesOnce) {
  ManualClock clock;
  RttEstimator rtt(ms(50));
  CubicCongestionController c(1200);
  c.set_congestion_window(120000);
  const Timestamp old_flight = clock.get_time();
  c.on_packet_sent(old_flight, 60000, false, ms(50));
  const Timestamp event = clock.advance_ms(1);
  c.on_congestion_event(event, old_flight);
  ASSERT_EQ(c.congestion_window(), 84000u);
  const Timestamp at_start = event;  // sent in the same instant the period began
  c.on_packet_sent(at_start, 1200, false, ms(50));
  const Timestamp after = clock.advance_ms(1);
  c.on_packet_sent(after, 1200, false, ms(50));
  EXPECT_FALSE(c.on_congestion_event(clock.advance_ms(1), after));  // inside the period
  EXPECT_EQ(c.congestion_window(), 84000u);
  c.on_ack(after, 1200, rtt, clock.advance_ms(50));
  ASSERT_EQ(c.state(), CubicCongestionController::State::CongestionAvoidance);
  const uint32_t w = c.congestion_window();
  c.on_congestion_event(clock.advance_ms(5), old_flight);
  c.on_congestion_event(clock.advance_ms(1), at_start);
  EXPECT_EQ(c.state(), CubicCongestionController::State::CongestionAvoidance);
  EXPECT_EQ(c.congestion_window(), w);
  c.on_congestion_event(clock.advance_ms(1), after);
  EXPECT_EQ(c.state(), CubicCongestionController::State::Recovery);
  EXPECT_LT(c.congestion_window(), w);
}

// A cut is undone once every loss it counted turned out spurious; a loss
// still unexplained, a forgotten one or a CE mark keeps it. Inside the
// recovery period a loss of the new flight cuts nothing but counts; once
// the period ended it cuts afresh, and the first record's losses can no
// longer undo anything.
TEST(Cubic, CutUndoneWhenItsLossesWereSpurious) {
  enum Op { Lose, LoseNewFlight, LoseLater, EndPeriod, Spurious, SpuriousNewFlight, SpuriousLater, Forget, Ce };
  struct Row {
    const char *name;
    std::vector<Op> ops;
    uint32_t window;  // at the end
    size_t cuts;
  };
  const Row rows[] = {
      {"one loss, found spurious", {Lose, Spurious}, 120000, 1},
      {"two losses of the flight, both spurious", {Lose, Lose, Spurious, Spurious}, 120000, 1},
      {"two losses, one spurious", {Lose, Lose, Spurious}, 84000, 1},
      {"the loss forgotten before its acknowledgement", {Lose, Forget, Spurious}, 84000, 1},
      {"a loss of the new flight inside the period, all spurious",
       {Lose, LoseNewFlight, Spurious, SpuriousNewFlight}, 120000, 1},
      {"a loss of the new flight inside the period, real", {Lose, LoseNewFlight, Spurious}, 84000, 1},
      {"a loss of the new flight after the period: a new cut", {Lose, EndPeriod, LoseNewFlight}, 58800, 2},
      {"the new cut undone: back to the first cut's window",
       {Lose, EndPeriod, LoseNewFlight, SpuriousNewFlight}, 84000, 2},
      {"the first cut's losses no longer undo the second",
       {Lose, EndPeriod, LoseNewFlight, Spurious, SpuriousNewFlight}, 84000, 2},
      {"a loss the first period held, spurious after the second cut, undoes nothing",
       {Lose, LoseNewFlight, EndPeriod, LoseLater, SpuriousNewFlight}, 58800, 2},
      {"... and the second cut's own loss still does",
       {Lose, LoseNewFlight, EndPeriod, LoseLater, SpuriousNewFlight, SpuriousLater}, 84000, 2},
      {"a CE mark: nothing to undo", {Ce, Spurious}, 84000, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ManualClock clock;
    const RttEstimator rtt(ms(50));
    CubicCongestionController c(1200);
    c.set_congestion_window(120000);
    const Timestamp old_flight = clock.get_time();
    c.on_packet_sent(old_flight, 60000, false, ms(50));
    const Timestamp cut = clock.advance_ms(1);
    const Timestamp new_flight = clock.advance_ms(1);
    c.on_packet_sent(new_flight, 1200, false, ms(50));
    Timestamp later;
    size_t cuts = 0;
    for (Op op : r.ops) {
      const Timestamp now = clock.advance_ms(1);
      bool cutting = false;
      switch (op) {
        case Lose: cutting = c.on_congestion_event(c.recovery_start() ? now : cut, old_flight); break;
        case LoseNewFlight: cutting = c.on_congestion_event(now, new_flight); break;
        case LoseLater: cutting = c.on_congestion_event(now, later); break;
        case EndPeriod:
          // A packet sent after the period began is acknowledged (no growth:
          // nothing counted as acknowledged); another goes out.
          c.on_ack(new_flight, 0, rtt, now);
          ASSERT_EQ(c.state(), CubicCongestionController::State::CongestionAvoidance);
          later = clock.advance_ms(1);
          c.on_packet_sent(later, 1200, false, ms(50));
          break;
        case Spurious: c.on_spurious_loss(old_flight); break;
        case SpuriousNewFlight: c.on_spurious_loss(new_flight); break;
        case SpuriousLater: c.on_spurious_loss(later); break;
        case Forget: c.on_loss_forgotten(old_flight); break;
        case Ce: cutting = c.on_congestion_event(now); break;
      }
      if (cutting) ++cuts;
    }
    EXPECT_EQ(c.congestion_window(), r.window);
    EXPECT_EQ(cuts, r.cuts);
    if (r.window == 120000u) {
      EXPECT_NE(c.state(), CubicCongestionController::State::Recovery);
      EXPECT_FALSE(c.requires_fast_retransmission());
    }
  }
}

TEST(Cubic, SlowStartGrowthIsBoundedByBytesInFlight) {
  ManualClock clock;
  RttEstimator rtt(ms(50));
  CubicCongestionController c(1200);
  Timestamp sent = clock.get_time();
  c.on_packet_sent(sent, 6000, false, ms(50));
  c.on_ack(sent, 6000, rtt, clock.advance_ms(50));
  // 2 x 6000 bytes in flight caps the window although the ack grew it further.
  EXPECT_EQ(c.congestion_window(), 12000u);
  c.on_packet_sent(clock.get_time(), 8000, false, ms(50));
  c.on_ack(clock.get_time(), 4000, rtt, clock.advance_ms(50));
  EXPECT_EQ(c.congestion_window(), 16000u);
}

TEST(Cubic, UnderUtilisedAcksDoNotGrowOrEndRecovery) {
  ManualClock clock;
  RttEstimator rtt(ms(50));
  CubicCongestionController c(1200);
  c.on_packet_sent(clock.get_time(), 1200, std::nullopt, ms(50));  // app-limited, window mostly unused
  EXPECT_TRUE(c.under_utilized());
  c.on_ack(clock.get_time(), 1200, rtt, clock.advance_ms(50));
  EXPECT_EQ(c.congestion_window(), 12000u);
  c.on_congestion_event(clock.get_time());
  Timestamp after = clock.advance_ms(10);
  c.on_packet_sent(after, 1200, std::nullopt, ms(50));
  c.on_ack(after, 1200, rtt, clock.advance_ms(50));
  EXPECT_EQ(c.state(), CubicCongestionController::State::Recovery);
  // Not application-limited: a packet sent after the recovery start ends it.
  Timestamp again = clock.advance_ms(1);
  c.on_packet_sent(again, 1200, false, ms(50));
  c.on_ack(again, 1200, rtt, clock.advance_ms(50));
  EXPECT_EQ(c.state(), CubicCongestionController::State::CongestionAvoidance);
}

TEST(Cubic, PacingStartsAtTwoMilliseconds) {
  ManualClock clock;
  CubicCongestionController c(1200);
  c.on_packet_sent(clock.get_time(), 1200, false, us(1900));
  EXPECT_FALSE(c.earliest_departure_time());
  EXPECT_EQ(c.pacer_capacity(), 0u);
  Timestamp t = clock.advance_ms(1);
  c.on_packet_sent(t, 1200, false, ms(2));
  EXPECT_EQ(c.earliest_departure_time(), t);
  EXPECT_EQ(c.pacer_capacity(), 10u * 1200 - 1200);
  for (int i = 0; i < 9; ++i) c.on_packet_sent(t, 1200, false, ms(2));
  EXPECT_EQ(c.pacer_capacity(), 0u);
  // The next burst departs one interval later: 2 ms x 12000 / (12000 x 2) = 1 ms.
  c.on_packet_sent(t, 1200, false, ms(2));
  EXPECT_GE(*c.earliest_departure_time(), t + us(999));
  EXPECT_LE(*c.earliest_departure_time(), t + ms(1));
}

TEST(Cubic, MtuUpdates) {
  CubicCongestionController up(1200);
  up.set_congestion_window(24000);
  up.on_mtu_update(1452);
  EXPECT_EQ(up.congestion_window(), 29040u);
  CubicCongestionController down(1452);
  down.set_congestion_window(14520);
  down.on_mtu_update(1200);
  EXPECT_EQ(down.congestion_window(), 12000u);
  EXPECT_EQ(down.slow_start().max_datagram_size, 1452);  // keeps its creation value
}

TEST(Cubic, CongestionAvoidanceFollowsTheCurve) {
  ManualClock clock;
  RttEstimator rtt;
  rtt.update_rtt(Duration(), ms(100), clock.get_time(), true, AppSpace);
  CubicCongestionController c(1200);
  c.set_congestion_window(120000);
  c.on_packet_sent(clock.get_time(), 120000, false, ms(100));
  c.on_congestion_event(clock.advance_ms(1));
  // Leave recovery with a packet sent after it started.
  Timestamp start = clock.advance_ms(1);
  c.on_packet_sent(start, 1200, false, ms(100));
  c.on_ack(start, 1200, rtt, clock.advance_ms(100));
  ASSERT_EQ(c.state(), CubicCongestionController::State::CongestionAvoidance);
  Timestamp epoch = clock.get_time();
  // From here each ack follows W_cubic(t + RTT) or the Reno-friendly estimate,
  // bounded by half the acknowledged bytes and 1.5 x bytes in flight.
  float prev = c.congestion_window_f();
  for (int i = 0; i < 400; ++i) {
    Timestamp now = clock.advance_ms(25);
    c.on_packet_sent(now, 12000, false, ms(100));
    float w = c.congestion_window_f();
    float t = (now - epoch).as_secs_f32();
    float k = c.k().as_secs_f32();
    float target = (0.4f * std::pow(t + 0.1f - k, 3.0f) + c.w_max()) * 1200.0f;
    // Reno-friendly: from the 70 datagrams the epoch started with, 0.5294118
    // per round trip up to the 100 held before the reduction, then one.
    const float rounds = t / 0.1f, to_prior = 30.0f / 0.5294118f;
    float w_est = rounds <= to_prior ? 70.0f + 0.5294118f * rounds : 100.0f + (rounds - to_prior);
    float limit = std::max(1.5f * static_cast<float>(std::max(c.max_bytes_in_flight(), c.bytes_in_flight())), 2400.0f);
    float cap = std::min(w + 6000.0f, limit);
    float expected = w;
    float w_cubic = 0.4f * std::pow(t - k, 3.0f) + c.w_max();
    if (w >= limit)
      expected = w;
    else if (w_est > w_cubic)
      expected = std::min(w_est * 1200.0f, cap);
    else if (w < target)
      expected = std::min(w + (target - w) / w * 1200.0f, cap);
    c.on_ack(now, 12000, rtt, now);
    ASSERT_NEAR(c.congestion_window_f(), expected, expected * 1e-4f) << "step " << i;
    ASSERT_GE(c.congestion_window_f(), prev * 0.999f);
    prev = c.congestion_window_f();
  }
  // Past K the window grows beyond the old peak.
  EXPECT_GT(c.congestion_window(), 120000u);
}

// The Reno-friendly estimate starts at the window the epoch starts with
// whether or not fast convergence lowered w_max, and grows by one datagram
// per round trip once it passes the window held before the reduction.
TEST(Cubic, RenoFriendlyEstimateStartsAtTheReducedWindow) {
  struct Row {
    const char *name;
    float w_last_max;
    float w_max;
  } rows[] = {{"no fast convergence", 0, 100}, {"fast convergence", 110, 85}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    CubicCongestionController c(1200);
    c.set_congestion_window(120000);
    c.set_w_last_max(r.w_last_max);
    c.on_congestion_event(Timestamp::from_micros(1'000'000));
    EXPECT_FLOAT_EQ(c.w_max(), r.w_max);
    EXPECT_FLOAT_EQ(c.w_est_start(), 70);
    EXPECT_FLOAT_EQ(c.w_prior(), 100);
    EXPECT_FLOAT_EQ(c.reno_friendly_window(0, 0.1f), 70);
    EXPECT_NEAR(c.reno_friendly_window(1.0f, 0.1f), 70 + 10 * 0.5294118f, 1e-3);
    // 30 / 0.5294118 = 56.67 round trips reach 100, then one per round trip.
    EXPECT_NEAR(c.reno_friendly_window(6.0f, 0.1f), 100 + (60 - 30 / 0.5294118f), 1e-3);
  }
}

TEST(Cubic, AvoidanceTimingSkipsApplicationLimitedTime) {
  Timestamp t0 = Timestamp::from_micros(1'000'000);
  auto timing = CongestionAvoidanceTiming::start(t0);
  timing.on_window_increase(t0 + ms(100));
  EXPECT_EQ(timing.t(t0 + ms(200)), ms(200));
  timing.app_limited_time = t0 + ms(130);  // 30 ms after the last increase
  timing.on_window_increase(t0 + ms(150));
  EXPECT_EQ(timing.t(t0 + ms(200)), ms(170));
  EXPECT_FALSE(timing.app_limited_time);
}

TEST(HybridSlowStart, EtaAndClassicExit) {
  Timestamp t0 = Timestamp::from_micros(1'000'000);
  auto run_round = [](HybridSlowStart &h, float cwnd, Timestamp &t, Duration rtt, int samples = 8) {
    Timestamp round_end = t + ms(1);
    for (int i = 0; i < samples; ++i) h.on_rtt_update(cwnd, t, round_end, rtt);
    t = round_end;
  };
  // eta = last_min / 8 clamped to [4, 16] ms: with 10 ms, +4 ms is a delay increase.
  struct Row {
    uint64_t last_ms;
    uint64_t cur_us;
    bool exits;
  } rows[] = {{10, 13'999, false}, {10, 14'000, true}, {80, 89'999, false}, {80, 90'000, true},
              {200, 215'999, false}, {200, 216'000, true}};
  for (const auto &r : rows) {
    HybridSlowStart h(1200, false);
    Timestamp t = t0;
    run_round(h, 30000, t, ms(r.last_ms));
    run_round(h, 30000, t, us(r.cur_us));
    EXPECT_EQ(h.threshold < FLT_MAX, r.exits) << r.last_ms << " " << r.cur_us;
  }
  // Below 16 datagrams a delay increase leaves the threshold unset.
  HybridSlowStart small(1200, false);
  Timestamp t = t0;
  run_round(small, 15000, t, ms(10));
  run_round(small, 15000, t, ms(50));
  EXPECT_EQ(small.threshold, FLT_MAX);
  // The first round is never judged.
  HybridSlowStart first(1200, false);
  t = t0;
  run_round(first, 30000, t, ms(500));
  EXPECT_EQ(first.threshold, FLT_MAX);
  // Only the first 8 samples of a round count.
  HybridSlowStart eight(1200, false);
  t = t0;
  run_round(eight, 30000, t, ms(10));
  Timestamp round_end = t + ms(1);
  for (int i = 0; i < 20; ++i) eight.on_rtt_update(30000, t, round_end, i < 8 ? ms(20) : ms(1));
  EXPECT_EQ(*eight.cur_min_rtt, ms(20));
  EXPECT_EQ(eight.threshold, 30000.0f);
}

TEST(HybridSlowStart, PlusPlusConservativeRounds) {
  Timestamp t = Timestamp::from_micros(1'000'000);
  auto round = [&](HybridSlowStart &h, float cwnd, Duration rtt) {
    Timestamp end = t + ms(1);
    for (int i = 0; i < 8; ++i) h.on_rtt_update(cwnd, t, end, rtt);
    t = end;
  };
  HybridSlowStart h(1200, true);
  round(h, 10000, ms(10));
  round(h, 10000, ms(20));  // delay increase: conservative slow start
  EXPECT_EQ(h.css_growth_divisor, 4.0f);
  EXPECT_EQ(h.css_start_window, 10000.0f);
  EXPECT_EQ(h.threshold, FLT_MAX);
  for (int i = 0; i < 4; ++i) round(h, 11000 + 1000.0f * i, ms(20));
  EXPECT_EQ(h.threshold, FLT_MAX);
  round(h, 16000, ms(20));  // fifth judged round in conservative slow start
  EXPECT_EQ(h.threshold, 16000.0f);
  EXPECT_EQ(h.css_growth_divisor, 1.0f);

  HybridSlowStart spurious(1200, true);
  t = Timestamp::from_micros(5'000'000);
  round(spurious, 10000, ms(10));
  round(spurious, 10000, ms(20));
  round(spurious, 11000, ms(20));
  round(spurious, 12000, ms(19));  // below the baseline: back to plain slow start
  EXPECT_EQ(spurious.css_growth_divisor, 1.0f);
  EXPECT_EQ(spurious.css_start_window, FLT_MAX);
  EXPECT_EQ(spurious.css_round_count, 0u);

  HybridSlowStart after(1200, true);
  after.on_congestion_event(20000);
  EXPECT_EQ(after.threshold, 20000.0f);
  t = Timestamp::from_micros(9'000'000);
  round(after, 10000, ms(10));
  round(after, 10000, ms(50));
  EXPECT_EQ(after.css_growth_divisor, 1.0f);  // HyStart++ acts only in the first slow start
  EXPECT_FALSE(after.rtt_round_end_time);
}

// The switch is process-wide and read once: each case runs in a child process.
TEST(HyStartSwitch, EnvironmentReadOnce) {
  // Re-executed children start with the switch unread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("JOV_UNSTABLE_USE_HYSTART_PP", "", 1);
        CubicCongestionController c(1200);
        unsetenv("JOV_UNSTABLE_USE_HYSTART_PP");
        CubicCongestionController d(1200);
        std::exit(c.slow_start().hystart_plus_plus && d.slow_start().hystart_plus_plus ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("JOV_UNSTABLE_USE_HYSTART_PP");
        CubicCongestionController c(1200);
        std::exit(c.slow_start().hystart_plus_plus ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("JOV_UNSTABLE_USE_HYSTART_PP", "\xff", 1);  // not valid Unicode: absent
        CubicCongestionController c(1200);
        std::exit(c.slow_start().hystart_plus_plus ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quic::recovery
