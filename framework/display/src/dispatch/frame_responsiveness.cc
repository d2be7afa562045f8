/*
 * Turns swap timings, input signals and server statistics into one latency estimate in
 * milliseconds. A swap feeds the averages and adds them up, a presented frame feeds only the
 * client processing average that the next swap reads, and a periodic tick takes over while no
 * swaps arrive. The tick either fades the last components of an idle desktop or reports a growing
 * delay when frames are due. In the timer fields zero means that the event has not happened yet,
 * so the code tests for it before comparing times.
 */
#include "dispatch/frame_responsiveness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zul::display::dispatch {

namespace {

// This is also the factor that kTimeConstantUs yields for a gap of one second.
constexpr double kResponsivenessDecay = 0.6065306597126334;  // e^-0.5

// Clamps at the 64-bit limits: only a negative b can overflow upwards, so its sign picks the
// limit.
std::int64_t responsiveness_saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// A component without samples adds nothing to the total.
double responsiveness_avg(const TimeDecayedAverage &a) { return a.has_value ? truncate_component(a.value) : 0.0; }

// v > 0 shrinks by e^-0.5 (below 100 µs: 0); 0 stays; negative becomes 0.
double responsiveness_decayed(double v) {
  if (v > 0) {
    const double d = v * kResponsivenessDecay;
    return d < 100.0 ? 0.0 : d;
  }
  return 0.0;
}

}  // namespace

// The first sample is taken whole; later ones weigh more the longer the gap. After 2 s a sample
// counts for about 63 %, so 1000 followed by 2000 gives about 1632. A clock that steps back counts
// as no gap, and the sample then has no weight.
void TimeDecayedAverage::update(double sample, std::int64_t now_us) {
  if (has_value) {
    const double dt = static_cast<double>(std::max<std::int64_t>(responsiveness_saturating_sub(now_us, last_update_us), 0));
    value = value + (sample - value) * (1.0 - std::exp(-dt / kTimeConstantUs));
  } else {
    value = sample;
  }
  has_value = true;
  last_update_us = now_us;
}

double truncate_component(double us) {
  if (std::isnan(us)) return 0.0;
  constexpr double kMax = 9223372036854775807.0;
  if (us >= kMax) return kMax;
  if (us <= -kMax) return -kMax;
  return std::trunc(us);
}

