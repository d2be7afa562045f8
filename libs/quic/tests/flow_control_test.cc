// Connection-level flow control: the receive window sliding with
// consumption (MAX_DATA at a tenth), and the send budget with DATA_BLOCKED.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "quic/flow_control.h"

namespace quic {
namespace {

using stream::IncomingConnectionFlowController;
using stream::OutgoingConnectionFlowController;
using sync::DeliveryState;
using K = DeliveryState<VarInt>::Kind;

// A packet that records the frames written into it.
struct Packet {
  uint64_t pn = 0;
  Timestamp now = Timestamp::from_micros(5'000'000);
  bool eliciting = false;
  std::vector<std::variant<frame::MaxData, frame::DataBlocked>> *frames;
  transmission::Constraint transmission_constraint() const { return transmission::Constraint::None; }
  Timestamp current_time() const { return now; }
  bool is_ack_eliciting() const { return eliciting; }
  template <class F>
  std::optional<PacketNumber> write_frame(const F &f) {
    frames->push_back(f);
    eliciting = true;
    return PacketNumber::create(PacketNumberSpace::ApplicationData, pn);
  }
};
struct One {
  uint64_t pn;
  bool contains(PacketNumber p) const { return p.as_u64() == pn; }
};

TEST(ConnectionFlowControl, IncomingWindowSlidesWithConsumption) {
  std::vector<std::variant<frame::MaxData, frame::DataBlocked>> frames;
  IncomingConnectionFlowController in(1'000'000, 1'000'000);
  EXPECT_TRUE(in.max_data().state().is(K::Idle));
  ASSERT_TRUE(in.acquire_window(600'000).is_ok());
  ASSERT_TRUE(in.acquire_window(400'000).is_ok());
  auto over = in.acquire_window(1);
  ASSERT_TRUE(over.is_err());
  EXPECT_EQ(over.error().code.value.value(), transport::error::FLOW_CONTROL_ERROR);
  EXPECT_STREQ(over.error().reason, "");
  EXPECT_EQ(in.acquired_window(), 1'000'000u);

  in.release_window(99'999);
  EXPECT_FALSE(in.has_transmission_interest());
  in.release_window(1);
  ASSERT_TRUE(in.has_transmission_interest());
  Packet p{.pn = 1, .frames = &frames};
  in.on_transmit(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<frame::MaxData>(frames[0]).maximum_data.value(), 1'100'000u);
  // In flight: the next update counts from the in-flight value.
  in.release_window(50'000);
  EXPECT_FALSE(in.has_transmission_interest());
  in.release_window(50'000);
  EXPECT_TRUE(in.has_transmission_interest());
  p = Packet{.pn = 2, .frames = &frames};
  in.on_transmit(p);
  EXPECT_EQ(std::get<frame::MaxData>(frames[1]).maximum_data.value(), 1'200'000u);
  // Lost: resent with the latest value, larger than the lost one.
  in.on_packet_loss(One{2});
  in.release_window(10);
  p = Packet{.pn = 3, .frames = &frames};
  in.on_transmit(p);
  EXPECT_EQ(std::get<frame::MaxData>(frames[2]).maximum_data.value(), 1'200'010u);
  in.on_packet_ack(One{3});
  EXPECT_EQ(in.max_data().delivered().value(), 1'200'010u);
  ASSERT_TRUE(in.acquire_window(200'010).is_ok());
  EXPECT_TRUE(in.acquire_window(1).is_err());

  EXPECT_THROW(IncomingConnectionFlowController(1, uint64_t{1} << 32), wuk::Panic);
}

TEST(ConnectionFlowControl, OutgoingBudgetAndDataBlocked) {
  std::vector<std::variant<frame::MaxData, frame::DataBlocked>> frames;
  OutgoingConnectionFlowController out(VarInt::unchecked(1000));
  EXPECT_EQ(out.acquire_window(800), 800u);
  EXPECT_FALSE(out.has_transmission_interest());
  // 500 wanted, 200 available: 200 granted, DATA_BLOCKED at the total window.
  EXPECT_EQ(out.acquire_window(500), 200u);
  EXPECT_EQ(out.available_window(), 0u);
  EXPECT_EQ(out.acquired_window(), 1000u);
  ASSERT_TRUE(out.has_transmission_interest());
  Packet p{.pn = 1, .frames = &frames};
  out.on_transmit(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<frame::DataBlocked>(frames[0]).data_limit.value(), 1000u);
  // Blocking again while in flight or delivered asks for nothing; the timer does.
  EXPECT_EQ(out.acquire_window(10), 0u);
  EXPECT_FALSE(out.has_transmission_interest());
  out.on_packet_ack(One{1});
  EXPECT_EQ(out.acquire_window(10), 0u);
  EXPECT_FALSE(out.has_transmission_interest());
  ASSERT_TRUE(out.next_expiration());
  // Sent at 5 s with multiplier 2 after one transmission: 5 s + 2 x 999 ms.
  EXPECT_EQ(out.next_expiration()->as_micros(), 5'000'000u + 1'998'000u);
  out.on_timeout(*out.next_expiration());
  EXPECT_TRUE(out.has_transmission_interest());

  // A MAX_DATA below what is known changes nothing; a larger one unblocks.
  EXPECT_FALSE(out.on_max_data({VarInt::unchecked(900)}));
  EXPECT_EQ(out.total_window(), 1000u);
  EXPECT_TRUE(out.on_max_data({VarInt::unchecked(1500)}));
  EXPECT_EQ(out.available_window(), 500u);
  EXPECT_FALSE(out.has_transmission_interest());
  EXPECT_FALSE(out.next_expiration());
  EXPECT_EQ(out.data_blocked().multiplier(), 1u);
  EXPECT_TRUE(out.data_blocked().state().is(K::Cancelled));
}

// Sequential borrows share one controller; a borrow inside another is
// caught in debug builds.
TEST(ConnectionFlowControl, SharedBorrows) {
  auto shared = stream::Shared<OutgoingConnectionFlowController>::make(VarInt::unchecked(10));
  const auto copy = shared;
  EXPECT_EQ(shared.borrow()->acquire_window(4), 4u);
  EXPECT_EQ(copy.borrow()->available_window(), 6u);
#ifndef NDEBUG
  auto outer = shared.borrow();
  EXPECT_THROW(copy.borrow(), wuk::Panic);
#endif
}

}  // namespace
}  // namespace quic
