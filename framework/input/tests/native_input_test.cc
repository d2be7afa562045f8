// The pointer half of the native input: mouse kinds to pointer messages,
// control-click, precise and line scroll steps, relative mode waiting for
// the button and the focus, pen points, and the views' focus bookkeeping.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <zul/input/native_input.hpp>

#include "keys/xkb_layout_service.hpp"

namespace zul::input {
namespace {

class RecordingPlatform : public RelativePointerPlatform {
 public:
  bool available() const override { return true; }
  std::pair<double, double> window_centre(const void *) override { return {400, 300}; }
  int warp_cursor(double x, double y) override {
    warps.emplace_back(x, y);
    return 0;
  }
  int associate_mouse_and_cursor(bool associate) override {
    associations.push_back(associate);
    return 0;
  }
  std::vector<std::pair<double, double>> warps;
  std::vector<bool> associations;
};

class NativeInputTest : public ::testing::Test {
 protected:
  NativeInputTest()
      : service_(std::make_shared<keys::XkbLayoutService>("en_US.UTF-8")),
        keyboard_([](keys::KeyboardMessage) -> wuk::Result<wuk::Ok, std::string> { return wuk::Ok{}; }, service_,
                  nullptr),
        platform_(std::make_shared<RecordingPlatform>()),
        input_(
            [this](PointerInputMessage m) -> wuk::Result<wuk::Ok, std::string> {
              sent_.push_back(std::move(m));
              return wuk::Ok{};
            },
            keyboard_, platform_) {}

  PointerMessage last() const { return std::get<PointerMessage>(sent_.back()); }

  std::shared_ptr<keys::XkbLayoutService> service_;
  keys::NativeKeyboard keyboard_;
  std::shared_ptr<RecordingPlatform> platform_;
  NativePointerInput input_;
  std::vector<PointerInputMessage> sent_;
  int view_a_ = 0, view_b_ = 0;
};

TEST_F(NativeInputTest, ControlClickIsTheRightButtonUntilControlIsUp) {
  NativeMouseEvent control;
  control.modifier_flags = 1u << 18;
  input_.send_mouse_event(10, 20, control, 0);
  EXPECT_EQ(last(), (PointerMessage{PointerMessage::Press, 10, 20, false, 3, false}));
  input_.send_mouse_event(10, 20, NativeMouseEvent{}, 2);  // Control released first
  EXPECT_EQ(last(), (PointerMessage{PointerMessage::Release, 10, 20, false, 1, false}));
  input_.set_control_click_as_right_click(false);
  input_.send_mouse_event(1, 2, control, 0);
  EXPECT_EQ(last().button, 1);
}

TEST_F(NativeInputTest, ScrollSteps) {
  NativeMouseEvent e;
  e.scroll.has_precise_deltas = true;
  e.scroll.phase = 1;
  e.scroll.scrolling_delta_y = -0.4;
  input_.send_scroll_wheel_event(e);
  EXPECT_TRUE(sent_.empty());  // under a whole unit
  e.scroll.phase = 0;
  input_.send_scroll_wheel_event(e);
  input_.send_scroll_wheel_event(e);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(last(), (PointerMessage{PointerMessage::Scroll, 0, 1, false, 0, false}));
  struct Case {
    double dx, dy;
    std::optional<std::pair<std::int32_t, std::int32_t>> step;
  } cases[] = {{0, 1.0, std::pair{0, -120}}, {0, -1.0, std::pair{0, 120}}, {-2.0, 1.0, std::pair{120, 0}},
               {0, 0, std::nullopt}};
  for (const auto &c : cases) {
    NativeMouseEvent line;
    line.scroll.delta_x = c.dx;
    line.scroll.delta_y = c.dy;
    EXPECT_EQ(input_.compute_scroll_wheel_event(line), c.step) << c.dx << "," << c.dy;
  }
}

TEST_F(NativeInputTest, RelativeModeWaitsForFocusAndButton) {
  input_.set_relative_position(true);
  EXPECT_EQ(input_.pending_relative_request(), true);  // no view has focus
  input_.send_mouse_event(5, 5, NativeMouseEvent{}, 0);  // a button down
  input_.process_focus_changed_event(&view_a_, true);
  EXPECT_EQ(input_.pending_relative_request(), true);  // the button is held
  EXPECT_FALSE(input_.relative_active());
  sent_.clear();
  NativeMouseEvent up;
  up.delta_x = 3.7;
  up.delta_y = -2.2;
  input_.send_mouse_event(5, 5, up, 2);  // the mouse-up applies it
  EXPECT_TRUE(input_.relative_active());
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(last(), (PointerMessage{PointerMessage::RelativeMode, 0, 0, false, 0, true}));
  EXPECT_EQ(platform_->warps.size(), 1u);
  EXPECT_EQ(platform_->associations, std::vector<bool>{false});
  // Now deltas, truncated toward zero; a pen point is a plain pointer event.
  NativeMouseEvent pen;
  pen.subtype = 1;
  pen.tablet.tablet_point = true;
  pen.delta_x = -1.9;
  pen.delta_y = 4.2;
  input_.send_mouse_event(100, 100, pen, 1);
  EXPECT_EQ(last(), (PointerMessage{PointerMessage::Motion, -1, 4, true, 0, false}));
  input_.set_relative_position(false);
  EXPECT_FALSE(input_.relative_active());
  EXPECT_EQ(platform_->associations, (std::vector<bool>{false, true}));
}

TEST_F(NativeInputTest, PenPointIsAStylusMessage) {
  NativeMouseEvent pen;
  pen.subtype = 1;
  pen.tablet.tablet_point = true;
  pen.tablet.pressure = 0.5f;
  input_.send_mouse_event(7, 8, pen, 0);
  ASSERT_EQ(sent_.size(), 1u);
  const auto *stylus = std::get_if<StylusMessage>(&sent_[0]);
  ASSERT_NE(stylus, nullptr);
  EXPECT_EQ(stylus->stylus.x, 7);
  EXPECT_EQ(stylus->pointer, (PointerMessage{PointerMessage::Press, 7, 8, false, 1, false}));
}

TEST_F(NativeInputTest, SecondViewTakesTheFocusWithoutReapplying) {
  input_.process_focus_changed_event(&view_a_, true);
  EXPECT_EQ(input_.focused_view(), &view_a_);
  input_.set_relative_position(true);
  EXPECT_TRUE(input_.relative_active());
  input_.set_relative_position(false);
  input_.process_focus_changed_event(&view_b_, true);
  EXPECT_EQ(input_.focused_view(), &view_b_);
  input_.process_focus_changed_event(&view_a_, false);  // not the focused one: no change
  EXPECT_EQ(input_.focused_view(), &view_b_);
  input_.process_focus_changed_event(&view_b_, false);
  EXPECT_EQ(input_.focused_view(), nullptr);
  EXPECT_EQ(platform_->warps.size(), 1u);
}

}  // namespace
}  // namespace zul::input
