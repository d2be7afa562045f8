// The pointer and touch components on an input channel that is not
// connected: what they send without a channel, what binding notifies, the
// pointer modes and the virtual pointer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zul/input/components.hpp>
#include <zul/input/cursor.hpp>

#include "support/log_capture.hpp"

namespace {

// record_notify finds the running test's list through this pointer. It is set only between SetUp
// and TearDown, so no notify may be recorded outside them.
std::vector<std::string> *pointer_notes = nullptr;

// GObject calls handlers synchronously, so the names land in the order of emission, repeats
// included.
void record_notify(GObject *, GParamSpec *pspec, gpointer) { pointer_notes->push_back(pspec->name); }

// Gives each test a fresh pointer and a channel that exists but is neither connected nor bound.
// Tests that need the channel bind it themselves, then clear notes_ so that the three
// notifications of binding do not mix with what they check.
class PointerComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the handler is connected, because a notify would write through it straight away.
    pointer_notes = &notes_;
    pointer_ = zul_pointer_new();
    g_signal_connect(pointer_, "notify", G_CALLBACK(record_notify), nullptr);
    channel_ = ZUL_INPUT_CHANNEL(g_object_new(ZUL_TYPE_INPUT_CHANNEL, nullptr));
  }
  void TearDown() override {
    g_object_unref(pointer_);
    g_object_unref(channel_);
    // Cleared last: a notify raised while the objects are being released would still be recorded
    // through it.
    pointer_notes = nullptr;
  }
  ZulPointer *pointer_ = nullptr;
  ZulInputChannel *channel_ = nullptr;
  std::vector<std::string> notes_;
};

