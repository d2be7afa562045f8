/*
 * Turns a remote layout into view frames in points, and a window's points back into the pixel size
 * to ask of the remote desktop. The free functions keep no state: each works from its arguments,
 * with a scale factor linking points to pixels. The two classes at the end hold state between
 * calls, one limiting how often a size is asked for again, the other delaying an action until
 * calls stop coming.
 */
#include "session/model/display_views.hpp"

#include "platform/constants.hpp"
#include "platform/i18n.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zul::viewer::session {

namespace {

std::uint32_t display_views_truncate(double v) {
  if (!(v > 0)) return 0;  // also NaN
  // Converting a double beyond the target's range is undefined behaviour, so large values stop at
  // the maximum.
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

double layout_scale_factor(bool high_pixel_density, std::optional<double> backing_scale) {
  // A missing, zero, negative or NaN scale counts as 1, so callers can multiply or divide by the
  // result.
  if (!high_pixel_density || !backing_scale || !(*backing_scale > 0)) return 1;
  return *backing_scale;
}

DisplayViewsPlan plan_display_views(const ZulCocoaDisplayLayout &layout, double scale_factor) {
  const double s = scale_factor > 0 ? 1.0 / scale_factor : 1.0;
  const double vw = layout.virtualSize().width, vh = layout.virtualSize().height;
  DisplayViewsPlan plan;
  plan.width = vw * s;
  plan.height = vh * s;
  for (const auto &h : layout.heads()) {
    // Clip in remote pixels with doubles: no unsigned wrap past the edge.
    const double x = std::min<double>(h->x, vw), y = std::min<double>(h->y, vh);
    // The position is already clipped, so the room left is never negative: in a 1920 wide layout,
    // a head at x 1800 and 400 wide keeps 120, and one at x 3000 becomes an empty frame at 1920.
    const double w = std::min<double>(h->width, vw - x), ht = std::min<double>(h->height, vh - y);
    plan.heads.push_back({x * s, y * s, w * s, ht * s});
  }
  return plan;
}

// The first obstacle found decides the text, so the order of the checks sets which reason the user
// reads when several apply.
HighPixelDensityUse high_pixel_density_use(const HighPixelDensityFacts &f) {
  const bool dense = f.window_scale > 1;
  if (!dense && !(f.highest_monitor_scale > 1))
    return {false, tr("No effect on this screen (scale 1); kept for high-density screens"), tr("no effect at scale 1")};
  if (!f.supports_resize)
    return {false, tr("No effect: the remote desktop keeps its own size"), tr("the remote keeps its size")};
  if (!f.is_exclusive) return {false, tr("Not available while collaborating."), tr("not while collaborating")};
  if (!dense) return {true, tr("Used on the high-density monitors; this one is at scale 1")};
  if (!f.resolution_auto) return {true, tr("Used while the resolution is Auto")};
  std::string text = tr("Asks the remote desktop for this screen's pixels, not its points (scale %@)");
  // A translation lacking the placeholder is used as it stands; the scale prints without trailing
  // zeros, as 2 or 1.5.
  if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, fmt::format("{:g}", f.window_scale));
  return {true, std::move(text)};
}

WindowSizes session_window_sizes(std::optional<PixelSize> work_area, int frame_height) {
  constexpr int kWidth = 1024, kHeight = 768, kMinWidth = 640, kMinHeight = 400;
  WindowSizes sizes{kWidth, kHeight, kMinWidth, kMinHeight};
  if (!work_area || work_area->width == 0 || work_area->height == 0) return sizes;
  const int w = static_cast<int>(std::min<std::uint32_t>(work_area->width, 1 << 15));
  // The frame's height comes off the work area, leaving at least 1: 800×600 with a 40 high frame
  // gives a window of 800×560.
  const int h = std::max(1, static_cast<int>(std::min<std::uint32_t>(work_area->height, 1 << 15)) - std::max(0, frame_height));
  sizes.width = std::min(kWidth, w);
  sizes.height = std::min(kHeight, h);
  // The minimum shrinks with the window, so it never exceeds the size chosen above.
  sizes.min_width = std::min(kMinWidth, sizes.width);
  sizes.min_height = std::min(kMinHeight, sizes.height);
  return sizes;
}

std::string resolution_label(std::uint32_t width, std::uint32_t height, std::size_t head_count) {
  const std::string size = fmt::format("{}\u00d7{}", width, height);
  return head_count >= 2 ? fmt::format("{}: {}", head_count, size) : size;
}

std::vector<Resolution> fixed_resolutions(std::uint32_t width, std::uint32_t height,
                                          const std::shared_ptr<ZulCocoaDisplayCaps> &caps) {
  constexpr auto kNoLimit = std::numeric_limits<std::uint32_t>::max();
  // A cap of 0 means no limit, the same as having no caps.
  const std::uint32_t wl = caps && caps->max_head_width() ? caps->max_head_width() : kNoLimit;
  const std::uint32_t hl = caps && caps->max_head_height() ? caps->max_head_height() : kNoLimit;
  std::vector<Resolution> out;
  for (const auto &[w, h] : kBuiltinResolutions)
    if (w <= wl && h <= hl && !(w == width && h == height)) out.push_back(Resolution::fixed(w, h));
  return out;
}

Resolution adjusted_resolution(const Resolution &setting, std::uint32_t width, std::uint32_t height,
                               const std::string &label) {
  if (std::holds_alternative<Resolution::Current>(setting.value)) return Resolution::current(label);
  // A fixed size equal to the one on screen turns into the current entry, matching
  // fixed_resolutions, which leaves that size out of its list.
  if (const auto *p = std::get_if<Pair>(&setting.value); p && p->first == width && p->second == height)
    return Resolution::current(label);
  return setting;
}

PixelSize window_pixels(double width_points, double height_points, double scale_factor) {
  return {display_views_truncate(width_points * scale_factor), display_views_truncate(height_points * scale_factor)};
}

std::optional<PixelSize> requested_size(const Resolution &setting, double width_points, double height_points,
                                        double scale_factor) {
  // No value means there is nothing to ask for; a fixed size is taken as pixels, without scaling.
  if (std::holds_alternative<Resolution::Current>(setting.value)) return std::nullopt;
  if (const auto *p = std::get_if<Pair>(&setting.value)) return PixelSize{p->first, p->second};
  return window_pixels(width_points, height_points, scale_factor);
}

ZulCocoaDisplayLayout single_head_layout(PixelSize size) {
  auto head = std::make_shared<ZulCocoaDisplayHead>();
  head->name = std::string("main");
  head->isPrimary = true;
  head->width = size.width;
  head->height = size.height;
  head->dpi = kDefaultDisplayDPI;
  return ZulCocoaDisplayLayout({head});
}

AutoSizeFollower::Step AutoSizeFollower::settled(PixelSize shown, PixelSize wished, Clock::time_point now) {
  // Asks are counted over a sliding period: each stops counting once it is period_ old.
  std::erase_if(asks_, [&](Clock::time_point at) { return now - at >= period_; });
  if (shown == wished) {
    // The asks stay counted after a match, so a size that keeps flipping back cannot get round the
    // limit.
    gave_up_ = false;
    return Step::Matches;
  }
  if (asks_.size() < limit_) {
    gave_up_ = false;
    asks_.push_back(now);
    return Step::AskAgain;
  }
  if (gave_up_) return Step::GaveUp;
  // GiveUp is returned once, then GaveUp until a match or until an old ask expires and allows
  // another.
  gave_up_ = true;
  return Step::GiveUp;
}

void Debouncer::schedule() {
  // Dropping the pending timer restarts the delay, so a burst of calls runs the action once, after
  // the last.
  cancel();
  // The callback captures this, so the object must outlive a pending timer.
  timer_ = loop_.start_timer(delay_, [this] { action_(); });
}

void Debouncer::cancel() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

}  // namespace zul::viewer::session
