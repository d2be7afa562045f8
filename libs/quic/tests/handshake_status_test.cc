// Handshake status with the server's HANDSHAKE_DONE delivery, the keep-alive
// period, and the ACK-range checks against the packet numbers sent.
#include <gtest/gtest.h>

#include <vector>

#include "quic/handshake_status.h"
#include "quic/stream_tx.h"

namespace quic {
namespace {

using event::HandshakeStatus;

// Stands in for the event publisher and keeps the order of updates, so a test can check the
// sequence as well as the final state.
struct Recorder {
  std::vector<HandshakeStatus> events;
  void on_handshake_status_updated(HandshakeStatus s) { events.push_back(s); }
};

// HANDSHAKE_DONE travels only in 1-RTT packets, so these numbers belong to the application space.
PacketNumber hs_pn(uint64_t n) { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); }

// Sends through a real context and checks that exactly one byte, 0x1e, was written and that the
// packet became ack-eliciting.
void send_done(quic::HandshakeStatus &h, uint64_t pn) {
  std::vector<uint8_t> buf(10);
  EncoderBuffer e(buf.data(), buf.size());
  stream::TransmitContext ctx(e, hs_pn(pn), Timestamp::from_micros(1));
  h.on_transmit(ctx);
  ASSERT_EQ(e.len(), 1u);
  EXPECT_EQ(buf[0], 0x1e);
  EXPECT_TRUE(ctx.is_ack_eliciting());
}

TEST(HandshakeStatus, ClientConfirmsOnHandshakeDoneAfterCompletion) {
  quic::HandshakeStatus h;
  Recorder r;
  // Leaves no event behind either: the list checked at the end starts with Complete.
  h.on_handshake_done_received(r);  // before TLS completion: ignored
  EXPECT_EQ(h.state(), quic::HandshakeStatus::State::InProgress);
  h.on_handshake_complete(false, r);
  EXPECT_FALSE(h.is_confirmed());
  h.on_handshake_done_received(r);
  h.on_handshake_done_received(r);  // a second one: ignored
  EXPECT_TRUE(h.is_confirmed());
  EXPECT_EQ(r.events, (std::vector<HandshakeStatus>{HandshakeStatus::Complete, HandshakeStatus::HandshakeDoneAcked,
                                                    HandshakeStatus::Confirmed}));
}

TEST(HandshakeStatus, ServerKeepsHandshakeDoneInFlightUnderItsLatestPacket) {
  quic::HandshakeStatus h;
  Recorder r;
  // The flag marks the server side, which is confirmed as soon as the handshake completes and then
  // owes the client a HANDSHAKE_DONE.
  h.on_handshake_complete(true, r);
  EXPECT_TRUE(h.is_confirmed());
  EXPECT_TRUE(h.has_transmission_interest());
  send_done(h, 5);
  send_done(h, 9);
  // Drops the completion events so that the next check sees only what the loss adds.
  r.events.clear();
  // Packet 5 was replaced by packet 9 as the tracked one. Its loss is still published, but the
  // frame stays in flight under 9 and is not queued again.
  h.on_packet_loss(stream::PacketRange::one(hs_pn(5)), r);
  EXPECT_EQ(r.events, std::vector<HandshakeStatus>{HandshakeStatus::HandshakeDoneLost});
  EXPECT_EQ(h.done(), quic::HandshakeStatus::Done::InFlight);
  EXPECT_EQ(h.first(), hs_pn(9));
  h.on_packet_ack(stream::PacketRange::one(hs_pn(9)), r);
  EXPECT_EQ(h.state(), quic::HandshakeStatus::State::Confirmed);
  EXPECT_EQ(r.events.back(), HandshakeStatus::HandshakeDoneAcked);
  EXPECT_STREQ(event::debug(HandshakeStatus::HandshakeDoneLost), "HandshakeDoneLost");
}

TEST(KeepAlive, PeriodIsAtMostThreeQuartersOfTheIdleTimeout) {
  struct Case {
    std::optional<Duration> idle;
    Duration expect;
  };
  // The period is the smaller of the configured value and three quarters of the idle timeout: 30 s
  // gives 22.5 s, so 20 s wins, while 16 s gives 12 s. Without an idle timeout the configured
  // value stands.
  const Case cases[] = {{Duration::from_secs(30), Duration::from_secs(20)},
                        {Duration::from_secs(16), Duration::from_secs(12)},
                        {std::nullopt, Duration::from_secs(20)}};
  for (const auto &c : cases) EXPECT_EQ(KeepAlive(c.idle, Duration::from_secs(20)).period(), c.expect);
  KeepAlive k(std::nullopt, Duration::from_secs(1));
  k.rearm(Timestamp::from_micros(1'000'000));
  EXPECT_FALSE(k.on_timeout(Timestamp::from_micros(3'000'000)));  // not enabled
  k.set_enabled(true);
  // The deadline is 1'000'000 + 1'000'000 = 2'000'000, so this call is 500 microseconds early and
  // still fires.
  EXPECT_TRUE(k.on_timeout(Timestamp::from_micros(1'999'500)));  // within 1 ms counts
  // The next deadline counts from the time passed in, not from the old deadline: 1'999'500 +
  // 1'000'000.
  EXPECT_EQ(k.timer()->as_micros(), 2'999'500u);
}

TEST(TxPacketNumbers, AckRangesMustNameSentPackets) {
  TxPacketNumbers t(PacketNumberSpace::ApplicationData, Timestamp::from_micros(1));
  for (uint64_t n = 0; n < 12; ++n)
    if (n != 7) t.on_transmit(hs_pn(n));
  // Number 7 was left unsent on purpose. An acknowledgement that covers it cannot be genuine, so
  // the number is remembered.
  t.set_skipped(hs_pn(7));
  EXPECT_EQ(t.next(), hs_pn(12));
  struct Case {
    uint64_t lo, hi;
    bool ok;
  };
  // Both ends are inclusive. 6..8 and 0..11 cover the skipped 7, and 11..12 reaches 12, which is
  // next to be sent; only 8..10 names sent packets throughout.
  for (const Case c : {Case{6, 8, false}, Case{8, 10, true}, Case{11, 12, false}, Case{0, 11, false}}) {
    auto r = t.on_packet_ack(hs_pn(c.lo), hs_pn(c.hi), Timestamp::from_micros(5), hs_pn(0));
    EXPECT_EQ(r.is_ok(), c.ok) << c.lo << ".." << c.hi;
    if (!c.ok) {
      EXPECT_EQ(r.error().code.value.value(), transport::error::PROTOCOL_VIOLATION);
      EXPECT_STREQ(r.error().reason, "received an ACK for a packet that was not sent");
    }
  }
  // The refused ranges ending at 11 and 12 came after 8..10 and did not move the largest
  // acknowledged number.
  EXPECT_EQ(t.largest_acked(), hs_pn(10));
  // Once loss recovery tracks nothing below 9, the skipped number is forgotten.
  ASSERT_TRUE(t.on_packet_ack(hs_pn(9), hs_pn(9), Timestamp::from_micros(6), hs_pn(9)).is_ok());
  EXPECT_FALSE(t.skipped());
}

}  // namespace
}  // namespace quic
