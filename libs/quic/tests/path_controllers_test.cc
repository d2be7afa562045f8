// The per-path controllers: ECN validation states and checks, the path-MTU
// search (targets, probe losses, black holes, raise timer), path challenges
// and the anti-amplification allowance.
#include <gtest/gtest.h>

#include "recovery_harness.h"

namespace quic {
namespace {

using E = ExplicitCongestionNotification;
using ecn::Controller;
using ecn::Counts;
using ecn::ValidationOutcome;

// Times are offsets in milliseconds from a base of five seconds.
Timestamp pc_t(uint64_t ms) { return Timestamp::from_micros(5'000'000 + ms * 1000); }
Duration pc_ms(uint64_t v) { return Duration::from_millis(v); }

// A new controller starts in Testing. Sending ten packets with the marking it asks for uses up the
// test and leaves it in Unknown, waiting for an acknowledgement.
Controller pc_unknown() {
  Controller c;
  for (int i = 0; i < 10; ++i) c.on_packet_sent(c.ecn(pc_t(0)));
  return c;
}
// One acknowledged ECT(0) packet, reported as one ECT(0) in the frame, is enough to move from
// Unknown to Capable. The smoothed RTT passed here also sets when the first CE test is due.
Controller pc_capable(Duration srtt = pc_ms(20)) {
  Controller c = pc_unknown();
  EXPECT_EQ(c.validate({1, 0, 0}, {10, 0, 0}, {}, Counts{1, 0, 0}, pc_t(0), srtt), ValidationOutcome::Passed);
  EXPECT_TRUE(c.is_capable());
  return c;
}

TEST(EcnController, TestingMarksTenPacketsThenWaits) {
  Controller c;
  for (int i = 0; i < 9; ++i) c.on_packet_sent(c.ecn(pc_t(0)));
  EXPECT_EQ(c.state(), Controller::State::Testing);
  EXPECT_EQ(c.ecn(pc_t(0)), E::Ect0);
  c.on_packet_sent(E::Ect0);
  EXPECT_EQ(c.state(), Controller::State::Unknown);
  EXPECT_EQ(c.ecn(pc_t(0)), E::NotEct);  // the 11th
}

TEST(EcnController, ValidationTable) {
  struct Row {
    const char *name;
    Controller::State start;  // Testing, Unknown or Capable
    // Counts lists ECT(0), ECT(1) and CE in that order. The baseline is what the peer had reported
    // before, so the increase under test is frame minus baseline.
    Counts newly, in_flight, baseline;
    // No value stands for an acknowledgement that carries no ECN counts.
    std::optional<Counts> frame;
    ValidationOutcome outcome;
  };
  constexpr auto T = Controller::State::Testing, U = Controller::State::Unknown, C = Controller::State::Capable;
  const Row rows[] = {
      {"no counts, an ECT(0) packet acknowledged", U, {1, 0, 0}, {3, 0, 0}, {}, std::nullopt,
       ValidationOutcome::Failed},
      {"no counts, only Not-ECT acknowledged, zero baseline", U, {}, {3, 0, 0}, {}, std::nullopt,
       ValidationOutcome::Skipped},
      {"no counts after counts: as zeros, decreased", U, {}, {3, 0, 0}, {2, 0, 0}, std::nullopt,
       ValidationOutcome::Failed},
      {"count decreased", U, {}, {3, 0, 0}, {5, 0, 0}, Counts{4, 0, 0}, ValidationOutcome::Failed},
      {"increase above what is in flight", U, {1, 0, 0}, {3, 0, 0}, {}, Counts{4, 0, 0},
       ValidationOutcome::Failed},
      {"ECT(1) increase above what is in flight", U, {}, {3, 0, 0}, {}, Counts{0, 1, 0},
       ValidationOutcome::Failed},
      {"ECT(0) under-reported", U, {3, 0, 0}, {3, 0, 0}, {}, Counts{2, 0, 0}, ValidationOutcome::Failed},
      {"CE mark not reported", C, {0, 0, 1}, {3, 0, 1}, {}, Counts{0, 0, 0}, ValidationOutcome::Failed},
      {"ECT(0) 1 and CE 1 for two ECT(0): passes", T, {2, 0, 0}, {3, 0, 0}, {}, Counts{1, 0, 1},
       ValidationOutcome::Passed},
      {"the same when capable: congestion", C, {2, 0, 0}, {3, 0, 0}, {}, Counts{1, 0, 1},
       ValidationOutcome::CongestionExperienced},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Controller c = r.start == Controller::State::Capable ? pc_capable()
                   : r.start == Controller::State::Unknown ? pc_unknown()
                                                           : Controller();
    // An increase may not exceed what is in flight, nor fall short of what was newly acknowledged.
    // CE makes up for missing ECT(0), since a router may rewrite one into the other: 1 + 1 covers
    // two acknowledged ECT(0) packets. With CE in the increase, a capable path reports congestion
    // where a testing one merely passes.
    EXPECT_EQ(c.validate(r.newly, r.in_flight, r.baseline, r.frame, pc_t(10), pc_ms(20)), r.outcome);
    if (r.outcome == ValidationOutcome::Failed) {
      EXPECT_EQ(c.state(), Controller::State::Failed);
      // Failure is not final: the retest is due 60 seconds after the time handed to validate.
      EXPECT_EQ(c.retest_time(), pc_t(10) + Duration::from_secs(60));
      EXPECT_EQ(c.ecn(pc_t(10)), E::NotEct);
    }
  }
}

TEST(EcnController, TestingStateNeverBecomesCapable) {
  Controller c;
  c.on_packet_sent(c.ecn(pc_t(0)));
  EXPECT_EQ(c.validate({1, 0, 0}, {1, 0, 0}, {}, Counts{1, 0, 0}, pc_t(0), pc_ms(20)), ValidationOutcome::Passed);
  // A pass is not enough while test packets are still to be sent; one of ten has gone out, so the
  // state stays Testing.
  EXPECT_EQ(c.state(), Controller::State::Testing);
}

TEST(EcnController, CeTestTiming) {
  test::SeededRng rng;
  Controller c = pc_capable(pc_ms(20));
  ASSERT_EQ(c.ce_test_time(), pc_t(0) + pc_ms(200));  // 10 smoothed RTTs
  EXPECT_EQ(c.ecn(pc_t(198)), E::Ect0);
  // The test is due at 200 ms, yet 199.001 ms already counts, because a timer fires when less than
  // a millisecond is left. Asking for the marking also changes state: CE is returned once and the
  // timer is used up, so the next call is back to ECT(0).
  EXPECT_EQ(c.ecn(pc_t(199) + Duration::from_micros(1)), E::Ce);  // one datagram
  EXPECT_EQ(c.ecn(pc_t(200)), E::Ect0);
  for (int i = 0; i < 50; ++i) {
    // Each round works on a copy, so on_timeout draws a new random delay from the same starting
    // state. The bounds are 10 and 100 smoothed RTTs of 20 ms.
    Controller d = c;
    d.on_timeout(pc_t(1000), pc_ms(20), rng);
    ASSERT_TRUE(d.ce_test_time());
    const Duration gap = *d.ce_test_time() - pc_t(1000);
    EXPECT_GE(gap, pc_ms(200));
    EXPECT_LE(gap, pc_ms(2000));
  }
}

TEST(EcnController, BlackHoleAndRetest) {
  test::SeededRng rng;
  Controller c = pc_capable();
  // This acknowledgement sets the mark that later losses are compared with: only packets sent
  // after it count toward a black hole.
  c.on_packet_ack(pc_t(0), E::Ect0);
  for (int i = 1; i <= 10; ++i) c.on_packet_loss(pc_t(static_cast<uint64_t>(i)), E::Ect0, pc_t(100));
  EXPECT_TRUE(c.is_capable());
  // Ten losses are tolerated and the eleventh fails the path. The retest then runs from the time
  // the loss was detected, 100 ms, not from when the packet was sent.
  c.on_packet_loss(pc_t(11), E::Ect0, pc_t(100));
  EXPECT_EQ(c.state(), Controller::State::Failed);
  c.on_timeout(pc_t(100) + pc_ms(59'998), pc_ms(20), rng);
  EXPECT_EQ(c.state(), Controller::State::Failed);
  // Less than a millisecond before the 60 seconds are up counts as expired, while the 59,998 ms
  // above were still too early.
  c.on_timeout(pc_t(100) + pc_ms(59'999) + Duration::from_micros(1), pc_ms(20), rng);
  EXPECT_EQ(c.state(), Controller::State::Testing);
  EXPECT_EQ(c.ecn(pc_t(0)), E::Ect0);
  // Losses of packets sent before the latest acknowledged one do not count.
  Controller d = pc_capable();
  d.on_packet_ack(pc_t(50), E::Ect0);
  for (int i = 0; i < 20; ++i) d.on_packet_loss(pc_t(10), E::Ect0, pc_t(100));
  EXPECT_TRUE(d.is_capable());
}

// ---------------------------------------------------------------------------

struct MtuCase {
  // These are MTUs with the IP and UDP headers included. The controller works with payload sizes,
  // 28 bytes less on IPv4 and 48 less on IPv6, so 1500 becomes 1472 or 1452.
  uint16_t base = 1228, initial = 1228, max = 1500;
  bool ipv6 = false;
};
mtu::Controller pc_mtu(MtuCase c) { return mtu::Controller(mtu::Config{c.base, c.initial, c.max}, c.ipv6); }
PacketNumber pc_pn(uint64_t n, PacketNumberSpace s = PacketNumberSpace::ApplicationData) {
  return PacketNumber::create(s, n);
}

TEST(MtuController, CreationTable) {
  using S = mtu::Controller::State;
  struct Row {
    const char *name;
    MtuCase cfg;
    uint16_t plpmtu, base, max_probe, probe;
    S state;
  };
  const Row rows[] = {
      {"defaults, IPv4", {}, 1200, 1200, 1472, 1472, S::Disabled},
      {"defaults, IPv6", {1228, 1228, 1500, true}, 1200, 1200, 1452, 1452, S::Disabled},
      {"max 1600", {1228, 1228, 1600}, 1200, 1200, 1572, 1472, S::Disabled},
      {"max 9000, initial 1500", {1228, 1500, 9000}, 1472, 1200, 8972, 5222, S::EarlySearchRequested},
      {"max below 1248", {1228, 1228, 1240}, 1200, 1200, 1212, 1212, S::SearchComplete},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // The IPv6 row shows a floor: 1228 - 48 is 1180, yet the base stays at 1200. The first probe
    // is 1472 or the maximum if that is lower; where the initial size is already 1472, it is
    // halfway up instead: 1472 + (8972 - 1472) / 2 = 5222. In the last row just 12 bytes are left
    // to gain, under the 20-byte step, so the search is complete from the start.
    auto m = pc_mtu(r.cfg);
    EXPECT_EQ(m.max_datagram_size(), r.plpmtu);
    EXPECT_EQ(m.base_plpmtu(), r.base);
    EXPECT_EQ(m.max_probe_size(), r.max_probe);
    EXPECT_EQ(m.probed_size(), r.probe);
    EXPECT_EQ(m.state(), r.state);
  }
}

// Bundles a controller with the congestion controller it resizes and a publisher that records its
// events. Packet numbers come from next, so no two probes of one rig share a number.
struct MtuRig {
  mtu::Controller m;
  recovery::CubicCongestionController cc{1200};
  test::RecordingPublisher pub;
  uint64_t next = 0;
  explicit MtuRig(MtuCase c) : m(pc_mtu(c)) {}
  // Sends the probe and reports it acknowledged or lost.
  PacketNumber probe(Timestamp t) {
    auto pn = pc_pn(next++);
    m.on_probe_sent(pn, t);
    return pn;
  }
  mtu::MssUpdate ack_probe(Timestamp t) {
    auto pn = probe(t);
    // The probed size has to be read before the call takes effect, as an acknowledgement moves the
    // controller on to the next size.
    return m.on_packet_ack(pn, m.probed_size(), cc, 0, pub);
  }
  mtu::MssUpdate lose_probe(Timestamp t) {
    auto pn = probe(t);
    // The true marks the loss as the start of a new burst.
    return m.on_packet_loss(pn, m.probed_size(), true, t, cc, 0, pub);
  }
};

TEST(MtuController, SearchUpTo1600) {
  MtuRig r({1228, 1228, 1600});
  r.m.enable();
  ASSERT_TRUE(r.m.is_search_requested());
  std::vector<uint16_t> steps;
  while (r.m.is_search_requested()) {
    auto u = r.ack_probe(pc_t(0));
    EXPECT_TRUE(u.changed);
    steps.push_back(u.mss);
  }
  // After 1472 each step goes halfway to 1572: 50 more gives 1522, 25 more gives 1547. The next
  // step would be 12, under the 20-byte minimum, so the search ends with 1559 computed but never
  // sent.
  EXPECT_EQ(steps, (std::vector<uint16_t>{1472, 1522, 1547}));
  EXPECT_EQ(r.m.state(), mtu::Controller::State::SearchComplete);
  EXPECT_EQ(r.m.probed_size(), 1559);
  EXPECT_FALSE(r.m.raise_timer());
  EXPECT_EQ(r.cc.max_datagram_size(), 1547);
  ASSERT_EQ(r.pub.mtu.size(), 3u);
  EXPECT_TRUE(r.pub.mtu.back().search_complete);
  EXPECT_EQ(r.pub.mtu.back().cause, recovery::event::MtuUpdatedCause::ProbeAcknowledged);
}

TEST(MtuController, DefaultsCompleteAt1472WithoutRaiseTimer) {
  MtuRig r({});
  r.m.enable();
  auto u = r.ack_probe(pc_t(0));
  EXPECT_EQ(u.mss, 1472);
  EXPECT_EQ(r.m.state(), mtu::Controller::State::SearchComplete);
  // 1472 is the configured maximum, so there is no larger size to come back for.
  EXPECT_FALSE(r.m.raise_timer());
}

TEST(MtuController, RaiseTimerAfterACompleteSearchWithRoomLeft) {
  // Upper bound lowered by failed probes, then a success completes below
  // the maximum: the search starts again 600 s after the probe.
  MtuRig r({1228, 1500, 9000});
  r.m.enable();
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 5222 x3: next 3347
  EXPECT_EQ(r.m.probed_size(), 3347);
  // Three losses of one size make it the new upper bound, and the next probe is halfway between
  // the confirmed 1472 and that bound: 1472 + 3750 / 2 = 3347.
  EXPECT_EQ(r.m.search_upper_bound(), 5222);
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 3347 x3: next 2409
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 2409 x3: next 1940
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 1940 x3: next 1706
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 1706 x3: next 1589
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 1589 x3: next 1530
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(0));  // 1530 x3: next 1501
  EXPECT_EQ(r.m.probed_size(), 1501);
  ASSERT_TRUE(r.m.is_search_requested());
  r.ack_probe(pc_t(7));  // 1501, next (1530 - 1501) / 2 = 14: complete, room to 8972
  EXPECT_EQ(r.m.state(), mtu::Controller::State::SearchComplete);
  ASSERT_TRUE(r.m.raise_timer());
  EXPECT_EQ(*r.m.raise_timer(), pc_t(7) + Duration::from_secs(600));
  r.m.on_timeout(pc_t(7) + Duration::from_secs(600));
  EXPECT_TRUE(r.m.is_search_requested());
  // The timeout discards the lowered bound of 1530 and restores the configured maximum, so the
  // first probe is halfway to 8972 again, 5236.
  EXPECT_EQ(r.m.probed_size(), 1501 + (8972 - 1501) / 2);
}

TEST(MtuController, LargerProbesLost) {
  MtuRig r({1228, 1500, 9000});
  r.m.enable();
  for (int i = 0; i < 2; ++i) {
    r.lose_probe(pc_t(0));
    EXPECT_TRUE(r.m.is_search_requested());  // the same size again
    EXPECT_EQ(r.m.probed_size(), 5222);
  }
  r.lose_probe(pc_t(0));
  EXPECT_EQ(r.m.probed_size(), 3347);
  // A probe of 1500 over 1472 (28 <= 39) lost three times ends the search.
  MtuRig s({1228, 1500, 1528 + 28});
  s.m.enable();
  // The maximum of 1556 is 1528 without headers. Once 1500 becomes the upper bound, the next step
  // would be 28 / 2 = 14, too small to try.
  EXPECT_EQ(s.m.probed_size(), 1472 + (1528 - 1472) / 2);  // 1500
  for (int i = 0; i < 3; ++i) s.lose_probe(pc_t(0));
  EXPECT_EQ(s.m.state(), mtu::Controller::State::SearchComplete);
  EXPECT_EQ(s.m.max_datagram_size(), 1472);
  ASSERT_FALSE(s.pub.mtu.empty());
  EXPECT_EQ(s.pub.mtu.back().cause, recovery::event::MtuUpdatedCause::LargerProbesLost);
  EXPECT_FALSE(s.m.raise_timer());
}

TEST(MtuController, EarlySearchOutcomes) {
  {
    MtuRig r({1228, 1500, 9000});
    // The rig starts its congestion controller at 1200, so it is replaced by one that matches the
    // 1472 this configuration begins with. Otherwise the drop to the base would leave nothing to
    // rescale.
    r.cc = recovery::CubicCongestionController(1472);
    const uint32_t window = r.cc.congestion_window();
    // A lost Initial packet, whatever its size, drops to the base.
    auto u = r.m.on_packet_loss(pc_pn(0, PacketNumberSpace::Initial), 1200, true, pc_t(0), r.cc, 0, r.pub);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.mss, 1200);
    EXPECT_EQ(r.cc.max_datagram_size(), 1200);
    EXPECT_LT(r.cc.congestion_window(), window);  // rescaled
    EXPECT_EQ(r.pub.mtu.back().cause, recovery::event::MtuUpdatedCause::InitialMtuPacketLost);
  }
  {
    MtuRig r({1228, 1500, 9000});
    auto u = r.m.on_packet_ack(pc_pn(0, PacketNumberSpace::Handshake), 1472, r.cc, 0, r.pub);
    EXPECT_FALSE(u.changed);
    // An acknowledged handshake packet of the initial size confirms that size. The search still
    // does not begin until enable() is called.
    EXPECT_EQ(r.m.state(), mtu::Controller::State::Disabled);
    EXPECT_EQ(r.pub.mtu.back().cause, recovery::event::MtuUpdatedCause::InitialMtuPacketAcknowledged);
  }
}

TEST(MtuController, BlackHole) {
  MtuRig r({});
  r.m.enable();
  r.ack_probe(pc_t(0));  // 1472
  ASSERT_EQ(r.m.max_datagram_size(), 1472);
  // Reports losses of ordinary packets, with size and burst chosen by the caller, all at 100 ms.
  auto lose = [&](uint64_t n, uint16_t size, bool new_burst = true) {
    return r.m.on_packet_loss(pc_pn(n), size, new_burst, pc_t(100), r.cc, 0, r.pub);
  };
  for (uint64_t n = 10; n < 13; ++n) EXPECT_FALSE(lose(n, 1472).changed);
  // Three losses are still tolerated; a fourth in a row declares the black hole, as the second
  // series below shows.
  EXPECT_EQ(r.m.black_hole_counter(), 3);
  // An acknowledged full-size packet resets the count.
  r.m.on_packet_ack(pc_pn(20), 1472, r.cc, 0, r.pub);
  EXPECT_EQ(r.m.black_hole_counter(), 0);
  EXPECT_FALSE(lose(15, 1472).changed);  // below the acknowledged full-size packet
  EXPECT_FALSE(lose(30, 1200).changed);  // at the base: never counts
  EXPECT_FALSE(lose(31, 1472, false).changed);  // not a new burst
  EXPECT_EQ(r.m.black_hole_counter(), 0);
  for (uint64_t n = 40; n < 43; ++n) EXPECT_FALSE(lose(n, 1472).changed);
  // The fourth counted loss. Packet 40 had to be newer than the acknowledged 20 for this series to
  // count at all.
  auto u = lose(43, 1472);
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(u.mss, 1200);
  EXPECT_EQ(r.cc.max_datagram_size(), 1200);
  EXPECT_EQ(r.pub.mtu.back().cause, recovery::event::MtuUpdatedCause::Blackhole);
  EXPECT_FALSE(r.pub.mtu.back().search_complete);
  // The search starts over at once below the size that was lost: the path
  // now carries 1400 bytes (1336 taken, 1404 lost three times, 1370 taken),
  // and the rest up to the maximum is tried again after the raise period.
  EXPECT_FALSE(r.m.raise_timer());
  ASSERT_TRUE(r.m.is_search_requested());
  // Halfway between the base and the size that was lost: 1200 + (1472 - 1200) / 2. From there 1336
  // + 136 / 2 = 1404, and after its loss 1336 + 68 / 2 = 1370. The next step would be 17, so the
  // search ends there.
  EXPECT_EQ(r.m.probed_size(), 1336);
  EXPECT_EQ(r.m.search_upper_bound(), 1472);
  r.ack_probe(pc_t(101));
  EXPECT_EQ(r.m.max_datagram_size(), 1336);
  EXPECT_EQ(r.m.probed_size(), 1404);
  for (int i = 0; i < 3; ++i) r.lose_probe(pc_t(102));
  EXPECT_EQ(r.m.probed_size(), 1370);
  r.ack_probe(pc_t(103));
  EXPECT_EQ(r.m.max_datagram_size(), 1370);
  EXPECT_EQ(r.m.state(), mtu::Controller::State::SearchComplete);
  EXPECT_EQ(r.m.raise_timer(), pc_t(103) + Duration::from_secs(600));
}

// A black hole far above Ethernet's size (a loopback path at 16 KiB whose
// MTU fell to 1500): the search starts over at 1472, the size most paths
// carry.
TEST(MtuController, BlackHoleFromALargeMtuStartsAtEthernet) {
  MtuRig r({1228, 1228, 16432});
  r.m.enable();
  ASSERT_EQ(r.m.probed_size(), 1472);
  r.ack_probe(pc_t(0));
  while (r.m.is_search_requested()) r.ack_probe(pc_t(0));
  const uint16_t large = r.m.max_datagram_size();
  ASSERT_GT(large, 16000);
  // Four losses are just enough to trip the detector.
  for (uint64_t n = 100; n < 104; ++n) r.m.on_packet_loss(pc_pn(n), large, true, pc_t(5), r.cc, 0, r.pub);
  EXPECT_EQ(r.m.max_datagram_size(), 1200);
  ASSERT_TRUE(r.m.is_search_requested());
  // Halfway to the lost size would be above 8000, so the fixed 1472 is tried first while the upper
  // bound stays at the lost size.
  EXPECT_EQ(r.m.probed_size(), 1472);
  EXPECT_EQ(r.m.search_upper_bound(), large);
  r.ack_probe(pc_t(6));
  EXPECT_EQ(r.m.max_datagram_size(), 1472);
  // Everything above 1472 lost from here on: the search ends just above it.
  while (r.m.is_search_requested()) r.lose_probe(pc_t(7));
  EXPECT_EQ(r.m.max_datagram_size(), 1472);
  // Where half-way to the lost size is within the 20-byte step of the
  // base there is nothing to search.
  MtuRig s({1228, 1228, 1264});
  s.m.enable();
  s.ack_probe(pc_t(0));
  // The first search goes straight to the maximum, 1264 - 28 = 1236, because that is below 1472.
  // After the black hole the restart looks halfway instead, and 36 / 2 = 18 is under the step of
  // 20.
  ASSERT_EQ(s.m.max_datagram_size(), 1236);
  for (uint64_t n = 10; n < 14; ++n) s.m.on_packet_loss(pc_pn(n), 1236, true, pc_t(9), s.cc, 0, s.pub);
  EXPECT_EQ(s.m.max_datagram_size(), 1200);
  EXPECT_EQ(s.m.state(), mtu::Controller::State::SearchComplete);
  EXPECT_FALSE(s.m.raise_timer());
}

// ---------------------------------------------------------------------------

TEST(PathChallenge, TwoTransmissionsAndAbandonment) {
  auto c = path::Challenge::create(pc_ms(300), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(c.wants_transmission());
  c.on_transmit(pc_t(0));
  EXPECT_EQ(c.abandon_time(), pc_t(300));
  c.on_transmit(pc_t(50));
  EXPECT_EQ(c.abandon_time(), pc_t(300));  // from the first
  EXPECT_EQ(c.state(), path::Challenge::State::Sent);
  // Two transmissions are the limit, even though the challenge is still waiting for its answer.
  EXPECT_FALSE(c.wants_transmission());
  EXPECT_FALSE(c.on_validated({1, 2, 3, 4, 5, 6, 7, 9}));
  // Validation is tried on a copy so that c stays in Sent for the timeout below.
  auto d = c;
  EXPECT_TRUE(d.on_validated({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(d.is_validated());
  // A timer with less than a millisecond to go counts as expired here too. Once abandoned, the
  // challenge refuses even the right data.
  c.on_timeout(pc_t(299) + Duration::from_micros(1));
  EXPECT_TRUE(c.is_abandoned());
  EXPECT_FALSE(c.on_validated({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PathAmplification, AllowanceSaturatesAndUnblocks) {
  auto server = test::make_path(true, true);
  EXPECT_TRUE(server.at_amplification_limit());
  EXPECT_EQ(server.on_bytes_received(1200), path::AmplificationOutcome::ActivePathUnblocked);
  // Each received byte allows three to be sent: 3 * 1200.
  EXPECT_EQ(server.tx_allowance, 3600u);
  server.on_bytes_transmitted(4000);
  // Sending 4000 against an allowance of 3600 stops at zero and does not wrap around.
  EXPECT_EQ(server.tx_allowance, 0u);
  server.active = false;
  // The outcome reports the change from no allowance to some, so the first 100 bytes unblock the
  // path and the next 100 change nothing. Whether the path is active only decides which of the two
  // outcomes is given.
  EXPECT_EQ(server.on_bytes_received(100), path::AmplificationOutcome::InactivePathUnblocked);
  EXPECT_EQ(server.on_bytes_received(100), path::AmplificationOutcome::Unchanged);
  // Three times SIZE_MAX / 4 still fits in size_t but not in the 32-bit allowance, which stops at
  // UINT32_MAX.
  for (int i = 0; i < 3; ++i) server.on_bytes_received(SIZE_MAX / 4);
  EXPECT_EQ(server.tx_allowance, UINT32_MAX);
  auto client = test::make_path(false, false);
  EXPECT_EQ(client.on_bytes_received(1200), path::AmplificationOutcome::Unchanged);
  // This path is not amplification limited, so received bytes add nothing and a zero allowance
  // does not mean blocked.
  EXPECT_EQ(client.tx_allowance, 0u);
  EXPECT_FALSE(client.at_amplification_limit());
}

TEST(PathConstraint, AmplificationWindowAndFastRetransmission) {
  using C = transmission::Constraint;
  auto server = test::make_path(true, true);
  EXPECT_EQ(server.transmission_constraint(), C::AmplificationLimited);
  server.on_bytes_received(1200);
  EXPECT_EQ(server.transmission_constraint(), C::None);
  auto p = test::make_path();
  // Ten packets of 1200 bytes fill the initial window exactly.
  for (int i = 0; i < 10; ++i) p.cc.on_packet_sent(pc_t(0), 1200, std::nullopt, pc_ms(100));
  EXPECT_EQ(p.transmission_constraint(), C::CongestionLimited);  // 12,000 of 12,000 in flight
  p.cc.on_packet_lost(1200);
  p.cc.on_congestion_event(pc_t(1));  // window 8400, 10,800 in flight, one retransmission owed
  EXPECT_EQ(p.transmission_constraint(), C::RetransmissionOnly);
  // One packet uses up the retransmission that was owed. With 12,000 bytes in flight against a
  // window of 8400, nothing more may go out.
  p.cc.on_packet_sent(pc_t(2), 1200, std::nullopt, pc_ms(100));
  EXPECT_EQ(p.transmission_constraint(), C::CongestionLimited);
}

TEST(PathAmplification, HandshakePacketLiftsTheLimitAndStartsMtuSearch) {
  auto server = test::make_path(true, true);
  // A handshake packet does two things on the server: it lifts the sending limit for good and
  // enables the MTU search, which had been waiting in Disabled. On the client the same call leaves
  // the search disabled.
  server.on_handshake_packet();
  EXPECT_FALSE(server.amplification_limited);
  EXPECT_TRUE(server.mtu.is_search_requested());
  auto client = test::make_path(false, false);
  client.on_handshake_packet();
  EXPECT_EQ(client.mtu.state(), mtu::Controller::State::Disabled);
}

}  // namespace
}  // namespace quic
