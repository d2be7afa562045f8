/*
 * Turns packet timing into the estimates that recovery runs on. RTT samples feed a smoothed RTT
 * and variance, which supply the probe timeout base and the time threshold for declaring a packet
 * lost. Bandwidth is held as nanoseconds per KiB, so a larger stored number means a slower rate.
 * The bandwidth estimator copies its delivery counters into a record at each send.
 */
#include "quic/recovery.h"

#include <algorithm>
#include <numeric>

namespace quic::recovery {

RttEstimator::RttEstimator(Duration initial_rtt) {
  Duration r = std::max(initial_rtt, MIN_RTT);
  latest_rtt_ = min_rtt_ = smoothed_rtt_ = r;
  rtt_variance_ = r / 2;
  refresh_pto_base();
}

RttEstimator RttEstimator::for_new_path(const RttEstimator &previous, Duration initial_rtt) {
  RttEstimator e(initial_rtt);
  e.on_max_ack_delay(previous.max_ack_delay_);
  return e;
}

namespace {
Duration whole_micros(Duration d) {
  return Duration::from_micros(static_cast<uint64_t>(std::min<u128>(d.as_micros(), UINT64_MAX)));
}
}  // namespace

void RttEstimator::refresh_pto_base() {
  // The variance term has a 1 ms floor, so a steady RTT still leaves a margin: 50 ms smoothed and
  // 5 ms variance give 50 + 20 = 70 ms.
  pto_base_ = whole_micros(smoothed_rtt_).saturating_add(
      std::max(whole_micros(rtt_variance_.saturating_mul(4)), Duration::from_millis(1)));
  pto_base_application_ = pto_base_.saturating_add(whole_micros(max_ack_delay_));
}

void RttEstimator::update_estimate(Duration ack_delay, Duration rtt_sample, Timestamp now, bool is_handshake_confirmed,
                                   PacketNumberSpace space) {
  latest_rtt_ = std::max(rtt_sample, MIN_RTT);
  if (!first_rtt_sample_) {
    first_rtt_sample_ = now;
    min_rtt_ = smoothed_rtt_ = latest_rtt_;
    rtt_variance_ = latest_rtt_ / 2;
    return;
  }
  min_rtt_ = std::min(min_rtt_, latest_rtt_);
  Duration delay = space == PacketNumberSpace::Initial ? Duration() : ack_delay;
  if (is_handshake_confirmed) delay = std::min(delay, max_ack_delay_);
  // The delay is subtracted only while the result stays above min_rtt_: a minimum of 40 ms, a
  // latest of 60 ms and a delay of 10 ms give 50 ms.
  Duration adjusted;
  // The peer controls the delay: saturate instead of overflowing.
  if (min_rtt_.saturating_add(delay) < latest_rtt_) {
    adjusted = latest_rtt_ - delay;
  } else if (is_handshake_confirmed) {
    adjusted = latest_rtt_;
  } else {
    // latest_rtt_ and min_rtt_ have already taken this sample, but it does not reach the averages.
    return;
  }
  u128 srtt = smoothed_rtt_.as_nanos();
  u128 var = rtt_variance_.as_nanos();
  u128 adj = adjusted.as_nanos();
  u128 diff = srtt > adj ? srtt - adj : adj - srtt;
  // Both averages start from the old smoothed value: smoothed 80 ms, variance 20 ms and a sample
  // of 120 ms give variance 15 + 10 = 25 ms and smoothed 70 + 15 = 85 ms.
  rtt_variance_ = Duration::from_nanos_u128_saturating(3 * (var / 4) + diff / 4);
  smoothed_rtt_ = Duration::from_nanos_u128_saturating(7 * (srtt / 8) + adj / 8);
}

namespace loss {

Outcome detect(Duration time_threshold, Timestamp time_sent, uint64_t packet_threshold, PacketNumber pn,
               PacketNumber largest_acked, Timestamp now) {
  if (largest_acked < pn) panic("largest_acked_packet_number > packet_number");
  Timestamp lost_time = time_sent.saturating_add(time_threshold);
  // Cannot wrap, because of the check above. With a packet threshold of 3 and 10 as the largest
  // acked, packet 7 is lost at once while packet 8 waits for lost_time.
  uint64_t distance = largest_acked.as_u64() - pn.as_u64();
  if (lost_time.has_elapsed(now) || distance >= packet_threshold) return {true, lost_time};
  return {false, lost_time};
}

Duration time_threshold(const RttEstimator &rtt) {
  u128 base = std::max(rtt.smoothed_rtt(), rtt.latest_rtt()).as_nanos();
  Duration t = Duration::from_nanos_u128_saturating(base * 9 / 8);
  return std::max(t, Duration::from_millis(1));
}

Duration time_threshold(const RttEstimator &rtt, Duration reordering_window) {
  const Duration t = time_threshold(rtt);
  if (!(t < reordering_window)) return t;
  const Duration spread = rtt.smoothed_rtt().saturating_add(rtt.rttvar().saturating_mul(4));
  // Bounds how far a wide reordering window can delay loss detection: 40 ms for both RTTs and 5 ms
  // variance give a spread of 60 ms and a cap of 240 ms.
  const Duration cap = std::max({rtt.smoothed_rtt(), rtt.latest_rtt(), spread}).saturating_mul(4);
  return std::max(t, std::min(reordering_window, cap));
}

}  // namespace loss

Ratio Ratio::create(uint64_t n, uint64_t d) {
  if (d == 0) panic("ratio with a zero denominator");
  uint64_t g = std::gcd(n, d);
  if (g == 0) g = 1;
  return {n / g, d / g};
}

Bandwidth Bandwidth::create(uint64_t bytes, Duration interval) {
  if (bytes == 0 || interval.is_zero()) return zero();
  u128 v = interval.as_nanos() * 1024 / bytes;
  // ZERO_COUNT stands for zero bandwidth, so a very slow but nonzero rate is clamped to one below
  // it.
  return Bandwidth(v >= ZERO_COUNT ? ZERO_COUNT - 1 : static_cast<uint64_t>(v));
}

Bandwidth Bandwidth::operator*(Ratio r) const {
  if (r.numer == 0) panic("bandwidth multiplied by a zero ratio");
  if (ns_per_kib_ == ZERO_COUNT) return *this;
  Ratio q = Ratio::create(r.numer, r.denom);
  // Raising the rate shrinks the count: 100000 ns per KiB times 5/4 becomes 80000.
  u128 v = u128{ns_per_kib_} * q.denom / q.numer;
  return Bandwidth(v >= ZERO_COUNT ? ZERO_COUNT - 1 : static_cast<uint64_t>(v));
}

namespace bandwidth {

PacketInfo Estimator::on_packet_sent(uint32_t prior, uint32_t sent, bool app_limited, Timestamp now) {
  // With nothing in flight both clocks restart, which keeps idle time out of the interval recorded
  // for this packet.
  if (prior == 0) {
    first_sent_time_ = now;
    delivered_time_ = now;
  }
  uint32_t in_flight = sent > UINT32_MAX - prior ? UINT32_MAX : prior + sent;
  if (app_limited) app_limited_delivered_bytes_ = delivered_bytes_ + in_flight;
  if (!delivered_time_ || !first_sent_time_) panic("initialized on first sent packet");
  PacketInfo p;
  p.delivered_time = *delivered_time_;
  p.first_sent_time = *first_sent_time_;
  p.delivered_bytes = delivered_bytes_;
  p.lost_bytes = lost_bytes_;
  p.ecn_ce_count = ecn_ce_count_;
  p.bytes_in_flight = in_flight;
  p.is_app_limited = app_limited_delivered_bytes_.has_value();
  return p;
}

}  // namespace bandwidth
}  // namespace quic::recovery
