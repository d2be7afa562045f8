// What the display component needs of the frame provider and the render
// system: one small interface each. By default the component gets the frame
// pipeline's provider and GL render system when GTK has a display open, and
// otherwise the recording backend below, which keeps every call for tests
// and reports a render system whose status is complete.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/pipeline/server_clock.hpp>
#include <zul/display/render_config.hpp>
#include <zul/metrics/facade.h>

namespace zul::display::component {

// Two words: the mode's tag (0 adaptive, 1 fixed with the buffer in µs as the
// second word) or 2 for off.
using SmoothPlayback = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

class FrameProvider {
 public:
  virtual ~FrameProvider() = default;
  virtual void push(pipeline::DecompressedFrame frame) = 0;
  virtual void push_layout(DisplayLayout layout) = 0;
  virtual bool is_backlogged(std::size_t limit) = 0;
  virtual bool is_holding() = 0;
  virtual void set_audio_sync(bool enable) = 0;
  virtual void set_smooth_playback(SmoothPlayback setting) = 0;
  virtual void set_sync_histogram(zul::metrics::Histogram histogram) = 0;
};

class RenderSystem {
 public:
  virtual ~RenderSystem() = default;
  virtual std::uint32_t renderer_caps() = 0;
  virtual bool status_complete() = 0;
  virtual void queue_flush() = 0;
  virtual void flush(bool emit_presented) = 0;
  // The renderer's presentation value of each presented frame (µs).
  virtual void on_frame_presented(std::function<void(std::uint64_t)> handler) = 0;
  // Changes of status_complete() (one listener; empty removes it).
  virtual void on_status_changed(std::function<void(bool complete)> handler) = 0;
  // Each flush that gave the renderer a new generation (one listener).
  virtual void on_tick(std::function<void()> handler) = 0;
  // The virtual pointer the renderer draws: the pointer's mode, its cursor
  // image (the input area's cursor value, borrowed; none without one) and
  // its position.
  virtual void set_pointer_mode(int mode) = 0;
  virtual void set_virtual_pointer_cursor(gconstpointer cursor) = 0;
  virtual void set_virtual_pointer_position(int x, int y) = 0;
  // The GObject behind it (the mapper's render system), if any; borrowed.
  virtual GObject *gobject() { return nullptr; }
};

struct RenderBackend {
  std::function<std::shared_ptr<FrameProvider>(pipeline::SharedServerClock server_clock,
                                               pipeline::SharedServerClock audio_anchor)>
      make_frame_provider;
  std::function<std::shared_ptr<RenderSystem>(const ZulRenderConfig &config, FrameProvider &provider)> make_render_system;
};

// The backend of components created from now on; empty members take the
// default (GL with a display, else recording).
void set_render_backend(RenderBackend backend);
RenderBackend render_backend();

// The frame pipeline's provider behind the component's interface.
class PipelineFrameProvider final : public FrameProvider {
 public:
  PipelineFrameProvider(pipeline::SharedServerClock server_clock, pipeline::SharedServerClock audio_clock)
      : provider_(std::move(server_clock), std::move(audio_clock)) {}
  void push(pipeline::DecompressedFrame frame) override { provider_.push(std::move(frame)); }
  void push_layout(DisplayLayout layout) override { provider_.push_layout(std::move(layout)); }
  bool is_backlogged(std::size_t limit) override { return provider_.is_backlogged(limit); }
  bool is_holding() override { return provider_.is_holding(); }
  void set_audio_sync(bool enable) override { provider_.set_audio_sync(enable); }
  void set_smooth_playback(SmoothPlayback setting) override;
  void set_sync_histogram(zul::metrics::Histogram histogram) override {
    provider_.set_sync_histogram(std::move(histogram));
  }
  pipeline::FrameProvider &provider() noexcept { return provider_; }

 private:
  pipeline::FrameProvider provider_;
};

// The recording backend: what the component asked, in order.
class RecordingFrameProvider final : public FrameProvider {
 public:
  struct Calls {
    std::vector<std::uint64_t> pushed;  // frame ids
    std::vector<std::string> layouts;   // descriptions
    std::vector<bool> audio_sync;
    std::vector<SmoothPlayback> smooth_playback;
    bool sync_histogram = false;
  };
  // Outstanding frames for is_backlogged (the recording provider keeps none
  // unless told).
  std::size_t outstanding = 0;
  bool holding = false;
  Calls calls;
  void push(pipeline::DecompressedFrame frame) override {
    calls.pushed.push_back(frame.frame_id());
    ++outstanding;
  }
  void push_layout(DisplayLayout layout) override { calls.layouts.push_back(layout.description()); }
  bool is_backlogged(std::size_t limit) override { return outstanding > limit; }
  bool is_holding() override { return holding; }
  void set_audio_sync(bool enable) override { calls.audio_sync.push_back(enable); }
  void set_smooth_playback(SmoothPlayback setting) override { calls.smooth_playback.push_back(setting); }
  void set_sync_histogram(zul::metrics::Histogram) override { calls.sync_histogram = true; }
};

class RecordingRenderSystem final : public RenderSystem {
 public:
  std::uint32_t caps = 0x1ffu;
  bool complete = true;
  int queued_flushes = 0;
  std::vector<bool> flushes;
  std::function<void(std::uint64_t)> presented;
  std::function<void(bool)> status_changed;
  std::function<void()> ticked;
  GObject *object = nullptr;  // what gobject() gives, borrowed
  std::vector<int> pointer_modes;
  std::vector<bool> cursors;  // whether a cursor was given
  std::vector<std::pair<int, int>> positions;
  std::uint32_t renderer_caps() override { return caps; }
  void set_pointer_mode(int mode) override { pointer_modes.push_back(mode); }
  void set_virtual_pointer_cursor(gconstpointer cursor) override { cursors.push_back(cursor != nullptr); }
  void set_virtual_pointer_position(int x, int y) override { positions.emplace_back(x, y); }
  bool status_complete() override { return complete; }
  void queue_flush() override { ++queued_flushes; }
  void flush(bool emit_presented) override { flushes.push_back(emit_presented); }
  void on_frame_presented(std::function<void(std::uint64_t)> handler) override { presented = std::move(handler); }
  void on_status_changed(std::function<void(bool)> handler) override { status_changed = std::move(handler); }
  void on_tick(std::function<void()> handler) override { ticked = std::move(handler); }
  GObject *gobject() override { return object; }
  // As the renderer would report a new generation.
  void tick() {
    if (ticked) ticked();
  }
  void set_complete(bool value) {
    if (complete == value) return;
    complete = value;
    if (status_changed) status_changed(value);
  }
  // As the renderer would report a presented frame.
  void present(std::uint64_t value) {
    if (presented) presented(value);
  }
};

}  // namespace zul::display::component
