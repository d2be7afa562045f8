// The ACK manager: range bookkeeping under its limit, when ACKs become
// immediate, the ACK frames it writes (decoded back), PINGs on ACK-only
// packets and the pruning of ranges the peer has seen acknowledged.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "quic/ack_manager.h"
#include "quic/connection.h"

namespace quic::ack {
namespace {

using transmission::Constraint;
using transmission::Mode;
constexpr auto App = PacketNumberSpace::ApplicationData;

PacketNumber am_pn(uint64_t n) { return PacketNumber::create(App, n); }
// Time starts at 1 s rather than zero, so a test can still name an instant before any receive
// time, such as 5 microseconds.
Timestamp am_at(uint64_t ms) { return Timestamp::from_micros(1'000'000 + ms * 1000); }

// One packet of ours being built, with its frames decoded back afterwards.
struct AckPacket {
  // `storage` has to stay declared before `out`: members are initialised in declaration order, and
  // `out` is built from the pointer and size of `storage`. `room` is the exact capacity, so a
  // small value tests what the manager does in a nearly full packet.
  AckPacket(uint64_t number, size_t room, Timestamp now, Constraint c = Constraint::None, Mode m = Mode::Normal)
      : storage(room), out(storage.data(), storage.size()), number(number), now(now), constraint(c), mode(m) {}
  std::vector<uint8_t> storage;
  EncoderBuffer out;
  uint64_t number;
  Timestamp now;
  Constraint constraint;
  Mode mode;
  bool eliciting = false;
  // The accessors from here to `mark_ack_eliciting` are the packet as the manager sees it: it is
  // handed this object in `on_transmit` and `on_transmit_complete`, and its frames end up in
  // `out`.
  size_t remaining_capacity() const { return out.remaining_capacity(); }
  PacketNumber packet_number() const { return am_pn(number); }
  Timestamp current_time() const { return now; }
  Constraint transmission_constraint() const { return constraint; }
  Mode transmission_mode() const { return mode; }
  EncoderBuffer &buffer() { return out; }
  bool is_ack_eliciting() const { return eliciting; }
  void mark_ack_eliciting() { eliciting = true; }

