/*
 * Holds the arithmetic for native pointer events: doubles become 32-bit integers without overflow,
 * scroll deltas become steps along one axis, and event kinds become button numbers. The scroll
 * accumulator is the one part with state: it compares the total scrolled with the total already
 * reported, so fractions are not lost between events.
 */
#include <zul/input/native_pointer.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zul::input::native_pointer {

std::int32_t saturating_trunc(double value) noexcept {
  // NaN passes neither range test below, and casting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(value));
}

std::optional<std::pair<std::int32_t, std::int32_t>> ScrollAccumulator::compute(const ScrollEvent &event) {
  if (event.has_precise_deltas) {
    if (event.phase == 1) {
      accumulated_x_ = accumulated_y_ = 0;
      reported_x_ = reported_y_ = 0;
    }
    // Two events with a vertical delta of -0.6 bring the total to 0.6 and then 1.2: the first
    // gives nothing, the second reports 1.
    accumulated_x_ -= event.scrolling_delta_x;
    accumulated_y_ -= event.scrolling_delta_y;
    std::int32_t whole_x = saturating_trunc(accumulated_x_), whole_y = saturating_trunc(accumulated_y_);
    // 64-bit differences: saturated wholes may be far apart.
    std::int64_t dx = std::int64_t{whole_x} - reported_x_, dy = std::int64_t{whole_y} - reported_y_;
    if (dx == 0 && dy == 0) return std::nullopt;
    auto clamp32 = [](std::int64_t v) {
      return static_cast<std::int32_t>(std::max<std::int64_t>(std::numeric_limits<std::int32_t>::min(),
                                                              std::min<std::int64_t>(std::numeric_limits<std::int32_t>::max(), v)));
    };
    // One axis is reported per call, the vertical one on a tie. The other keeps its difference for
    // the next event.
    if (std::llabs(dx) > std::llabs(dy)) {
      reported_x_ = whole_x;
      return std::pair{clamp32(dx), std::int32_t{0}};
    }
    reported_y_ = whole_y;
    return std::pair{std::int32_t{0}, clamp32(dy)};
  }
  double dx = event.delta_x, dy = event.delta_y;
  if (std::fabs(dx) > std::fabs(dy)) return std::pair{dx < 0 ? 120 : -120, 0};
  if (dy == 0 || std::isnan(dy)) return std::nullopt;
  return std::pair{0, dy < 0 ? 120 : -120};
}

std::optional<std::int32_t> button_of_kind(int kind, bool control_held, bool control_click_as_right_click) noexcept {
  switch (kind) {
    case 0:
    case 2: return control_held && control_click_as_right_click ? 3 : 1;
    case 4:
    case 6: return 3;
    case 7:
    case 9: return 2;
    default: return std::nullopt;
  }
}

}  // namespace zul::input::native_pointer
