// Decompressed frames: one server swap's decoded data, per stream, with the
// tiles packed into each data piece's image (C interface:
// <zul/zul-decompressed-frame.h>).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/time_buffer.hpp>
#include <zul/display/rect.hpp>
#include <zul/zul-decompressed-frame.h>

struct _ZulTileInfo {
  ZulRect rect;
  std::uint32_t offset;
  std::uint32_t num_clips;
};

namespace zul::display::pipeline {

using DisplayLayer = ZulDisplayLayer;
using TileInfo = ::_ZulTileInfo;

// None, a pooled buffer, or a decoder-owned picture.
using DataTarget = std::variant<std::monostate, BufferHandle, std::shared_ptr<MediaDescriptor>>;

}  // namespace zul::display::pipeline

struct _ZulDecompressedData {
  zul::display::pipeline::DataTarget target;
  std::vector<_ZulTileInfo> tiles;
  std::vector<zul::display::Rect> dirty_rects;
  std::uint64_t image_offset = 0;
  ZulDisplayLayer layer = ZUL_DISPLAY_LAYER_FRAME;
  ZulDisplayLayer origin_layer = ZUL_DISPLAY_LAYER_FRAME;
  std::uint32_t stream_id = 0;
  std::uint32_t image_format = 0;
  std::uint32_t width = 0, height = 0;

  // Dirty rectangles of rect on each head it overlaps, in layout
  // coordinates; the count appended. A head with a time buffer (head i has
  // time_buffers[i] when there are that many) gives the blocks no frame at or
  // after `stamp` has covered yet; any other head the visible part whole.
  std::size_t add_dirty_rects(const zul::display::DisplayLayout *layout, zul::display::Rect rect,
                              std::span<zul::display::pipeline::TimeBuffer> time_buffers = {},
                              std::uint64_t stamp = 0);
  // Byte size of a w x h rectangle in the image format (0 when not in memory).
  std::uint64_t byte_size(std::uint32_t w, std::uint32_t h) const;
  std::uint64_t capacity() const;
  bool add_tile(zul::display::Rect rect, std::uint32_t num_clips);
  bool add_many_tiles(zul::display::Rect rect, std::uint32_t n);
  void set_descriptor(std::shared_ptr<zul::display::pipeline::MediaDescriptor> d) { target = std::move(d); }
};

struct _ZulDecompressedFrame {
  std::atomic<unsigned> refs{1};
  std::mutex mutex;
  // Guarded by mutex:
  std::vector<std::unique_ptr<_ZulDecompressedData>> decompressed_data;
  std::uint64_t server_grab_time = 0;
  std::uint64_t server_send_time = 0;
  std::int32_t tile_count = 0;
  bool broken = false;
  bool first_frame = false;
  bool qu_only = true;
  bool origin_qu_only = true;
  // Fixed at creation:
  std::uint64_t frame_id = 0, swap_id = 0, generation = 0, index = 0;
  std::int64_t creation_time = 0;

  void add_decompressed_data_locked(std::unique_ptr<_ZulDecompressedData> d);
  void purge_decompressed_data_locked();
  _ZulDecompressedData *decompressed_data_for_stream_locked(std::uint32_t stream_id);
};

namespace zul::display::pipeline {

using DecompressedData = ::_ZulDecompressedData;

// A counted reference to a frame; copies share it.
class DecompressedFrame {
 public:
  DecompressedFrame(std::uint64_t frame_id, std::uint64_t swap_id, std::uint64_t generation, std::int32_t tile_count,
                    std::uint64_t server_grab_time);
  DecompressedFrame(const DecompressedFrame &o) noexcept;
  DecompressedFrame(DecompressedFrame &&o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  DecompressedFrame &operator=(DecompressedFrame o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~DecompressedFrame();
  static DecompressedFrame from_c(ZulDecompressedFrame *f) noexcept;  // one more reference
  ZulDecompressedFrame *c_ptr() const noexcept { return f_; }
  friend bool operator==(const DecompressedFrame &a, const DecompressedFrame &b) { return a.f_ == b.f_; }

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(f_->mutex); }
  ZulDecompressedFrame &inner() const noexcept { return *f_; }

  std::uint64_t frame_id() const noexcept { return f_->frame_id; }
  std::uint64_t swap_id() const noexcept { return f_->swap_id; }
  std::uint64_t generation() const noexcept { return f_->generation; }
  std::uint64_t index() const noexcept { return f_->index; }
  std::int64_t creation_time() const noexcept { return f_->creation_time; }
  std::uint64_t server_grab_time() const;
  std::uint64_t server_send_time() const;
  void set_server_timestamps(std::uint64_t grab, std::uint64_t send);
  void increase_tile_count();
  void decrease_tile_count();
  std::int32_t tile_count() const;
  bool is_complete() const;
  void mark_broken();
  bool is_broken() const;
  void mark_first_frame();
  bool is_first_frame() const;
  bool is_qu_only() const;
  bool is_origin_qu_only() const;
  void add_decompressed_data(std::unique_ptr<DecompressedData> d);
  void purge_decompressed_data();
  bool has_decompressed_data_for_stream(std::uint32_t stream_id) const;
  std::size_t n_decompressed_data() const;
  bool is_empty() const { return n_decompressed_data() == 0; }

 private:
  explicit DecompressedFrame(ZulDecompressedFrame *f) noexcept : f_(f) {}
  ZulDecompressedFrame *f_;
};

// How the display channel judges a video frame that came by datagram.
enum class UnreliableOutcome : std::uint8_t { Incomplete = 0, Gap = 1, Stale = 2, Broken = 3, Accept = 255 };

struct UnreliableFrameState {
  std::uint64_t last = 0;
  bool broken = false;
  UnreliableOutcome handle_frame(std::uint64_t codec_frame_id, bool received_incomplete, bool video_recovery);
};

}  // namespace zul::display::pipeline