TEST_F(PointerComponent, WithoutAChannelEverySendWarnsAndReadsAreDefaults) {
  zul::testing::LogCapture logs;
  zul_pointer_send_button_press_event(pointer_, 1);
  zul_pointer_send_button_release_event_with_position(pointer_, 1, 2, 3);
  zul_pointer_send_pointer_motion_event(pointer_, 1, 2);
  zul_pointer_send_pointer_relative_motion_event(pointer_, 1, 2);
  zul_pointer_send_scroll_event(pointer_, ZUL_AXIS_TYPE_Y, 1);
  // The axis is judged before the channel: with no channel either, 7 gets the unknown-axis line
  // and not a second complaint about the channel.
  zul_pointer_send_scroll_event(pointer_, static_cast<ZulAxisType>(7), 1);
  // The whole list is compared, so an extra, missing or reordered warning fails too.
  EXPECT_EQ(logs.take_messages("ZUL:pointer"),
            (std::vector<std::string>{"No input channel for button press event",
                                      "No input channel for button release event",
                                      "No input channel for pointer motion event",
                                      "No input channel for relative motion event", "No input channel for scroll event",
                                      "Dropping scroll event on unknown axis 7"}));
  EXPECT_EQ(zul_pointer_get_mouse_status(pointer_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_FALSE(zul_pointer_get_supports_relative_mouse(pointer_));
  EXPECT_EQ(zul_pointer_get_cursor(pointer_), nullptr);
  EXPECT_TRUE(zul_pointer_get_control_click_as_right_click(pointer_));
}

// Binding and unbinding notify even though no value changes: the unconnected channel reads as not
// available, just as no channel does. Listeners therefore cannot take a notification as proof of a
// new value.
TEST_F(PointerComponent, BindingNotifiesThreePropertiesInOrder) {
  zul::testing::LogCapture logs;
  zul::input::pointer::set_input_channel(pointer_, channel_);
  EXPECT_EQ(notes_, (std::vector<std::string>{"mouse-status", "pointer-status", "supports-relative-mouse"}));
  notes_.clear();
  zul::input::pointer::set_input_channel(pointer_, nullptr);
  EXPECT_EQ(notes_, (std::vector<std::string>{"mouse-status", "pointer-status", "supports-relative-mouse"}));
  const auto lines = logs.take_messages("ZUL:pointer");
  // Three lines for binding, one for closing the old channel and three for unbinding. The closing
  // line comes at index 3, before the second group of notifications.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Notifying mouse status (not-available)");
  EXPECT_EQ(lines[2], "Notifying supports relative mouse (false)");
  EXPECT_EQ(lines[3], "Closing existing input channel (disconnected)");
}

TEST_F(PointerComponent, ModesNotifyOnChangeAndTheServerPositionGoesVirtual) {
  zul::input::pointer::set_input_channel(pointer_, channel_);
  notes_.clear();
  // Local mode and absolute position are already the current values, and these two setters stay
  // silent when nothing changes.
  zul_pointer_set_pointer_mode(pointer_, ZUL_POINTER_MODE_LOCAL);
  zul_pointer_set_uses_relative_position(pointer_, FALSE);
  EXPECT_TRUE(notes_.empty());
  // This property already reads TRUE by default, yet g_object_set notifies again, unlike the two
  // setters above.
  g_object_set(pointer_, "control-click-as-right-click", TRUE, nullptr);
  EXPECT_EQ(notes_, (std::vector<std::string>{"control-click-as-right-click"})) << "notified on every write";
  notes_.clear();
  using Moves = std::vector<std::pair<int, int>>;
  Moves moved;
  // The plus turns the captureless lambda into a plain function pointer, which G_CALLBACK can
  // cast; the list travels as the handler's user data.
  auto on_moved = +[](ZulPointer *, int x, int y, gpointer data) { static_cast<Moves *>(data)->emplace_back(x, y); };
  g_signal_connect(pointer_, "virtual-pointer-moved", G_CALLBACK(on_moved), &moved);
  // Emitting the channel's signal by hand stands in for a server message. The first position
  // switches the mode from local to virtual; the second finds it virtual already, so there is one
  // mode notification but two moves.
  g_signal_emit_by_name(channel_, "pointer-position-changed", 10, 20);
  g_signal_emit_by_name(channel_, "pointer-position-changed", 11, 21);
  EXPECT_EQ(notes_, (std::vector<std::string>{"pointer-mode"}));
  EXPECT_EQ(zul_pointer_get_pointer_mode(pointer_), ZUL_POINTER_MODE_VIRTUAL);
  EXPECT_EQ(moved, (Moves{{10, 20}, {11, 21}}));
}

// The channel's signals drive a table of cursors by id: one signal stores an image, another
// selects or hides, a third drops entries. The steps build on each other, so their order matters.
TEST_F(PointerComponent, CursorSignalsFillAndEmptyTheTable) {
  zul::input::pointer::set_input_channel(pointer_, channel_);
  GBytes *pixels = g_bytes_new("\x80\x10\x20\x30", 4);
  // Id 9, one pixel wide and high, which is why four bytes of pixel data are enough.
  ZulCursor *cursor = zul_cursor_new(9, 1, 1, 0, 0, pixels);
  g_bytes_unref(pixels);
  g_signal_emit_by_name(channel_, "cursor-received", cursor);
  // The id needs the guint64 cast: the arguments are variadic and are read by the signal's
  // declared types, so a plain int could be misread. FALSE means the pointer is not hidden.
  g_signal_emit_by_name(channel_, "cursor-update", guint64(9), FALSE);
  ZulCursor *current = zul_pointer_get_cursor(pointer_);
  // The same object comes back, not a copy. The getter hands out a reference, which the caller
  // must release.
  EXPECT_EQ(current, cursor);
  zul_cursor_unref(current);
  g_signal_emit_by_name(channel_, "cursor-update", guint64(0), TRUE);
  // Hidden is the invisible cursor, not none (none leaves the desktop's
  // own pointer showing).
  ZulCursor *hidden = zul_pointer_get_cursor(pointer_);
  ASSERT_NE(hidden, nullptr) << "hidden";
  EXPECT_EQ(zul_cursor_get_width(hidden), 0u);
  EXPECT_EQ(zul_cursor_get_height(hidden), 0u);
  zul_cursor_unref(hidden);
  // A new channel's server says again whether it hides the pointer: until
  // then none, the desktop's own.
  zul::input::pointer::set_input_channel(pointer_, channel_);
  EXPECT_EQ(zul_pointer_get_cursor(pointer_), nullptr) << "hidden across a new channel";
  g_signal_emit_by_name(channel_, "cursor-update", guint64(0), TRUE);
  g_signal_emit_by_name(channel_, "cursor-update", guint64(9), FALSE);
  // Id 0 names no single image here: it drops cursor 9 as well, although that was selected just
  // before.
  g_signal_emit_by_name(channel_, "cursor-invalidated", guint64(0));
  EXPECT_EQ(zul_pointer_get_cursor(pointer_), nullptr) << "the table was emptied";
  // The test's own reference is kept until here, so the object outlives its removal from the
  // table.
  zul_cursor_unref(cursor);
  // An image the table lacks is asked for; this channel never connected, so
  // the request is dropped with an error line and the channel left alone.
  zul::testing::LogCapture logs;
  // The capture starts just before this, so the earlier cursor updates do not appear in the list.
  // The same update that selected a stored image above now misses the table and turns into a
  // request.
  g_signal_emit_by_name(channel_, "cursor-update", guint64(9), FALSE);
  EXPECT_EQ(logs.take_messages("ZUL:input"),
            (std::vector<std::string>{"Requesting cursor 9 from server",
                                      "Dropping PointerRequireCursorImages(ids: [9], required_pixel_format: "
                                      "RawArgbData): the input channel is not connected yet"}));
  // A pointer event against the channel's preconditions is dropped too.
  zul_pointer_send_pointer_motion_event(pointer_, 1, 2);
  // With a channel bound, the refusal is logged by the channel under ZUL:input; without one, the
  // pointer itself warns under ZUL:pointer.
  EXPECT_EQ(logs.take_messages("ZUL:input"),
            (std::vector<std::string>{"Dropping a pointer motion: the server does not accept it now"}));
}

// Tracking follows begin and end, not delivery: id 5 counts as tracked after a begin that could
// not be sent, so later calls complain about the channel and not about an unknown touch.
TEST(TouchComponent, WithoutAChannelTheTouchesAreStillTracked) {
  zul::testing::LogCapture logs;
  ZulTouch *touch = zul_touch_new();
  // An update before any begin is refused and does not start tracking the touch.
  zul_touch_update(touch, 5, 0, 0, FALSE, 0);
  zul_touch_begin(touch, 5, 0, 0, FALSE, 0);
  zul_touch_update(touch, 5, 1, 1, FALSE, 0);
  zul_touch_end(touch, 5);
  // The first end removed id 5 although nothing was sent, so this one finds it untracked.
  zul_touch_end(touch, 5);
  // Five calls give two lines each: the event, then why it went no further.
  EXPECT_EQ(logs.take_messages("ZUL:touch"),
            (std::vector<std::string>{"Touch event update", "Received touch event for untracked touch",
                                      "Touch event begin", "No input channel for touch event", "Touch event update",
                                      "No input channel for touch event", "Touch event end/cancel",
                                      "No input channel for touch event", "Touch event end/cancel",
                                      "Received touch event for untracked touch"}));
  g_object_unref(touch);
}

}  // namespace
