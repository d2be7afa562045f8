/*
 * Decides for each arriving Opus packet whether to play it and at which running time, trading
 * delay against gaps. schedule() turns sender timestamps into lateness relative to the first
 * packet, feeds that into a fast and a slow running statistic, and derives an ideal delay from the
 * slow one. While no discontinuity is pending, packets are laid end to end from next_pts_ns_;
 * otherwise a resync picks a new start time from the ideal delay. restart() leaves a discontinuity
 * pending, so the first packet to get that far afterwards resyncs. The queue length is shared
 * through queued_time_, which schedule() reads but does not advance.
 */
#include "playback/audio_scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <zul/log.hpp>
#include <zul/core/enum_text.hpp>

namespace zul::features::audio {
namespace {

constexpr const char *kSchedulerTarget = "ZUL:audio";
// The longest arrival gap the ideal delay (capped at 1 s) could absorb.
constexpr std::int64_t kStallUs = 1000000;

// Frame length per TOC configuration, in units of 0.5 ms.
constexpr std::uint8_t kSchedulerFrameUnits[32] = {
    20, 40, 80, 120, 20, 40, 80, 120, 20, 40, 80, 120,  // SILK: 10, 20, 40, 60 ms
    20, 40, 20, 40,                                     // hybrid: 10, 20 ms
    5,  10, 20, 40, 5,  10, 20, 40, 5,  10, 20, 40, 5, 10, 20, 40,  // CELT: 2.5 ... 20 ms
};

// Running mean and variance without stored samples. Until count reaches window this is the plain
// average; after that each sample weighs 1/window, so old ones fade. The first sample sets the
// mean to itself and the variance to 0, whatever was there before. window must be at least 1.
void scheduler_update_stats(double value, std::uint32_t window, std::uint32_t &count, double &mean,
                            double &variance) {
  if (count < window) ++count;
  const double n = count;
  const double old_mean = mean;
  mean = mean + (value - mean) / n;
  variance = variance + ((value - old_mean) * (value - mean) - variance) / n;
}

// Converting an out-of-range double to an integer is undefined, so NaN becomes 0 and the extremes
// saturate. The upper literal rounds to 2^63 as a double, hence >= rather than >.
std::int64_t scheduler_truncate_mean(double mean) noexcept {
  if (std::isnan(mean)) return 0;
  if (mean >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (mean <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(mean);
}

}  // namespace

const char *audio_discontinuity_name(AudioDiscontinuity discontinuity) noexcept {
  static constexpr auto kDiscontinuityTexts = zul::enum_texts<AudioDiscontinuity>({
      {AudioDiscontinuity::None, "None"},
      {AudioDiscontinuity::Silence, "Silence"},
      {AudioDiscontinuity::BufferOverflow, "BufferOverflow"},
      {AudioDiscontinuity::BufferUnderflow, "BufferUnderflow"},
      {AudioDiscontinuity::Overqueueing, "Overqueueing"},
  });
  static_assert(kDiscontinuityTexts.covers(AudioDiscontinuity::None, AudioDiscontinuity::Overqueueing));
  return kDiscontinuityTexts.c_str(discontinuity, "None");
}

// The top five bits of the first byte select the frame length, the low two the frame count. For
// example, 0x7B is configuration 15 (40 units, 20 ms) with code 3; a second byte of 0x03 then
// gives 3 frames, 60000 usec. Returns 0 for an empty packet, a missing count byte or a count of
// zero.
std::uint32_t opus_packet_duration_us(const std::uint8_t *data, std::size_t size) noexcept {
  if (size == 0) return 0;
  const std::uint8_t toc = data[0];
  const std::uint32_t code = toc & 0x3;
  if (code == 3 && size < 2) return 0;
  const std::uint32_t frame_us = kSchedulerFrameUnits[toc >> 3] * 500u;
  std::uint32_t frames = 1;
  if (code == 1 || code == 2)
    frames = 2;
  else if (code == 3)
    frames = data[1] & 0x3F;
  return frame_us * frames;
}

// Restarts the timeline but keeps the statistics, base offset and ideal delay, so the next resync
// starts from what is already known of the network.
void AudioScheduler::restart() noexcept {
  next_pts_ns_ = 0;
  stale_from_ = stale_until_ = 0;
  dropped_total_ = 0;
  discontinuity_ = AudioDiscontinuity::Silence;
  queued_time_->store(0);
}

std::uint32_t AudioScheduler::get_dropped_and_reset() noexcept { return std::exchange(dropped_total_, 0); }

// Two counters because they are cleared separately: one by the status and resync logs, the other
// by get_dropped_and_reset() and restart().
void AudioScheduler::counted_drop() noexcept {
  ++dropped_since_report_;
  ++dropped_total_;
}

void AudioScheduler::count_drop() noexcept { counted_drop(); }

// Three standard deviations, rounded to the nearest microsecond. The negated comparison also sends
// NaN to 0.
std::uint32_t AudioScheduler::jitter_from_variance() const noexcept {
  const double j = 3.0 * std::sqrt(slow_variance_) + 0.5;
  if (!(j > 0.0)) return 0;
  if (j >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(j);
}

// Adds 1 ms of margin, applies the configured minimum, rounds up to 10 ms and caps at 1 s. A
// jitter of 12345 with a smaller minimum gives 13345, then 20000. The sum is 64-bit so that a
// saturated jitter cannot wrap.
std::uint64_t AudioScheduler::target_delay_us(std::uint32_t jitter) const noexcept {
  std::uint64_t t = std::max<std::uint64_t>(std::uint64_t{jitter} + 1000, buffer_minimum_us_);
  t = (t + 9999) / 10000 * 10000;
  return std::min<std::uint64_t>(t, 1000000);
}

AudioScheduleDecision AudioScheduler::schedule(std::int64_t now_us, std::uint64_t running_now_ns,
                                               std::int64_t timestamp, const std::uint8_t *payload,
                                               std::size_t size) {
  const std::uint64_t earliest = running_now_ns + 1000000;
  last_duration_us_ = opus_packet_duration_us(payload, size);
  const std::uint64_t duration_ns = std::uint64_t{last_duration_us_} * 1000;

  if (base_offset_us_ == 0) base_offset_us_ = now_us - timestamp;
  const double d = static_cast<double>(now_us - (timestamp + base_offset_us_));

  // After a stall longer than any delay the player keeps (nothing arrived
  // for a second: a network outage or a stalled connection), a reliable
  // transport delivers what was sent meanwhile in one burst. Played, those
  // packets would add their lateness to the delay for as long as the stream
  // lasts (seconds of sound behind the picture), and taken into the
  // statistics they would pass for jitter and raise the ideal delay to its
  // cap. What was sent so long ago that it can no longer play within the
  // ideal delay is dropped instead, unseen by the statistics.
  const std::int64_t since_last_us = last_arrival_us_ != 0 ? now_us - last_arrival_us_ : 0;
  last_arrival_us_ = now_us;
  if (since_last_us >= kStallUs) {
    // With a lateness of 1600000, a mean of 5000 and an ideal delay of 100000, late_us is 1495000,
    // and timestamps in that span from this packet on are dropped. A sender that merely paused is
    // not late, so its packets pass.
    const std::int64_t late_us = static_cast<std::int64_t>(d) - scheduler_truncate_mean(slow_mean_) -
                                 static_cast<std::int64_t>(ideal_delay_ns_ / 1000);
    if (late_us > 0) {
      stale_from_ = timestamp;
      stale_until_ = timestamp + late_us;
      ZUL_LOG_INFO(kSchedulerTarget,
                   "Playback after a stall of {} usec: dropping the {} usec of audio that arrive too late to play",
                   since_last_us, late_us);
    }
  }
  if (timestamp >= stale_from_ && timestamp < stale_until_) {
    counted_drop();
    return {};
  }

  scheduler_update_stats(d, fast_window_, fast_count_, fast_mean_, fast_variance_);
  // The fast statistic sees outliers too, but the slow one takes only samples within three
  // deviations of the fast mean, so a lone spike does not raise the ideal delay.
  if (3.0 * std::sqrt(fast_variance_) >= std::abs(d - fast_mean_))
    scheduler_update_stats(d, slow_window_, slow_count_, slow_mean_, slow_variance_);

  const std::int32_t q = queued_time_->load();

  if (now_us >= next_update_time_us_) {
    const std::uint32_t j = jitter_from_variance();
    jitter_us_ = j;
    const std::uint64_t t_ns = target_delay_us(j) * 1000;
    // Rises to the target at once but falls only halfway per update: from 200 ms towards 100 ms it
    // goes to 150, then 125.
    ideal_delay_ns_ = ideal_delay_ns_ < t_ns ? t_ns : (ideal_delay_ns_ + t_ns) / 2;
    next_update_time_us_ = now_us + static_cast<std::int64_t>(resync_interval_us_);
    ZUL_LOG_INFO(kSchedulerTarget,
                 "Playback current status: ideal-delay = {} usec, jitter = {} usec, buffer-min = {} usec, "
                 "queue-length = {} usec, discontinuity = {}, dropped-packets = {}",
                 ideal_delay_ns_ / 1000, j, buffer_minimum_us_, q, audio_discontinuity_name(discontinuity_),
                 dropped_since_report_);
    dropped_since_report_ = 0;
  }

  // Hysteresis: dropping starts above 2 s and, once Overqueueing is set, goes on until the queue
  // is down to 1 s. The state is still pending then, so the next packet resyncs.
  if (q > 2000000) {
    if (discontinuity_ == AudioDiscontinuity::None) {
      ZUL_LOG_INFO(kSchedulerTarget,
                   "Playback pipeline overqueueing: overflow = {} usec, ideal-delay = {} usec, jitter = {} usec, "
                   "queue-length = {} usec",
                   (static_cast<std::int64_t>(next_pts_ns_) - static_cast<std::int64_t>(running_now_ns)) / 1000,
                   ideal_delay_ns_ / 1000, jitter_us_, q);
      discontinuity_ = AudioDiscontinuity::Overqueueing;
    }
    counted_drop();
    return {};
  }
  if (q > 1000000 && discontinuity_ == AudioDiscontinuity::Overqueueing) {
    counted_drop();
    return {};
  }

  if (q == 0 && discontinuity_ == AudioDiscontinuity::None && earliest > next_pts_ns_) {
    ZUL_LOG_DEBUG(kSchedulerTarget, "Playback discontinuity detected: underflow = {} usec, ideal-delay = {} usec",
                  (earliest - next_pts_ns_) / 1000, ideal_delay_ns_ / 1000);
    discontinuity_ = AudioDiscontinuity::BufferUnderflow;
  }

  std::uint64_t pts = 0;
  bool scheduled = false;
  if (discontinuity_ == AudioDiscontinuity::None) {
    // A packet may start at most two ideal delays (or two packet lengths, if longer) after
    // earliest: with 100 ms and 20 ms packets, up to 200 ms.
    const std::uint64_t m = std::max(duration_ns, ideal_delay_ns_);
    if (next_pts_ns_ <= earliest + 2 * m) {
      pts = next_pts_ns_;
      scheduled = true;
    } else {
      ZUL_LOG_DEBUG(kSchedulerTarget,
                    "Playback discontinuity detected: overflow = {} usec, max-delay = {} usec, queue-length = {} "
                    "usec, ideal-delay = {} usec",
                    (next_pts_ns_ - earliest) / 1000, 2 * m / 1000, q, ideal_delay_ns_ / 1000);
      discontinuity_ = AudioDiscontinuity::BufferOverflow;
    }
  }

  if (!scheduled) {
    // A resync may start neither in the past nor before the end of the last scheduled packet.
    const std::int64_t base = static_cast<std::int64_t>(std::max(next_pts_ns_, earliest));
    const std::uint32_t j = jitter_from_variance();
    jitter_us_ = j;
    const std::uint64_t t_ns = target_delay_us(j) * 1000;
    const std::uint64_t b = ideal_delay_ns_ < t_ns ? t_ns : (ideal_delay_ns_ + t_ns) / 2;
    // A packet later than average gets that much less delay: with b at 100 ms, a mean of 5000 and
    // d of 25000, it starts 80 ms after earliest.
    const std::int64_t shift_us = scheduler_truncate_mean(slow_mean_) - static_cast<std::int64_t>(d);
    const std::int64_t candidate = static_cast<std::int64_t>(earliest + b) + shift_us * 1000;
    // Too late even to overlap the allowed start. The discontinuity stays pending, so the
    // following packet tries again; after an overflow this drains the excess.
    if (candidate + static_cast<std::int64_t>(duration_ns) < base) {
      counted_drop();
      return {};
    }
    pts = static_cast<std::uint64_t>(std::max(base, candidate));
    ideal_delay_ns_ = b;
    next_update_time_us_ = now_us + static_cast<std::int64_t>(resync_interval_us_);
    ZUL_LOG_DEBUG(kSchedulerTarget,
                  "Playback resync after {} discontinuity: gap = {} usec, new-delay = {} usec, ideal-delay = {} "
                  "usec, jitter = {} usec, queue-length = {} usec, dropped-packets = {}",
                  audio_discontinuity_name(discontinuity_),
                  (static_cast<std::int64_t>(pts) - static_cast<std::int64_t>(next_pts_ns_)) / 1000,
                  (pts - earliest) / 1000, b / 1000, j, q, dropped_since_report_);
    dropped_since_report_ = 0;
    discontinuity_ = AudioDiscontinuity::None;
  }

  // Reached only by scheduled packets, so a dropped one does not advance the timeline.
  next_pts_ns_ = pts + duration_ns;
  return AudioScheduleDecision{true, pts, duration_ns};
}

}  // namespace zul::features::audio
