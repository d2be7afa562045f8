/*
 * Queues decoded frames and decides at each pull which of them are due. A push notes the arrival
 * timing of content frames and appends; a pull either hands out the whole queue or, once the
 * offset between server and local clock is known, releases the frames whose grab time has reached
 * a deadline. That deadline lies behind the present by a buffer that is fixed, follows measured
 * lateness or follows the audio delay. The timing data sits in one ProviderState, and the helpers
 * working on it expect their caller to hold ProviderLock. FrameProvider is a counted handle on
 * this state, and the C functions at the end wrap it.
 */
#include <zul/display/pipeline/frame_provider.hpp>

#include <glib.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/display/pipeline/jitter_stats.hpp>
#include <zul/log.hpp>

namespace zul::display::pipeline {
namespace {

using i64 = std::int64_t;
constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();
// Times here are in microseconds. This is both the span of the timing statistics and the least
// time between two statistics log lines.
constexpr i64 kStatsWindowUs = 10'000'000;
constexpr i64 kAudioWindowUs = 2'000'000;
// Percentiles of the clock samples are not used for an offset until this many have been collected.
constexpr std::size_t kClockLockSamples = 12;
// Upper bound for the adaptive buffer, applied as well when audio sync falls back to smooth
// control. A fixed buffer is not cut to it.
constexpr i64 kMaxSmoothBufferUs = 70000;
constexpr i64 kRecentIntervals = 8;

// Server times are a peer's numbers: every sum and difference with them
// saturates in 64 bits.
i64 fp_add(i64 a, i64 b) noexcept {
  i64 r;
  // An overflowing sum can only leave the range in the direction of b, so the sign of b selects
  // the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
i64 fp_sub(i64 a, i64 b) noexcept {
  i64 r;
  // Subtracting a negative b overflows upwards, a positive one downwards; the test is therefore
  // the mirror image of the one in fp_add.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
i64 fp_abs_diff_gt(i64 a, i64 b, i64 limit) noexcept {
  // |a - b| > limit without overflow.
  const i64 d = fp_sub(a, b);
  // The limit itself does not count as exceeded: with 50000, a difference of 50000 gives 0 and
  // 50001 gives 1.
  return d > limit || d < -limit;
}
// Times above the signed range are clamped, since a plain cast would turn them into negative
// times.
i64 fp_server_time(std::uint64_t t) noexcept { return t > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<i64>(t); }
// Float to integer with saturation, NaN giving 0.
i64 fp_to_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  // The constant is 2^63, which a double holds exactly, while the largest 64-bit integer has no
  // exact double. Casting 2^63 or more would be undefined, hence the >=.
  if (v >= 9.2233720368547758e18) return kI64Max;
  if (v <= -9.2233720368547758e18) return kI64Min;
  return static_cast<i64>(v);
}

// The content frame that arrived last. arrival is local time and grab is server time, so the two
// are compared through a clock offset or as differences.
struct LastPushed {
  i64 arrival;
  i64 grab;
  std::uint64_t frame_id;
};
// at is the time of the pull that released the frame, not the time it appeared on screen.
struct LastPresented {
  i64 at;
  std::uint64_t frame_id;
};

struct ProviderState {
  SmoothPlaybackMode smooth_mode;
  // Shortest queue left behind by a holding pull since the last statistics line; empty when there
  // was none.
  std::optional<std::size_t> min_queue_len;
  // The audio clock reading seen last, kept so that an unchanged reading is not sampled again at
  // every pull.
  std::optional<i64> last_audio_clock;
  std::optional<i64> locked_audio_offset;
  zul::metrics::Histogram sync_histogram;
  std::optional<LastPushed> last_pushed;
  std::optional<i64> last_pull_us;
  std::optional<LastPresented> last_presented;
  std::deque<DecompressedFrame> queue;
  JitterStats audio_offsets{kAudioWindowUs};
  JitterStats input_jitter{kStatsWindowUs}, grab_interval{kStatsWindowUs}, clock_offsets{kStatsWindowUs},
      frame_interval{kStatsWindowUs}, pull_interval{kStatsWindowUs}, lateness{kStatsWindowUs};
  std::deque<i64> recent_intervals;
  // Offsets are server time minus local time: adding one to a local time gives the matching server
  // time.
  SharedServerClock server_clock;
  SharedServerClock audio_clock;
  i64 buffer_us = kInitialBufferUs;
  std::uint64_t presentation_delay_us = 0;
  bool presentation_estimated = false;
  i64 audio_retry_at_us = 0;
  i64 stats_since_us = 0;
  std::optional<DisplayLayout> pending_layout;
  std::uint32_t frames_since_stats = 0;
  bool smooth_enabled = false;
  bool audio_sync_enabled = false;
  bool audio_locked = false;
  // These two flags remember that a warning is active, so it is logged once per crossing and not
  // at every pull.
  bool warned_holding_video = false;
  bool warned_past_limit = false;
};

}  // namespace
}  // namespace zul::display::pipeline

struct _ZulFrameProvider {
  std::atomic<unsigned> refs{1};
  std::mutex mutex;
  // Written and read with the mutex held, through ProviderLock.
  bool poisoned = false;  // an operation failed while it held the mutex
  zul::display::pipeline::MonotonicClock now;
  zul::display::pipeline::ProviderState state;
};

struct _ZulPullResult {
  zul::display::pipeline::PullResult result;
};

namespace zul::display::pipeline {
namespace {

// Holds the state mutex for one operation; an exception leaving the
// operation marks the state poisoned, and later holders carry on with it.
class ProviderLock {
 public:
  // The members are initialised in the order of their declaration, so the mutex is already held
  // when poisoned is read.
  explicit ProviderLock(ZulFrameProvider &p) : p_(p), lock_(p.mutex), exceptions_(std::uncaught_exceptions()) {
    if (p_.poisoned) ZUL_LOG_WARN(kFrameProviderTarget, "Frame provider state mutex was poisoned, recovering");
  }
  ~ProviderLock() {
    // Comparing counts singles out an exception that began during this operation; one already
    // unwinding when the lock was taken does not poison the state. lock_ is released after this
    // body, so the write is still under the mutex.
    if (std::uncaught_exceptions() > exceptions_) p_.poisoned = true;
  }
  ProviderLock(const ProviderLock &) = delete;
  ProviderLock &operator=(const ProviderLock &) = delete;
  ProviderState &state() noexcept { return p_.state; }