  // Decodes only the `out.len()` bytes written, not the whole of `storage`, whose unused tail is
  // zero bytes and not frames of the packet.
  std::vector<frame::Frame> frames() {
    std::vector<frame::Frame> fs;
    DecoderBuffer b(Bytes(storage.data(), out.len()));
    while (!b.is_empty()) {
      auto d = frame::decode_frame(b);
      EXPECT_TRUE(d.is_ok());
      // A failed decode does not advance `b`, so without this break the loop would never end.
      if (!d.is_ok()) break;
      fs.push_back(d.value().value);
      b = d.value().rest;
    }
    return fs;
  }
};

// Sends one packet: ACK first, then `extra_eliciting` stands for other frames.
struct AmSendResult {
  bool acked = false;
  bool ping = false;
  std::vector<frame::AckRange> ranges;
  std::optional<frame::EcnCounts> ecn;
  uint64_t delay = 0;
};
// Drives one packet through the manager in the order the tests rely on: `on_transmit`, then the
// mark for other frames, then `on_transmit_complete`. The result is read from the decoded bytes,
// except `acked`, which is what `on_transmit` returned.
AmSendResult am_send(AckManager &m, uint64_t number, Timestamp now, bool extra_eliciting = false,
                Constraint c = Constraint::None, Mode mode = Mode::Normal, size_t room = 1200) {
  AckPacket p(number, room, now, c, mode);
  AmSendResult r;
  r.acked = m.on_transmit(p);
  // Set after the ACK is written but before completion, so that `on_transmit_complete` sees an
  // ack-eliciting packet. Pruning depends on this: only ACK carriers sent with the flag are
  // expected to remove ranges later.
  if (extra_eliciting) p.eliciting = true;
  m.on_transmit_complete(p);
  for (auto &f : p.frames()) {
    if (auto *a = std::get_if<frame::Ack>(&f)) {
      // The frame lists its ranges from the newest down. Inserting each at the front turns them
      // round, so `ranges.front()` is the oldest and `ranges.back()` the newest.
      auto it = a->ranges.ack_ranges();
      while (auto rg = it.next()) r.ranges.insert(r.ranges.begin(), *rg);
      r.ecn = a->ecn_counts;
      // This is the value as encoded, still scaled down by the exponent: 10,000 microseconds show
      // up here as 1250.
      r.delay = a->ack_delay.value();
    }
    if (std::holds_alternative<frame::Ping>(f)) r.ping = true;
  }
  return r;
}

// The final `false` says that the packet carried no PATH_CHALLENGE; tests that need one build the
// `ProcessedPacket` themselves.
void am_receive(AckManager &m, uint64_t n, Timestamp t, bool eliciting = true,
             ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct) {
  m.on_processed_packet(ProcessedPacket{am_pn(n), t, ecn, eliciting, false});
}

// Gives the ranges in ascending order with both ends included, so a lone packet 6 appears as {6,
// 6}.
std::vector<std::pair<uint64_t, uint64_t>> am_intervals(const AckManager &m) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (const auto &iv : m.ack_ranges()) v.emplace_back(iv.start.as_u64(), iv.end.as_u64());
  return v;
}

Settings am_settings() { return Settings{}; }

TEST(AckManager, ZeroRangesLimitIsABrokenInvariant) {
  Settings s;
  s.ack_ranges_limit = 0;
  EXPECT_THROW(AckManager(App, s), wuk::Panic);
}

// The limit is followed from the connection's `Limits` through `ack_settings()` into the range
// set, for the default and for a changed value. The early spaces take theirs from
// `early_settings()` instead.
TEST(AckManager, RangesLimitComesFromTheConnectionLimits) {
  Limits limits;
  EXPECT_EQ(AckManager(App, limits.ack_settings()).ack_ranges().limit(), 64u);
  limits.ack_ranges_limit = 3;
  EXPECT_EQ(AckManager(App, limits.ack_settings()).ack_ranges().limit(), 3u);
  EXPECT_EQ(AckManager(PacketNumberSpace::Handshake, AckManager::early_settings()).ack_ranges().limit(), 10u);
}

TEST(AckManager, RangesLimitKeepsTheNewest) {
  struct Row {
    const char *name;
    uint64_t arriving;
    std::pair<uint64_t, uint64_t> first, last;
  };
  // Ten am_intervals {10}, {20}, ..., {100}.
  const Row rows[] = {
      {"older, not adjacent: dropped", 3, {10, 10}, {100, 100}},
      {"newest: the oldest interval goes", 200, {20, 20}, {200, 200}},
      {"between: the oldest interval goes", 55, {20, 20}, {100, 100}},
      {"adjacent to the oldest: merges", 11, {10, 11}, {100, 100}},
  };
  Settings ten;
  ten.ack_ranges_limit = 10;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    AckManager m(App, ten);
    // Steps of ten keep the packets from touching, so each forms its own interval and the set is
    // exactly at its limit before the row's packet arrives.
    for (uint64_t i = 1; i <= 10; ++i) am_receive(m, i * 10, am_at(i));
    ASSERT_EQ(m.ack_ranges().interval_len(), 10u);
    // With the set full, 55 needs an interval of its own, so {10, 10} is evicted and the count
    // stays at 10. Packet 11 only extends {10, 10} to {10, 11} and evicts nothing. Packet 3 would
    // itself be the oldest interval, so it is the one not kept.
    am_receive(m, r.arriving, am_at(20));
    EXPECT_EQ(m.ack_ranges().interval_len(), 10u);
    EXPECT_EQ(am_intervals(m).front(), r.first);
    EXPECT_EQ(am_intervals(m).back(), r.last);
    EXPECT_EQ(m.ack_ranges().contains(am_pn(r.arriving)), r.arriving != 3);
  }
}

