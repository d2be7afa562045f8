// Rectangles of screen areas.
#pragma once

#include <cstdint>
#include <vector>

namespace zul {

// x, y, width, height.
struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect &, const Rect &) = default;
};
// Appends copies of `source` moved by (dx, dy), with 32-bit wrap-around.
void append_translated(std::vector<Rect> &out, const std::vector<Rect> &source, std::int32_t dx, std::int32_t dy);

}  // namespace zul
