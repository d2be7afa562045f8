/*
 * Holds the state of one network path: its validation challenge, the send allowance before the
 * peer's address is proven, and the figures that decide whether and when to send. Received bytes
 * add to the allowance and sent bytes use it up, until a handshake packet or validation lifts the
 * limit. The send constraint combines that limit with the room left in the congestion window.
 */
#include "quic/path.h"

#include <algorithm>

#include "quic/codec.h"

namespace quic::path {

Challenge Challenge::create(Duration abandon, const std::array<uint8_t, 8> &data) {
  Challenge c;
  c.abandon_ = abandon;
  c.data_ = data;
  c.state_ = State::Pending;
  // The same challenge data may be sent twice, in case one copy is lost.
  c.remaining_ = 2;
  return c;
}

void Challenge::on_transmit(Timestamp now) {
  if (state_ != State::Pending || remaining_ == 0) return;
  // The deadline runs from the first transmission; the second does not extend it.
  if (!abandon_time_) abandon_time_ = now + abandon_;
  if (--remaining_ == 0) state_ = State::Sent;
}

bool Challenge::on_validated(const std::array<uint8_t, 8> &response) {
  // A challenge that was abandoned or already validated ignores further responses.
  if (!is_pending_or_sent()) return false;
  if (!ct_equal(Bytes(response), Bytes(data_))) return false;
  state_ = State::Validated;
  // Without this, the deadline would stay armed after the challenge has succeeded.
  abandon_time_.reset();
  return true;
}

void Challenge::on_timeout(Timestamp now) {
  if (abandon_time_ && abandon_time_->has_elapsed(now)) {
    abandon_time_.reset();
    if (is_pending_or_sent()) state_ = State::Abandoned;
  }
}

// A server starts under the amplification limit, whereas a client does not.
Path::Path(Handle h, PeerId peer, LocalId local, recovery::RttEstimator r, recovery::CubicCongestionController c,
           bool validated, const mtu::Config &mtu_config, uint8_t multiplier, bool server, uint8_t jitter)
    : cc(std::move(c)),
      rtt(r),
      mtu(mtu_config, h.remote.is_ipv6()),
      peer_validated(validated),
      amplification_limited(server),
      amplification_multiplier(multiplier),
      handle(h),
      peer_id(std::move(peer)),
      local_id(std::move(local)),
      pto_jitter_percentage(jitter),
      is_server(server) {}

AmplificationOutcome Path::on_bytes_received(size_t datagram_len) {
  if (!amplification_limited) return AmplificationOutcome::Unchanged;
  const bool was_blocked = tx_allowance == 0;
  // Multiplied in 64 bits and then saturated: with a multiplier of 3, a 1200 byte datagram adds
  // 3600 bytes.
  const uint64_t add = uint64_t{amplification_multiplier} * datagram_len;
  tx_allowance = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{tx_allowance} + add, UINT32_MAX));
  // Reports only the step from zero to some allowance, so further datagrams on an unblocked path
  // do not signal again.
  if (was_blocked && tx_allowance > 0)
    return active ? AmplificationOutcome::ActivePathUnblocked : AmplificationOutcome::InactivePathUnblocked;
  return AmplificationOutcome::Unchanged;
}

void Path::on_bytes_transmitted(size_t bytes) {
  if (!amplification_limited) return;
  // Sending more than the allowance leaves zero instead of wrapping to a huge value.
  tx_allowance = bytes >= tx_allowance ? 0 : tx_allowance - static_cast<uint32_t>(bytes);
}

void Path::on_handshake_packet() {
  amplification_limited = false;
  // The MTU search starts here only if the peer has validated this side already.
  if (peer_validated) mtu.enable();
}

void Path::on_validated() { amplification_limited = false; }

transmission::Constraint Path::transmission_constraint() const {
  // Tested first, because the amplification limit also rules out fast retransmissions.
  if (at_amplification_limit()) return transmission::Constraint::AmplificationLimited;
  const uint32_t window = cc.congestion_window(), in_flight = cc.bytes_in_flight();
  const uint32_t room = window > in_flight ? window - in_flight : 0;
  // Less than one full datagram of room counts as none; a required fast retransmission may still
  // go out.
  if (room < max_datagram_size())
    return cc.requires_fast_retransmission() ? transmission::Constraint::RetransmissionOnly
                                             : transmission::Constraint::CongestionLimited;
  return transmission::Constraint::None;
}

Duration Path::pto_period() const {
  const Duration var4 = rtt.rttvar() * 4;
  // 50 ms smoothed, 5 ms variance and 25 ms ack delay give 50 + 20 + 25 = 95 ms, and a backoff of
  // 2 makes it 190 ms.
  Duration d = rtt.smoothed_rtt().saturating_add(std::max(var4, Duration::from_millis(1)));
  d = d.saturating_add(rtt.max_ack_delay());
  d = d.saturating_mul(pto_backoff);
  return std::max(d, Duration::from_millis(1));
}

void Path::on_process_local_connection_id(const LocalId &id) {
  if (!(id == local_id)) local_id = id;
}

}  // namespace quic::path
