#include "toolbar/model/fullscreen_toolbar.hpp"

#include <algorithm>
#include <cmath>

namespace zul::viewer::toolbar {

double reveal_offset(RevealState state, double h) {
  switch (state) {
    case RevealState::Revealed:
      return 0;
    case RevealState::Peeking:
      return kToolbarSliver - h;
    case RevealState::Hidden:
      return -kToolbarSliver - h;
  }
  return 0;
}

Rect FullScreenToolbarModel::toolbarRect() const {
  const Point c = position_.value_or(Point{view_width_ / 2, toolbar_size_.height / 2});
  return {c.x - toolbar_size_.width / 2, c.y - toolbar_size_.height / 2, toolbar_size_.width, toolbar_size_.height};
}

Point FullScreenToolbarModel::clampedPosition(Point p, Size c) const {
  const double hx = toolbar_size_.width / 2, hy = toolbar_size_.height / 2;
  // When the toolbar is larger than the container the lower bound wins.
  return {std::max(hx, std::min(p.x, c.width - hx)), std::max(hy, std::min(p.y, c.height - hy))};
}

void FullScreenToolbarModel::size_changed(Size toolbar, Size container) {
  if (measured_ && toolbar == toolbar_size_ && container.width == view_width_ && container.height == view_height_)
    return;
  measured_ = true;
  toolbar_size_ = toolbar;
  view_width_ = container.width;
  view_height_ = container.height;
  // The centre stored at the first measurement belongs to that container:
  // kept, it left the toolbar off centre (and away from the top edge's
  // middle, where the pointer reveals it) once the screen became smaller.
  const Point wanted = placed_by_user_ && position_ ? *position_ : defaultPosition(container.width);
  position_ = clampedPosition(wanted, container);
}

RevealState FullScreenToolbarModel::pointer(Point p, Size window, bool pressing) {
  const auto decide = [&]() -> RevealState {
    if (reveal_ == RevealState::Revealed) {
      const Rect r = toolbarRect();
      // The zone: the toolbar grown by 40 points, clipped to the window.
      const double x0 = std::max(r.minX() - kToolbarZone, 0.0), y0 = std::max(r.minY() - kToolbarZone, 0.0);
      const double x1 = std::min(r.maxX() + kToolbarZone, window.width);
      const double y1 = std::min(r.maxY() + kToolbarZone, window.height);
      if (pressing || (p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1)) return RevealState::Revealed;
    } else if (pressing) {
      return RevealState::Revealed;
    }
    if (popover_active_ && popover_active_()) return RevealState::Revealed;
    if (p.y <= 1) {
      const Rect r = toolbarRect();
      return r.minX() <= p.x && p.x <= r.maxX() ? RevealState::Revealed : RevealState::Peeking;
    }
    return RevealState::Hidden;
  };
  reveal_ = decide();
  return reveal_;
}

void PanTracker::press(Point location, Point start) {
  down_ = location;
  last_ = location;
  start_ = start;
  distance_ = 0;
  dragging_ = false;
}

std::optional<Point> PanTracker::motion(Point location) {
  if (!down_ || !last_) return std::nullopt;
  distance_ += std::hypot(location.x - last_->x, location.y - last_->y);
  last_ = location;
  if (!dragging_ && distance_ > kToolbarDragThreshold) dragging_ = true;
  if (!dragging_) return std::nullopt;
  return Point{start_.x + location.x - down_->x, start_.y};
}

bool PanTracker::release() {
  const bool was = dragging_;
  down_.reset();
  last_.reset();
  distance_ = 0;
  dragging_ = false;
  return was;
}

}  // namespace zul::viewer::toolbar
