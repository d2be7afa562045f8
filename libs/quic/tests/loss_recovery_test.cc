// Loss recovery on an injected clock: ACK processing and RTT samples, loss
// by packet and time thresholds, persistent congestion, the probe timeout's
// periods, floors, backoff and anti-deadlock rule, ECN processing, Retry and
// space discard.
#include <gtest/gtest.h>

#include <set>

#include "recovery_harness.h"

namespace quic::recovery {
namespace {

using test::AckFrame;
using test::RecordingPublisher;
using test::RecoverySpace;
using test::SeededRng;
using E = ExplicitCongestionNotification;

// The path round trips, timer periods and clock readings in these tests go through these helpers,
// so an expected value in a table can be compared directly with a deadline minus a start.
Duration lr_ms(uint64_t v) { return Duration::from_millis(v); }
Duration lr_us(uint64_t v) { return Duration::from_micros(v); }
Duration lr_secs(uint64_t v) { return Duration::from_secs(v); }
// A clock reading v milliseconds after a fixed base of 10 s: lr_t(165) is 10,165,000 us. Tests
// send at lr_t(0) and read deadlines as distances from it, so the base itself drops out of the
// results.
Timestamp lr_t(uint64_t v) { return Timestamp::from_micros(10'000'000 + v * 1000); }

// The latest sample also fills the first argument, so a test can't set the two apart here. `first`
// is the time of the first RTT sample; persistent congestion depends on it, and an empty value
// means no sample was taken yet.
RttEstimator lr_rtt(Duration srtt, Duration var, Duration mad, Duration latest, std::optional<Timestamp> first) {
  return RttEstimator::with_state(latest, latest, srtt, var, mad, first);
}

// One packet number space with its manager, paths, publisher and random source. The constructor
// gives the manager and the space the same packet number space and adds path 0; tests that need a
// second path push it themselves before sending on it.
struct LrFixture {
  RecoverySpace s;
  Manager m{PacketNumberSpace::ApplicationData};
  RecordingPublisher pub;
  SeededRng rng;
  LrFixture(PacketNumberSpace space = PacketNumberSpace::ApplicationData, bool validated = true) : m(space) {
    s.space = space;
    s.paths.push_back(test::make_path(validated));
  }
  path::Path &path(uint8_t i = 0) { return s.paths[i]; }
  // Feeds one ACK frame to the manager as if it arrived on `on_path`, which may differ from the
  // path the packets were sent on. Ranges are inclusive pairs written in ascending order; the
  // manager works through them from the largest down.
  Result<Ok, transport::Error> ack(std::vector<std::pair<uint64_t, uint64_t>> ranges, Timestamp now,
                                   uint8_t on_path = 0, uint64_t delay = 0,
                                   std::optional<frame::EcnCounts> ecn = std::nullopt) {
    AckFrame f(std::move(ranges), delay, ecn);
    auto c = s.ctx(on_path);
    return m.on_ack_frame(now, f.ack, rng, c, pub);
  }
  // The default cap of UINT32_MAX leaves the backoff free to double. Tests of several spaces
  // expiring together pass a real cap.
  void timeout(Timestamp now, uint32_t max_backoff = UINT32_MAX) {
    auto c = s.ctx();
    m.on_timeout(now, rng, max_backoff, c, pub);
  }
  // Sending only marks the probe timer as needing an update; this call computes the deadline. A
  // test that skips it after a send finds no deadline armed.
  void burst_end(Timestamp now) { m.on_transmit_burst_complete(path(), now, s.confirmed, rng); }
};

// The period is (smoothed RTT + 4 x variance + peer's max ACK delay) x backoff: 100 + 40 + 25 =
// 165 ms, and 660 ms with backoff 4. Initial and Handshake leave the ACK delay out, giving 140 ms.
// A variance of 0.2 ms makes 0.8 ms, which is raised to 1 ms, hence 126 ms.
TEST(LossRecovery, ProbeTimeoutPeriods) {
  struct Row {
    const char *name;
    PacketNumberSpace space;
    Duration var;
    uint32_t backoff;
    Duration expected;
  };
  const Row rows[] = {
      {"application space", PacketNumberSpace::ApplicationData, lr_ms(10), 1, lr_ms(165)},
      {"initial space", PacketNumberSpace::Initial, lr_ms(10), 1, lr_ms(140)},
      {"handshake space", PacketNumberSpace::Handshake, lr_ms(10), 1, lr_ms(140)},
      {"backoff 4", PacketNumberSpace::ApplicationData, lr_ms(10), 4, lr_ms(660)},
      {"variance floor", PacketNumberSpace::ApplicationData, lr_us(200), 1, lr_ms(126)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    LrFixture f(r.space);
    f.path().rtt = lr_rtt(lr_ms(100), r.var, lr_ms(25), lr_ms(100), lr_t(0));
    f.path().pto_backoff = r.backoff;
    f.s.send(f.m, lr_t(0), f.pub);
    EXPECT_TRUE(f.m.pto_update_pending());
    EXPECT_FALSE(f.m.pto().deadline());  // recomputed once per burst, not per packet
    // The burst ends 1 ms after the send, yet the period below is measured from lr_t(0): the
    // deadline counts from the last ack-eliciting packet, not from when it is computed.
    f.burst_end(lr_t(1));
    ASSERT_TRUE(f.m.pto().deadline());
    EXPECT_EQ(*f.m.pto().deadline() - lr_t(0), r.expected);
  }
}

// Which states arm the timer, and from which moment the period runs. With a packet in flight it
// runs from the send at 0 ms, giving 165; with nothing in flight on an unvalidated path it runs
// from the update at 5 ms, giving 170.
TEST(LossRecovery, ProbeTimeoutArmingRules) {
  struct Row {
    const char *name;
    bool validated;
    bool send_first;
    bool amplification_blocked;
    bool confirmed;
    std::optional<uint64_t> expected_ms;  // after lr_t(5)
  };
  const Row rows[] = {
      {"unvalidated client, nothing in flight: now + period", false, false, false, true, 5 + 165},
      {"validated, nothing in flight: disarmed", true, false, false, true, std::nullopt},
      {"amplification limit reached: disarmed", true, true, true, true, std::nullopt},
      {"application space before confirmation: disarmed", true, true, false, false, std::nullopt},
      {"in flight: last ack-eliciting + period", true, true, false, true, 165},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    LrFixture f(PacketNumberSpace::ApplicationData, r.validated);
    f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), lr_t(0));
    f.s.confirmed = r.confirmed;
    if (r.send_first) f.s.send(f.m, lr_t(0), f.pub);
    if (r.amplification_blocked) {
      // The path counts as blocked with the limit switched on and no allowance left. A probe could
      // not be sent then, so no timer is armed even though a packet is in flight.
      f.path().amplification_limited = true;
      f.path().tx_allowance = 0;
    }
    f.m.update_pto_timer(f.path(), lr_t(5), r.confirmed, f.rng);
    if (r.expected_ms) {
      ASSERT_TRUE(f.m.pto().deadline());
      EXPECT_EQ(*f.m.pto().deadline(), lr_t(*r.expected_ms));
    } else {
      EXPECT_FALSE(f.m.pto().deadline());
    }
  }
}

// Two spaces whose probe timers expire in one pass must double the path's backoff once between
// them. The caller achieves this by computing the cap before the first timeout and passing the
// same cap to both.
TEST(LossRecovery, ProbeTimeoutExpiryBacksOffOncePerCall) {
  LrFixture f;
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), lr_t(0));
  f.s.send(f.m, lr_t(0), f.pub);
  f.burst_end(lr_t(0));
  f.timeout(lr_t(163));  // 165 is not before 163 + 1
  EXPECT_FALSE(f.m.requires_probe());
  // A second space expiring in the same pass: max backoff is twice the start.
  Manager other(PacketNumberSpace::Handshake);
  {
    RecoverySpace hs;
    hs.space = PacketNumberSpace::Handshake;
    // A copy of the paths, so backoff changes made through one space don't show in the other. That
    // is why the value is carried over by hand between the two timeouts below.
    hs.paths = f.s.paths;
    auto c = hs.ctx(0);
    other.on_packet_sent(hs.pn(0), SentOutcome{1200, true, true}, lr_t(0), E::NotEct, transmission::Mode::Normal,
                         std::nullopt, c, f.pub);
    other.on_transmit_burst_complete(hs.paths[0], lr_t(0), true, f.rng);
    // Taken while the backoff is still 1, so the cap is 2. Computed again after the first expiry
    // it would be 4, and the second space would double once more.
    const uint32_t max_backoff = 2 * f.path().pto_backoff;
    f.timeout(lr_t(165), max_backoff);
    EXPECT_EQ(f.path().pto_backoff, 2u);
    hs.paths[0].pto_backoff = f.path().pto_backoff;
    // The Handshake period is 140 ms, so this timer has also expired at 165 ms. Its doubling from
    // 2 to 4 is held at the cap of 2, but it still asks for its own two probes.
    other.on_timeout(lr_t(165), f.rng, max_backoff, c, f.pub);
    EXPECT_EQ(hs.paths[0].pto_backoff, 2u);  // not 4
    EXPECT_EQ(other.pto().probe_count(), 2);
  }
  EXPECT_EQ(f.m.pto().probe_count(), 2);  // packets in flight: two probes
  // The event reports the number of doublings, not the factor: backoff 2 is one expiry, backoff 8
  // would be three.
  EXPECT_EQ(f.pub.metrics.back().pto_count, 1u);
  // A probe may go out although the congestion window is full, since it is what gets a stalled
  // connection moving again. The amplification limit still holds it back.
  EXPECT_EQ(f.m.probe_interest(transmission::Constraint::CongestionLimited), ProbeInterest::Forced);
  EXPECT_EQ(f.m.probe_interest(transmission::Constraint::AmplificationLimited), ProbeInterest::None);
  // Re-armed with the doubled period from the same last ack-eliciting packet.
  ASSERT_TRUE(f.m.pto().deadline());
  EXPECT_EQ(*f.m.pto().deadline(), lr_t(330));
  // Each probe sent takes one off the count of two; the request ends only after the second.
  f.m.on_probe_sent();
  f.m.on_probe_sent();
  EXPECT_FALSE(f.m.requires_probe());
}

