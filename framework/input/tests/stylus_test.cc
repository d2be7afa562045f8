// The stylus event from a native tablet sample: rotation, tilt and buttons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <zul/input/components.hpp>

using zul::input::NativeTabletSample;

namespace {

// The all-zero row and the NaN row share one rule: an event still comes out, with 0 standing in
// for a number that cannot be converted.
TEST(StylusNative, RotationTiltAndButtons) {
  struct Case {
    double rotation;
    double tilt_x, tilt_y;
    std::uint32_t rotation_out;
    std::int32_t tilt_x_out, tilt_y_out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rotation wraps into one turn and loses its fraction: -90 + 360 = 270, and 725.5 - 720 = 5.5
  // gives 5. Tilt is scaled by 60 with y's sign turned, so a y of -0.25 gives 15.
  for (const Case &c : {Case{-90, 0.5, -0.25, 270, 30, 15}, Case{360, 0, 0, 0, 0, 0}, Case{725.5, 1, 1, 5, 60, -60},
                        Case{nan, nan, -1, 0, 0, 60}}) {
    NativeTabletSample s;
    s.tablet_point = true;
    s.rotation_degrees = c.rotation;
    s.tilt_x = c.tilt_x;
    s.tilt_y = c.tilt_y;
    auto e = zul::input::stylus_event_from_native(s, 1, 2, false);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->rotation, c.rotation_out) << c.rotation;
    EXPECT_EQ(e->tilt_x, c.tilt_x_out) << c.tilt_x;
    EXPECT_EQ(e->tilt_y, c.tilt_y_out) << c.tilt_y;
  }
  NativeTabletSample buttons;
  buttons.tablet_point = true;
  buttons.button_mask = 1 | 2 | 4;
  buttons.pressure = 0.25f;
  auto e = zul::input::stylus_event_from_native(buttons, 0, 0, true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(zul::input::stylus_buttons_text(e->buttons), "BUTTON1 | BUTTON2 | BUTTON3");
  // Exact equality holds because 0.25 has an exact binary form, so widening the float changes
  // nothing.
  EXPECT_EQ(e->pressure, 0.25);
  EXPECT_TRUE(e->inverted);
  // With all three bits set, any pairing of bits to buttons would pass; a single bit pins down
  // which one it becomes.
  buttons.button_mask = 4;
  EXPECT_EQ(zul::input::stylus_event_from_native(buttons, 0, 0, false)->buttons, zul::input::kStylusButton2)
      << "the upper side button";
  // A bit without a name is kept, in hex after the named ones.
  EXPECT_EQ(zul::input::stylus_buttons_text(0x8 | zul::input::kStylusButton3), "BUTTON3 | 0x8");
  // Here tablet_point keeps its default, and no event is made.
  EXPECT_FALSE(zul::input::stylus_event_from_native(NativeTabletSample{}, 0, 0, false).has_value());
}

}  // namespace
