/*
 * Checks the monitor picker: how monitors are scaled into its canvas, which tiles may be toggled,
 * and how it answers. The model takes the monitors, a callback for the answer and one for the
 * screens to light up. Toggles and screen changes update the selection and the highlight; apply,
 * cancel or an empty screen list ends the picker with a single answer, which is empty when it was
 * cancelled.
 */
#include "toolbar/model/monitor_picker.hpp"

#include <gtest/gtest.h>

namespace zul::viewer::toolbar {
namespace {

using session::Monitor;

// Each rectangle is x, y, width, height. Every call makes new screen objects, so a selection that
// outlives screens_changed in these tests was matched by geometry and not by pointer.
std::vector<Monitor> row_of(std::vector<std::array<std::int64_t, 4>> rects) {
  std::vector<session::Screen> screens;
  for (const auto &r : rects) {
    auto s = std::make_shared<session::ScreenDescription>();
    s->x = double(r[0]), s->y = double(r[1]), s->width = double(r[2]), s->height = double(r[3]);
    screens.push_back(s);
  }
  return Monitor::all(screens);
}

// The numbers fit a canvas of 360 by 208 with a margin of 8, which leaves 344 by 192. One
// 1920x1080 monitor is limited by height: 192 / 1080 = 0.1778, so it is 341.33 wide and starts at
// (360 - 341.33) / 2 = 9.33.
TEST(MonitorPickerTest, CanvasGeometry) {
  const auto one = MonitorPickerModel(row_of({{0, 0, 1920, 1080}}), {}, {}).tiles();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].width, 341.33, 0.01);
  EXPECT_NEAR(one[0].height, 192, 1e-9);
  EXPECT_NEAR(one[0].x, 9.33, 0.01);
  EXPECT_NEAR(one[0].y, 8, 1e-9);
  EXPECT_NEAR(picker_canvas(row_of({{0, 0, 1920, 1080}})).scale, 0.1778, 1e-4);
  EXPECT_EQ(one[0].accessible_name, "Monitor 1, 1920x1080");

  // Side by side the width is the limit: 344 / 3840 = 0.0896. The tiles are then 96.75 high and
  // centred at (208 - 96.75) / 2 = 55.6.
  const auto two = picker_canvas(row_of({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
  EXPECT_EQ(two.spanX, 3840);
  EXPECT_NEAR(two.scale, 344.0 / 3840, 1e-12);
  EXPECT_NEAR(two.offsetY, (208 - 1080 * two.scale) / 2, 1e-9);

  // Without monitors the spans are 1 and not 0, since the scale divides by them.
  const auto none = picker_canvas({});
  EXPECT_EQ(none.spanX, 1);
  EXPECT_EQ(none.spanY, 1);
}

TEST(MonitorPickerTest, ThreeInARowFreezeRules) {
  std::vector<std::vector<session::Screen>> highlights;
  MonitorPickerModel picker(row_of({{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 100, 100}}), {},
                            [&](const auto &s) { highlights.push_back(s); });
  EXPECT_FALSE(picker.can_apply());
  picker.toggle(0, true);
  auto t = picker.tiles();
  EXPECT_TRUE(t[1].enabled);
  EXPECT_FALSE(t[2].enabled);  // does not touch the selection
  picker.toggle(2, true);      // frozen: ignored
  EXPECT_FALSE(picker.items()[2].selected);
  // The only selected monitor can be deselected, as no group is left to split.
  picker.toggle(0, false);
  picker.toggle(1, true);  // the middle: both outer ones stay enabled
  // tiles() is stored as a copy, so it has to be fetched again after each toggle.
  t = picker.tiles();
  EXPECT_TRUE(t[0].enabled && t[2].enabled);
  picker.toggle(0, true);
  picker.toggle(2, true);
  t = picker.tiles();
  EXPECT_FALSE(t[1].enabled);  // removing it would split the group
  EXPECT_TRUE(picker.can_apply());
  EXPECT_EQ(highlights.back().size(), 3u);
}

TEST(MonitorPickerTest, AnswersOnceAndRemovesTheHighlight) {
  int answers = 0;
  std::optional<std::vector<Monitor>> got;
  std::vector<std::size_t> highlight_sizes;
  MonitorPickerModel picker(
      row_of({{0, 0, 100, 100}, {100, 0, 100, 100}}),
      [&](auto v) {
        ++answers;
        got = std::move(v);
      },
      [&](const auto &s) { highlight_sizes.push_back(s.size()); });
  // With nothing selected, apply does not count as the answer, so the picker stays open for the
  // calls below.
  picker.apply();  // nothing selected: disabled
  EXPECT_EQ(answers, 0);
  picker.toggle(1, true);
  picker.apply();
  // The picker has answered by now. Cancelling, or losing all screens, would each answer too if it
  // were still open; the count must stay 1.
  picker.cancel();
  picker.screens_changed({});
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().x, 100);
  EXPECT_EQ(highlight_sizes.back(), 0u);
}

TEST(MonitorPickerTest, ScreenChangesKeepSameGeometryAndEmptyCancels) {
  int answers = 0;
  bool cancelled = false;
  MonitorPickerModel picker(row_of({{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 100, 100}}),
                            [&](auto v) { ++answers, cancelled = !v; }, {});
  picker.toggle(0, true);
  picker.toggle(1, true);
  picker.toggle(2, true);
  // The middle display is resized: it drops out, the others stay selected
  // although they no longer touch.
  picker.screens_changed(row_of({{0, 0, 100, 100}, {100, 0, 100, 120}, {200, 0, 100, 100}}));
  const auto &items = picker.items();
  EXPECT_TRUE(items[0].selected);
  EXPECT_FALSE(items[1].selected);
  EXPECT_TRUE(items[2].selected);
  picker.screens_changed({});
  // The resize gave no answer; the one counted comes from the empty list.
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(cancelled);
}

TEST(MonitorPickerTest, LitMonitorsFollowTheScreens) {
  std::vector<std::vector<session::Screen>> highlights;
  MonitorPickerModel picker(row_of({{0, 0, 100, 100}, {100, 0, 100, 100}, {200, 0, 100, 100}}), {},
                            [&](const auto &s) { highlights.push_back(s); });
  picker.toggle(1, true);
  picker.toggle(2, true);
  ASSERT_EQ(highlights.back().size(), 2u);
  // The right monitor unplugged: only the middle one stays lit.
  picker.screens_changed(row_of({{0, 0, 100, 100}, {100, 0, 100, 100}}));
  // screens_changed reports the highlight again by itself, without a toggle. Otherwise the
  // unplugged screen would still be in the last list.
  ASSERT_EQ(highlights.back().size(), 1u);
  EXPECT_EQ(highlights.back().front()->x, 100);
  // The middle one set to another size: nothing picked, nothing lit.
  picker.screens_changed(row_of({{0, 0, 100, 100}, {100, 0, 120, 100}}));
  // An empty list has to be sent, as it is what puts the lights out.
  EXPECT_TRUE(highlights.back().empty());
}

}  // namespace
}  // namespace zul::viewer::toolbar
