// The frame provider: the hand-over point between the decode side and the
// renderer. The display component pushes every completed frame and every new
// layout; the render system pulls on each display refresh and receives the
// frames due now. With smooth playback or audio synchronisation on, frames
// are held in a playout buffer and leave when their server grab time falls
// due on the estimated server clock, delayed by a buffer that adapts to the
// network's jitter or follows the audio delay (C interface:
// <zul/zul-frame-provider.h>). Log target "ZUL:frame-provider".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/server_clock.hpp>
#include <zul/metrics/facade.h>
#include <zul/zul-frame-provider.h>

namespace zul::display::pipeline {

inline constexpr std::string_view kFrameProviderTarget = "ZUL:frame-provider";
// Content frames a holding queue keeps before a pull with nothing due drains it.
inline constexpr std::size_t kQueueOverflowLimit = 16;
// The playout delay a new provider starts with (µs).
inline constexpr std::int64_t kInitialBufferUs = 41000;

struct SmoothPlaybackMode {
  enum class Kind : std::uint8_t { Adaptive = 0, Fixed = 1 };
  Kind kind = Kind::Adaptive;
  std::int64_t fixed_buffer_us = 0;
  static SmoothPlaybackMode adaptive() noexcept { return {}; }
  static SmoothPlaybackMode fixed(std::int64_t buffer_us) noexcept { return {Kind::Fixed, buffer_us}; }
};

struct PullResult {
  // The index of the first frame marked as first of a stream or layout.
  std::optional<std::uint64_t> first_frame_index;
  std::vector<DecompressedFrame> frames;  // oldest first
  std::optional<DisplayLayout> layout;
  bool has_content() const noexcept { return layout.has_value() || !frames.empty(); }
};

// Reads the monotonic clock (µs); tests pass their own.
using MonotonicClock = std::function<std::int64_t()>;

// A counted handle; copies share one provider. Every operation runs under
// the provider's one state mutex.
class FrameProvider {
 public:
  FrameProvider(SharedServerClock server_clock, SharedServerClock audio_clock, MonotonicClock now = {});
  FrameProvider(const FrameProvider &o) noexcept;
  FrameProvider(FrameProvider &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  FrameProvider &operator=(FrameProvider o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~FrameProvider();
  // One more reference to the provider behind a C handle.
  static FrameProvider from_c(ZulFrameProvider *p) noexcept;
  ZulFrameProvider *c_ptr() const noexcept { return p_; }
  // A new reference for a C caller (released with zul_frame_provider_unref).
  ZulFrameProvider *ref_c() const noexcept;

  void push(DecompressedFrame frame);
  void push_layout(DisplayLayout layout);
  PullResult pull();
  std::size_t len() const;
  std::size_t queue_limit() const;
  bool is_backlogged(std::size_t default_limit) const;
  bool is_holding() const;
  void set_smooth_playback(std::optional<SmoothPlaybackMode> mode);
  void set_audio_sync(bool enable);
  void set_sync_histogram(zul::metrics::Histogram histogram);
  void set_presentation_delay(std::uint64_t delay_us, bool estimated);
  void clear();

  // The current playout delay (µs).
  std::int64_t buffer_us() const;
  const SharedServerClock &server_clock() const noexcept;
  const SharedServerClock &audio_clock() const noexcept;

 private:
  explicit FrameProvider(ZulFrameProvider *p) noexcept : p_(p) {}
  ZulFrameProvider *p_;
};

}  // namespace zul::display::pipeline