// With nothing in flight each new period starts at the expiry itself, so the deadlines are 165,
// then 165 + 330 = 495, then 495 + 660 = 1155 ms, and so on.
TEST(LossRecovery, ProbeTimeoutDoublesOnEachExpiry) {
  LrFixture f(PacketNumberSpace::ApplicationData, false);
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), lr_t(0));
  f.m.update_pto_timer(f.path(), lr_t(0), true, f.rng);  // nothing in flight, unvalidated: now + period
  uint64_t now = 0;
  for (uint32_t expected : {2u, 4u, 8u, 16u}) {
    now = (*f.m.pto().deadline() - lr_t(0)).as_millis();
    // The cap is twice the current backoff, so each call may double exactly once.
    f.timeout(lr_t(now), 2 * f.path().pto_backoff);
    EXPECT_EQ(f.path().pto_backoff, expected);
    EXPECT_EQ(f.m.pto().probe_count(), 1);  // nothing in flight: one probe
    EXPECT_EQ(*f.m.pto().deadline(), lr_t(now + 165 * expected));
  }
}

// Ten percent of 165 ms is 16.5 ms, so every deadline must lie between 148.5 and 181.5 ms. Twenty
// recomputations must also give at least one value other than 165, or the jitter would not be
// applied at all.
TEST(LossRecovery, JitterSpreadsTheProbeTimeout) {
  LrFixture f;
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), lr_t(0));
  f.path().pto_jitter_percentage = 10;
  f.s.send(f.m, lr_t(0), f.pub);
  bool varied = false;
  for (int i = 0; i < 20; ++i) {
    f.m.update_pto_timer(f.path(), lr_t(0), true, f.rng);
    const auto d = *f.m.pto().deadline() - lr_t(0);
    EXPECT_GE(d, lr_us(165'000 - 16'500));
    EXPECT_LE(d, lr_us(165'000 + 16'500));
    varied |= d != lr_ms(165);
  }
  EXPECT_TRUE(varied);
}