TEST(AckManager, SecondAckElicitingPacketMakesTheAckImmediate) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0));
  // The first ack-eliciting packet arms the delay timer at its receive time plus 25 ms.
  EXPECT_EQ(m.next_expiration(), am_at(25));
  // Passive means that an ACK may ride in a packet sent for other reasons, but does not ask for a
  // packet itself.
  EXPECT_TRUE(m.transmission_state().is_passive());
  EXPECT_FALSE(m.has_transmission_interest());
  // Packets that elicit nothing do not count.
  for (uint64_t i = 1; i < 5; ++i) am_receive(m, i, am_at(i), false);
  EXPECT_FALSE(m.has_transmission_interest());
  EXPECT_EQ(m.next_expiration(), am_at(25));  // armed once, by the first
  // This is the second ack-eliciting packet since the last ACK, after packet 0. Packet 5 is next
  // in order, so only the count can make the ACK immediate here.
  am_receive(m, 5, am_at(5));
  EXPECT_TRUE(m.has_transmission_interest());
  EXPECT_EQ(m.eliciting_since_ack(), 2);
  // An ACK sent starts the count again.
  EXPECT_TRUE(am_send(m, 0, am_at(5)).acked);
  EXPECT_EQ(m.eliciting_since_ack(), 0);
  // Packet 6 counts as the first again, so it must wait; packet 7 brings the count back to two.
  am_receive(m, 6, am_at(6));
  EXPECT_FALSE(m.has_transmission_interest());
  am_receive(m, 7, am_at(7));
  EXPECT_TRUE(m.has_transmission_interest());
}

TEST(AckManager, DelayedAckTimer) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0));
  m.on_timeout(am_at(23));  // 25 ms is not before 23 + 1
  EXPECT_FALSE(m.has_transmission_interest());
  // The timer fires up to 1 ms early: 24.001 + 1 is 25.001 ms, which is past the deadline of 25
  // ms, while 23 + 1 is not.
  m.on_timeout(Timestamp::from_micros(am_at(24).as_micros() + 1));
  EXPECT_TRUE(m.has_transmission_interest());
  // Firing also disarms the timer, so that the endpoint is not woken again for the same deadline.
  EXPECT_FALSE(m.next_expiration());
}

// After packet 5, packet 6 is next in order, 4 is reordered, and 8 leaves 6 and 7 missing. The
// last row shows that a gap alone is not enough: the packet must also be ack-eliciting.
TEST(AckManager, ImmediateConditions) {
  struct Row {
    const char *name;
    uint64_t second;
    ExplicitCongestionNotification ecn;
    bool challenge;
    bool eliciting;
    bool immediate;
  };
  using E = ExplicitCongestionNotification;
  const Row rows[] = {
      {"next in order", 6, E::NotEct, false, true, false},
      {"reordered below the largest", 4, E::NotEct, false, true, true},
      {"a gap", 8, E::NotEct, false, true, true},
      {"CE marked", 6, E::Ce, false, true, true},
      {"PATH_CHALLENGE on the active path", 6, E::NotEct, true, true, true},
      {"a gap but not ack-eliciting", 8, E::NotEct, false, false, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    AckManager m(App, am_settings());
    am_receive(m, 5, am_at(0));
    // Without this ACK the row's packet would be the second ack-eliciting one, and the rule of two
    // would make every eliciting row immediate whatever its own condition.
    am_send(m, 0, am_at(0));  // acknowledged, so the next one is the first since
    m.on_processed_packet(ProcessedPacket{am_pn(r.second), am_at(1), r.ecn, r.eliciting, r.challenge});
    EXPECT_EQ(m.has_transmission_interest(), r.immediate);
  }
}

// One packet is enough in the Initial space with the early settings: the ACK is wanted at once and
// no delay timer is armed.
TEST(AckManager, EarlySpacesAcknowledgeAtOnce) {
  AckManager m(PacketNumberSpace::Initial, AckManager::early_settings());
  m.on_processed_packet(ProcessedPacket{PacketNumber::create(PacketNumberSpace::Initial, 0), am_at(0),
                                        ExplicitCongestionNotification::NotEct, true, false});
  EXPECT_TRUE(m.has_transmission_interest());
  EXPECT_FALSE(m.next_expiration());
}

TEST(AckManager, CeMarkGoesIntoAckEcn) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0), true, ExplicitCongestionNotification::Ect0);
  am_receive(m, 1, am_at(1), true, ExplicitCongestionNotification::Ce);
  // This packet elicits no ACK but still has to be counted: ECN counts cover every packet
  // processed, and its number joins the range 0 to 2.
  am_receive(m, 2, am_at(2), false, ExplicitCongestionNotification::Ect1);
  ASSERT_TRUE(m.has_transmission_interest());
  auto r = am_send(m, 0, am_at(2));
  ASSERT_TRUE(r.acked);
  ASSERT_TRUE(r.ecn);
  EXPECT_EQ(r.ecn->ect_0.value(), 1u);
  EXPECT_EQ(r.ecn->ect_1.value(), 1u);
  EXPECT_EQ(r.ecn->ce.value(), 1u);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0].smallest.value(), 0u);
  EXPECT_EQ(r.ranges[0].largest.value(), 2u);
}

