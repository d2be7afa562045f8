// A grid of time stamps over an image, in square blocks. It turns a dirty
// rectangle into block-aligned rectangles and skips the blocks already handed
// out for the same or a later stamp, so a region refreshed by several tiles of
// one frame is drawn once. The received frames keep one per head; it is used
// only on the thread of the main context that owns them.
#pragma once

#include <cstdint>
#include <vector>

#include <zul/display/rect.hpp>

namespace zul::display::pipeline {

// The received frames' grids: 16 px blocks, for heads of at most 65535 px a
// side (the renderer's own limit; the largest grid is then 128 MiB).
inline constexpr std::uint32_t kTimeBufferBlockSize = 16;
inline constexpr std::uint32_t kMaxTimeBufferSide = 65535;

class TimeBuffer {
 public:
  // Every argument must be above 0: a zero one ends the process with
  // "assertion failed: img_width > 0" (then img_height, then block_size).
  TimeBuffer(std::uint32_t img_width, std::uint32_t img_height, std::uint32_t block_size);

  std::uint32_t img_width() const noexcept { return img_width_; }
  std::uint32_t img_height() const noexcept { return img_height_; }
  std::uint32_t block_size() const noexcept { return block_size_; }
  std::uint32_t cols() const noexcept { return cols_; }
  std::uint32_t rows() const noexcept { return rows_; }
  std::uint64_t stamp(std::uint32_t col, std::uint32_t row) const noexcept { return grid_[index(col, row)]; }
  std::size_t memory_bytes() const noexcept { return grid_.capacity() * sizeof(std::uint64_t); }

  // The block-aligned rectangles (in pixels, cut to the image) covering the
  // blocks of `rect` whose stamp is below `stamp`, in the order they were
  // found (top to bottom, left to right, each grown right then down in
  // turns); those blocks take `stamp`. An empty rectangle gives none.
  std::vector<Rect> generate_rects(const Rect &rect, std::uint64_t stamp);

 private:
  std::size_t index(std::uint32_t col, std::uint32_t row) const noexcept {
    return static_cast<std::size_t>(col) + static_cast<std::size_t>(row) * cols_;
  }

  std::uint32_t img_width_, img_height_, block_size_;
  std::uint32_t cols_ = 0, rows_ = 0;
  std::vector<std::uint64_t> grid_;
};

}  // namespace zul::display::pipeline