TEST(LossRecovery, PacketAndTimeThresholds) {
  LrFixture f;
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(0), lr_ms(80), lr_t(0));
  // Packet n is sent at n milliseconds, so each packet has its own time-threshold deadline and the
  // timer can pick them off one at a time.
  for (int i = 0; i <= 10; ++i) f.s.send(f.m, lr_t(static_cast<uint64_t>(i)), f.pub);
  ASSERT_TRUE(f.ack({{10, 10}}, lr_t(50)).is_ok());
  // 0..7 are 3 or more below the largest; 8 and 9 wait for 9/8 RTT.
  EXPECT_EQ(f.s.lost.size(), 8u);
  EXPECT_EQ(f.s.lost.back(), (std::pair<uint64_t, uint64_t>{7, 7}));
  ASSERT_TRUE(f.m.loss_timer());
  EXPECT_FALSE(f.m.pto().deadline());  // the loss timer takes precedence
  // The sample (40 ms) moved the estimator: packet 8 becomes lost at its send
  // time + 9/8 of the larger of smoothed and latest RTT.
  const Duration th = loss::time_threshold(f.path().rtt);
  EXPECT_EQ(*f.m.loss_timer(), lr_t(8) + th);
  // Fires exactly at packet 8's deadline. Packet 9 was sent 1 ms later and is not yet due, so one
  // more loss is found and the timer is set again.
  f.timeout(*f.m.loss_timer());
  EXPECT_EQ(f.s.lost.size(), 9u);
  EXPECT_EQ(f.s.lost.back(), (std::pair<uint64_t, uint64_t>{8, 8}));
  ASSERT_TRUE(f.m.loss_timer());  // 9 next
  EXPECT_EQ(f.pub.lost.size(), 9u);
  // Packet 8 went out before the recovery period the first detection began:
  // the same loss episode, no second signal.
  EXPECT_EQ(f.pub.congestion.size(), 1u);
}

