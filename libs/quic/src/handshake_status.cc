/*
 * Caps the keep-alive period by the idle timeout, and checks incoming ACK ranges against the
 * packet numbers that on_transmit has recorded.
 */
#include "quic/handshake_status.h"

namespace quic {

KeepAlive::KeepAlive(std::optional<Duration> max_idle_timeout, Duration period) : period_(period) {
  // The period stays at or below three quarters of the idle timeout: a 20 s timeout cuts a 30 s
  // period to 15 s.
  if (max_idle_timeout) {
    const Duration limit = *max_idle_timeout * 3 / 4;
    if (limit < period_) period_ = limit;
  }
}

bool KeepAlive::on_timeout(Timestamp now) {
  if (!enabled_ || !timer_ || !sync::timer_expired(*timer_, now)) return false;
  rearm(now);
  return true;
}

void TxPacketNumbers::on_transmit(PacketNumber pn) {
  if (pn.as_u64() >= VarInt::MAX) panic("packet number overflowed");
  next_ = pn.with_number(pn.as_u64() + 1);
}

Result<Ok, transport::Error> TxPacketNumbers::on_packet_ack(PacketNumber smallest, PacketNumber largest,
                                                            Timestamp ack_time, PacketNumber lowest_tracked) {
  const auto not_sent = transport::Error::from_code(transport::error::PROTOCOL_VIOLATION,
                                                    "received an ACK for a packet that was not sent");
  if (largest >= next_) return err(not_sent);
  // A range that covers skipped_ is refused like one reaching next_: with 7 skipped, an ACK of 5
  // to 9 fails.
  if (skipped_ && smallest <= *skipped_ && *skipped_ <= largest) return err(not_sent);
  if (skipped_ && skipped_->as_u64() + 1 < lowest_tracked.as_u64()) skipped_.reset();
  if (largest > largest_acked_) {
    largest_acked_ = largest;
    largest_acked_time_ = ack_time;
  }
  return ok;
}

}  // namespace quic
