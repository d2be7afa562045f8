// The per-connection bookkeeping between the display channel and the
// decoders: frames by swap, tiles to their stream's decode thread, complete
// frames out in swap order, acknowledgements, decode errors, tile results and
// layout events.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/runtime/sync.h>
#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/time_buffer.hpp>
#include <zul/display/pipeline/decompressor.hpp>

namespace zul::display::pipeline {

struct FrameStream {
  DisplayLayer layer = ZUL_DISPLAY_LAYER_FRAME;
  std::unique_ptr<DisplayDecompressor> decompressor;
  UnreliableFrameState unreliable;
};

// A frame, or a layout-change marker (no frame).
struct StreamEvent {
  std::optional<DecompressedFrame> frame;
  bool is_layout_change() const noexcept { return !frame.has_value(); }
};

struct TileDecodeResult {
  std::uint64_t frame_index = 0;
  std::uint64_t codec_frame_id = 0;
  std::uint32_t stream_id = 0;
};

// What the display channel passes for one TileUpdate.
struct TileUpdate {
  std::uint32_t stream_id = 0;
  std::uint64_t frame_index = 0;
  std::uint64_t codec_frame_id = 0;
  std::uint64_t server_grab_time = 0;
  DisplayCompressedData data;
  Rect rect{};
  std::vector<Rect> clip_rects;  // relative to rect
  bool has_units = false;
  std::uint8_t origin_layer = 0;  // 0 none, 1 frame, 2 tiles, 3 quality updates
  bool unreliable_tile = false;
  bool stream_supports_unreliable = false;
};

using AckStream = wuk::rt::Receiver<std::pair<std::uint64_t, std::uint32_t>>;
struct DecodeErrorEvent {};
using DecodeErrorStream = wuk::rt::Receiver<DecodeErrorEvent>;
using TileDecodeResultStream = wuk::rt::Receiver<TileDecodeResult>;
using LayoutReceiveStream = wuk::rt::Receiver<std::optional<DisplayLayout>>;

class ReceivedFrames;

// What one layout may make the client hold. For each head the frame
// assembly keeps a grid of stamps, the scene its cell sets, the decoder its
// pictures and the renderer a texture, all sized from the head, and the
// heads come from the server. The caps lie far above any real desk (16
// heads; a head of 16K x 8K; eight 4K monitors take a quarter of the
// budget) and keep a hostile layout from taking gigabytes.
inline constexpr std::size_t kMaxLayoutHeads = 16;
inline constexpr std::uint32_t kMaxHeadSide = 65535;
inline constexpr std::uint64_t kMaxHeadPixels = std::uint64_t{1} << 27;
// The display's memory budget for one layout's buffers, and what a pixel of
// a head costs in them (the renderer's texture of 4 bytes, the decoder's
// picture and its reference, the assembled frame): a layout of more pixels
// than the budget pays for is refused. 16 heads of 4096x4096 (2^28 pixels,
// once inside the caps) held 2.4 GB.
inline constexpr std::uint64_t kDisplayMemoryBudgetBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDisplayBytesPerPixel = 8;
inline constexpr std::uint64_t kMaxLayoutPixels = kDisplayMemoryBudgetBytes / kDisplayBytesPerPixel;

// Whether a layout of `count` heads is within the head cap (checked before
// the heads are built); the error names the cap.
wuk::Result<wuk::Ok, std::string> check_layout_head_count(std::size_t count);
// Whether a layout is within every cap above; the error names the cap the
// layout is past.
wuk::Result<wuk::Ok, std::string> check_layout_limits(const DisplayLayout &layout);
// Whether a layout keeps to what its server announced (its display layout
// capabilities: the most heads and the largest head, 0 for none named); a
// head may be turned (a portrait monitor), so its longer side is held to
// the longer maximum. The error says what the layout is past.
wuk::Result<wuk::Ok, std::string> check_layout_announced(const DisplayLayout &layout, std::uint32_t max_heads,
                                                         std::uint32_t max_head_width, std::uint32_t max_head_height);

// Complete frames in swap order and layout-change markers. Never ends.
class FrameReceiver {
 public:
  // The next ready event, or nothing yet (the waker then runs when there may
  // be one).
  std::optional<StreamEvent> poll_next_event();
  void set_waker(std::function<void()> waker);

 private:
  friend class ReceivedFrames;
  struct Shared;
  explicit FrameReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

class ReceivedFrames {
 public:
  // Completion of decodes runs on ctx (the thread-default main context when
  // null), which must belong to the calling thread.
  explicit ReceivedFrames(GMainContext *ctx = nullptr);
  ~ReceivedFrames();
  ReceivedFrames(const ReceivedFrames &) = delete;
  ReceivedFrames &operator=(const ReceivedFrames &) = delete;

  AckStream acks();
  DecodeErrorStream decode_errors();
  TileDecodeResultStream tile_events();
  LayoutReceiveStream layout_events();
  FrameReceiver frame_receiver();

  void add_stream(std::uint32_t stream_id, FrameStream stream);
  void remove_stream(std::uint32_t stream_id);
  FrameStream *stream(std::uint32_t stream_id);
  bool stream_valid(std::uint32_t stream_id) const { return streams_.count(stream_id) != 0; }
  std::size_t stream_count() const noexcept { return streams_.size(); }
  const FrameStream *stream(std::uint32_t stream_id) const {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  bool check_mirror_mode(std::uint32_t stream_id, DisplayLayer layer) const;
  bool handle_mirror_mode(std::uint32_t stream_id, DisplayLayer layer, std::uint64_t frame_index,
                          std::uint64_t server_grab_time);

  // True when a decode was scheduled, false when nothing of the tile is to
  // be decoded; the error's text when the tile cannot be taken at all.
  wuk::Result<bool, std::string> push_tile(TileUpdate tile);
  std::optional<bool> swap(std::uint64_t server_send_time, std::uint64_t server_grab_time, bool first_frame);
  // False, with a warning, for a layout past the caps above: nothing of it
  // is kept and the previous layout stays.
  bool set_layout(DisplayLayout layout, bool time_buffers);
  void clear();
  void remove(const DecompressedFrame &frame);
  std::optional<DecompressedFrame> current() const;
  std::uint64_t generation() const;
  std::uint32_t n_heads() const;
  void wake_up();
  bool mirror_mode() const noexcept { return mirror_mode_; }
  std::uint64_t swap_id() const noexcept { return swap_id_; }
  // Frames made and not yet handed out or dropped.
  std::size_t open_frames() const;
  const std::optional<DisplayLayout> &layout() const noexcept { return layout_; }
  // The bytes the layout's time buffers hold.
  std::size_t time_buffer_bytes() const noexcept;

 private:
  using Shared = FrameReceiver::Shared;
  DecompressedFrame add_frame(std::uint64_t frame_index, std::int32_t tile_count, std::uint64_t grab);
  std::size_t add_dirty_rects(DecompressedData &d, const TileUpdate &tile);

  GMainContext *ctx_;
  std::shared_ptr<Shared> s_;
  std::map<std::uint32_t, FrameStream> streams_;
  std::uint64_t swap_id_ = 0;
  std::optional<DisplayLayout> layout_;
  // One per head of the layout, in head order, when it was set with time
  // buffers (possibly fewer: see set_layout); else empty.
  std::vector<TimeBuffer> time_buffers_;
  bool first_frame_pending_ = true;
  bool mirror_mode_ = false;
};

}  // namespace zul::display::pipeline