TEST(AckManager, AckDelayIsScaledFromTheLargestsReceiveTime) {
  AckManager m(App, am_settings());
  am_receive(m, 3, am_at(0));
  am_receive(m, 1, am_at(5));  // older: not the largest, but immediate
  // Packet 3 is the largest and came at 0 ms, so the delay at 10 ms is 10,000 microseconds,
  // encoded as 10,000 >> 3 = 1250. Measured from packet 1, the last to arrive, it would wrongly be
  // 5000 >> 3 = 625.
  auto r = am_send(m, 0, am_at(10));
  ASSERT_TRUE(r.acked);
  EXPECT_EQ(r.delay, 10'000u >> 3);
  EXPECT_EQ(m.ack_delay(am_at(0) /* same instant */).value(), 0u);
  // The clock reading is before the receive time, so the unsigned difference must stop at zero and
  // not wrap to a huge delay.
  EXPECT_EQ(m.ack_delay(Timestamp::from_micros(5)).value(), 0u);  // earlier than the receive time
}

// A passive ACK is held back when the packet is congestion or amplification limited, unless the
// packet is a loss probe or validates a path. An active ACK goes out even when congestion limited.
TEST(AckManager, WhenAnAckIsWritten) {
  struct Row {
    const char *name;
    bool make_active;
    Constraint constraint;
    Mode mode;
    size_t room;
    bool written;
  };
  const Row rows[] = {
      {"passive rides along", false, Constraint::None, Mode::Normal, 1200, true},
      {"passive, retransmission only", false, Constraint::RetransmissionOnly, Mode::Normal, 1200, true},
      {"passive, congestion limited", false, Constraint::CongestionLimited, Mode::Normal, 1200, false},
      {"passive, amplification limited", false, Constraint::AmplificationLimited, Mode::Normal, 1200, false},
      {"active, congestion limited", true, Constraint::CongestionLimited, Mode::Normal, 1200, true},
      {"passive probe, congestion limited", false, Constraint::CongestionLimited, Mode::LossRecoveryProbing, 1200,
       true},
      {"passive path validation", false, Constraint::AmplificationLimited, Mode::PathValidationOnly, 1200, true},
      {"no room", true, Constraint::None, Mode::Normal, 4, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    AckManager m(App, am_settings());
    am_receive(m, 0, am_at(0));
    // Packet 5 after packet 0 leaves a gap, which makes the ACK immediate and so the state active.
    // Without it the state stays passive, waiting on the timer.
    if (r.make_active) am_receive(m, 5, am_at(0));
    EXPECT_EQ(m.has_transmission_interest(), r.make_active);
    AckPacket p(0, r.room, am_at(1), r.constraint, r.mode);
    EXPECT_EQ(m.on_transmit(p), r.written);
    if (!r.written) {
      // A refused ACK must leave nothing behind, not even part of a frame, because the same buffer
      // goes on to hold the packet's other frames.
      EXPECT_EQ(p.out.len(), 0u);
    }
  }
}

// A path that reorders leaves many gaps: a frame of all the ranges that
// does not fit the room left keeps the newest ranges that do, rather than
// leaving the packet without an ACK.
TEST(AckManager, FrameTooLargeForTheRoomKeepsTheNewestRanges) {
  struct Row {
    const char *name;
    size_t room;
    size_t ranges;  // written; 0: no frame
  };
  // 40 single packets 0, 2, ..., 78: type, largest (2 bytes for 78), delay
  // (2 bytes for 1 ms), count, first range (7 bytes), then 2 bytes per
  // further range.
  const Row rows[] = {
      {"all fit", 200, 40},
      {"room for 20", 7 + 19 * 2, 20},
      {"room for one", 7, 1},
      {"not even one", 6, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    AckManager m(App, am_settings());
    // Every second number is skipped, so no two packets merge and there are 40 ranges of one
    // packet each.
    for (uint64_t i = 0; i < 40; ++i) am_receive(m, 2 * i, am_at(0));
    const AmSendResult sent = am_send(m, 0, am_at(1), false, Constraint::None, Mode::Normal, r.room);
    EXPECT_EQ(sent.acked, r.ranges > 0);
    ASSERT_EQ(sent.ranges.size(), r.ranges);
    // Nothing was written, so `ranges` is empty and `back()` and `front()` below must not be
    // called.
    if (r.ranges == 0) continue;
    EXPECT_EQ(sent.ranges.back().largest.value(), 78u);
    // With 20 ranges written the oldest is 2 x (40 - 20) = 40: the frame covers 40 to 78, and 0 to
    // 38 are left out.
    EXPECT_EQ(sent.ranges.front().smallest.value(), 2 * (40 - r.ranges));
  }
}

TEST(AckManager, DisabledWritesNothingInNormalModeButProbesCarryRanges) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0));
  am_send(m, 0, am_at(1));  // n = 0: the state is disabled now
  EXPECT_TRUE(m.transmission_state().is_disabled());
  // In the disabled state the ranges are still held, but an ordinary packet no longer repeats
  // them. A loss recovery probe does, as the next check shows.
  EXPECT_FALSE(am_send(m, 1, am_at(2)).acked);
  EXPECT_TRUE(am_send(m, 2, am_at(2), false, Constraint::None, Mode::LossRecoveryProbing).acked);
}

