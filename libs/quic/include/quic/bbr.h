// The building blocks of a BBR (version 2, with ECN) congestion controller:
// construction and the pacer's initial rate, the data-rate and data-volume
// models, the per-round congestion signals, probe-bandwidth timing,
// probe-RTT handling, the full-pipe ECN test and the windowed maximum
// filter. The endpoint configures CUBIC; no builder selects BBR.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "quic/cubic.h"
#include "quic/packet.h"
#include "quic/recovery.h"
#include "quic/time.h"

namespace quic::recovery::bbr {

// The application settings of the controller; only the initial window has a
// meaning here.
struct ApplicationSettings {
  // The value is in bytes. When it is unset, the formula at initial_window decides: a 1200-byte
  // datagram gives min(12000, 14720) = 12000, 1500 bytes gives min(15000, 14720) = 14720, and 9000
  // bytes gives min(90000, 18000) = 18000.
  std::optional<uint32_t> initial_congestion_window;
};

// Elapsed "time" of a filter's clock: wrapping for 8-bit cycle counts.
inline uint8_t bbr_elapsed(uint8_t now, uint8_t last) { return static_cast<uint8_t>(now - last); }
// There is no check that now is at or after last. A smaller now wraps to a huge difference, which
// the filter takes as an expired window. The 8-bit form relies on wrapping instead: now 1 and last
// 255 are 2 cycles apart.
inline uint64_t bbr_elapsed(uint64_t now, uint64_t last) { return now - last; }

namespace windowed_filter {
// A windowed maximum: a sample replaces the value when the window has passed
// since the last update, when there is no value, or when it is at least the value.
template <class V, class T, class D>
class WindowedFilter {
 public:
  explicit WindowedFilter(D window) : window_(window) {}
  void update(V sample, T now) {
    // Only one sample is kept, not a history, so once the window has passed the next sample wins
    // even if it is lower. With a window of 2, a maximum set at cycle 5 still stands against lower
    // samples at cycle 6 and falls to whatever arrives at cycle 7. An equal sample also gets in,
    // which renews the timestamp and keeps a steady maximum alive.
    if (!value_ || !last_ || !(bbr_elapsed(now, *last_) < window_) || !(sample < *value_)) {
      value_ = sample;
      last_ = now;
    }
  }
  // Expiry is tested only in update, so an old maximum is still returned here until another sample
  // arrives.
  std::optional<V> value() const { return value_; }
  std::optional<T> last_updated() const { return last_; }

 private:
  std::optional<V> value_;
  std::optional<T> last_;
  D window_;
};
}  // namespace windowed_filter

// The fields of a rate sample read by these blocks.
struct RateSample {
  Duration interval;
  uint64_t delivered_bytes = 0;
  uint64_t ecn_ce_count = 0;
  bool is_app_limited = false;
  Bandwidth delivery_rate() const { return Bandwidth::create(delivered_bytes, interval); }
};

struct RoundCounter {
  uint64_t next_round_delivered_bytes = 0;
  uint64_t round_count = 0;
  bool round_start = false;
  // The round ends when a packet sent after its start is acknowledged.
  void on_ack(const bandwidth::PacketInfo &p, uint64_t delivered_bytes) {
    // The packet's own delivered count is compared with the mark. From the initial mark 0, the
    // first acknowledgement starts round 1; if 12000 bytes are delivered by then, packets carrying
    // 0 to 11999 leave the round open and the first one carrying 12000 or more starts round 2.
    if (p.delivered_bytes >= next_round_delivered_bytes) {
      next_round_delivered_bytes = delivered_bytes;
      ++round_count;
      round_start = true;
    } else {
      // The flag describes the latest acknowledgement only, so it has to be read before the next
      // on_ack.
      round_start = false;
    }
  }
  // Moves the mark without counting a round: round_count and round_start stay as they were.
  void set_round_end(uint64_t delivered_bytes) { next_round_delivered_bytes = delivered_bytes; }
};

namespace data_rate {
class Model {
 public:
  Model() : max_bw_filter_(2) {}
  void update_max_bw(const RateSample &rs);
  void bound_bw_for_model();
  void update_lower_bound(Bandwidth latest);
  // The count wraps from 255 to 0, which the filter's 8-bit difference allows for.
  void on_cycle() { ++cycle_count_; }
  void set_cycle_count(uint8_t c) { cycle_count_ = c; }

  std::optional<Bandwidth> max_bw() const { return max_bw_filter_.value(); }
  Bandwidth bw() const { return bw_; }
  Bandwidth bw_hi() const { return bw_hi_; }
  Bandwidth bw_lo() const { return bw_lo_; }
  void set_bw_hi(Bandwidth b) { bw_hi_ = b; }
  void set_bw_lo(Bandwidth b) { bw_lo_ = b; }
  uint8_t cycle_count() const { return cycle_count_; }

