/*
 * Tracks sent packets for one packet number space and arms its probe timeout from the path's RTT
 * estimate, backoff and validation state. It also removes a space's bytes from the congestion
 * controller when the space is dropped or restarted, and builds the metrics event from path state.
 * The path is passed in by the caller, since its RTT, backoff and congestion state live outside
 * the manager.
 */
#include "quic/loss_recovery.h"

#include <algorithm>
#include <bit>

namespace quic::recovery {

SentPacketInfo SentPacketInfo::create(bool congestion_controlled, uint64_t sent_bytes, Timestamp time_sent,
                                      bool ack_eliciting, uint8_t path_id, ExplicitCongestionNotification ecn,
                                      transmission::Mode mode) {
  // Guards the narrowing to 16 bits below.
  if (sent_bytes > UINT16_MAX) panic("sent_bytes exceeds max UDP payload size");
  SentPacketInfo i;
  i.time_sent = time_sent;
  i.sent_bytes = static_cast<uint16_t>(sent_bytes);
  i.path_id = path_id;
  i.ecn = ecn;
  i.transmission_mode = mode;
  i.congestion_controlled = congestion_controlled;
  i.ack_eliciting = ack_eliciting;
  return i;
}

Duration persistent_congestion_period(const RttEstimator &rtt) {
  // Each term is cut to whole milliseconds before the sum: 50 ms smoothed, 5 ms variance and 25 ms
  // ack delay give (50 + 20 + 25) * 3 = 285 ms.
  const uint64_t srtt_ms = static_cast<uint64_t>(rtt.smoothed_rtt().as_millis());
  const Duration var4 = Duration::from_micros(static_cast<uint64_t>(rtt.rttvar().as_micros())).saturating_mul(4);
  const uint64_t var_ms = std::max<uint64_t>(static_cast<uint64_t>(var4.as_millis()), 1);
  const uint64_t mad_ms = static_cast<uint64_t>(rtt.max_ack_delay().as_millis());
  return Duration::from_millis(srtt_ms + var_ms + mad_ms).saturating_mul(3);
}

Duration pto_base_period(const RttEstimator &rtt, PacketNumberSpace space) { return rtt.pto_base(space); }

event::RecoveryMetrics recovery_metrics(const path::Path &p, uint8_t path_id) {
  event::RecoveryMetrics m;
  m.path_id = path_id;
  m.min_rtt = p.rtt.min_rtt();
  m.smoothed_rtt = p.rtt.smoothed_rtt();
  m.latest_rtt = p.rtt.latest_rtt();
  m.rtt_variance = p.rtt.rttvar();
  m.max_ack_delay = p.rtt.max_ack_delay();
  // Recovers the number of doublings from the multiplier: 1 gives 0, 2 gives 1 and 8 gives 3. Zero
  // is handled apart because the subtraction would wrap.
  m.pto_count = p.pto_backoff == 0 ? 0 : static_cast<uint32_t>(std::bit_width(p.pto_backoff) - 1);
  m.congestion_window = p.cc.congestion_window();
  m.bytes_in_flight = p.cc.bytes_in_flight();
  const uint32_t window = p.cc.congestion_window();
  const uint32_t room = window > m.bytes_in_flight ? window - m.bytes_in_flight : 0;
  // Congestion is blamed when less than one full datagram fits and neither the amplification limit
  // nor a pending fast retransmission applies.
  m.congestion_limited =
      !p.at_amplification_limit() && room < p.max_datagram_size() && !p.cc.requires_fast_retransmission();
  return m;
}

uint32_t Manager::tracked_bytes() const {
  uint64_t sum = 0;
  sent_.for_each([&](PacketNumber, const SentPacketInfo &i) { sum += i.sent_bytes; });
  if (sum > UINT32_MAX) panic("bytes sent should not exceed u32::MAX");
  return static_cast<uint32_t>(sum);
}

void Manager::on_retry_packet(path::Path &path) {
  // Must come before the reset below, which discards the packet records that this sum is taken
  // from.
  path.cc.on_packet_discarded(tracked_bytes());
  *this = Manager(space_);
}

void Manager::on_packet_number_space_discarded(path::Path &path, uint8_t path_id, event::Publisher &pub) {
  // Published before the discard, so bytes_in_flight still includes this space.
  pub.on_recovery_metrics(recovery_metrics(path, path_id));
  path.cc.on_packet_discarded(tracked_bytes());
}

void Manager::update_pto_timer(const path::Path &path, Timestamp now, bool handshake_confirmed,
                               random::Generator &rng) {
  // A pending loss timer takes precedence over probing, and at the amplification limit a probe
  // could not be sent.
  if (loss_timer_ || path.at_amplification_limit() ||
      (space_ == PacketNumberSpace::ApplicationData && !handshake_confirmed)) {
    pto_.disarm();
    return;
  }
  Timestamp base;
  if (eliciting_in_flight_ > 0) {
    if (!time_of_last_ack_eliciting_) panic("there is at least one ack eliciting packet in flight");
    base = *time_of_last_ack_eliciting_;
  } else if (!path.peer_validated) {
    // Nothing is outstanding, but the peer may be blocked by its own amplification limit, so the
    // timer still runs until the peer has validated this side.
    base = now;
  } else {
    pto_.disarm();
    return;
  }
  Duration d = pto_base_period(path.rtt, space_).saturating_mul(path.pto_backoff);
  // Jitter spreads the probes of many connections (0 %, none, by default).
  if (path.pto_jitter_percentage != 0) {
    const u128 period_us = d.as_micros();
    // Below 100 the division would give a spread of zero microseconds, so no random number is
    // drawn.
    if (period_us * path.pto_jitter_percentage >= 100) {
      // The cap of 2^61 keeps 2 * spread within 64 bits.
      const uint64_t spread = static_cast<uint64_t>(
          std::min<u128>(period_us * path.pto_jitter_percentage / 100, uint64_t{1} << 61));
      // The offset is centred on spread: a 100 ms period with 10 % jitter has a spread of 10000
      // us, and an offset of 4000 gives 94 ms.
      const uint64_t offset = random::gen_range_biased(rng, 0, 2 * spread);
      const uint64_t us = static_cast<uint64_t>(std::min<u128>(period_us, UINT64_MAX));
      d = offset >= spread ? Duration::from_micros(us).saturating_add(Duration::from_micros(offset - spread))
                           : Duration::from_micros(us).saturating_sub(Duration::from_micros(spread - offset));
    }
  }
  // Applied after the jitter, which can take the period down to zero.
  d = std::max(d, Duration::from_millis(1));
  pto_.arm(base.saturating_add(d));
}

}  // namespace quic::recovery
