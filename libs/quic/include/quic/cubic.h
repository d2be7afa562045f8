// CUBIC congestion control (RFC 9438 on the RFC 9002 framework) with hybrid
// slow start (classic delay exit, or HyStart++ of RFC 9406 when the process
// environment holds JOV_UNSTABLE_USE_HYSTART_PP), a pacer and
// application-limited handling.
#pragma once

#include <cfloat>
#include <cstdint>
#include <optional>

#include "quic/inet.h"
#include "quic/recovery.h"
#include "quic/time.h"

namespace quic::recovery {

// What a new congestion controller is told about its path.
struct PathInfo {
  SocketAddress remote_address;
  uint16_t max_datagram_size = 1200;
  // max(1200, MTU - 28) for IPv4, max(1200, MTU - 48) for IPv6.
  static PathInfo create(uint16_t mtu, const SocketAddress &remote);
};

// The process-wide HyStart++ switch, read from the environment once, at the
// first controller construction.
bool use_hystart_plus_plus();

class HybridSlowStart {
 public:
  HybridSlowStart(uint16_t max_datagram_size, bool use_hystart_plus_plus);
  void on_rtt_update(float cwnd, Timestamp time_sent, Timestamp time_of_last_sent_packet, Duration rtt);
  // A congestion event with the controller's reduced window.
  void on_congestion_event(float new_threshold);
  float threshold = FLT_MAX;
  float css_growth_divisor = 1.0f;
  float css_start_window = FLT_MAX;
  size_t sample_count = 0;
  std::optional<Duration> cur_min_rtt, last_min_rtt;
  std::optional<Timestamp> rtt_round_end_time;
  Duration css_baseline_min_rtt;
  size_t css_round_count = 0;
  uint16_t max_datagram_size;
  bool hystart_plus_plus;
  float low_ssthresh() const { return 16.0f * max_datagram_size; }
};

// The epoch clock of the cubic curve.
struct CongestionAvoidanceTiming {
  Timestamp start_time;
  Timestamp window_increase_time;
  std::optional<Timestamp> app_limited_time;
  static CongestionAvoidanceTiming start(Timestamp now) { return {now, now, std::nullopt}; }
  void on_window_increase(Timestamp now);
  Duration t(Timestamp now) const { return now.saturating_duration_since(start_time); }
};

class CubicCongestionController {
 public:
  enum class State : uint8_t { SlowStart, Recovery, CongestionAvoidance };

  CubicCongestionController(uint16_t max_datagram_size, std::optional<uint32_t> initial_congestion_window = {});

  // Bytes of 0 do nothing; more than 2^32-1 bytes is a broken invariant.
  void on_packet_sent(Timestamp time_sent, uint64_t bytes, std::optional<bool> app_limited, Duration smoothed_rtt);
  void on_rtt_update(Timestamp time_sent, Timestamp now, const RttEstimator &rtt);
  void on_ack(Timestamp newest_acked_time_sent, uint64_t bytes_acked, const RttEstimator &rtt, Timestamp now);
  // `time_sent`: the lost packet's send time, when a loss is the cause.
  // True when the event began a recovery period (the window was cut). An
  // event inside a period changes nothing but the largest flight seen; a
  // loss of the flight the last period answered, found after it ended,
  // changes nothing at all.
  bool on_congestion_event(Timestamp event_time, std::optional<Timestamp> time_sent = std::nullopt);
  void on_packet_discarded(uint32_t bytes);
  // Loss recovery learnt that a packet declared lost arrived after all. Once
  // every loss counted since the last cut (the one that caused it and those
  // found while it held) has turned out so, the cut was for nothing and the
  // window and curve from before it return.
  void on_spurious_loss(Timestamp time_sent);
  // Loss recovery no longer remembers that lost packet: the cut it counts
  // in can no longer be shown spurious.
  void on_loss_forgotten(Timestamp time_sent);
  // A lost packet's bytes leave the bytes in flight (not below 0); the
  // congestion reaction is the caller's on_congestion_event.
  void on_packet_lost(uint32_t bytes) { bytes_in_flight_ = bytes_in_flight_ > bytes ? bytes_in_flight_ - bytes : 0; }
  void on_mtu_update(uint16_t max_datagram_size);
  void on_persistent_congestion();

