// Delivery of single-value control frames: flags, once-only values, BLOCKED
// values repeated with back-off, and growing limits.
#include <gtest/gtest.h>

#include <vector>

#include "quic/value_sync.h"

namespace quic {
namespace {

using sync::DeliveryState;
using transmission::Constraint;

// The packet being built: its number, time, constraint, whether it already
// elicits an acknowledgement and whether a frame still fits.
struct FakePacket {
  uint64_t pn = 0;
  Timestamp now = Timestamp::from_micros(1'000'000);
  Constraint constraint = Constraint::None;
  bool eliciting = false;
  bool fits = true;
  Constraint transmission_constraint() const { return constraint; }
  Timestamp current_time() const { return now; }
  bool is_ack_eliciting() const { return eliciting; }
};

// Records what it wrote: (packet number, value).
template <class T>
struct RecordingWriter {
  std::vector<std::pair<uint64_t, T>> *written = nullptr;
  std::optional<PacketNumber> write_value_as_frame(const T &v, FakePacket &p) {
    if (!p.fits) return std::nullopt;
    if (written) written->emplace_back(p.pn, v);
    p.eliciting = true;
    return PacketNumber::create(PacketNumberSpace::ApplicationData, p.pn);
  }
};

// Inclusive packet-number range.
struct Range {
  uint64_t lo, hi;
  bool contains(PacketNumber pn) const { return pn.as_u64() >= lo && pn.as_u64() <= hi; }
};
Range one(uint64_t pn) { return {pn, pn}; }

TEST(ValueSync, DeliveryStateSendableAndCancel) {
  using K = DeliveryState<int>::Kind;
  struct Case {
    DeliveryState<int> s;
    Constraint c;
    bool sendable;
  };
  const Case cases[] = {
      {DeliveryState<int>::requested(1), Constraint::None, true},
      {DeliveryState<int>::requested(1), Constraint::RetransmissionOnly, false},
      {DeliveryState<int>::lost(1), Constraint::RetransmissionOnly, true},
      {DeliveryState<int>::lost(1), Constraint::CongestionLimited, false},
      {DeliveryState<int>::delivered(1), Constraint::None, false},
      {DeliveryState<int>(), Constraint::None, false},
  };
  for (const Case &c : cases) EXPECT_EQ(c.s.is_sendable(c.c), c.sendable) << static_cast<int>(c.s.kind());
  DeliveryState<int> idle;
  idle.cancel();
  EXPECT_TRUE(idle.is(K::Cancelled));
  EXPECT_EQ(idle.value(), nullptr);
  auto delivered = DeliveryState<int>::delivered(7);
  delivered.cancel();
  ASSERT_NE(delivered.value(), nullptr);
  EXPECT_EQ(*delivered.value(), 7);
}

// A PING in flight in packet 10 and sent again in 12: losing 10 keeps it in
// flight, acknowledging 12 delivers it.
TEST(ValueSync, FlagRidesAlongUntilAcknowledged) {
  using Writer = RecordingWriter<std::monostate>;
  std::vector<std::pair<uint64_t, std::monostate>> written;
  sync::Flag<Writer> ping(Writer{&written});
  FakePacket p{.pn = 9};
  ping.on_transmit(p);
  EXPECT_TRUE(written.empty());  // not requested
  ping.send();
  p.pn = 10;
  ping.on_transmit(p);
  p = FakePacket{.pn = 12};
  ping.on_transmit(p);
  EXPECT_EQ(written.size(), 2u);
  ping.on_packet_loss(one(10));
  EXPECT_EQ(ping.kind(), sync::Flag<Writer>::Kind::InFlight);
  EXPECT_EQ(ping.first().as_u64(), 12u);
  ping.on_packet_ack(one(12));
  EXPECT_TRUE(ping.is_delivered());

  // Lost everywhere: sent again only where retransmission is allowed.
  sync::Flag<Writer> done(Writer{&written});
  done.send();
  p = FakePacket{.pn = 20};
  done.on_transmit(p);
  done.on_packet_loss(one(20));
  EXPECT_EQ(done.kind(), sync::Flag<Writer>::Kind::Lost);
  p = FakePacket{.pn = 21, .constraint = Constraint::CongestionLimited};
  done.on_transmit(p);
  EXPECT_EQ(done.kind(), sync::Flag<Writer>::Kind::Lost);
  p = FakePacket{.pn = 22, .constraint = Constraint::RetransmissionOnly};
  done.on_transmit(p);
  EXPECT_EQ(done.kind(), sync::Flag<Writer>::Kind::InFlight);
  // A frame that does not fit changes nothing.
  sync::Flag<Writer> full(Writer{&written});
  full.send();
  p = FakePacket{.pn = 30, .fits = false};
  full.on_transmit(p);
  EXPECT_EQ(full.kind(), sync::Flag<Writer>::Kind::Requested);
}

TEST(ValueSync, OnceSyncResendsItsValueAndNeverACancelledOne) {
  using Writer = RecordingWriter<uint64_t>;
  std::vector<std::pair<uint64_t, uint64_t>> written;
  sync::OnceSync<uint64_t, Writer> stop(Writer{&written});
  stop.request(42);
  FakePacket p{.pn = 1};
  stop.on_transmit(p);
  stop.on_packet_loss(one(1));
  EXPECT_TRUE(stop.state().is(DeliveryState<uint64_t>::Kind::Lost));
  p = FakePacket{.pn = 2, .constraint = Constraint::RetransmissionOnly};
  stop.on_transmit(p);
  stop.on_packet_ack(one(1));  // the lost packet: nothing
  EXPECT_FALSE(stop.is_delivered());
  stop.on_packet_ack(Range{2, 5});
  EXPECT_TRUE(stop.is_delivered());
  EXPECT_EQ(written, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 42}, {2, 42}}));

  sync::OnceSync<uint64_t, Writer> reset(Writer{&written});
  reset.request(7);
  reset.cancel();
  p = FakePacket{.pn = 3};
  reset.on_transmit(p);
  EXPECT_TRUE(reset.is_cancelled());
  EXPECT_EQ(written.size(), 2u);
}

