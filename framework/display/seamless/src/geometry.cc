/*
 * Converts window rectangles and points between server pixels, where y grows downwards, and local
 * frames, where y grows upwards, and finds the head a window belongs to. A head is chosen by the
 * window's centre: first the head that holds it, or the nearest one with the position pulled
 * inside. The integer helpers saturate rather than wrap, so extreme coordinates still give ordered
 * boxes. Apart from that arithmetic, one mutex-guarded list of screens is shared between threads,
 * replaced whole and read as a copy.
 */
#include <zul/seamless/geometry.hpp>

#include <cmath>
#include <limits>
#include <mutex>

namespace zul::seamless {

// Casting an out-of-range double to an integer is undefined, so NaN, negative and huge values are
// settled before the cast. Fractions are cut: 12.9 gives 12.
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t clamp_to_i32(std::uint32_t v) {
  return v > 0x7FFFFFFFu ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(v);
}

// The sum is made in 64 bits, where two 32-bit values cannot overflow, and then cut to the range.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}

namespace geometry {

namespace {

struct GeometryBox {
  std::int32_t left, top, right, bottom;
};

// Right and bottom are exclusive: x 1920 with width 1920 spans 1920 to 3839.
GeometryBox geometry_box(const ServerRect &r) {
  const std::int32_t left = clamp_to_i32(r.x), top = clamp_to_i32(r.y);
  return {left, top, saturating_add(left, clamp_to_i32(r.width)), saturating_add(top, clamp_to_i32(r.height))};
}

std::pair<std::int32_t, std::int32_t> geometry_centre(std::int32_t x, std::int32_t y, std::uint32_t w,
                                                      std::uint32_t h) {
  return {saturating_add(x, clamp_to_i32(w) / 2), saturating_add(y, clamp_to_i32(h) / 2)};
}

// 3037000499 is the largest integer whose square fits in 64 signed bits. Differences of two 32-bit
// coordinates can reach 4294967295, so the cap can be hit.
std::int64_t geometry_square(std::int64_t d) {
  if (d > 3037000499 || d < -3037000499) return std::numeric_limits<std::int64_t>::max();
  return d * d;
}

// Keeps v between start and end - size. On a head from 0 to 1920 an 800 wide window at 1500 goes
// to 1120, and one at -50 to 0. A window as large as the head or larger is aligned with its start.
std::int32_t geometry_place(std::int32_t v, std::uint32_t size, std::uint32_t head_size, std::int32_t start,
                            std::int32_t end) {
  if (size < head_size) {
    std::int32_t hi = saturating_add(end, -clamp_to_i32(size));
    // When end was saturated, end - size can fall below start; start wins.
    if (hi < start) hi = start;
    return v < start ? start : (v > hi ? hi : v);
  }
  return start;
}

}  // namespace

std::optional<std::size_t> find_display_for_window(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height, const std::vector<ServerRect> &heads) {
  const auto [cx, cy] = geometry_centre(x, y, width, height);
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const GeometryBox b = geometry_box(heads[i]);
    // The half-open test gives a centre on the edge between two adjacent heads to one of them.
    // Where heads overlap, the first in the list wins.
    if (b.left <= cx && cx < b.right && b.top <= cy && cy < b.bottom) return i;
  }
  return std::nullopt;
}

std::optional<NearestHead> nearest_display_clamped(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height, const std::vector<ServerRect> &heads) {
  if (heads.empty()) return std::nullopt;
  const auto [cx, cy] = geometry_centre(x, y, width, height);
  std::size_t best = 0;
  std::int64_t best_d = 0;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const GeometryBox b = geometry_box(heads[i]);
    // The point of the box nearest to the centre; a centre within the box has distance 0 on that
    // axis.
    const std::int32_t px = cx < b.left ? b.left : (cx > b.right ? b.right : cx);
    const std::int32_t py = cy < b.top ? b.top : (cy > b.bottom ? b.bottom : cy);
    const std::int64_t sx = geometry_square(static_cast<std::int64_t>(cx) - px);
    const std::int64_t sy = geometry_square(static_cast<std::int64_t>(cy) - py);
    const std::int64_t d = sx > std::numeric_limits<std::int64_t>::max() - sy ? std::numeric_limits<std::int64_t>::max()
                                                                              : sx + sy;
    // The strict comparison keeps the earlier head on a tie.
    if (i == 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  const ServerRect &h = heads[best];
  const GeometryBox b = geometry_box(h);
  return NearestHead{best, geometry_place(x, width, h.width, b.left, b.right),
                     geometry_place(y, height, h.height, b.top, b.bottom)};
}

// The head holding the frame's centre sets the scale; failing that the first entry, or the
// built-in 1:1 head for an empty map. With local 1800x1130 at 0,0 shown from server 3600x2260, the
// frame 100,100 400x300 becomes x 200, y 2260 - 400 * 2 = 1460, size 800x600.
WindowRect macos_frame_to_server_multi(const std::vector<StreamedHead> &map, double x, double y, double width,
                                       double height) {
  static const StreamedHead kBuiltIn{{0, 0, 1800, 1130}, {0, 0, 1800, 1130}};
  const double cx = x + 0.5 * width, cy = y + 0.5 * height;
  const StreamedHead *entry = map.empty() ? &kBuiltIn : &map.front();
  for (const StreamedHead &e : map) {
    if (e.local.x <= cx && cx < e.local.x + e.local.width && e.local.y <= cy && cy < e.local.y + e.local.height) {
      entry = &e;
      break;
    }
  }
  const double kx = entry->local.width > 0 ? entry->server.width / entry->local.width : 1.0;
  const double ky = entry->local.height > 0 ? entry->server.height / entry->local.height : 1.0;
  const double sx = entry->server.x + (x - entry->local.x) * kx;
  const double sy = static_cast<double>(entry->server.y) + entry->server.height - (y + height - entry->local.y) * ky;
  return WindowRect{to_i32(sx), to_i32(sy), to_u32(width * kx), to_u32(height * ky)};
}

// Measures down from the head's top edge, then scales. Outside every head the point is only
// flipped by fallback_height, unscaled.
ServerPoint macos_point_to_server_multi(const std::vector<StreamedHead> &map, double x, double y,
                                        double fallback_height) {
  for (const StreamedHead &e : map) {
    const LocalRect &f = e.local;
    if (f.x <= x && x < f.x + f.width && f.y <= y && y < f.y + f.height) {
      double dx = x - f.x, dy = (f.y + f.height) - y;
      if (f.width > 0) dx *= e.server.width / f.width;
      if (f.height > 0) dy *= e.server.height / f.height;
      return {to_u32(e.server.x + dx), to_u32(e.server.y + dy)};
    }
  }
  return {to_u32(x), to_u32(fallback_height - y)};
}

}  // namespace geometry

namespace {

struct GeometrySnapshotStore {
  std::mutex mutex;
  std::vector<ScreenSnapshot> screens;
};

GeometrySnapshotStore &geometry_snapshot_store() {
  static auto *s = new GeometrySnapshotStore();
  return *s;
}

}  // namespace

void set_screen_snapshot(std::vector<ScreenSnapshot> screens) {
  auto &s = geometry_snapshot_store();
  std::lock_guard l(s.mutex);
  s.screens = std::move(screens);
}

// The copy is made under the lock, so the caller can walk it while another thread replaces the
// list.
std::vector<ScreenSnapshot> screen_snapshot() {
  auto &s = geometry_snapshot_store();
  std::lock_guard l(s.mutex);
  return s.screens;
}

}  // namespace zul::seamless
