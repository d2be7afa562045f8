#include <zul/display/component/seamless_layout.hpp>

#include <cmath>
#include <limits>
#include <mutex>

#include <zul/log.hpp>

namespace zul::display::component {

namespace {

constexpr const char *kSeamlessLayoutTarget = "ZUL:display";

std::uint32_t seamless_layout_saturate(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::mutex &seamless_snapshot_mutex() {
  static std::mutex m;
  return m;
}
std::vector<ScreenSnapshot> &seamless_snapshot_store() {
  static std::vector<ScreenSnapshot> s;
  return s;
}

}  // namespace

std::optional<DisplayLayout> local_screen_layout(const std::vector<ScreenSnapshot> &screens) {
  if (screens.empty()) {
    ZUL_LOG_WARN(kSeamlessLayoutTarget, "SEAMLESS: no screen snapshot yet \u2014 cannot build a local layout");
    return std::nullopt;
  }
  double top = -std::numeric_limits<double>::infinity(), left = std::numeric_limits<double>::infinity();
  for (const auto &s : screens) {
    if (!std::isnan(s.y + s.height)) top = std::max(top, s.y + s.height);
    if (!std::isnan(s.x)) left = std::min(left, s.x);
  }
  std::vector<DisplayHead> heads;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto &s = screens[i];
    const std::uint32_t sx = seamless_layout_saturate(s.x - left), sy = seamless_layout_saturate(top - s.y - s.height);
    const std::uint32_t w = seamless_layout_saturate(s.width), h = seamless_layout_saturate(s.height);
    ZUL_LOG_INFO(kSeamlessLayoutTarget, "SEAMLESS: Screen {} '{}' layout: {}x{} at server ({},{}) mac ({},{}) sf={} primary={}",
                 i, s.name, w, h, sx, sy, s.x, s.y, s.scale_factor, s.primary);
    heads.push_back(make_head(s.name, Rect{sx, sy, w, h}, s.primary, 96));
  }
  ZUL_LOG_INFO(kSeamlessLayoutTarget, "SEAMLESS: Multi-monitor layout with {} screens", heads.size());
  return DisplayLayout(std::move(heads));
}

void set_screen_snapshot(std::vector<ScreenSnapshot> screens) {
  std::lock_guard l(seamless_snapshot_mutex());
  seamless_snapshot_store() = std::move(screens);
}

std::vector<ScreenSnapshot> screen_snapshot() {
  std::lock_guard l(seamless_snapshot_mutex());
  return seamless_snapshot_store();
}

std::optional<DisplayLayout> get_seamless_layout() { return local_screen_layout(screen_snapshot()); }

}  // namespace zul::display::component