 private:
  ZulFrameProvider &p_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

std::vector<i64> fp_recent(const ProviderState &s) { return {s.recent_intervals.begin(), s.recent_intervals.end()}; }
// Callers take a result of 0 or less to mean that no cadence is known yet.
i64 fp_cadence(const ProviderState &s) { return recent_cadence(fp_recent(s)); }

// Quality-update frames do not count towards a backlog. is_qu_only takes the frame's mutex while
// the provider's is held, so code holding a frame's mutex must not call into the provider.
std::size_t fp_content_count(const ProviderState &s) {
  std::size_t n = 0;
  for (const auto &f : s.queue)
    if (!f.is_qu_only()) ++n;
  return n;
}

// Audio sync may hold frames for the whole audio delay, so the limit grows by the frames that fit
// into the buffer. A buffer of 100000us at a cadence of 16667us adds 5.
std::size_t fp_queue_limit(const ProviderState &s) {
  if (s.audio_locked) {
    const i64 cadence = fp_cadence(s);
    if (cadence > 0) return static_cast<std::size_t>(s.buffer_us / cadence) + kQueueOverflowLimit;
  }
  return kQueueOverflowLimit;
}

// Drops the queue and the measurements tied to it. The clock offsets, the pull interval, the
// buffer and the audio lock stay, so holding can go on right after a reset without a new clock
// lock.
void fp_reset(ProviderState &s) {
  s.queue.clear();
  s.audio_offsets.clear();
  s.input_jitter.clear();
  s.grab_interval.clear();
  s.clock_offsets.clear();
  s.frame_interval.clear();
  s.lateness.clear();
  s.recent_intervals.clear();
  s.min_queue_len.reset();
  s.last_pushed.reset();
  s.last_presented.reset();
  s.presentation_delay_us = 0;
  s.presentation_estimated = false;
  s.stats_since_us = 0;
  s.frames_since_stats = 0;
}

void fp_record_arrival(ProviderState &s, const DecompressedFrame &frame, i64 now) {
  const i64 g = fp_server_time(frame.server_grab_time());
  const std::uint64_t id = frame.frame_id();
  const i64 cadence = fp_cadence(s);
  // Four times the usual spacing, or 250ms while that is unknown, separates a normal interval from
  // a pause. A cadence of 16000us gives 64000us.
  const i64 cap = cadence > 0 ? (cadence > kI64Max / 4 ? kI64Max : 4 * cadence) : 250000;
  if (!s.last_pushed) {
    s.last_pushed = LastPushed{now, g, id};
    return;
  }
  const LastPushed prev = *s.last_pushed;
  const i64 d = fp_sub(g, prev.grab);
  const bool gap = d > cap;
  // A pause or a first frame says nothing about network timing, so both skip the jitter, clock and
  // lateness samples below.
  const bool restart = !gap && frame.is_first_frame();
  // Ids that did not arrive share the elapsed time: going from id 10 to 13 with grabs 48000us
  // apart records 16000us. An equal or lower id counts as one step, which also avoids a division
  // by zero.
  std::uint64_t steps = id < prev.frame_id ? 0 : id - prev.frame_id;
  if (steps == 0) steps = 1;
  i64 interval = steps > static_cast<std::uint64_t>(kI64Max) ? 0 : d / static_cast<i64>(steps);
  if (interval > cap) interval = cap;
  s.grab_interval.record(now, interval);
  s.recent_intervals.push_back(interval);
  while (static_cast<i64>(s.recent_intervals.size()) > kRecentIntervals) s.recent_intervals.pop_front();
  // Stored before the early return, so the frame after a pause is measured from this one and not
  // from the far side of the pause.
  s.last_pushed = LastPushed{now, g, id};
  if (gap || restart) return;
  // Local spacing minus server spacing: frames grabbed 16000us apart that arrive 20000us apart
  // give 4000us, and a frame that catches up gives a negative value.
  s.input_jitter.record(now, fp_sub(fp_sub(now, prev.arrival), d));
  s.clock_offsets.record(now, fp_sub(g, now));
  // How much later the frame came than the clock estimate predicts. With g - now at -9000 and an
  // offset of -5000, the frame is 4000us late.
  if (auto o = s.server_clock->offset()) s.lateness.record(now, fp_add(fp_sub(now, g), *o));
}

// Turns audio clock readings into a steady offset. When the audio clock has no offset, the samples
// and the locked value are dropped too, which makes fp_audio_control fall back.
void fp_track_audio(ProviderState &s, i64 now) {
  const auto a = s.audio_clock->offset();
  if (!a) {
    s.locked_audio_offset.reset();
    s.last_audio_clock.reset();
    s.audio_offsets.clear();
    return;
  }
  if (s.last_audio_clock != a) {
    // After a jump of more than 50ms the old samples would distort the percentile. The locked
    // offset stays in use until enough new samples are in.
    if (s.last_audio_clock && fp_abs_diff_gt(*a, *s.last_audio_clock, 50000)) s.audio_offsets.clear();
    s.last_audio_clock = a;
    s.audio_offsets.record(now, *a);
  }
  if (s.audio_offsets.size() >= kClockLockSamples) {
    const i64 p = fp_to_i64(s.audio_offsets.percentile(0.95));
    const i64 h = half_pull_interval(s.pull_interval);
    // The locked value moves only when the new one differs by more than half a pull interval, so
    // small wobbles do not shift playout.
    if (!(s.locked_audio_offset && !fp_abs_diff_gt(p, *s.locked_audio_offset, h))) s.locked_audio_offset = p;
  }
}

void fp_estimate_clock(ProviderState &s, i64 now) {
  // Transit delay makes g - now smaller, so a high percentile follows the fastest deliveries while
  // leaving out the top outliers. The caller has checked that there are enough samples.
  const i64 p = fp_to_i64(s.clock_offsets.percentile(0.95));
  const i64 h = half_pull_interval(s.pull_interval);
  const auto o = s.server_clock->offset();
  if (!o) {
    s.server_clock->set_offset(p);
    // The statistics period starts at the lock, so the first line does not follow at once.
    s.stats_since_us = now;
    if (s.smooth_mode.kind == SmoothPlaybackMode::Kind::Adaptive) s.buffer_us = min_buffer(s.pull_interval);
    ZUL_LOG_INFO(kFrameProviderTarget, "Smooth playback locked: offset={}us, buffer={}us", p, s.buffer_us);
    return;
  }
  if (!fp_abs_diff_gt(p, *o, h)) return;
  s.server_clock->set_offset(p);
  if (s.audio_locked) {
    // While audio is locked, the buffer moves along with the offset so that the deadline stays
    // where it was. An offset going from -5000 to 3000 turns a buffer of 80000 into 88000, and
    // offset minus buffer is -85000 both times, unless a clamp applies.
    i64 b = fp_add(fp_sub(s.buffer_us, *o), p);
    b = std::min(b, audio_delay_limit(s.pull_interval));
    s.buffer_us = b < 0 ? 0 : b;
  }
}

// A fixed buffer is applied as it is. An adaptive one aims at the lateness that 90 percent of
// frames stay within plus half a pull interval: 20000us and 8000us give 28000us, subject to the
// minimum and the 70000us cap.
void fp_smooth_control(ProviderState &s) {
  if (s.smooth_mode.kind == SmoothPlaybackMode::Kind::Fixed) {
    s.buffer_us = s.smooth_mode.fixed_buffer_us;
    return;
  }
  const i64 m = min_buffer(s.pull_interval);
  i64 target = m;
  // With no lateness samples, or a median grab interval above 100ms, the target stays at the
  // minimum buffer.
  if (!s.lateness.empty() && s.grab_interval.percentile(0.5) <= 100000) {
    target = fp_add(fp_to_i64(s.lateness.percentile(0.9)), half_pull_interval(s.pull_interval));
    target = target < m ? m : std::min(target, kMaxSmoothBufferUs);
  }
  s.buffer_us = ramp_buffer(s.buffer_us, target);
}

void fp_warn_on_deep_audio(ProviderState &s, i64 delay) {
  // Width of the band between raising and clearing a warning. With half a pull interval of 8000us,
  // the first warning comes above 150000us and clears below 134000us.
  const i64 c = 2 * half_pull_interval(s.pull_interval);
  const i64 limit = audio_delay_limit(s.pull_interval);
  if (delay > 150000 && !s.warned_holding_video) {
    s.warned_holding_video = true;
    ZUL_LOG_WARN(kFrameProviderTarget,
                 "Audio sync holds video {}ms to follow the audio delay, input will feel sluggish", delay / 1000);
  } else if (s.warned_holding_video && delay < 150000 - c) {
    s.warned_holding_video = false;
    ZUL_LOG_INFO(kFrameProviderTarget, "Audio sync delay back to {}ms", delay / 1000);
  }
  if (delay > limit && !s.warned_past_limit) {
    s.warned_past_limit = true;
    ZUL_LOG_WARN(kFrameProviderTarget, "Audio delay of {}ms is past the {}ms limit, video plays ahead of audio",
                 delay / 1000, limit / 1000);
  } else if (s.warned_past_limit && delay < limit - c) {
    s.warned_past_limit = false;
  }
}

// Steers the buffer towards the audio delay, the server offset minus the audio offset. If either
// is missing or the difference is negative, smooth control takes over.
void fp_audio_control(ProviderState &s, i64 now) {
  const auto o = s.server_clock->offset();
  const auto x = s.locked_audio_offset;
  if (!o || !x || fp_sub(*o, *x) < 0) {
    if (s.audio_locked) {
      s.audio_locked = false;
      s.warned_holding_video = false;
      // An audio buffer may exceed what smooth playback allows, so it is cut at once and not left
      // to the ramp.
      s.buffer_us = std::min(s.buffer_us, kMaxSmoothBufferUs);
      // Waits two seconds before locking again, so that a flickering audio clock does not switch
      // the mode back and forth.
      s.audio_retry_at_us = fp_add(now, 2'000'000);
      s.warned_past_limit = false;
      const std::string delay = o && x ? fmt::format("Some({})", fp_sub(*o, *x)) : std::string("None");
      ZUL_LOG_INFO(kFrameProviderTarget, "Audio sync fallback: audio_delay={}us buffer={}us", delay, s.buffer_us);
    }
    fp_smooth_control(s);
    return;
  }
  const i64 delay = fp_sub(*o, *x);
  // Past the limit the buffer stops growing and video runs ahead of the audio. The full delay
  // still goes to the warning check below.
  const i64 target = std::min(delay, audio_delay_limit(s.pull_interval));
  if (!s.audio_locked) {
    if (now < s.audio_retry_at_us) {
      fp_smooth_control(s);
      return;
    }
    s.audio_locked = true;
    // The first lock sets the buffer directly; later changes go through ramp_buffer.
    s.buffer_us = target;
    ZUL_LOG_INFO(kFrameProviderTarget, "Audio sync locked: buffer={}us", target);
  } else {
    s.buffer_us = ramp_buffer(s.buffer_us, target);
  }
  fp_warn_on_deep_audio(s, delay);
}

// The result points into frames and is null when the vector is empty or holds quality updates
// alone.
const DecompressedFrame *fp_newest_content(const std::vector<DecompressedFrame> &frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (!it->is_qu_only()) return &*it;
  return nullptr;
}

void fp_sync_sample(ProviderState &s, const std::vector<DecompressedFrame> &taken, i64 now) {
  if (s.sync_histogram.is_noop() || !s.audio_sync_enabled) return;
  const DecompressedFrame *f = fp_newest_content(taken);
  const auto a = s.audio_clock->offset();
  if (!f || !a) return;
  // Adding 5 seconds lets negative differences fit into an unsigned range: 5000000 means video and
  // audio are level, and video 20000us ahead is recorded as 4980000.
  i64 v = fp_add(fp_add(fp_sub(now, fp_server_time(f->server_grab_time())), *a), 5'000'000);
  v = std::clamp<i64>(v, 0, 4294967295);
  s.sync_histogram.record(static_cast<double>(v));
}

// Records the time between released content frames, divided by the id distance as on arrival:
// 50000us from id 7 to 9 gives 25000us per frame.
void fp_presented_interval(ProviderState &s, const std::vector<DecompressedFrame> &taken, i64 now) {
  const DecompressedFrame *f = fp_newest_content(taken);
  if (!f) return;
  const std::uint64_t id = f->frame_id();
  if (s.last_presented) {
    std::uint64_t steps = id < s.last_presented->frame_id ? 0 : id - s.last_presented->frame_id;
    if (steps == 0) steps = 1;
    const i64 dt = fp_sub(now, s.last_presented->at);
    s.frame_interval.record(now, steps > static_cast<std::uint64_t>(kI64Max) ? 0 : dt / static_cast<i64>(steps));
  }
  s.last_presented = LastPresented{now, id};
}

std::string fp_ms(double us, int decimals) { return fmt::format("{:.{}f}", us / 1000.0, decimals); }
std::string fp_var(double us2) { return fmt::format("{:.1f}", us2 / 1'000'000.0); }

void fp_maybe_log_stats(ProviderState &s, i64 now) {
  if (fp_sub(now, s.stats_since_us) < kStatsWindowUs) return;
  s.stats_since_us = now;
  const std::uint32_t n = s.frames_since_stats;
  s.frames_since_stats = 0;
  if (n == 0) {
    ZUL_LOG_INFO(kFrameProviderTarget, "Smooth playback idle: buffer={}ms queue={}", fp_ms(static_cast<double>(s.buffer_us), 1),
                 s.queue.size());
  } else {
    const char *sync = !s.audio_sync_enabled ? "off" : s.audio_locked ? "locked" : "fallback";
    std::string audio_delay = "n/a";
    if (auto o = s.server_clock->offset(); o && s.locked_audio_offset)
      audio_delay = fp_ms(static_cast<double>(fp_sub(*o, *s.locked_audio_offset)), 1) + "ms";
    auto series = [](const JitterStats &j, int mean_decimals) {
      return fmt::format("max={}ms, mean={}ms, var={}ms²", fp_ms(static_cast<double>(j.max()), 1),
                         fp_ms(j.mean(), mean_decimals), fp_var(j.variance()));
    };
    ZUL_LOG_INFO(kFrameProviderTarget,
                 "Smooth playback stats (last 10s): input_jitter({}) grab_interval({}) frame_interval({}) "
                 "pull_interval({}) lateness(p{}={}ms, max={}ms, n={}) presentation={}ms{} sync={} audio_delay={} "
                 "buffer={}ms queue={}",
                 series(s.input_jitter, 1), series(s.grab_interval, 2), series(s.frame_interval, 2),
                 series(s.pull_interval, 2), 90, fp_ms(s.lateness.percentile(0.9), 1),
                 fp_ms(static_cast<double>(s.lateness.max()), 1), s.lateness.size(),
                 fp_ms(static_cast<double>(s.presentation_delay_us), 1),
                 s.presentation_estimated ? " (estimated)" : "", sync, audio_delay,
                 fp_ms(static_cast<double>(s.buffer_us), 1), s.queue.size());
    // If the shortest queue spans more time than one frame plus the buffer, frames are waiting
    // longer than the buffer explains. With 8 frames at 16000us and a buffer of 50000us, 128000
    // exceeds 66000 and the warning is logged.
    const i64 g = fp_to_i64(s.grab_interval.percentile(0.5));
    if (g > 0 && s.min_queue_len) {
      const i64 q = static_cast<i64>(*s.min_queue_len);
      // q x G > G + buffer, in 128 bits: q and G are both unbounded by the peer.
      if (static_cast<__int128>(q) * g > static_cast<__int128>(g) + s.buffer_us)
        ZUL_LOG_WARN(kFrameProviderTarget,
                     "Playout queue never drained below {} frames against a {}us buffer, the server clock estimate "
                     "is likely low",
                     q, s.buffer_us);
    }
  }
  // Also cleared after an idle period, so each minimum describes a single period.
  s.min_queue_len.reset();
}

std::vector<DecompressedFrame> fp_take_all(ProviderState &s) {
  std::vector<DecompressedFrame> out(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.end()));
  // The queue still holds moved-from handles at this point and must be emptied before anyone reads
  // it again.
  s.queue.clear();
  return out;
}

std::vector<DecompressedFrame> fp_holding_selection(ProviderState &s, i64 now) {
  std::vector<DecompressedFrame> taken;
  const auto o = s.server_clock->offset();
  if (!o) {
    fp_maybe_log_stats(s, now);
    return taken;
  }
  // The deadline is in server time. For now = 1000000, an offset of -5000, half a pull interval of
  // 8000 and a buffer of 30000 it is 973000. The half interval releases a frame at the pull
  // nearest to its due time.
  const i64 deadline = fp_sub(fp_add(fp_add(now, *o), half_pull_interval(s.pull_interval)), s.buffer_us);
  // Stops at the first frame that is not due, so frames leave in the order they were pushed even
  // if a later one has an earlier grab time.
  while (!s.queue.empty() && fp_server_time(s.queue.front().server_grab_time()) <= deadline) {
    taken.push_back(std::move(s.queue.front()));
    s.queue.pop_front();
  }
  // Grab times far ahead of the deadline would hold the queue indefinitely, so too many content
  // frames with nothing due release everything.
  if (taken.empty()) {
    const std::size_t content = fp_content_count(s);
    if (content > fp_queue_limit(s)) {
      ZUL_LOG_WARN(kFrameProviderTarget, "Queue overflow ({} frames), draining", content);
      taken = fp_take_all(s);
    }
  }
  fp_sync_sample(s, taken, now);
  fp_presented_interval(s, taken, now);
  // Taken after the release, so it measures what remained waiting.
  s.min_queue_len = s.min_queue_len ? std::min(*s.min_queue_len, s.queue.size()) : s.queue.size();
  fp_maybe_log_stats(s, now);
  return taken;
}

// Chooses between passing everything through and holding frames. With both features off no timing
// is touched. Otherwise the pull interval is recorded first, because the clock, buffer and
// deadline steps all read it.
std::vector<DecompressedFrame> fp_select(ProviderState &s, i64 now) {
  if (!s.smooth_enabled && !s.audio_sync_enabled) return fp_take_all(s);
  if (s.last_pull_us) s.pull_interval.record(now, fp_sub(now, *s.last_pull_us));
  s.last_pull_us = now;
  s.lateness.expire(now);
  if (s.audio_sync_enabled) fp_track_audio(s, now);

  bool pass_through = false;
  if (s.clock_offsets.size() < kClockLockSamples) {
    // With too few samples but an offset from before, for example after a reset, holding continues
    // on that offset.
    if (!s.server_clock->offset()) pass_through = true;
  } else {
    fp_estimate_clock(s, now);
  }
  if (!pass_through) {
    if (s.audio_sync_enabled) fp_audio_control(s, now);
    else fp_smooth_control(s);
    // With audio sync alone and no lock there is nothing to wait for, so the queue is passed
    // through below.
    if (s.smooth_enabled || s.audio_locked) return fp_holding_selection(s, now);
  }
  auto taken = fp_take_all(s);
  fp_sync_sample(s, taken, now);
  fp_maybe_log_stats(s, now);
  return taken;
}

}  // namespace

FrameProvider::FrameProvider(SharedServerClock server_clock, SharedServerClock audio_clock, MonotonicClock now)
    : p_(new ZulFrameProvider) {
  p_->now = now ? std::move(now) : MonotonicClock([] { return g_get_monotonic_time(); });
  // A missing clock is replaced by a private one, so the helpers can dereference both pointers
  // without a check.
  p_->state.server_clock = server_clock ? std::move(server_clock) : std::make_shared<ServerClock>();
  p_->state.audio_clock = audio_clock ? std::move(audio_clock) : std::make_shared<ServerClock>();
}

FrameProvider::FrameProvider(const FrameProvider &o) noexcept : p_(o.p_) {
  // A new reference comes from an existing one and needs no ordering. The decrement uses acquire
  // and release, so whoever deletes the state sees the other holders' writes.
  if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
}

FrameProvider::~FrameProvider() {
  if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

FrameProvider FrameProvider::from_c(ZulFrameProvider *p) noexcept {
  p->refs.fetch_add(1, std::memory_order_relaxed);
  return FrameProvider(p);
}

// The caller owns the returned reference and gives it back with zul_frame_provider_unref.
ZulFrameProvider *FrameProvider::ref_c() const noexcept {
  p_->refs.fetch_add(1, std::memory_order_relaxed);
  return p_;
}

void FrameProvider::push(DecompressedFrame frame) {
  // The clock is a caller's function, so it runs before the mutex is taken.
  const i64 now = p_->now();
  ProviderLock lock(*p_);
  ProviderState &s = lock.state();
  // Quality-update frames are queued like others but give no timing samples, as they would distort
  // the cadence of the content.
  if ((s.smooth_enabled || s.audio_sync_enabled) && !frame.is_qu_only()) {
    ++s.frames_since_stats;
    fp_record_arrival(s, frame, now);
  }
  s.queue.push_back(std::move(frame));
}

// Frames queued before the new layout are dropped. The layout goes out with the next pull, and a
// second one set before that replaces it.
void FrameProvider::push_layout(DisplayLayout layout) {
  ProviderLock lock(*p_);
  ProviderState &s = lock.state();
  fp_reset(s);
  s.pending_layout = std::move(layout);
  ZUL_LOG_INFO(kFrameProviderTarget, "Layout set, render queue cleared");
}

PullResult FrameProvider::pull() {
  const i64 now = p_->now();
  PullResult r;
  {
    ProviderLock lock(*p_);
    ProviderState &s = lock.state();
    r.frames = fp_select(s, now);
    r.layout = std::move(s.pending_layout);
    // Moving from an optional leaves it engaged, so without this reset the next pull would report
    // a layout again.
    s.pending_layout.reset();
  }
  // Runs after the provider's mutex is released; only the earliest first frame is reported.
  for (const auto &f : r.frames)
    if (f.is_first_frame()) {
      r.first_frame_index = f.index();
      break;
    }
  return r;
}

std::size_t FrameProvider::len() const {
  ProviderLock lock(*p_);
  return lock.state().queue.size();
}

std::size_t FrameProvider::queue_limit() const {
  ProviderLock lock(*p_);
  return fp_queue_limit(lock.state());
}

// default_limit applies while frames are passed straight through; once they are held back on
// purpose, the provider's own limit does.
bool FrameProvider::is_backlogged(std::size_t default_limit) const {
  ProviderLock lock(*p_);
  const ProviderState &s = lock.state();
  const bool holding = s.smooth_enabled || s.audio_locked;
  return fp_content_count(s) > (holding ? fp_queue_limit(s) : default_limit);
}

bool FrameProvider::is_holding() const {
  ProviderLock lock(*p_);
  return lock.state().smooth_enabled || lock.state().audio_locked;
}

void FrameProvider::set_smooth_playback(std::optional<SmoothPlaybackMode> mode) {
  ProviderLock lock(*p_);
  ProviderState &s = lock.state();
  if (!mode) {
    s.smooth_enabled = false;
    ZUL_LOG_INFO(kFrameProviderTarget, "Frame provider: smooth playback disabled");
    // Turning smooth playback off drops the queued frames too. The pull interval survives the
    // reset, so the minimum buffer on the next line can still be based on it.
    fp_reset(s);
    s.buffer_us = min_buffer(s.pull_interval);
    return;
  }
  s.smooth_enabled = true;
  s.smooth_mode = *mode;
  if (mode->kind == SmoothPlaybackMode::Kind::Fixed)
    ZUL_LOG_INFO(kFrameProviderTarget, "Frame provider: smooth playback enabled, buffer={}ms fixed",
                 mode->fixed_buffer_us / 1000);
  else
    ZUL_LOG_INFO(kFrameProviderTarget, "Frame provider: smooth playback enabled, buffer=adaptive");
}

void FrameProvider::set_audio_sync(bool enable) {
  ProviderLock lock(*p_);
  ProviderState &s = lock.state();
  // Repeating the current setting changes nothing, so a running audio lock is kept.
  if (s.audio_sync_enabled == enable) return;
  s.audio_sync_enabled = enable;
  ZUL_LOG_INFO(kFrameProviderTarget, "Frame provider: audio sync {}", enable ? "enabled" : "disabled");
  if (enable) return;
  s.audio_locked = false;
  // Clears the waiting time as well, so audio sync can lock without delay when it is enabled
  // again.
  s.audio_retry_at_us = 0;
  s.locked_audio_offset.reset();
  s.last_audio_clock.reset();
  s.audio_offsets.clear();
  s.buffer_us = min_buffer(s.pull_interval);
}

void FrameProvider::set_sync_histogram(zul::metrics::Histogram histogram) {
  ProviderLock lock(*p_);
  lock.state().sync_histogram = std::move(histogram);
}

// The values appear in the statistics line and do not enter the deadline. A reset sets them back
// to 0 and not estimated.
void FrameProvider::set_presentation_delay(std::uint64_t delay_us, bool estimated) {
  ProviderLock lock(*p_);
  lock.state().presentation_delay_us = delay_us;
  lock.state().presentation_estimated = estimated;
}

void FrameProvider::clear() {
  ProviderLock lock(*p_);
  fp_reset(lock.state());
}

std::int64_t FrameProvider::buffer_us() const {
  ProviderLock lock(*p_);
  return lock.state().buffer_us;
}

// Both pointers are set in the constructor and read here without the mutex. The reference is valid
// while the provider lives.
const SharedServerClock &FrameProvider::server_clock() const noexcept { return p_->state.server_clock; }
const SharedServerClock &FrameProvider::audio_clock() const noexcept { return p_->state.audio_clock; }

}  // namespace zul::display::pipeline

namespace {
namespace dp = zul::display::pipeline;

// A boxed copy is a further reference to the same provider, not a second queue.
ZulFrameProvider *frame_provider_copy(ZulFrameProvider *p) {
  p->refs.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace

ZUL_DEFINE_BOXED_GET_TYPE(zul_frame_provider_get_type, "ZulFrameProvider", frame_provider_copy, zul_frame_provider_unref)

void zul_frame_provider_unref(ZulFrameProvider *provider) {
  ZUL_REQUIRE_THIS(provider);
  if (provider->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete provider;
}

ZulPullResult *zul_frame_provider_pull(ZulFrameProvider *provider) {
  ZUL_REQUIRE_THIS(provider);
  // The temporary handle holds its own reference for the length of the pull. The caller frees the
  // result with zul_pull_result_free.
  return new ZulPullResult{dp::FrameProvider::from_c(provider).pull()};
}

void zul_frame_provider_set_presentation_delay(ZulFrameProvider *provider, guint64 delay_us, gboolean estimated) {
  ZUL_REQUIRE_THIS(provider);
  dp::FrameProvider::from_c(provider).set_presentation_delay(delay_us, estimated != 0);
}

ZulPullResult *zul_pull_result_new(void) { return new ZulPullResult{}; }

void zul_pull_result_free(ZulPullResult *result) {
  ZUL_REQUIRE_THIS(result);
  // Releases the result's references to its frames; a frame needed for longer must be referenced
  // with zul_decompressed_frame_ref first.
  delete result;
}

guint64 zul_pull_result_get_first_frame_index(ZulPullResult *result) {
  ZUL_REQUIRE_THIS(result);
  // Frame indices start at 1, so 0 tells the caller that no first frame was pulled.
  return result->result.first_frame_index.value_or(0);
}

guint zul_pull_result_get_frame_count(ZulPullResult *result) {
  ZUL_REQUIRE_THIS(result);
  return static_cast<guint>(result->result.frames.size());
}

ZulDecompressedFrame *zul_pull_result_get_frame(ZulPullResult *result, guint index) {
  ZUL_REQUIRE_THIS(result);
  if (index >= result->result.frames.size()) zul::fatal("index out of bounds");
  // The frame is borrowed from the result, with no reference added for the caller.
  return result->result.frames[index].c_ptr();
}

ZulDisplayLayout *zul_pull_result_get_layout(ZulPullResult *result) {
  ZUL_REQUIRE_THIS(result);
  // Null means no new layout came with this pull. Otherwise the pointer is borrowed from the
  // result; the cast only fits the C signature.
  return result->result.layout ? const_cast<ZulDisplayLayout *>(result->result.layout->c_ptr()) : nullptr;
}

gboolean zul_pull_result_has_content(ZulPullResult *result) {
  ZUL_REQUIRE_THIS(result);
  return result->result.has_content();
}