  // The window as an unsigned integer (negative to 0, large to 2^32-1).
  uint32_t congestion_window() const;
  float congestion_window_f() const { return window_; }
  uint32_t bytes_in_flight() const { return bytes_in_flight_; }
  uint32_t max_bytes_in_flight() const { return max_bytes_in_flight_; }
  bool requires_fast_retransmission() const { return state_ == State::Recovery && fast_retransmit_pending_; }
  std::optional<Timestamp> earliest_departure_time() const { return next_departure_; }
  uint32_t pacer_capacity() const { return burst_capacity_; }
  State state() const { return state_; }
  bool under_utilized() const { return under_utilized_; }
  uint16_t max_datagram_size() const { return max_datagram_size_; }
  Duration k() const { return k_; }
  float w_max() const { return w_max_; }
  float w_last_max() const { return w_last_max_; }
  // The Reno-friendly estimate's start and the window before the last
  // reduction, in datagrams.
  float w_est_start() const { return w_est_start_; }
  float w_prior() const { return w_prior_; }
  float reno_friendly_window(float t_seconds, float rtt_seconds) const;
  const HybridSlowStart &slow_start() const { return slow_start_; }
  const std::optional<CongestionAvoidanceTiming> &avoidance_timing() const { return ca_; }
  std::optional<Timestamp> recovery_start() const { return recovery_start_; }
  // Losses of the last recovery period not yet known to be spurious (0: none to undo).
  uint32_t losses_to_undo() const { return undo_ ? undo_->losses : 0; }
  std::optional<Timestamp> time_of_last_sent_packet() const { return time_of_last_sent_packet_; }

  // Test and diagnostic hooks for the curve state.
  void set_w_last_max(float w) { w_last_max_ = w; }
  void set_congestion_window(float w) { window_ = w; }

 private:
  void enter_congestion_avoidance(Timestamp now);
  float mss() const { return static_cast<float>(max_datagram_size_); }

  Duration k_;
  float w_max_ = 0, w_last_max_ = 0;
  float w_est_start_ = 0, w_prior_ = 0;
  HybridSlowStart slow_start_;
  State state_ = State::SlowStart;
  std::optional<Timestamp> recovery_start_;
  // The start of the last recovery period, kept after it ended.
  std::optional<Timestamp> last_recovery_start_;
  bool fast_retransmit_pending_ = false;
  std::optional<CongestionAvoidanceTiming> ca_;
  // What the last cut changed, kept until its losses are all known spurious
  // or another cut or persistent congestion comes.
  struct Undo {
    float window, w_max, w_last_max, w_est_start, w_prior;
    Duration k;
    HybridSlowStart slow_start;
    State state;
    std::optional<CongestionAvoidanceTiming> ca;
    std::optional<Timestamp> previous_recovery_start;
    // The losses counted are those of packets sent after this.
    std::optional<Timestamp> floor;
    uint32_t losses;
    bool counts(Timestamp time_sent) const { return !floor || *floor < time_sent; }
  };
  std::optional<Undo> undo_;
  // The latest send time of a lost packet so far.
  std::optional<Timestamp> latest_loss_sent_;
  std::optional<Timestamp> next_departure_;
  uint32_t burst_capacity_ = 0;
  std::optional<Timestamp> time_of_last_sent_packet_;
  float window_;
  uint32_t bytes_in_flight_ = 0;
  uint32_t max_bytes_in_flight_ = 0;
  uint16_t max_datagram_size_;
  bool under_utilized_ = true;
};

namespace cubic {
// The congestion-controller provider of an endpoint.
struct Endpoint {
  std::optional<uint32_t> initial_congestion_window;
  CubicCongestionController new_congestion_controller(const PathInfo &path) const {
    return CubicCongestionController(path.max_datagram_size, initial_congestion_window);
  }
};
// RFC 9002 initial window for a datagram size.
uint32_t initial_window(uint16_t max_datagram_size);
}  // namespace cubic

}  // namespace quic::recovery
