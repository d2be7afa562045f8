// The translator's C face: shortcut callbacks run later on the viewer's
// main context (twice when fired twice), triggering sends the shortcut's
// keys and keeps it registered, the eraser flag follows proximity events,
// a scroll event that computes nothing sends nothing, and the position
// argument's halves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/input/cocoa_input.hpp>
#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/platform.hpp>

#include "keys/xkb_layout_service.hpp"

namespace zul::input {
namespace {

class CocoaInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto layout = std::make_shared<keys::XkbLayoutService>("en_US.UTF-8");
    layout_ = layout;
    CocoaInputConfig config;
    config.keyboard_sink = [this](keys::KeyboardMessage m) -> wuk::Result<wuk::Ok, std::string> {
      keys_.push_back(std::move(m));
      return wuk::Ok{};
    };
    config.pointer_sink = [this](PointerInputMessage m) -> wuk::Result<wuk::Ok, std::string> {
      pointer_.push_back(std::move(m));
      return wuk::Ok{};
    };
    config.layout = layout;
    input_ = cocoa_input_new(std::move(config));
  }
  void TearDown() override { zul_cocoa_input_free(input_); }
  void pump() {
    while (g_main_context_iteration(zul::main_context(), FALSE)) {
    }
  }

  std::shared_ptr<keys::XkbLayoutService> layout_;
  ZulCocoaInput *input_ = nullptr;
  std::vector<keys::KeyboardMessage> keys_;
  std::vector<PointerInputMessage> pointer_;
};

struct ShortcutRecord {
  explicit ShortcutRecord(std::vector<std::pair<std::string, int>> keys) : names(std::move(keys)) {
    for (auto &[name, location] : names) items.push_back(ZulShortcutKeyRecord{name.data(), location});
    for (auto &item : items) pointers.push_back(&item);
    record.count = pointers.size();
    record.items = pointers.data();
  }
  std::vector<std::pair<std::string, int>> names;
  std::vector<ZulShortcutKeyRecord> items;
  std::vector<ZulShortcutKeyRecord *> pointers;
  ZulShortcutRecord record{};
};

TEST_F(CocoaInputTest, ShortcutCallbackRunsLaterOncePerFiring) {
  ShortcutRecord shift_f11({{"Shift", 4}, {"F11", 4}});
  int calls = 0, destroyed = 0;
  struct Counts {
    int *calls, *destroyed;
  } counts{&calls, &destroyed};
  ASSERT_TRUE(zul_cocoa_input_register_keyboard_shortcut(
      input_, &shift_f11.record, [](gpointer d) { ++*static_cast<Counts *>(d)->calls; }, &counts,
      [](gpointer d) { ++*static_cast<Counts *>(d)->destroyed; }));
  ZulNativeKeyEvent shift{56, 1u << 17, nullptr, nullptr, FALSE};
  ZulNativeKeyEvent f11{103, 1u << 17, "", "", FALSE};
  layout_->set_key_pressed(56, true);
  zul_cocoa_input_send_keyboard_event(input_, &shift, 2);
  for (int i = 0; i < 2; ++i) {
    zul_cocoa_input_send_keyboard_event(input_, &f11, 0);
    EXPECT_EQ(calls, i);  // never inside the firing call
    pump();
    EXPECT_EQ(calls, i + 1);
    zul_cocoa_input_send_keyboard_event(input_, &f11, 1);
  }
  // Triggering sends its keys (press in order, release in reverse) and keeps it.
  keys_.clear();
  zul_cocoa_input_trigger_keyboard_shortcut(input_, &shift_f11.record);
  ASSERT_EQ(keys_.size(), 4u);
  EXPECT_EQ(std::get<keys::KeyPressMessage>(keys_[0]).key.name, "Shift");
  EXPECT_EQ(std::get<keys::KeyPressMessage>(keys_[1]).key.name, "F11");
  EXPECT_EQ(std::get<keys::KeyReleaseMessage>(keys_[2]).key.name, "F11");
  EXPECT_EQ(std::get<keys::KeyReleaseMessage>(keys_[3]).key.name, "Shift");
  EXPECT_TRUE(zul_cocoa_input_unregister_keyboard_shortcut(input_, &shift_f11.record));
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(zul_cocoa_input_unregister_keyboard_shortcut(input_, &shift_f11.record));

  // A record with a missing name is refused and its callback released.
  ShortcutRecord broken({{"F12", 4}});
  broken.items[0].key_name = nullptr;
  EXPECT_FALSE(zul_cocoa_input_register_keyboard_shortcut(input_, &broken.record, [](gpointer) {}, &counts,
                                                          [](gpointer d) { ++*static_cast<Counts *>(d)->destroyed; }));
  EXPECT_EQ(destroyed, 2);
}