// Period 100 ms, delivered after its third transmission (multiplier 8):
// re-requested 800 ms after that transmission's send time.
TEST(ValueSync, PeriodicSyncBacksOff) {
  using Writer = RecordingWriter<uint64_t>;
  using K = DeliveryState<uint64_t>::Kind;
  std::vector<std::pair<uint64_t, uint64_t>> written;
  sync::PeriodicSync<uint64_t, Writer> blocked(Duration::from_millis(100), Writer{&written});
  blocked.request(1000);
  Timestamp t = Timestamp::from_micros(1'000'000);
  for (uint64_t pn = 1; pn <= 3; ++pn) {
    FakePacket p{.pn = pn, .now = t};
    blocked.on_transmit(p);
    if (pn < 3) blocked.on_packet_loss(one(pn));
  }
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(blocked.multiplier(), 8u);
  blocked.on_packet_ack(one(3));
  EXPECT_TRUE(blocked.state().is(K::Delivered));
  ASSERT_TRUE(blocked.next_expiration());
  EXPECT_EQ(blocked.next_expiration()->as_micros(), t.as_micros() + 800'000);
  blocked.on_timeout(Timestamp::from_micros(t.as_micros() + 798'000));  // 2 ms early: not yet
  EXPECT_TRUE(blocked.state().is(K::Delivered));
  blocked.on_timeout(Timestamp::from_micros(t.as_micros() + 799'500));  // within 1 ms: expired
  EXPECT_TRUE(blocked.state().is(K::Requested));
  EXPECT_FALSE(blocked.next_expiration());

  // Pending while the packet already carries stream data and delivered once
  // before: not written, postponed by period x doubled multiplier.
  blocked.request(2000);  // the value changes, the state stays Requested
  FakePacket p{.pn = 4, .now = t, .eliciting = true};
  blocked.on_transmit(p);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_TRUE(blocked.state().is(K::Idle));
  EXPECT_EQ(blocked.multiplier(), 16u);
  EXPECT_EQ(blocked.next_expiration()->as_micros(), t.as_micros() + 1'600'000);
  blocked.on_timeout(Timestamp::from_micros(t.as_micros() + 1'600'000));
  p = FakePacket{.pn = 5, .now = t};
  blocked.on_transmit(p);
  EXPECT_EQ(written.back(), (std::pair<uint64_t, uint64_t>{5, 2000}));

  // Unblocked: cancelled, back-off reset, and a new block sends at once.
  blocked.stop_sync();
  EXPECT_EQ(blocked.multiplier(), 1u);
  EXPECT_FALSE(blocked.next_expiration());
  p = FakePacket{.pn = 6, .now = t};
  blocked.on_transmit(p);
  EXPECT_EQ(written.size(), 4u);
  blocked.request(3000);
  p = FakePacket{.pn = 7, .now = t, .eliciting = true};  // not delivered once since
  blocked.on_transmit(p);
  EXPECT_EQ(written.back(), (std::pair<uint64_t, uint64_t>{7, 3000}));
}

TEST(ValueSync, PeriodicMultiplierSaturates) {
  using Writer = RecordingWriter<uint64_t>;
  sync::PeriodicSync<uint64_t, Writer> s(Duration::from_micros(1));
  s.request(1);
  Timestamp t = Timestamp::from_micros(1000);
  for (int i = 0; i < 20; ++i) {
    s.skip_delivery(t);
    s.on_timeout(Timestamp::from_micros(UINT32_MAX));
  }
  EXPECT_EQ(s.multiplier(), 65535u);
}

TEST(ValueSync, IncrementalValueSyncThresholds) {
  using Writer = RecordingWriter<VarInt>;
  using K = DeliveryState<VarInt>::Kind;
  std::vector<std::pair<uint64_t, VarInt>> written;
  auto v = [](uint64_t x) { return VarInt::unchecked(x); };
  // Starts Requested only when the gap reaches the threshold.
  EXPECT_TRUE(sync::IncrementalValueSync<Writer>(v(100), v(0), v(100)).state().is(K::Requested));
  EXPECT_TRUE(sync::IncrementalValueSync<Writer>(v(99), v(0), v(100)).state().is(K::Idle));
  EXPECT_TRUE(sync::IncrementalValueSync<Writer>(v(5), v(5), v(0)).state().is(K::Idle));

  sync::IncrementalValueSync<Writer> max_data(v(1000), v(1000), v(100), Writer{&written});
  max_data.update(v(1050));
  EXPECT_TRUE(max_data.state().is(K::Idle));
  max_data.update(v(1100));
  EXPECT_TRUE(max_data.state().is(K::Requested));
  max_data.update(v(1120));  // the latest value is what goes out
  FakePacket p{.pn = 1};
  max_data.on_transmit(p);
  EXPECT_EQ(written.back().second.value(), 1120u);
  // Growth while in flight counts from the in-flight value.
  max_data.update(v(1200));
  EXPECT_FALSE(max_data.should_send_update());
  EXPECT_TRUE(max_data.state().is(K::InFlight));
  max_data.update(v(1220));
  EXPECT_TRUE(max_data.state().is(K::Requested));
  p = FakePacket{.pn = 2};
  max_data.on_transmit(p);
  max_data.on_packet_loss(one(2));
  EXPECT_TRUE(max_data.state().is(K::Lost));
  p = FakePacket{.pn = 3, .constraint = Constraint::RetransmissionOnly};
  max_data.on_transmit(p);
  EXPECT_EQ(written.back().second.value(), 1220u);
  max_data.on_packet_ack(one(3));
  EXPECT_TRUE(max_data.state().is(K::Idle));
  EXPECT_EQ(max_data.delivered().value(), 1220u);
  // Lost, then raised: requested anew, and what goes out is the latest value.
  max_data.update(v(1400));
  p = FakePacket{.pn = 4};
  max_data.on_transmit(p);
  max_data.on_packet_loss(one(4));
  max_data.update(v(1410));
  EXPECT_TRUE(max_data.state().is(K::Requested));
  p = FakePacket{.pn = 5};
  max_data.on_transmit(p);
  EXPECT_EQ(written.back().second.value(), 1410u);
  max_data.cancel();
  max_data.update(v(5000));
  p = FakePacket{.pn = 6};
  max_data.on_transmit(p);
  EXPECT_EQ(written.size(), 5u);  // a cancelled sync is never transmitted
}

}  // namespace
}  // namespace quic
