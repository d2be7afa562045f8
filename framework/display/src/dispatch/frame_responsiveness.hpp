// The client's running estimate of how long a change on the remote desktop
// takes to become visible: client input delay + capture staleness + server
// processing + max(ack wait, client processing), each a time-decayed average
// in microseconds. Single-threaded (the SDK thread's main context).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zul::display::dispatch {

struct TimeDecayedAverage {
  static constexpr double kTimeConstantUs = 2'000'000.0;
  bool has_value = false;
  double value = 0.0;
  std::int64_t last_update_us = 0;
  void update(double sample, std::int64_t now_us);
};

// Toward zero to whole microseconds; NaN gives 0, beyond 64 bits saturates.
double truncate_component(double us);

// What the channel records after a swap: the total and the five
// components, in milliseconds.
struct ResponsivenessSample {
  double total_ms = 0;
  double staleness_ms = 0, server_processing_ms = 0, ack_wait_ms = 0, client_processing_ms = 0,
         client_input_ms = 0;
};

struct FrameResponsivenessState {
  TimeDecayedAverage capture_staleness, server_processing, ack_wait, client_processing;
  // Last components (whole µs).
  double last_staleness = 0, last_server_processing = 0, last_ack_wait = 0, last_client_processing = 0,
         last_client_input = 0;
  std::int64_t previous_grab_us = 0;
  std::int64_t last_swap_us = 0, last_qu_swap_us = 0, last_update_us = 0, last_server_stats_us = 0,
               last_tick_us = 0;
  std::uint32_t no_frame_ticks = 0;
  std::uint32_t distinct_frames = 0, undelivered_frames = 0;

  // Total in ms.
  double on_swap(std::int64_t send_us, std::int64_t grab_us, bool has_ack_wait, std::uint32_t ack_wait_us,
                 std::uint32_t client_input_delay_us, std::int64_t last_input_us, std::int64_t now_us);
  // (sample, new average) in µs.
  std::pair<double, double> record_frame_present(std::uint32_t client_processing_us, std::int64_t now_us);
  std::optional<double> tick_no_frame(std::int64_t now_us, std::int64_t last_input_us);
  void record_server_stats(std::uint32_t distinct, std::uint32_t undelivered, std::int64_t now_us) {
    distinct_frames = distinct;
    undelivered_frames = undelivered;
    last_server_stats_us = now_us;
  }
  ResponsivenessSample last_sample(double total_ms) const;
};

}  // namespace zul::display::dispatch