TEST_F(CocoaInputTest, EraserProximityScrollAndPosition) {
  ZulNativeMouseEvent eraser{};
  eraser.subtype = 2;
  eraser.entering_proximity = TRUE;
  eraser.pointing_device_type = 3;
  zul_cocoa_input_process_tablet_proximity_event(input_, &eraser);
  ZulNativeMouseEvent pen{};
  pen.subtype = 1;
  pen.pressure = 0.25f;
  zul_cocoa_input_send_mouse_event(input_, (uint64_t{20} << 32) | 10u, &pen, 0);
  ASSERT_EQ(pointer_.size(), 1u);
  auto *stylus = std::get_if<StylusMessage>(&pointer_[0]);
  ASSERT_NE(stylus, nullptr);
  EXPECT_TRUE(stylus->stylus.inverted);
  EXPECT_EQ(stylus->pointer.x, 10);
  EXPECT_EQ(stylus->pointer.y, 20);
  eraser.entering_proximity = FALSE;  // leaving clears it
  zul_cocoa_input_process_tablet_proximity_event(input_, &eraser);
  zul_cocoa_input_send_mouse_event(input_, uint64_t{0xFFFFFFFFu}, &pen, 2);  // x = -1
  stylus = std::get_if<StylusMessage>(&pointer_.back());
  ASSERT_NE(stylus, nullptr);
  EXPECT_FALSE(stylus->stylus.inverted);
  EXPECT_EQ(stylus->pointer.x, -1);

  pointer_.clear();
  ZulNativeMouseEvent nothing{};  // a line scroll without deltas
  zul_cocoa_input_send_scroll_wheel_event(input_, &nothing);
  EXPECT_TRUE(pointer_.empty());
}

// The seamless windows' input: the same messages as a display view's keys,
// the same scroll steps, and a handle that goes with the object.
TEST_F(CocoaInputTest, SeamlessInputSendsWhatADisplayViewWould) {
  auto seamless = cocoa_seamless_input_new(input_);
  struct Key {
    std::uint16_t code;
    std::uint64_t flags;
    const char *text;
    const char *plain;
    int kind;
  } keys[] = {{56, 1u << 17, nullptr, nullptr, 2}, {0, 1u << 17, "A", "a", 0}, {0, 1u << 17, "A", "a", 1},
              {56, 0, nullptr, nullptr, 2},        {36, 0, "\r", "\r", 0},    {36, 0, "\r", "\r", 1}};
  std::vector<keys::KeyboardMessage> direct;
  for (const Key &k : keys) {
    ZulNativeKeyEvent record{k.code, k.flags, k.text, k.plain, FALSE};
    layout_->set_key_pressed(56, k.code == 56 ? k.kind == 2 && k.flags != 0 : (k.flags & (1u << 17)) != 0);
    zul_cocoa_input_send_keyboard_event(input_, &record, k.kind);
  }
  direct = std::exchange(keys_, {});
  ASSERT_FALSE(direct.empty());
  for (const Key &k : keys) {
    zul::seamless::KeyEventRecord record;
    record.key_code = k.code;
    record.modifier_flags = k.flags;
    if (k.text != nullptr) record.characters = k.text;
    if (k.plain != nullptr) record.characters_ignoring_modifiers = k.plain;
    layout_->set_key_pressed(56, k.code == 56 ? k.kind == 2 && k.flags != 0 : (k.flags & (1u << 17)) != 0);
    seamless->send_keyboard_event(record, static_cast<std::uint8_t>(k.kind));
  }
  EXPECT_EQ(keys_, direct);
  // A wheel notch to the left is a horizontal step; nothing moved, none.
  zul::seamless::ScrollEventRecord left;
  left.delta_x = 1;
  EXPECT_EQ(seamless->compute_scroll_wheel_event(left), std::make_optional(std::make_pair(-120, 0)));
  EXPECT_EQ(seamless->compute_scroll_wheel_event(zul::seamless::ScrollEventRecord{}), std::nullopt);
  // The state holds it weakly: gone with the connection's object.
  std::weak_ptr<zul::seamless::SeamlessInput> weak = seamless;
  seamless.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zul::input
