// The pixel rectangle of the display model (C type ZulRect, <zul/zul-rect.h>).
// Right and bottom edges saturate at 2^32 - 1: values come from the server
// and must not wrap round to small numbers.
#pragma once

#include <cstdint>
#include <optional>

#include <zul/zul-rect.h>

namespace zul::display {

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;

  friend bool operator==(const Rect &, const Rect &) = default;

  static Rect from_c(const ZulRect &r) noexcept { return {r.x, r.y, r.width, r.height}; }
  ZulRect to_c() const noexcept { return {x, y, width, height}; }

  std::uint32_t right() const noexcept { return saturating_add(x, width); }
  std::uint32_t bottom() const noexcept { return saturating_add(y, height); }
  bool is_empty() const noexcept { return width == 0 || height == 0; }
  bool contains(const Rect &inner) const noexcept;
  bool contains_point(std::uint32_t px, std::uint32_t py) const noexcept;
  std::optional<Rect> intersection(const Rect &other) const noexcept;
  Rect united(const Rect &other) const noexcept;
  Rect translated(std::int32_t dx, std::int32_t dy) const noexcept;
  // bound_a limits the shorter side, bound_b the longer.
  Rect clamped(std::uint32_t bound_a, std::uint32_t bound_b) const noexcept;

  static std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t s = a + b;
    return s < a ? UINT32_MAX : s;
  }
};

}  // namespace zul::display
