// The toolkit-free rules of the native pointer events: scroll steps from
// precise and line scroll deltas, and the button of a mouse event kind.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zul::input::native_pointer {

// The scroll fields of a native scroll event.
struct ScrollEvent {
  bool has_precise_deltas = false;
  int phase = 0;  // 1: a precise gesture began
  double scrolling_delta_x = 0, scrolling_delta_y = 0;  // precise deltas
  double delta_x = 0, delta_y = 0;                      // line deltas
};

// One view's scroll state: precise deltas accumulate (negated) over a
// gesture and go out one axis at a time as whole units; line deltas give
// steps of 120.
class ScrollAccumulator {
 public:
  // None, or one step (x, y) with one of them 0.
  std::optional<std::pair<std::int32_t, std::int32_t>> compute(const ScrollEvent &event);

 private:
  double accumulated_x_ = 0, accumulated_y_ = 0;
  std::int32_t reported_x_ = 0, reported_y_ = 0;
};

// Truncated toward zero and saturated to the 32-bit range; not-a-number is 0.
std::int32_t saturating_trunc(double value) noexcept;

// Mouse event kinds: 0 down, 1 dragged, 2 up, 3 moved, 4 right down,
// 5 right dragged, 6 right up, 7 other down, 8 other dragged, 9 other up.
// The button of a press or release (1 left, 2 middle, 3 right; a left
// button with Control held is the right one when the setting is on), none
// for motion and unknown kinds.
std::optional<std::int32_t> button_of_kind(int kind, bool control_held, bool control_click_as_right_click) noexcept;

}  // namespace zul::input::native_pointer
