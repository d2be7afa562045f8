/*
 * Keeps, for an image divided into square blocks, the stamp of the last update that claimed each
 * block, and turns an updated area into rectangles of blocks not yet claimed by that stamp or a
 * later one. Claiming happens while the rectangles are built, so asking twice with the same stamp
 * yields nothing the second time. Stamps must start above 0, the value of a fresh grid.
 */
#include <zul/display/pipeline/time_buffer.hpp>

#include <algorithm>

#include <zul/core/fatal.hpp>

namespace zul::display::pipeline {

TimeBuffer::TimeBuffer(std::uint32_t img_width, std::uint32_t img_height, std::uint32_t block_size)
    : img_width_(img_width), img_height_(img_height), block_size_(block_size) {
  if (img_width == 0) zul::fatal("assertion failed: img_width > 0");
  if (img_height == 0) zul::fatal("assertion failed: img_height > 0");
  if (block_size == 0) zul::fatal("assertion failed: block_size > 0");
  // Rounds up without overflow: with blocks of 64, a width of 1920 gives 30 columns and 1921 gives
  // 31. A width of 0 would wrap, hence the checks above.
  cols_ = (img_width - 1) / block_size + 1;
  rows_ = (img_height - 1) / block_size + 1;
  grid_.assign(static_cast<std::size_t>(cols_) * rows_, 0);
}

std::vector<Rect> TimeBuffer::generate_rects(const Rect &rect, std::uint64_t s) {
  std::vector<Rect> out;
  if (rect.width == 0 || rect.height == 0) return out;
  const std::uint64_t b = block_size_;
  // The far edges in 64 bits: a rectangle from the server reaching past
  // 2^32 - 1 must still cover its blocks up to the image's edge rather than
  // wrap round to an empty or shorter range.
  const std::uint32_t c0 = rect.x / block_size_;
  const std::uint32_t r0 = rect.y / block_size_;
  // With blocks of 64, x 100 and width 100 cover columns 1 to 3, so c1 is 4.
  const auto c1 = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cols_, (std::uint64_t{rect.x} + rect.width - 1) / b + 1));
  const auto r1 = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(rows_, (std::uint64_t{rect.y} + rect.height - 1) / b + 1));
  if (c0 >= c1 || r0 >= r1) return out;

  for (std::uint32_t r = r0; r < r1; ++r) {
    for (std::uint32_t c = c0; c < c1; ++c) {
      if (grid_[index(c, r)] >= s) continue;
      std::uint32_t wd = 1, ht = 1;
      bool grow_right = true, grow_down = true;
      // Grows by a column and a row in turn, each only if all its blocks are free: a free area of
      // 3x2 blocks goes 2x1, 2x2, 3x2 and comes out as one rectangle.
      while (grow_right || grow_down) {
        if (grow_right) {
          bool free = c + wd < c1;
          for (std::uint32_t y = r; free && y < r + ht; ++y) free = grid_[index(c + wd, y)] < s;
          if (free) {
            for (std::uint32_t y = r; y < r + ht; ++y) grid_[index(c + wd, y)] = s;
            ++wd;
          } else {
            grow_right = false;
          }
        }
        if (grow_down) {
          bool free = r + ht < r1;
          for (std::uint32_t x = c; free && x < c + wd; ++x) free = grid_[index(x, r + ht)] < s;
          if (free) {
            for (std::uint32_t x = c; x < c + wd; ++x) grid_[index(x, r + ht)] = s;
            ++ht;
          } else {
            grow_down = false;
          }
        }
      }
      const std::uint64_t left = std::uint64_t{c} * b, top = std::uint64_t{r} * b;
      // The last column and row may be partial blocks, so the rectangle is cut at the image's
      // edge.
      const std::uint64_t right = std::min<std::uint64_t>((std::uint64_t{c} + wd) * b, img_width_);
      const std::uint64_t bottom = std::min<std::uint64_t>((std::uint64_t{r} + ht) * b, img_height_);
      out.push_back({static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                     static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
      grid_[index(c, r)] = s;
    }
  }
  return out;
}

}  // namespace zul::display::pipeline