TEST(AckManager, FiveAcksCarriedForThreeIntervalsOverForty) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0), false);
  am_receive(m, 20, am_at(0), false);
  am_receive(m, 40, am_at(0), false);
  EXPECT_EQ(m.transmission_state(), TransmissionState::passive(5));
  int carried = 0;
  // Each packet counts as ack-eliciting and the peer acknowledges none, so only the transmission
  // count ends the repetition: one ACK, five more, and then four of the ten packets without any.
  for (uint64_t i = 0; i < 10; ++i) carried += am_send(m, i, am_at(1), true).acked;
  EXPECT_EQ(carried, 6);  // the next one and five further
  EXPECT_TRUE(m.transmission_state().is_disabled());
}

TEST(AckManager, PingAfterFourAckOnlyPackets) {
  for (Constraint c : {Constraint::None, Constraint::CongestionLimited}) {
    SCOPED_TRACE(static_cast<int>(c));
    AckManager m(App, am_settings());
    std::vector<bool> pings;
    // A high number received first puts each later packet below the largest. Their ACKs are
    // therefore immediate, which gets them written even in the congestion limited run.
    am_receive(m, 1000, am_at(0), false);
    for (uint64_t i = 0; i < 6; ++i) {
      am_receive(m, i * 2, am_at(i));  // below the largest: immediate
      auto r = am_send(m, i, am_at(i), false, c);
      EXPECT_TRUE(r.acked);
      pings.push_back(r.ping);
    }
    if (c == Constraint::None) {
      // The first four packets hold only an ACK, so the fifth adds a PING. That PING makes the
      // packet ack-eliciting and restarts the count, so the sixth has none.
      EXPECT_EQ(pings, (std::vector<bool>{false, false, false, false, true, false}));
    } else {
      // No PING may be added while congestion limited, so the count keeps growing, here to 6.
      EXPECT_EQ(pings, std::vector<bool>(6, false));
      EXPECT_EQ(m.acks_without_elicitation(), 6);
    }
  }
}

TEST(AckManager, PeerAcknowledgementPrunesRanges) {
  AckManager m(App, am_settings());
  for (uint64_t i = 0; i <= 40; ++i) am_receive(m, i, am_at(0), false);
  am_receive(m, 45, am_at(0));  // a gap: immediate
  // Packet 7 of ours: ACK-only, not ack-eliciting.
  am_send(m, 7, am_at(1));
  // The acknowledgement of a packet that was not ack-eliciting removes nothing, so the ranges
  // still begin at 0.
  m.on_packet_ack({am_pn(7), am_pn(7)});
  EXPECT_EQ(am_intervals(m).front().first, 0u);
  // Packet 8: ACK plus an eliciting frame, up to 45.
  am_receive(m, 50, am_at(2));
  am_send(m, 8, am_at(2), true);
  EXPECT_EQ(m.largest_in_last_ack(), am_pn(50));
  am_receive(m, 51, am_at(3));
  // Packet 8 reported everything up to 50, so all of that goes. Packet 51 arrived after it was
  // sent and stays, although it directly follows 50.
  m.on_packet_ack({am_pn(8), am_pn(8)});
  EXPECT_EQ(am_intervals(m), (std::vector<std::pair<uint64_t, uint64_t>>{{51, 51}}));
}