 private:
  windowed_filter::WindowedFilter<Bandwidth, uint8_t, uint8_t> max_bw_filter_;
  // Infinity stands for "no bound yet": a minimum taken with it yields the other operand.
  Bandwidth bw_hi_ = Bandwidth::infinity();
  Bandwidth bw_lo_ = Bandwidth::infinity();
  Bandwidth bw_ = Bandwidth::zero();
  uint8_t cycle_count_ = 0;
};
}  // namespace data_rate

namespace data_volume {
struct MinFilter {
  std::optional<Duration> value;
  std::optional<Timestamp> last_updated;
};

class Model {
 public:
  static constexpr Duration PROBE_RTT_WINDOW = Duration::from_secs(5);
  static constexpr Duration MIN_RTT_WINDOW = Duration::from_secs(10);
  // A sentinel, not a volume. Compare against it before doing arithmetic, since adding even 1
  // wraps to 0.
  static constexpr uint64_t UNBOUNDED = std::numeric_limits<uint64_t>::max();

  Model() : extra_acked_filter_(10) {}
  void update_min_rtt(Duration rtt, Timestamp now);
  void update_ack_aggregation(Bandwidth bw, uint64_t newly_acked, uint32_t cwnd, uint64_t round_count,
                              Timestamp now);

  std::optional<Duration> min_rtt() const { return min_rtt_.value; }
  const MinFilter &min_rtt_filter() const { return min_rtt_; }
  const MinFilter &probe_rtt_filter() const { return probe_rtt_; }
  bool probe_rtt_expired() const { return probe_rtt_expired_; }
  std::optional<uint64_t> extra_acked() const { return extra_acked_filter_.value(); }
  uint64_t inflight_hi() const { return inflight_hi_; }
  uint64_t inflight_lo() const { return inflight_lo_; }
  void set_inflight_lo(uint64_t v) { inflight_lo_ = v; }
  void set_inflight_hi(uint64_t v) { inflight_hi_ = v; }
  std::optional<Timestamp> aggregation_start() const { return aggregation_start_; }
  uint64_t aggregation_acked() const { return aggregation_acked_; }

 private:
  windowed_filter::WindowedFilter<uint64_t, uint64_t, uint64_t> extra_acked_filter_;
  MinFilter probe_rtt_;
  MinFilter min_rtt_;
  bool probe_rtt_expired_ = false;
  std::optional<Timestamp> aggregation_start_;
  uint64_t aggregation_acked_ = 0;
  uint64_t inflight_hi_ = UNBOUNDED;
  uint64_t inflight_lo_ = UNBOUNDED;
};
}  // namespace data_volume

namespace congestion {
class State {
 public:
  // Both models are taken by non-const reference, so one call may change them along with this
  // state.
  void update(const bandwidth::PacketInfo &packet, const RateSample &rs, uint64_t delivered_bytes,
              data_rate::Model &rate, data_volume::Model &volume, double ecn_alpha, bool probing_bw, uint32_t cwnd);
  // A flag, not a counter: further losses before reset_round change nothing.
  void on_loss() { loss_in_round_ = true; }
  // Clears only the two flags. The latest bandwidth and inflight values and the loss round's mark
  // carry over.
  void reset_round() {
    loss_in_round_ = false;
    ecn_in_round_ = false;
  }
  Bandwidth bw_latest() const { return bw_latest_; }
  uint64_t inflight_latest() const { return inflight_latest_; }
  const RoundCounter &loss_round() const { return loss_round_; }
  bool loss_in_round() const { return loss_in_round_; }
  bool ecn_in_round() const { return ecn_in_round_; }

 private:
  Bandwidth bw_latest_ = Bandwidth::zero();
  uint64_t inflight_latest_ = 0;
  // Separate from the controller's round_counter_, so the end of a loss round can be set without
  // moving the controller's round.
  RoundCounter loss_round_;
  bool loss_in_round_ = false;
  bool ecn_in_round_ = false;
};
}  // namespace congestion

namespace probe_bw {
class State {
 public:
  void on_round_start() {
    // Stops at 255. Wrapping to 0 would make a very long wait look like a probe just made.
    if (rounds_since_bw_probe_ < UINT8_MAX) ++rounds_since_bw_probe_;
  }
  void pick_probe_wait(random::Generator &rng);
  // Being const, a true answer records no probe; until the state is moved on, the same arguments
  // give the same answer.
  bool is_time_to_probe_bw(uint32_t target_inflight, uint16_t max_datagram_size, Timestamp now) const;
  bool has_elapsed_in_phase(Duration interval, Timestamp now) const {
    // False while no phase has started. The comparison is strict: a phase begun at 100 ms with an
    // interval of 50 ms has not elapsed at 150 ms, only after it.
    return cycle_start_ && *cycle_start_ + interval < now;
  }
  void set_cycle_start(Timestamp t) { cycle_start_ = t; }
  void set_rounds_since_bw_probe(uint8_t n) { rounds_since_bw_probe_ = n; }
  Duration bw_probe_wait() const { return bw_probe_wait_; }
  uint8_t rounds_since_bw_probe() const { return rounds_since_bw_probe_; }

