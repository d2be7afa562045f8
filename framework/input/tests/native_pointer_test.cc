// Scroll steps from precise and line deltas, and the buttons of mouse event
// kinds with control-click.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <zul/input/native_pointer.hpp>

namespace np = zul::input::native_pointer;

namespace {

using Step = std::optional<std::pair<std::int32_t, std::int32_t>>;

// Only the precise fields are set. Phase 1 begins a gesture and phase 0 continues it, so the first
// call of a sequence passes 1.
np::ScrollEvent precise(double dx, double dy, int phase = 0) {
  np::ScrollEvent e;
  e.has_precise_deltas = true;
  e.phase = phase;
  e.scrolling_delta_x = dx;
  e.scrolling_delta_y = dy;
  return e;
}

// has_precise_deltas keeps its default here, which sends the event down the fixed-step path.
np::ScrollEvent line(double dx, double dy) {
  np::ScrollEvent e;
  e.delta_x = dx;
  e.delta_y = dy;
  return e;
}

// Each call reports the whole units of the running total less those already reported, with the
// sign turned: a total of -4.1 after 1 unit was sent gives 3.
TEST(NativeScroll, PreciseDeltasAccumulate) {
  np::ScrollAccumulator acc;
  EXPECT_EQ(acc.compute(precise(0, -0.4, 1)), Step{});
  EXPECT_EQ(acc.compute(precise(0, -0.4)), Step{});
  EXPECT_EQ(acc.compute(precise(0, -0.4)), (Step{{0, 1}}));  // 1.2 crosses one unit
  EXPECT_EQ(acc.compute(precise(0, -0.7)), Step{});          // 1.9
  EXPECT_EQ(acc.compute(precise(0, -2.2)), (Step{{0, 3}}));  // 4.1
  // A new gesture starts from zero.
  EXPECT_EQ(acc.compute(precise(0, 0.5, 1)), Step{});
  // Had the old total stayed, the 0.5 before this would have taken 4.1 to 3.6 and reported -1 at
  // once.
  EXPECT_EQ(acc.compute(precise(0, 0.6)), (Step{{0, -1}}));
}

TEST(NativeScroll, DiagonalReportsTheDominantAxis) {
  np::ScrollAccumulator acc;
  EXPECT_EQ(acc.compute(precise(-2.5, -1.5, 1)), (Step{{2, 0}}));
  // x stays at 2 whole units; y (1) is reported when it dominates.
  EXPECT_EQ(acc.compute(precise(0, 0)), (Step{{0, 1}}));
  // Both axes have now reported their whole units; the leftover halves stay below one.
  EXPECT_EQ(acc.compute(precise(0, 0)), Step{});
}

TEST(NativeScroll, LineDeltasStepBy120) {
  np::ScrollAccumulator acc;
  EXPECT_EQ(acc.compute(line(0, 1.0)), (Step{{0, -120}}));
  EXPECT_EQ(acc.compute(line(0, -1.0)), (Step{{0, 120}}));
  // The larger magnitude picks the axis but does not scale the step: -2.0 gives 120, not 240.
  EXPECT_EQ(acc.compute(line(-2.0, 1.0)), (Step{{120, 0}}));
  EXPECT_EQ(acc.compute(line(3.0, 0)), (Step{{-120, 0}}));
  EXPECT_EQ(acc.compute(line(0, 0)), Step{});
  EXPECT_EQ(acc.compute(line(0, std::nan(""))), Step{});
}

TEST(NativeScroll, SaturatingTruncation) {
  EXPECT_EQ(np::saturating_trunc(-2.9), -2);
  EXPECT_EQ(np::saturating_trunc(std::nan("")), 0);
  EXPECT_EQ(np::saturating_trunc(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(np::saturating_trunc(-1e300), std::numeric_limits<std::int32_t>::min());
  np::ScrollAccumulator acc;
  // Converting an out-of-range double to an integer is undefined in C++, so the total must
  // saturate before it becomes a step.
  auto step = acc.compute(precise(0, -1e300, 1));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->second, std::numeric_limits<std::int32_t>::max());
}

TEST(NativeMouse, ButtonsOfKinds) {
  EXPECT_EQ(np::button_of_kind(0, false, true), 1);
  EXPECT_EQ(np::button_of_kind(0, true, true), 3);   // control-click
  EXPECT_EQ(np::button_of_kind(2, false, true), 1);  // Control released first: the release is button 1
  // With the last argument false, Control no longer turns the left button into the right one.
  EXPECT_EQ(np::button_of_kind(0, true, false), 1);
  EXPECT_EQ(np::button_of_kind(4, false, true), 3);
  // Control changes only the left button's kinds; button 2 stays 2.
  EXPECT_EQ(np::button_of_kind(9, true, true), 2);
  for (int motion : {1, 3, 5, 8, 10, 11}) EXPECT_FALSE(np::button_of_kind(motion, false, true)) << motion;
}

}  // namespace