// Scripted sends, ACK frames and loss-timer expiries against the reordering
// thresholds and the loss episodes. Times in ms; the path starts at 100 ms
// smoothed RTT.
TEST(LossRecovery, ReorderingThresholdsAndLossEpisodes) {
  // One scripted action. For LossTimer the time given is ignored: the step runs at whatever
  // deadline the manager has armed, and fails the test if there is none.
  struct Step {
    enum Kind { Send, SendBurst, Ack, LossTimer } kind;
    uint64_t at_ms;  // Send: the first packet's time (one per ms after it; a burst: per 10 us)
    uint64_t count = 0;  // Send: packets
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {};
  };
  struct Row {
    const char *name;
    std::vector<Step> steps;
    size_t lost;
    uint64_t spurious;
    // A packet declared lost and later acknowledged raises the threshold to twice its distance,
    // counted inclusively: packet 0 overtaken by packet 5 is 6 apart, so 12. After that a packet
    // 11 below the largest is kept and one 13 below is lost.
    uint64_t packet_threshold;
    // The learnt window is 9/8 of the time the late acknowledgement took: 150 ms gives 168.75,
    // hence the bounds 168 and 169, and 2000 ms gives 2250. It stays zero when the packet
    // threshold alone was at fault.
    uint64_t min_window_ms, max_window_ms;  // the learnt reordering window
    // Signals and cuts are checked apart: the first counts published events, the second shows that
    // the window really fell.
    size_t signals;  // congestion events reported
    size_t cuts;     // steps after which the window was smaller
  };
  using S = Step;
  const Row rows[] = {
      {"reordered by two: nothing lost", {{S::Send, 0, 4}, {S::Ack, 50, 0, {{1, 2}}}, {S::Ack, 51, 0, {{0, 3}}}},
       0, 0, 3, 0, 0, 0, 0},
      {"ACK frames arriving out of order", {{S::Send, 0, 4}, {S::Ack, 50, 0, {{0, 3}}}, {S::Ack, 51, 0, {{0, 1}}}},
       0, 0, 3, 0, 0, 0, 0},
      {"overtaken by five, then acknowledged: threshold twice 6",
       {{S::Send, 0, 8}, {S::Ack, 50, 0, {{5, 5}}}, {S::Ack, 60, 0, {{0, 5}}}}, 3, 3, 12, 0, 0, 1, 1},
      {"the raised threshold holds the next reordering",
       {{S::Send, 0, 8}, {S::Ack, 50, 0, {{5, 5}}}, {S::Ack, 60, 0, {{0, 7}}}, {S::Send, 61, 12},
        {S::Ack, 100, 0, {{19, 19}}}, {S::Ack, 101, 0, {{0, 19}}}},
       3, 3, 12, 0, 0, 1, 1},
      {"a real loss after the threshold rose is still found",
       {{S::Send, 0, 8}, {S::Ack, 50, 0, {{5, 5}}}, {S::Ack, 60, 0, {{0, 7}}}, {S::Send, 61, 14},
        {S::Ack, 100, 0, {{9, 21}}}},
       4, 3, 12, 0, 0, 2, 2},
      // Only the latest 256 losses are remembered.
      {"packet threshold bounded",
       {{S::SendBurst, 0, 400}, {S::Ack, 50, 0, {{399, 399}}}, {S::Ack, 60, 0, {{0, 398}}}}, 397, 256,
       Manager::MAX_PACKET_THRESHOLD, 0, 0, 1, 1},
      {"late past 9/8 of a round trip: the time fraction rises",
       {{S::Send, 0, 2}, {S::Ack, 50, 0, {{1, 1}}}, {S::LossTimer, 0}, {S::Ack, 150, 0, {{0, 1}}}}, 1, 1, 3, 168, 169,
       1, 1},
      {"time fraction bounded", {{S::Send, 0, 2}, {S::Ack, 50, 0, {{1, 1}}}, {S::LossTimer, 0}, {S::Ack, 2000, 0, {{0, 1}}}},
       1, 1, 3, 2250, 2250, 1, 1},
      {"a loss acknowledged before it was declared is no spurious loss",
       {{S::Send, 0, 6}, {S::Ack, 50, 0, {{0, 5}}}, {S::Ack, 51, 0, {{0, 5}}}}, 0, 0, 3, 0, 0, 0, 0},
      {"several losses in one detection: one cut",
       {{S::Send, 0, 20}, {S::Ack, 50, 0, {{10, 10}}}}, 8, 0, 3, 0, 0, 1, 1},
      {"a later detection of the same flight: no second cut",
       {{S::Send, 0, 20}, {S::Ack, 50, 0, {{10, 10}}}, {S::LossTimer, 0}}, 9, 0, 3, 0, 0, 1, 1},
      {"the same flight found lost after the period ended: no cut",
       {{S::Send, 0, 10}, {S::Ack, 50, 0, {{7, 7}}}, {S::Send, 51, 1}, {S::Ack, 60, 0, {{7, 8}, {10, 10}}},
        {S::LossTimer, 0}},
       8, 0, 3, 0, 0, 1, 1},
      // Packet 20 is found lost by the ACK that also ends the period (it
      // acknowledges 21 to 24, sent after the period began): found while the
      // period lasted, it cuts nothing.
      {"a loss of the new flight found inside the period: no second cut",
       {{S::Send, 0, 20}, {S::Ack, 50, 0, {{10, 10}}}, {S::Send, 51, 10}, {S::Ack, 120, 0, {{8, 8}, {10, 19}, {21, 24}}}},
       10, 0, 3, 0, 0, 1, 1},
      {"a packet sent after the period began starts a new episode",
       {{S::Send, 0, 20}, {S::Ack, 50, 0, {{10, 10}}}, {S::Send, 51, 10}, {S::Ack, 120, 0, {{8, 8}, {10, 24}}},
        {S::Ack, 130, 0, {{8, 8}, {10, 24}, {26, 29}}}},
       10, 0, 3, 0, 0, 2, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    LrFixture f;
    f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(0), lr_ms(100), lr_t(0));
    size_t cuts = 0;
    std::set<uint64_t> lost;
    for (const Step &st : r.steps) {
      const uint32_t before = f.path().cc.congestion_window();
      switch (st.kind) {
        case Step::Send:
        case Step::SendBurst:
          // A burst spaces packets 10 us apart so that 400 of them are sent within 4 ms, well
          // before the ACK at 50 ms. At 1 ms apart most would be sent after their own
          // acknowledgement.
          for (uint64_t i = 0; i < st.count; ++i)
            f.s.send(f.m, lr_t(st.at_ms) + Duration::from_micros(i * (st.kind == Step::Send ? 1000 : 10)), f.pub);
          break;
        case Step::Ack:
          ASSERT_TRUE(f.ack(st.ranges, lr_t(st.at_ms)).is_ok());
          break;
        case Step::LossTimer:
          ASSERT_TRUE(f.m.loss_timer());
          f.timeout(*f.m.loss_timer());
          break;
      }
      // A cut must take more than a tenth off the window within one step: from 12,000 bytes it has
      // to fall below 10,800.
      if (f.path().cc.congestion_window() < before * 9 / 10) ++cuts;  // not a rounding step
      // Losses are gathered by packet number and the publisher's list is emptied after each step,
      // so a packet counts once however many steps follow. The congestion events are not cleared
      // and add up over the whole row.
      for (const auto &l : f.pub.lost) lost.insert(l.header.packet_number);
      f.pub.lost.clear();
    }
    EXPECT_EQ(lost.size(), r.lost);
    EXPECT_EQ(f.m.spurious_losses(), r.spurious);
    EXPECT_EQ(f.m.packet_threshold(), r.packet_threshold);
    EXPECT_GE(f.m.reordering_window(), lr_ms(r.min_window_ms));
    EXPECT_LE(f.m.reordering_window(), lr_ms(r.max_window_ms));
    EXPECT_EQ(f.pub.congestion.size(), r.signals);
    EXPECT_EQ(cuts, r.cuts);
  }
}

