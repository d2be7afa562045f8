/*
 * Turns a snapshot of the local screens into a display layout for the server. Screen coordinates
 * grow upwards and may be negative, while heads need unsigned positions growing downwards from the
 * top left corner of all screens together.
 */
#include <zul/display/component/seamless_layout.hpp>

#include <cmath>
#include <limits>
#include <mutex>

#include <zul/log.hpp>

namespace zul::display::component {

namespace {

constexpr const char *kSeamlessLayoutTarget = "ZUL:display";

std::uint32_t seamless_layout_saturate(double v) {
  // Casting a double outside the target's range is undefined, so both ends are clamped first;
  // fractions are cut, 1079.6 becoming 1079.
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<DisplayLayout> local_screen_layout(const std::vector<ScreenSnapshot> &screens) {
  if (screens.empty()) {
    ZUL_LOG_WARN(kSeamlessLayoutTarget, "SEAMLESS: no screen snapshot yet \u2014 cannot build a local layout");
    return std::nullopt;
  }
  double top = -std::numeric_limits<double>::infinity(), left = std::numeric_limits<double>::infinity();
  for (const auto &sc : screens) {
    const auto &s = sc.visible_frame;
    if (!std::isnan(s.y + s.height)) top = std::max(top, s.y + s.height);
    if (!std::isnan(s.x)) left = std::min(left, s.x);
  }
  std::vector<DisplayHead> heads;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto &sc = screens[i];
    const auto &s = sc.visible_frame;
    // With screens 1920x1080 at (0,0) and 1280x720 at (-1280,200), top is 1080 and left is -1280.
    // The first lands at (1280,0), the second at (0,160), as 1080 - 200 - 720 = 160. A NaN
    // coordinate becomes 0.
    const std::uint32_t sx = seamless_layout_saturate(s.x - left), sy = seamless_layout_saturate(top - s.y - s.height);
    const std::uint32_t w = seamless_layout_saturate(s.width), h = seamless_layout_saturate(s.height);
    ZUL_LOG_INFO(kSeamlessLayoutTarget, "SEAMLESS: Screen {} '{}' layout: {}x{} at server ({},{}) mac ({},{}) sf={} primary={}",
                 i, sc.name, w, h, sx, sy, s.x, s.y, sc.scale, sc.primary);
    heads.push_back(make_head(sc.name, Rect{sx, sy, w, h}, sc.primary, 96));
  }
  ZUL_LOG_INFO(kSeamlessLayoutTarget, "SEAMLESS: Multi-monitor layout with {} screens", heads.size());
  return DisplayLayout(std::move(heads));
}

std::optional<DisplayLayout> get_seamless_layout() { return local_screen_layout(screen_snapshot()); }

}  // namespace zul::display::component