double FrameResponsivenessState::on_swap(std::int64_t send_us, std::int64_t grab_us, bool has_ack_wait,
                                         std::uint32_t ack_wait_us, std::uint32_t client_input_delay_us,
                                         std::int64_t last_input_us, std::int64_t now_us) {
  // The first swap has no earlier grab to measure from, and repeated or backward grab times give
  // no sample.
  if (previous_grab_us > 0) {
    const std::int64_t d = responsiveness_saturating_sub(grab_us, previous_grab_us);
    if (d > 0) {
      double sample = 0;
      const std::int64_t since_input = responsiveness_saturating_sub(now_us, last_input_us);
      // A change waits on average half a grab interval: 16000 µs gives 8000. In a longer interval,
      // input that fell inside it starts the wait instead. Without such input the gap counts only
      // if the server reported at least two distinct frames; otherwise the sample stays 0 and
      // pulls the average down. The 1 s cap limits a sample to 500 ms.
      if (d <= 16'667)
        sample = static_cast<double>(d / 2);
      else if (last_input_us > 0 && since_input <= d)
        sample = static_cast<double>(std::min<std::int64_t>(since_input, 1'000'000) / 2);
      else if (distinct_frames >= 2)
        sample = static_cast<double>(std::min<std::int64_t>(d, 1'000'000) / 2);
      capture_staleness.update(sample, now_us);
    }
  }
  previous_grab_us = grab_us;
  const std::int64_t s = responsiveness_saturating_sub(send_us, grab_us);
  // Must run before last_swap_us is set below, because the test leaves out the very first swap.
  // Times above 1 s are dropped, not clamped.
  if (s <= 1'000'000 && last_swap_us != 0) server_processing.update(static_cast<double>(std::max<std::int64_t>(s, 0)), now_us);
  if (has_ack_wait) ack_wait.update(static_cast<double>(ack_wait_us), now_us);
  const double S = responsiveness_avg(capture_staleness), P = responsiveness_avg(server_processing),
               A = responsiveness_avg(ack_wait), C = responsiveness_avg(client_processing);
  const double I = static_cast<double>(client_input_delay_us);
  last_swap_us = now_us;
  last_update_us = now_us;
  no_frame_ticks = 0;
  last_staleness = S;
  last_server_processing = P;
  last_ack_wait = A;
  last_client_processing = C;
  last_client_input = I;
  // Only the larger of ack wait and client processing counts. With I 5000, S 8000, P 4000, A 3000
  // and C 6000 the result is 23 ms.
  return (I + S + P + std::max(A, C)) / 1000.0;
}

std::pair<double, double> FrameResponsivenessState::record_frame_present(std::uint32_t client_processing_us,
                                                                          std::int64_t now_us) {
  client_processing.update(static_cast<double>(client_processing_us), now_us);
  return {static_cast<double>(client_processing_us), client_processing.value};
}

std::optional<double> FrameResponsivenessState::tick_no_frame(std::int64_t now_us, std::int64_t last_input_us) {
  const std::int64_t previous_tick = last_tick_us;
  last_tick_us = now_us;
  // More than 2 s between ticks means the ticking itself stood still, so the timers restart
  // instead of reporting that time as delay. Timers still at zero stay unset.
  if (previous_tick != 0 && responsiveness_saturating_sub(now_us, previous_tick) > 2'000'000) {
    last_swap_us = now_us;
    last_update_us = now_us;
    no_frame_ticks = 0;
    if (last_server_stats_us != 0) last_server_stats_us = now_us;
    if (last_qu_swap_us != 0) last_qu_swap_us = now_us;
    return std::nullopt;
  }
  if (last_swap_us == 0 || responsiveness_saturating_sub(now_us, last_swap_us) < 1'000'000) return std::nullopt;
  const bool qu_recent = last_qu_swap_us != 0 && responsiveness_saturating_sub(now_us, last_qu_swap_us) <= 3'000'000;
  // Statistics came once and then stopped for over 3 s: the time since the last swap is the
  // estimate and grows with each tick.
  if (!qu_recent && last_server_stats_us != 0 && responsiveness_saturating_sub(now_us, last_server_stats_us) > 3'000'000)
    return static_cast<double>(responsiveness_saturating_sub(now_us, last_swap_us)) / 1000.0;
  // No new frames are expected here, so the estimate fades. Restarting last_update_us keeps this
  // idle time out of a later stall report.
  if (qu_recent || distinct_frames == 0) {
    no_frame_ticks = 0;
    last_update_us = now_us;
    bool changed = false;
    auto decay = [&changed](double &v) {
      const double d = responsiveness_decayed(v);
      if (d != v) changed = true;
      v = d;
    };
    if (responsiveness_saturating_sub(now_us, last_input_us) > 3'000'000) decay(last_client_input);
    decay(last_staleness);
    decay(last_server_processing);
    decay(last_ack_wait);
    decay(last_client_processing);
    // Once every component has settled there is nothing new to report.
    if (!changed) return std::nullopt;
    // The next swap continues from the faded values. Averages without a sample stay unset, so
    // their first sample is still taken whole.
    if (capture_staleness.has_value) capture_staleness.value = last_staleness;
    if (server_processing.has_value) server_processing.value = last_server_processing;
    if (ack_wait.has_value) ack_wait.value = last_ack_wait;
    if (client_processing.has_value) client_processing.value = last_client_processing;
    return (truncate_component(last_client_input) + truncate_component(last_staleness) +
            truncate_component(last_server_processing) +
            std::max(truncate_component(last_ack_wait), truncate_component(last_client_processing))) /
           1000.0;
  }
  // The server reports distinct frames but none arrive. Two ticks are tolerated; from the third
  // on, the time since the last update is reported.
  no_frame_ticks += 1;
  if (no_frame_ticks < 3) return std::nullopt;
  return static_cast<double>(std::max<std::int64_t>(responsiveness_saturating_sub(now_us, last_update_us), 0)) / 1000.0;
}

// After a fade the components can hold fractions that the total has dropped.
ResponsivenessSample FrameResponsivenessState::last_sample(double total_ms) const {
  return {total_ms,          last_staleness / 1000.0,         last_server_processing / 1000.0,
          last_ack_wait / 1000.0, last_client_processing / 1000.0, last_client_input / 1000.0};
}

}  // namespace zul::display::dispatch