// A raised time fraction covers the late acknowledgement that raised it.
TEST(LossRecovery, RaisedTimeThresholdCoversTheLateAcknowledgement) {
  LrFixture f;
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(0), lr_ms(100), lr_t(0));
  f.s.send(f.m, lr_t(0), f.pub);
  f.s.send(f.m, lr_t(1), f.pub);
  ASSERT_TRUE(f.ack({{1, 1}}, lr_t(50)).is_ok());
  ASSERT_TRUE(f.m.loss_timer());
  f.timeout(*f.m.loss_timer());
  // Packet 0 must already be declared lost here. Only an acknowledgement that contradicts a
  // declared loss teaches the manager a wider window.
  ASSERT_EQ(f.pub.lost.size(), 1u);
  ASSERT_TRUE(f.ack({{0, 1}}, lr_t(150)).is_ok());
  // Without the learnt window the threshold would be 9/8 of about 94 ms, some 105 ms, and a packet
  // as late as this one would be declared lost again.
  EXPECT_GT(loss::time_threshold(f.path().rtt, f.m.reordering_window()), lr_ms(150));
}

// The window takes effect only between 9/8 RTT and a ceiling of 4 x the larger of the latest RTT
// and smoothed + 4 x variance. For 100 and 10 ms the ceiling is 560 ms; a latest RTT of 200 ms
// lifts it to 800. In the last row it is 4 x (5 + 20) = 100 ms, so 60 passes unchanged.
TEST(LossRecovery, LearntReorderingWindowIsBounded) {
  struct Row {
    const char *name;
    Duration srtt, var, latest, window, expected;
  };
  const Row rows[] = {
      {"none learnt: 9/8 RTT", lr_ms(100), lr_ms(10), lr_ms(80), Duration(), lr_us(112'500)},
      {"below 9/8 RTT: no effect", lr_ms(100), lr_ms(10), lr_ms(80), lr_ms(50), lr_us(112'500)},
      {"within the bound", lr_ms(100), lr_ms(10), lr_ms(80), lr_ms(300), lr_ms(300)},
      {"4 x (smoothed + 4 x variance) at most", lr_ms(100), lr_ms(10), lr_ms(80), lr_secs(5), lr_ms(560)},
      {"4 x latest when that is larger", lr_ms(100), lr_ms(10), lr_ms(200), lr_secs(5), lr_ms(800)},
      {"understated smoothed RTT with a wide spread", lr_ms(5), lr_ms(5), lr_ms(4), lr_ms(60), lr_ms(60)},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(loss::time_threshold(lr_rtt(r.srtt, r.var, lr_ms(0), r.latest, {}), r.window), r.expected);
  }
}

TEST(LossRecovery, TimeThresholdTable) {
  EXPECT_EQ(loss::time_threshold(lr_rtt(lr_ms(100), lr_ms(0), lr_ms(0), lr_ms(80), {})), lr_us(112'500));
  // 9/8 of 500 us is 562.5 us, below the timer granularity, so the threshold is raised to 1 ms.
  EXPECT_EQ(loss::time_threshold(lr_rtt(lr_us(500), lr_ms(0), lr_ms(0), lr_us(500), {})), lr_ms(1));
}

// The period is three times the unscaled probe timeout: 3 x (100 + 40 + 25) = 495 ms. The two lost
// packets must be more than that apart, so 495 fails and 496 passes, and both must have been sent
// no earlier than the first RTT sample.
TEST(LossRecovery, PersistentCongestionPeriodAndRuns) {
  EXPECT_EQ(persistent_congestion_period(lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), {})), lr_ms(495));
  struct Row {
    const char *name;
    uint64_t span_ms;
    bool before_first_sample;
    bool collapse;
  };
  const Row rows[] = {
      {"495 ms apart: not persistent", 495, false, false},
      {"496 ms apart: persistent", 496, false, true},
      {"sent before the first RTT sample: never", 600, true, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    LrFixture f;
    const Timestamp first_sample = r.before_first_sample ? lr_t(1000) : lr_t(0);
    // Packets 0 and 1 span the run, 2..4 follow so both are lost by count.
    f.s.send(f.m, lr_t(0), f.pub);
    f.s.send(f.m, lr_t(r.span_ms), f.pub);
    // Not ack-eliciting: their acknowledgement gives no RTT sample, so the
    // period stays 495 ms.
    for (int i = 0; i < 3; ++i) f.s.send(f.m, lr_t(r.span_ms + 1), f.pub, 1200, false);
    // Set after the sends and just before the ACK, so the detection works with exactly these
    // values.
    f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), first_sample);
    const float window_before = f.path().cc.congestion_window_f();
    ASSERT_TRUE(f.ack({{4, 4}}, lr_t(r.span_ms + 2)).is_ok());
    EXPECT_EQ(f.s.lost.size(), 2u);
    if (r.collapse) {
      // Two datagrams, then slow start credits the acknowledged packet 4.
      EXPECT_EQ(f.path().cc.congestion_window(), 2400u + 1200u);
      EXPECT_EQ(f.path().cc.state(), CubicCongestionController::State::SlowStart);
      // The collapse also forgets the first sample, so packets sent before the next sample can't
      // count towards another persistent congestion.
      EXPECT_FALSE(f.path().rtt.first_rtt_sample());
    } else {
      EXPECT_GT(f.path().cc.congestion_window(), 3600u);
      EXPECT_LT(f.path().cc.congestion_window_f(), window_before);  // an ordinary congestion event
    }
  }
}

TEST(LossRecovery, MtuProbeLossIsNoCongestion) {
  LrFixture f;
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(100), lr_t(0));
  f.s.send(f.m, lr_t(0), f.pub, 1472, true, 0, E::NotEct, transmission::Mode::MtuProbing);
  // The probes are 600 ms apart, beyond the 495 ms period. As ordinary packets they would collapse
  // the window; as MTU probes they must not even cut it.
  f.s.send(f.m, lr_t(600), f.pub, 1472, true, 0, E::NotEct, transmission::Mode::MtuProbing);
  for (int i = 0; i < 3; ++i) f.s.send(f.m, lr_t(601), f.pub);
  const uint32_t window = f.path().cc.congestion_window();
  const uint32_t in_flight = f.path().cc.bytes_in_flight();
  ASSERT_TRUE(f.ack({{4, 4}}, lr_t(602)).is_ok());
  EXPECT_EQ(f.s.lost.size(), 2u);
  EXPECT_GE(f.path().cc.congestion_window(), window);
  // Lost probes still leave the bytes in flight: two of 1472, plus the acknowledged 1200-byte
  // packet. Otherwise the window would stay occupied by packets that no longer exist.
  EXPECT_EQ(f.path().cc.bytes_in_flight(), in_flight - 2 * 1472 - 1200);
  EXPECT_TRUE(f.pub.congestion.empty());
  ASSERT_EQ(f.pub.lost.size(), 2u);
  EXPECT_TRUE(f.pub.lost[0].is_mtu_probe);
}

TEST(LossRecovery, AckValidation) {
  LrFixture f;
  // Packet number 3 is left out on purpose. A peer that acknowledges it claims a packet it can't
  // have received, so the range 2 to 4 fails although both its ends were sent.
  f.s.skipped = 3;
  for (int i = 0; i < 5; ++i) f.s.send(f.m, lr_t(0), f.pub);  // 0,1,2,4,5
  auto r = f.ack({{0, 1}, {4, 5}}, lr_t(10));
  ASSERT_TRUE(r.is_ok());
  auto skipped = f.ack({{2, 4}}, lr_t(11));
  ASSERT_FALSE(skipped.is_ok());
  EXPECT_EQ(skipped.error().code.value.value(), transport::error::PROTOCOL_VIOLATION);
  EXPECT_STREQ(skipped.error().reason, "received an ACK for a packet that was not sent");
  auto unsent = f.ack({{6, 6}}, lr_t(11));
  ASSERT_FALSE(unsent.is_ok());
  // The ranges before the failing one keep their effect (descending order).
  LrFixture g;
  for (int i = 0; i < 5; ++i) g.s.send(g.m, lr_t(0), g.pub);
  // Only 0 to 4 were sent, so the range ending in 9 fails. It holds the largest number and is
  // processed first, which is why packet 0 stays tracked.
  ASSERT_FALSE(g.ack({{0, 0}, {2, 9}}, lr_t(1)).is_ok());
  ASSERT_FALSE(g.ack({{0, 0}, {3, 3}, {9, 9}}, lr_t(1)).is_ok());
  EXPECT_EQ(g.m.tracked_packets(), 5u);  // the first range processed failed
}

// A sample needs the largest acknowledged packet to be newly acknowledged and sent on the path the
// ACK arrived on, and at least one newly acknowledged packet to be ack-eliciting. Each later row
// breaks one of these.
TEST(LossRecovery, RttSampleConditions) {
  struct Row {
    const char *name;
    bool ack_eliciting;
    bool largest_already_acked;
    uint8_t ack_path;
    bool sample;
  };
  const Row rows[] = {
      {"largest newly acked, eliciting, same path", true, false, 0, true},
      {"only non-eliciting packets", false, false, 0, false},
      {"largest acknowledged earlier", true, true, 0, false},
      {"ACK arrived on another path", true, false, 1, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    LrFixture f;
    f.s.paths.push_back(test::make_path());
    f.s.send(f.m, lr_t(0), f.pub, 1200, r.ack_eliciting);
    f.s.send(f.m, lr_t(1), f.pub, 1200, r.ack_eliciting);
    if (r.largest_already_acked) {
      ASSERT_TRUE(f.ack({{1, 1}}, lr_t(30)).is_ok());
    }
    // Read after the optional earlier ACK, which takes a sample of its own and must not be
    // counted.
    const int before = f.s.rtt_updates;
    ASSERT_TRUE(f.ack({{0, 1}}, lr_t(50), r.ack_path).is_ok());
    EXPECT_EQ(f.s.rtt_updates - before, r.sample ? 1 : 0);
    if (r.sample) {
      // Measured from the largest packet, sent at 1 ms, to the ACK at 50 ms, not from packet 0.
      EXPECT_EQ(f.path().rtt.latest_rtt(), lr_ms(49));
    }
  }
}

TEST(LossRecovery, SampleOnAPathWithOnlyAckOnlyPackets) {
  // The eliciting packet went on path 1, the ACK-only ones (no congestion-
  // controlled bytes) on path 0, where the ACK arrives acknowledging all:
  // a peer can arrange this, and it must not stop the connection.
  LrFixture f;
  f.s.paths.push_back(test::make_path());
  auto c1 = f.s.ctx(1);
  f.m.on_packet_sent(f.s.pn(f.s.next_pn++), SentOutcome{1200, true, true}, lr_t(0), E::NotEct,
                     transmission::Mode::Normal, std::nullopt, c1, f.pub);
  auto c0 = f.s.ctx(0);
  for (int i = 0; i < 2; ++i)
    f.m.on_packet_sent(f.s.pn(f.s.next_pn++), SentOutcome{40, false, false}, lr_t(1), E::NotEct,
                       transmission::Mode::Normal, std::nullopt, c0, f.pub);
  ASSERT_TRUE(f.ack({{0, 2}}, lr_t(30), 0).is_ok());
  // The largest, packet 2, went out on path 0 at 1 ms, so the sample is 30 - 1 = 29 ms. The
  // eliciting packet that permits it may belong to another path.
  EXPECT_EQ(f.path(0).rtt.latest_rtt(), lr_ms(29));
  EXPECT_EQ(f.m.tracked_packets(), 0u);
}

TEST(LossRecovery, AckOfNothingNewRaisesLargestOnly) {
  LrFixture f;
  for (int i = 0; i < 3; ++i) f.s.send(f.m, lr_t(0), f.pub);
  ASSERT_TRUE(f.ack({{0, 1}}, lr_t(10)).is_ok());
  const size_t events = f.pub.metrics.size();
  const int samples = f.s.rtt_updates;
  const uint32_t in_flight = f.path().cc.bytes_in_flight();
  ASSERT_TRUE(f.ack({{0, 1}}, lr_t(11)).is_ok());
  // A repeated ACK still publishes metrics, but it takes no sample and frees no bytes: packet 2
  // stays in flight.
  EXPECT_EQ(f.pub.metrics.size(), events + 1);
  EXPECT_EQ(f.s.rtt_updates, samples);
  EXPECT_EQ(f.path().cc.bytes_in_flight(), in_flight);
  EXPECT_EQ(f.m.largest_acked_packet(), f.s.pn(1));
}

TEST(LossRecovery, AckDelayOfThePeerSaturates) {
  LrFixture f;
  f.m.set_peer_ack_delay_exponent(20);
  f.s.send(f.m, lr_t(0), f.pub);
  // 2^62 - 1 scaled by 2^20 must not overflow; the sample is still taken.
  ASSERT_TRUE(f.ack({{0, 0}}, lr_t(100), 0, VarInt::MAX).is_ok());
  // The latest RTT is the raw time from send to ACK. The peer's claimed delay is not subtracted
  // from it, however large it is.
  EXPECT_EQ(f.path().rtt.latest_rtt(), lr_ms(100));
}

TEST(LossRecovery, EcnCountsAreValidatedOnlyForANewLargest) {
  LrFixture f;
  for (int i = 0; i < 10; ++i) f.s.send(f.m, lr_t(0), f.pub, 1200, true, 0, E::Ect0);
  EXPECT_EQ(f.path().ecn.state(), ecn::Controller::State::Unknown);
  ASSERT_TRUE(f.ack({{9, 9}}, lr_t(10), 0, 0, frame::EcnCounts{VarInt::unchecked(1), {}, {}}).is_ok());
  EXPECT_EQ(f.path().ecn.state(), ecn::Controller::State::Capable);
  EXPECT_EQ(f.m.baseline_ecn_counts().ect_0, 1u);
  // Ten marked packets were sent and one was acknowledged, which leaves nine still to be accounted
  // for.
  EXPECT_EQ(f.m.sent_packet_ecn_counts().ect_0, 9u);
  // Largest 8 < 9: the (decreasing) counts are neither validated nor stored.
  ASSERT_TRUE(f.ack({{7, 8}}, lr_t(11), 0, 0, frame::EcnCounts{VarInt::unchecked(0), {}, {}}).is_ok());
  EXPECT_EQ(f.s.newly_acked.back(), (std::pair<uint64_t, uint64_t>{7, 8}));
  EXPECT_EQ(f.path().ecn.state(), ecn::Controller::State::Capable);
  EXPECT_EQ(f.m.baseline_ecn_counts().ect_0, 1u);
  // The same counts with a new largest fail validation.
  f.s.send(f.m, lr_t(12), f.pub, 1200, true, 0, E::Ect0);
  ASSERT_TRUE(f.ack({{10, 10}}, lr_t(13), 0, 0, frame::EcnCounts{VarInt::unchecked(0), {}, {}}).is_ok());
  EXPECT_EQ(f.path().ecn.state(), ecn::Controller::State::Failed);
}

TEST(LossRecovery, CeIncreaseIsACongestionEvent) {
  LrFixture f;
  for (int i = 0; i < 12; ++i) f.s.send(f.m, lr_t(0), f.pub, 1200, true, 0, E::Ect0);
  ASSERT_TRUE(f.ack({{0, 1}}, lr_t(10), 0, 0, frame::EcnCounts{VarInt::unchecked(2), {}, {}}).is_ok());
  // Needed first: the CE mark below counts as a congestion signal on a path that has already
  // passed validation.
  ASSERT_TRUE(f.path().ecn.is_capable());
  const float before = f.path().cc.congestion_window_f();
  // Packets 2 and 3 are new: the ECT(0) count rises from 2 to 3 and CE from 0 to 1, which accounts
  // for both. The counts are valid, and the CE increase alone cuts the window without any loss.
  ASSERT_TRUE(f.ack({{0, 3}}, lr_t(20), 0, 0,
                    frame::EcnCounts{VarInt::unchecked(3), {}, VarInt::unchecked(1)})
                  .is_ok());
  ASSERT_EQ(f.pub.congestion.size(), 1u);
  EXPECT_EQ(f.pub.congestion[0].second, event::CongestionSource::Ecn);
  EXPECT_LT(f.path().cc.congestion_window_f(), before);
}

// On a path not yet validated the backoff stays at 8, since an acknowledgement there does not show
// that the peer has finished validating the address.
TEST(LossRecovery, AcknowledgementResetsBackoffOnValidatedPaths) {
  for (bool validated : {true, false}) {
    SCOPED_TRACE(validated);
    LrFixture f(PacketNumberSpace::ApplicationData, validated);
    f.path().pto_backoff = 8;
    f.s.send(f.m, lr_t(0), f.pub);
    ASSERT_TRUE(f.ack({{0, 0}}, lr_t(10)).is_ok());
    EXPECT_EQ(f.path().pto_backoff, validated ? 1u : 8u);
  }
}

// Each sent packet remembers its path, so an ACK arriving on path 0 takes the 1200 bytes off path
// 1, where they were sent.
TEST(LossRecovery, AckOnOnePathCreditsPacketsOfAnother) {
  LrFixture f;
  f.s.paths.push_back(test::make_path());
  f.s.send(f.m, lr_t(0), f.pub, 1200, true, 1);
  f.s.send(f.m, lr_t(1), f.pub, 1000, true, 0);
  EXPECT_EQ(f.path(1).cc.bytes_in_flight(), 1200u);
  ASSERT_TRUE(f.ack({{0, 1}}, lr_t(20)).is_ok());
  EXPECT_EQ(f.path(1).cc.bytes_in_flight(), 0u);
  EXPECT_EQ(f.path(0).cc.bytes_in_flight(), 0u);
}

// Both operations drop packets without calling them lost: the bytes leave the flight, and no loss
// is reported that would cut the window.
TEST(LossRecovery, RetryAndDiscardRemoveBytesWithoutLoss) {
  LrFixture f(PacketNumberSpace::Initial);
  f.s.send(f.m, lr_t(0), f.pub);
  f.s.send(f.m, lr_t(0), f.pub, 300);
  EXPECT_EQ(f.path().cc.bytes_in_flight(), 1500u);
  f.m.on_retry_packet(f.path());
  EXPECT_EQ(f.path().cc.bytes_in_flight(), 0u);
  EXPECT_TRUE(f.m.sent_packets().is_empty());
  EXPECT_FALSE(f.m.pto_update_pending());
  EXPECT_TRUE(f.s.lost.empty());
  f.s.send(f.m, lr_t(1), f.pub);  // the next Initial: a fresh map
  EXPECT_EQ(f.m.tracked_packets(), 1u);
  // Packet numbers go on after a Retry. Numbers 0 and 1 were used before it, so the emptied map
  // starts again at 2.
  EXPECT_EQ(f.m.sent_packets().start(), f.s.pn(2));
  const size_t events = f.pub.metrics.size();
  f.m.on_packet_number_space_discarded(f.path(), 0, f.pub);
  EXPECT_EQ(f.pub.metrics.size(), events + 1);
  EXPECT_EQ(f.path().cc.bytes_in_flight(), 0u);
  EXPECT_TRUE(f.pub.lost.empty());
}

TEST(LossRecovery, SentBytesAboveUdpPayloadIsABrokenInvariant) {
  // 65,536 is one more than a 16-bit length can hold. Such a size is a bug in the caller, so
  // creation panics instead of truncating the value.
  EXPECT_THROW(SentPacketInfo::create(true, 65536, lr_t(0), true, 0, E::NotEct, transmission::Mode::Normal),
               wuk::Panic);
}

TEST(LossRecovery, MetricsEvent) {
  LrFixture f;
  f.path().pto_backoff = 8;
  f.path().rtt = lr_rtt(lr_ms(100), lr_ms(10), lr_ms(25), lr_ms(90), lr_t(0));
  // Nothing was sent and no timer is armed, so this call only publishes the metrics and leaves the
  // backoff at 8, which the event reports as 3 doublings.
  f.timeout(lr_t(0));
  ASSERT_EQ(f.pub.metrics.size(), 1u);
  const auto &m = f.pub.metrics[0];
  EXPECT_EQ(m.pto_count, 3u);
  EXPECT_EQ(m.smoothed_rtt, lr_ms(100));
  EXPECT_EQ(m.latest_rtt, lr_ms(90));
  EXPECT_EQ(m.congestion_window, 12000u);
  EXPECT_FALSE(m.congestion_limited);
}

}  // namespace
}  // namespace quic::recovery
