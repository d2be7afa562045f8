// Playout scheduling of received audio packets: the network delay statistics,
// the adaptive playout delay (the ideal delay), the discontinuities after
// which the stream is re-anchored on the pipeline clock, and counted drops.
// The player asks `schedule` for every non-header packet while it plays; the
// queued-time counter is shared with the player's sink-pad probe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace zul::features::audio {

enum class AudioDiscontinuity { None = 0, Silence = 1, BufferOverflow = 2, BufferUnderflow = 3, Overqueueing = 4 };
const char *audio_discontinuity_name(AudioDiscontinuity discontinuity) noexcept;

// Duration of one Opus packet in microseconds from its TOC byte (RFC 6716,
// section 3.1); 0 for an empty payload or a one-byte code-3 packet.
std::uint32_t opus_packet_duration_us(const std::uint8_t *data, std::size_t size) noexcept;

struct AudioScheduleDecision {
  bool play = false;          // false: a counted drop
  std::uint64_t pts_ns = 0;   // running time of the pipeline clock
  std::uint64_t duration_ns = 0;
};

class AudioScheduler {
 public:
  AudioScheduler() : queued_time_(std::make_shared<std::atomic<std::int32_t>>(0)) {}

  // Start, clearing, or a base-time change.
  void restart() noexcept;

  // `now_us`: local monotonic time; `running_now_ns`: sink clock minus base
  // time. Updates the statistics and the discontinuity state; a counted drop
  // is already counted when it returns.
  AudioScheduleDecision schedule(std::int64_t now_us, std::uint64_t running_now_ns, std::int64_t timestamp,
                                 const std::uint8_t *payload, std::size_t size);
  // Counts one drop decided by the caller (a full app source).
  void count_drop() noexcept;

  void set_silence() noexcept { discontinuity_ = AudioDiscontinuity::Silence; }
  void set_buffer_minimum_us(std::uint32_t us) noexcept { buffer_minimum_us_ = us; }
  void set_resync_interval_us(std::uint64_t us) noexcept { resync_interval_us_ = us; }
  std::uint32_t get_dropped_and_reset() noexcept;

  const std::shared_ptr<std::atomic<std::int32_t>> &queued_time() const noexcept { return queued_time_; }
  AudioDiscontinuity discontinuity() const noexcept { return discontinuity_; }
  std::uint64_t ideal_delay_ns() const noexcept { return ideal_delay_ns_; }
  std::uint64_t next_pts_ns() const noexcept { return next_pts_ns_; }
  std::uint32_t last_duration_us() const noexcept { return last_duration_us_; }
  std::uint32_t jitter_us() const noexcept { return jitter_us_; }

 private:
  std::uint32_t jitter_from_variance() const noexcept;
  std::uint64_t target_delay_us(std::uint32_t jitter) const noexcept;
  void counted_drop() noexcept;

  std::shared_ptr<std::atomic<std::int32_t>> queued_time_;
  std::uint64_t resync_interval_us_ = 10000000;
  std::uint64_t next_pts_ns_ = 0;
  double fast_mean_ = 0, fast_variance_ = 0;
  std::uint32_t fast_window_ = 8, fast_count_ = 0;
  double slow_mean_ = 0, slow_variance_ = 0;
  std::uint32_t slow_window_ = 100, slow_count_ = 0;
  std::int64_t base_offset_us_ = 0;
  // Arrival of the last packet; the time stamps of the packets a stall
  // made too late to play, [from, until).
  std::int64_t last_arrival_us_ = 0;
  std::int64_t stale_from_ = 0, stale_until_ = 0;
  std::int64_t next_update_time_us_ = 0;
  std::uint64_t ideal_delay_ns_ = 0;
  std::uint32_t buffer_minimum_us_ = 20000;
  std::uint32_t dropped_since_report_ = 0;
  std::uint32_t dropped_total_ = 0;
  std::uint32_t last_duration_us_ = 0;
  std::uint32_t jitter_us_ = 0;
  AudioDiscontinuity discontinuity_ = AudioDiscontinuity::Silence;
};

}  // namespace zul::features::audio
