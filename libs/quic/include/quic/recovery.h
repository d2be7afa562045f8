// RTT estimation (RFC 9002 section 5), the per-packet loss decision (RFC 9002
// section 6.1), the bandwidth value type and the bandwidth estimator's send
// bookkeeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quic/packet.h"
#include "quic/time.h"

namespace quic::recovery {

class RttEstimator {
 public:
  static constexpr Duration DEFAULT_INITIAL_RTT = Duration::from_millis(333);
  static constexpr Duration MIN_RTT = Duration::from_micros(1);

  RttEstimator() : RttEstimator(DEFAULT_INITIAL_RTT) {}
  explicit RttEstimator(Duration initial_rtt);
  // A migrated path: the initial RTT (at least 1 µs), the old max_ack_delay.
  static RttEstimator for_new_path(const RttEstimator &previous, Duration initial_rtt);

  // An estimator in a given state (restoring a path, tests).
  static RttEstimator with_state(Duration latest, Duration min, Duration smoothed, Duration variance,
                                 Duration max_ack_delay, std::optional<Timestamp> first_sample) {
    RttEstimator e;
    e.latest_rtt_ = latest;
    e.min_rtt_ = min;
    e.smoothed_rtt_ = smoothed;
    e.rtt_variance_ = variance;
    e.max_ack_delay_ = max_ack_delay;
    e.first_rtt_sample_ = first_sample;
    e.refresh_pto_base();
    return e;
  }

  void update_rtt(Duration ack_delay, Duration rtt_sample, Timestamp now, bool is_handshake_confirmed,
                  PacketNumberSpace space) {
    update_estimate(ack_delay, rtt_sample, now, is_handshake_confirmed, space);
    refresh_pto_base();
  }
  // Persistent congestion: the next sample re-initialises the estimate.
  void on_persistent_congestion() { first_rtt_sample_.reset(); }
  void on_max_ack_delay(Duration d) {
    max_ack_delay_ = d;
    refresh_pto_base();
  }

  Duration latest_rtt() const { return latest_rtt_; }
  Duration min_rtt() const { return min_rtt_; }
  Duration smoothed_rtt() const { return smoothed_rtt_; }
  Duration rttvar() const { return rtt_variance_; }
  Duration max_ack_delay() const { return max_ack_delay_; }
  std::optional<Timestamp> first_rtt_sample() const { return first_rtt_sample_; }
  // The probe timeout's base period for a space (`pto_base_period`), kept
  // beside the estimate it follows from: it was worked out again for every
  // packet received and every burst sent, in 128-bit arithmetic.
  Duration pto_base(PacketNumberSpace space) const {
    return space == PacketNumberSpace::ApplicationData ? pto_base_application_ : pto_base_;
  }

 private:
  void update_estimate(Duration ack_delay, Duration rtt_sample, Timestamp now, bool is_handshake_confirmed,
                       PacketNumberSpace space);
  // After every change of the estimate or of max_ack_delay.
  void refresh_pto_base();
  Duration latest_rtt_, min_rtt_, smoothed_rtt_, rtt_variance_, max_ack_delay_;
  Duration pto_base_, pto_base_application_;
  std::optional<Timestamp> first_rtt_sample_;
};

namespace loss {
struct Outcome {
  bool lost = false;
  Timestamp lost_time;  // when not lost yet: the time at which it will be
};
// `largest_acked` below `pn` is a broken invariant.
Outcome detect(Duration time_threshold, Timestamp time_sent, uint64_t packet_threshold, PacketNumber pn,
               PacketNumber largest_acked, Timestamp now);
// max(9/8 x max(smoothed, latest), 1 ms), computed in nanoseconds.
Duration time_threshold(const RttEstimator &rtt);
// At least `reordering_window` as well, a time learnt from packets that
// arrived after they were declared lost, up to 4 x max(smoothed, latest,
// smoothed + 4 x variance): on a path that reorders, samples of the largest
// acknowledged packet come from the datagrams that overtook the others and
// understate the round trip the overtaken ones take.
Duration time_threshold(const RttEstimator &rtt, Duration reordering_window);
}  // namespace loss

// A reduced fraction, used for gains.
struct Ratio {
  uint64_t numer = 1;
  uint64_t denom = 1;
  static Ratio create(uint64_t n, uint64_t d);
};

// Nanoseconds per kibibyte; the largest count is the zero bandwidth and 0 the
// infinite one. More bandwidth compares greater.
class Bandwidth {
 public:
  static constexpr uint64_t ZERO_COUNT = UINT64_MAX;
  static Bandwidth zero() { return Bandwidth(ZERO_COUNT); }
  static Bandwidth infinity() { return Bandwidth(0); }
  static Bandwidth create(uint64_t bytes, Duration interval);
  uint64_t nanos_per_kibibyte() const { return ns_per_kib_; }
  Bandwidth operator*(Ratio r) const;
  friend bool operator==(Bandwidth a, Bandwidth b) { return a.ns_per_kib_ == b.ns_per_kib_; }
  friend auto operator<=>(Bandwidth a, Bandwidth b) { return b.ns_per_kib_ <=> a.ns_per_kib_; }
  static Bandwidth from_count(uint64_t c) { return Bandwidth(c); }

 private:
  explicit Bandwidth(uint64_t c) : ns_per_kib_(c) {}
  uint64_t ns_per_kib_;
};

namespace bandwidth {
// The per-packet delivery snapshot kept with each sent packet.
struct PacketInfo {
  Timestamp delivered_time;
  Timestamp first_sent_time;
  uint64_t delivered_bytes = 0;
  uint64_t lost_bytes = 0;
  uint64_t ecn_ce_count = 0;
  uint32_t bytes_in_flight = 0;
  bool is_app_limited = false;
};

class Estimator {
 public:
  PacketInfo on_packet_sent(uint32_t prior_bytes_in_flight, uint32_t sent_bytes, bool app_limited, Timestamp now);
  std::optional<uint64_t> app_limited_delivered_bytes() const { return app_limited_delivered_bytes_; }
  uint64_t delivered_bytes() const { return delivered_bytes_; }
  void set_delivered_bytes(uint64_t b) { delivered_bytes_ = b; }
  // Application-limited until everything now in flight is delivered.
  void mark_app_limited(uint32_t bytes_in_flight) { app_limited_delivered_bytes_ = delivered_bytes_ + bytes_in_flight; }

 private:
  std::optional<uint64_t> app_limited_delivered_bytes_;
  uint64_t delivered_bytes_ = 0;
  std::optional<Timestamp> delivered_time_;
  uint64_t lost_bytes_ = 0;
  uint64_t ecn_ce_count_ = 0;
  std::optional<Timestamp> first_sent_time_;
};
}  // namespace bandwidth

}  // namespace quic::recovery