 private:
  Duration bw_probe_wait_;
  std::optional<Timestamp> cycle_start_;
  uint8_t rounds_since_bw_probe_ = 0;
};
}  // namespace probe_bw

namespace probe_rtt {
class State {
 public:
  static constexpr Duration DURATION = Duration::from_millis(200);
  void handle_probe_rtt(bandwidth::Estimator &estimator, RoundCounter &round, uint32_t probe_rtt_cwnd,
                        uint32_t bytes_in_flight, Timestamp now);
  std::optional<Timestamp> done_stamp() const { return done_stamp_; }
  bool round_done() const { return round_done_; }

 private:
  std::optional<Timestamp> done_stamp_;
  bool round_done_ = false;
};
}  // namespace probe_rtt

namespace full_pipe {
class Estimator {
 public:
  // Call it once per round, because each call counts as one. Two excessive rounds in a row are
  // needed: true, true answers false then true, while true, false, true never gets past a count of
  // 1.
  bool excessive_explicit_congestion(bool excessive) {
    if (!excessive) {
      ecn_rounds_ = 0;
      return false;
    }
    // Saturates so that a 256th excessive round cannot wrap the count to 0 and turn the answer
    // back to false.
    if (ecn_rounds_ < UINT8_MAX) ++ecn_rounds_;
    return ecn_rounds_ >= 2;
  }
  bool filled_pipe() const { return filled_pipe_; }
  Bandwidth full_bw() const { return full_bw_; }

 private:
  Bandwidth full_bw_ = Bandwidth::zero();
  uint8_t ecn_rounds_ = 0;
  bool filled_pipe_ = false;
};
}  // namespace full_pipe

namespace pacing {
class Pacer {
 public:
  static constexpr Ratio STARTUP_GAIN{277, 100};
  static constexpr Ratio MARGIN{99, 100};
  Pacer(uint16_t max_datagram_size, const ApplicationSettings &settings);
  Bandwidth pacing_rate() const { return pacing_rate_; }
  uint32_t send_quantum() const { return send_quantum_; }
  std::optional<Timestamp> next_packet_departure_time() const { return next_departure_; }
  uint32_t capacity() const { return capacity_; }

 private:
  std::optional<Timestamp> next_departure_;
  Bandwidth pacing_rate_ = Bandwidth::zero();
  uint32_t send_quantum_ = 0;
  uint32_t capacity_ = 0;
};
}  // namespace pacing

// The initial window: the setting, else min(10 x MSS, max(14720, 2 x MSS)).
uint32_t initial_window(uint16_t max_datagram_size, const ApplicationSettings &settings);
// Counted in packets, unlike the byte-valued congestion window: with 1200-byte datagrams it comes
// to 4800 bytes.
inline constexpr uint32_t MINIMUM_WINDOW_PACKETS = 4;

enum class State : uint8_t { Startup, Drain, ProbeBw, ProbeRtt };

class BbrCongestionController {
 public:
  BbrCongestionController(uint16_t max_datagram_size, const ApplicationSettings &settings);
  uint32_t congestion_window() const { return congestion_window_; }
  uint16_t max_datagram_size() const { return max_datagram_size_; }
  State state() const { return state_; }
  const pacing::Pacer &pacer() const { return pacer_; }
  const data_rate::Model &data_rate_model() const { return data_rate_; }
  const data_volume::Model &data_volume_model() const { return data_volume_; }
  const full_pipe::Estimator &full_pipe_estimator() const { return full_pipe_; }
  double ecn_alpha() const { return ecn_alpha_; }
  uint32_t bytes_in_flight() const { return bytes_in_flight_; }
  const bandwidth::Estimator &bandwidth_estimator() const { return estimator_; }
  const congestion::State &congestion_state() const { return congestion_; }
  const RoundCounter &round_counter() const { return round_counter_; }
  const ApplicationSettings &settings() const { return settings_; }

 private:
  bandwidth::Estimator estimator_;
  data_rate::Model data_rate_;
  data_volume::Model data_volume_;
  congestion::State congestion_;
  RoundCounter round_counter_;
  // Starts at the top of a fraction's range rather than at 0, so ECN marks are not discounted
  // before there is an estimate.
  double ecn_alpha_ = 1.0;
  State state_ = State::Startup;
  full_pipe::Estimator full_pipe_;
  ApplicationSettings settings_;
  pacing::Pacer pacer_;
  uint32_t congestion_window_;
  uint32_t bytes_in_flight_ = 0;
  // Members are initialised in declaration order and this one comes last. Initialisers of pacer_
  // and congestion_window_ must use the constructor's parameter, as this member is not yet set
  // then; settings_ is already available to them.
  uint16_t max_datagram_size_;
};

// The BBR provider of an endpoint.
struct Endpoint {
  ApplicationSettings settings;
  // The controller holds its settings by value, so changing the endpoint's settings later affects
  // only controllers created afterwards.
  BbrCongestionController new_congestion_controller(const PathInfo &path) const {
    return BbrCongestionController(path.max_datagram_size, settings);
  }
};

}  // namespace quic::recovery::bbr
