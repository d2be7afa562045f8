// The floating toolbar of a full-screen session window: where it sits
// (centred at the top edge unless dragged sideways, kept inside the
// window), and whether it shows fully, peeks with a 12-point sliver or hides,
// worked out from each pointer report. Also the press tracking of its pan
// gesture: a press that travels more than 4 points (path length) becomes a
// horizontal drag; a shorter one stays a click on what lies beneath.
#pragma once

#include <functional>
#include <optional>

namespace zul::viewer::toolbar {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point &) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size &) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
  double maxY() const { return y + height; }
  bool operator==(const Rect &) const = default;
};

enum class RevealState { Revealed, Peeking, Hidden };

inline constexpr double kToolbarSliver = 12;
inline constexpr double kToolbarZone = 40;
inline constexpr double kToolbarDragThreshold = 4;

// Vertical offset of the toolbar for a state: 0, 12 − h, −12 − h.
double reveal_offset(RevealState state, double toolbar_height);

class FullScreenToolbarModel {
 public:
  // Whether one of the toolbar's popovers is open.
  explicit FullScreenToolbarModel(std::function<bool()> popover_active = {})
      : popover_active_(std::move(popover_active)) {}

  RevealState revealState() const { return reveal_; }
  const std::optional<Point> &position() const { return position_; }
  // Where the user dragged the toolbar to (kept, within the container).
  void set_position(std::optional<Point> p) {
    position_ = p;
    placed_by_user_ = p.has_value();
  }
  Size toolbarSize() const { return toolbar_size_; }
  double viewWidth() const { return view_width_; }

  Point defaultPosition(double container_width) const { return {container_width / 2, toolbar_size_.height / 2}; }
  Rect toolbarRect() const;
  Point clampedPosition(Point p, Size container) const;
  // Where the toolbar's centre is drawn in the container.
  Point displayedCentre(Size container) const { return clampedPosition(position_.value_or(defaultPosition(container.width)), container); }

  // The toolbar measured a new size (the first measurement counts), or the
  // container has another size (the screen's resolution changed under a
  // full-screen window): the toolbar not dragged by the user goes back to
  // the container's top centre.
  void size_changed(Size toolbar, Size container);
  // A pointer report in window coordinates (top-left origin).
  RevealState pointer(Point p, Size window, bool pressing);
  // The accessibility action "Center".
  void center() {
    position_.reset();
    placed_by_user_ = false;
  }

 private:
  std::function<bool()> popover_active_;
  std::optional<Point> position_;
  Size toolbar_size_;
  bool measured_ = false;
  bool placed_by_user_ = false;
  double view_width_ = 0;
  double view_height_ = 0;
  RevealState reveal_ = RevealState::Revealed;
};

// The press tracking of the toolbar's pan gesture.
class PanTracker {
 public:
  // A press inside the toolbar at `location`; the drag starts from the
  // toolbar's current centre `start`.
  void press(Point location, Point start);
  // The pointer moved with the button held. Returns the new centre while
  // dragging (horizontal only), none otherwise.
  std::optional<Point> motion(Point location);
  // The button was released: true when it ended a drag (the click must
  // not reach the control beneath).
  bool release();
  bool pressed() const { return down_.has_value(); }
  bool dragging() const { return dragging_; }
  double totalDistance() const { return distance_; }

 private:
  std::optional<Point> down_, last_;
  Point start_;
  double distance_ = 0;
  bool dragging_ = false;
};

}  // namespace zul::viewer::toolbar
