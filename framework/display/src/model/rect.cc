/*
 * Computes containment, intersection, union, translation and clamping of rectangles with unsigned
 * coordinates, and offers the same operations to C. The Rect methods are const and return new
 * values. The geometry functions of the C side check their pointers, convert with from_c, call a
 * Rect method and, where the result is a rectangle, store it through dest with to_c. Heap
 * instances come from zul_rect_new or zul_rect_copy and end in zul_rect_free.
 */
#include <zul/display/rect.hpp>

#include <algorithm>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>

namespace zul::display {

bool Rect::contains(const Rect &inner) const noexcept {
  return inner.x >= x && inner.y >= y && inner.right() <= right() && inner.bottom() <= bottom();
}

bool Rect::contains_point(std::uint32_t px, std::uint32_t py) const noexcept {
  // A point left of or above the rectangle wraps to a large difference.
  return px - x <= width && py - y <= height;
}

// Rectangles that merely touch do not intersect: spans 0..10 and 10..20 give left = 10 and r = 10,
// hence nullopt. The same test keeps the unsigned subtractions below from wrapping.
std::optional<Rect> Rect::intersection(const Rect &other) const noexcept {
  const std::uint32_t left = std::max(x, other.x), top = std::max(y, other.y);
  const std::uint32_t r = std::min(right(), other.right()), b = std::min(bottom(), other.bottom());
  if (r <= left || b <= top) return std::nullopt;
  return Rect{left, top, r - left, b - top};
}

// The bounding box of both, gaps included: {0, 0, 10, 10} and {20, 5, 10, 10} give {0, 0, 30, 15}.
Rect Rect::united(const Rect &other) const noexcept {
  const std::uint32_t left = std::min(x, other.x), top = std::min(y, other.y);
  return {left, top, std::max(right(), other.right()) - left, std::max(bottom(), other.bottom()) - top};
}

Rect Rect::translated(std::int32_t dx, std::int32_t dy) const noexcept {
  const auto move = [](std::uint32_t v, std::int32_t d) {
    // The sum is taken in 64 bits so that it can go below zero or past UINT32_MAX before it is
    // clamped: 5 moved by -8 becomes 0. The size stays as it was even when the position is cut
    // short.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{v} + d, 0, UINT32_MAX));
  };
  return {move(x, dx), move(y, dy), width, height};
}

// bound_a limits the shorter side and bound_b the longer, whatever the orientation: with bounds
// 100 and 200, 300x400 becomes 100x200 and 400x300 becomes 200x100. A square takes the second
// branch.
Rect Rect::clamped(std::uint32_t bound_a, std::uint32_t bound_b) const noexcept {
  if (width < height) return {x, y, std::min(width, bound_a), std::min(height, bound_b)};
  return {x, y, std::min(width, bound_b), std::min(height, bound_a)};
}

}  // namespace zul::display

using zul::display::Rect;

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_rect_get_type, "ZulRect", zul_rect_copy, zul_rect_free)

ZulRect *zul_rect_new(guint x, guint y, guint width, guint height) {
  ZulRect *rect = g_new(ZulRect, 1);
  *rect = {x, y, width, height};
  return rect;
}

ZulRect *zul_rect_copy(const ZulRect *rect) {
  ZUL_REQUIRE_NON_NULL(rect);
  // g_memdup2 allocates with GLib's allocator, which is what the g_free in zul_rect_free needs.
  return static_cast<ZulRect *>(g_memdup2(rect, sizeof *rect));
}

void zul_rect_free(ZulRect *rect) { g_free(rect); }

gboolean zul_rect_equal(const ZulRect *rect1, const ZulRect *rect2) {
  ZUL_REQUIRE_NON_NULL(rect1);
  ZUL_REQUIRE_NON_NULL(rect2);
  return Rect::from_c(*rect1) == Rect::from_c(*rect2);
}

gboolean zul_rect_is_empty(const ZulRect *rect) {
  ZUL_REQUIRE_NON_NULL(rect);
  return Rect::from_c(*rect).is_empty();
}

gboolean zul_rect_contains(const ZulRect *outer, const ZulRect *inner) {
  ZUL_REQUIRE_NON_NULL(outer);
  ZUL_REQUIRE_NON_NULL(inner);
  return Rect::from_c(*outer).contains(Rect::from_c(*inner));
}

gboolean zul_rect_contains_point(const ZulRect *rect, guint x, guint y) {
  ZUL_REQUIRE_NON_NULL(rect);
  return Rect::from_c(*rect).contains_point(x, y);
}

gboolean zul_rect_intersection(const ZulRect *rect1, const ZulRect *rect2, ZulRect *dest) {
  ZUL_REQUIRE_NON_NULL(rect1);
  ZUL_REQUIRE_NON_NULL(rect2);
  ZUL_REQUIRE_NON_NULL(dest);
  const auto r = Rect::from_c(*rect1).intersection(Rect::from_c(*rect2));
  // On FALSE, dest keeps its previous contents.
  if (!r) return FALSE;
  *dest = r->to_c();
  return TRUE;
}

void zul_rect_union(const ZulRect *rect1, const ZulRect *rect2, ZulRect *dest) {
  ZUL_REQUIRE_NON_NULL(rect1);
  ZUL_REQUIRE_NON_NULL(rect2);
  ZUL_REQUIRE_NON_NULL(dest);
  *dest = Rect::from_c(*rect1).united(Rect::from_c(*rect2)).to_c();
}

void zul_rect_translate(const ZulRect *rect, gint dx, gint dy, ZulRect *dest) {
  ZUL_REQUIRE_NON_NULL(rect);
  ZUL_REQUIRE_NON_NULL(dest);
  *dest = Rect::from_c(*rect).translated(dx, dy).to_c();
}

void zul_rect_clamp(const ZulRect *rect, guint bound_a, guint bound_b, ZulRect *dest) {
  ZUL_REQUIRE_NON_NULL(rect);
  ZUL_REQUIRE_NON_NULL(dest);
  *dest = Rect::from_c(*rect).clamped(bound_a, bound_b).to_c();
}

}  // extern "C"