TEST(AckManager, EarliestRecordPrunesWhenOnlyItIsAcknowledged) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0));
  am_receive(m, 2, am_at(0));
  am_send(m, 10, am_at(1), true);  // up to 2
  am_receive(m, 4, am_at(1));
  am_send(m, 11, am_at(1), true);  // up to 4
  am_receive(m, 6, am_at(2));
  // Two ACK carriers are outstanding. Acknowledging packet 10 drops 0 and 2, which it reported,
  // but not 4: only packet 11 reported that, and the peer has not confirmed it yet.
  m.on_packet_ack({am_pn(10), am_pn(10)});
  EXPECT_EQ(am_intervals(m), (std::vector<std::pair<uint64_t, uint64_t>>{{4, 4}, {6, 6}}));
  m.on_packet_ack({am_pn(11), am_pn(11)});
  EXPECT_EQ(am_intervals(m), (std::vector<std::pair<uint64_t, uint64_t>>{{6, 6}}));
}

// What the peer's acknowledgement of an ACK carrier of ours removes: only
// what that frame reported. A packet that arrives late (below the frame's
// largest, after it went) and the ranges a full packet had no room for stay
// until a frame that reported them is acknowledged.
TEST(AckManager, PruningKeepsWhatTheFrameDidNotReport) {
  using Iv = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Row {
    const char *name;
    std::vector<uint64_t> before;  // received before our packet 10 (ACK + eliciting)
    size_t room;                   // of packet 10
    std::vector<uint64_t> after;   // received after it
    Iv left;                       // once the peer acknowledges packet 10
  };
  // In the last row the ranges are 0, 2, 4 and 6 and the room is 9 bytes. The newest range takes 6
  // bytes with the frame's head and each further one 2, so two need 8 and a third would need 10.
  const Row rows[] = {
      {"all reported", {0, 2, 4}, 1200, {6}, {{6, 6}}},
      {"a late packet below the largest", {0, 2, 5}, 1200, {3}, {{3, 3}, {5, 5}}},
      {"a late packet filling a gap", {0, 2, 4}, 1200, {3}, {{3, 4}}},
      {"the lowest late packet bounds it", {0, 2, 4, 6, 8}, 1200, {5, 1}, {{1, 2}, {4, 6}, {8, 8}}},
      {"a late packet 0", {1, 3}, 1200, {0}, {{0, 1}, {3, 3}}},
      // Room for the two newest ranges only.
      {"ranges left out of a full packet", {0, 2, 4, 6}, 9, {}, {{0, 0}, {2, 2}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    AckManager m(App, am_settings());
    for (uint64_t n : r.before) am_receive(m, n, am_at(0));
    ASSERT_TRUE(am_send(m, 10, am_at(1), true, Constraint::None, Mode::Normal, r.room).acked);
    for (uint64_t n : r.after) am_receive(m, n, am_at(2));
    // Removal stops below the lowest late packet. With 0, 2, 4, 6, 8 reported and 5 and 1 arriving
    // later, only 0 goes: 1 joins 2, 5 joins 4 and 6, and 8 stays although it was reported. For
    // the full packet 4 and 6 go, while 0 and 2, never reported, stay.
    m.on_packet_ack({am_pn(10), am_pn(10)});
    EXPECT_EQ(am_intervals(m), r.left);
  }
}

TEST(AckManager, LossOfAnAckCarrierRearmsTheAck) {
  AckManager m(App, am_settings());
  am_receive(m, 0, am_at(0));
  am_receive(m, 2, am_at(0));
  // Sent as ack-eliciting, so packet 3 is remembered as an ACK carrier. The loop below then uses
  // up the remaining transmissions until the state is disabled.
  am_send(m, 3, am_at(1), true);
  while (!m.transmission_state().is_disabled()) am_send(m, 100, am_at(1));
  m.on_packet_loss({am_pn(50), am_pn(60)});  // not an ACK carrier of ours
  EXPECT_FALSE(m.has_transmission_interest());
  // The peer may never have seen the ranges packet 3 carried, so its loss brings the ACK back as
  // something to send, even from the disabled state.
  m.on_packet_loss({am_pn(3), am_pn(3)});
  EXPECT_TRUE(m.has_transmission_interest());
}

}  // namespace
}  // namespace quic::ack
