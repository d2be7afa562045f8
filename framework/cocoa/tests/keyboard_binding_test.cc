// The keyboard's C binding over the input component.
#include <gtest/gtest.h>

#include <string>

#include <zul/cocoa/keyboard_shortcut.hpp>
#include <zul/zul-keyboard-binding.h>

namespace {

TEST(CocoaKeyboardBinding, KeysAndTheirFields) {
  ZulKeyboardKey *key = zul_keyboard_key_new("", FALSE, 1, 59);
  char *name = zul_keyboard_key_get_name(key);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
  g_free(name);
  ZulKeyboardKey *copy = zul_keyboard_key_copy(key);
  EXPECT_EQ(zul_keyboard_key_get_location(copy), 1);
  EXPECT_EQ(zul_keyboard_key_get_physical_key_code(copy), 59u);
  EXPECT_FALSE(zul_keyboard_key_get_is_special(copy));
  zul_keyboard_key_free(copy);
  zul_keyboard_key_free(key);
  // Invalid UTF-8 is replaced, not refused.
  ZulKeyboardKey *bad = zul_keyboard_key_new("a\xff", TRUE, 0, 0);
  char *replaced = zul_keyboard_key_get_name(bad);
  EXPECT_STREQ(replaced, "a\xef\xbf\xbd");
  g_free(replaced);
  zul_keyboard_key_free(bad);
  EXPECT_NE(zul_keyboard_key_get_type(), G_TYPE_INVALID);
}

TEST(CocoaKeyboardBinding, ControlAltEndBecomesTheSecureAttentionKeys) {
  ZulKeyboard *keyboard = zul_keyboard_new();
  EXPECT_EQ(zul_keyboard_triggered_key_map(keyboard), nullptr);
  zul_keyboard_process_key_press_event(keyboard, "Alt", 2);
  zul_keyboard_process_key_press_event(keyboard, "Control", 1);
  zul_keyboard_process_key_press_event(keyboard, "End", 0);
  EXPECT_EQ(zul_keyboard_triggered_key_map(keyboard), nullptr);
  zul_keyboard_set_map_control_alt_end_to_sas(keyboard, TRUE);
  EXPECT_TRUE(zul_keyboard_get_map_control_alt_end_to_sas(keyboard));
  ZulKeyboardKey **keys = zul_keyboard_triggered_key_map(keyboard);
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> names;
  for (ZulKeyboardKey **k = keys; *k != nullptr; ++k) {
    char *n = zul_keyboard_key_get_name(*k);
    names.push_back(n);
    g_free(n);
    zul_keyboard_key_free(*k);
  }
  g_free(keys);
  EXPECT_EQ(names, (std::vector<std::string>{"Control", "Alt", "Delete"}));
  // The modes through the object system.
  zul_keyboard_set_command_key_mode(keyboard, 1);
  EXPECT_EQ(zul_keyboard_get_command_key_mode(keyboard), 1);
  EXPECT_EQ(zul_keyboard_get_sas_status(keyboard), 0);
  EXPECT_FALSE(zul_keyboard_register_shortcut(keyboard, "<Control>F", 7));
  g_object_unref(keyboard);
}

}  // namespace

namespace {

std::string shortcut_text(const ZulCocoaShortcut &shortcut) {
  std::string out;
  for (const auto &item : shortcut.keys()) out += (out.empty() ? "" : " ") + item->keyName() + "/" + std::to_string(item->location());
  return out;
}

// Accelerators parse into the keys the viewer lists (any side 4, left 1,
// standard 0) or give the parser's error as code 0; key items are taken as
// given; shortcuts that are prefixes of one another overlap.
TEST(CocoaKeyboardShortcut, ParseListAndOverlap) {
  struct Case {
    const char *accelerator;
    const char *listed;  // null: refused with `error`
    const char *error;
  };
  const Case cases[] = {
      {"shift+F11", "Shift/4 F11/0", nullptr},
      {"ShiftLeft+Command+f1", "Shift/1 OS/4 F1/0", nullptr},
      {"F12", "F12/0", nullptr},
      {"Control+F1", nullptr, "First key must be Shift or a function key"},
      {"Shift+a", nullptr, "Last key must be a function key"},
      {"a+b", nullptr, "Cannot parse keys"},
      {"ShiftLeft+ShiftRight+F1", nullptr, "Duplicate keys"},
  };
  for (const Case &c : cases) {
    std::optional<zul::cocoa::ObjcError> error;
    auto shortcut = ZulCocoaKeyboardShortcut::newFromAccelerator(c.accelerator, &error);
    if (c.listed == nullptr) {
      EXPECT_EQ(shortcut, nullptr) << c.accelerator;
      ASSERT_TRUE(error.has_value()) << c.accelerator;
      EXPECT_EQ(error->code, 0);
      EXPECT_EQ(error->localized_description(), c.error) << c.accelerator;
      continue;
    }
    ASSERT_NE(shortcut, nullptr) << c.accelerator << ": " << (error ? error->localized_description() : "");
    EXPECT_EQ(shortcut_text(*shortcut->newShortcut()), c.listed) << c.accelerator;
  }
  // Null error slot: refused all the same.
  EXPECT_EQ(ZulCocoaKeyboardShortcut::newFromAccelerator("Shift", nullptr), nullptr);

  auto items = ZulCocoaKeyboardShortcut::initWith(
      {ZulCocoaShorcutKeyItem::initWith("whatever", 2), ZulCocoaShorcutKeyItem::initWith("bad\xff", 9)});
  EXPECT_EQ(shortcut_text(*items->newShortcut()), "whatever/2 bad\xef\xbf\xbd/4");

  auto shift = ZulCocoaKeyboardShortcut::initWith({ZulCocoaShorcutKeyItem::initWith("Shift", 4)});
  auto shift_f11 = ZulCocoaKeyboardShortcut::newFromAccelerator("ShiftLeft+F11", nullptr);
  auto f11 = ZulCocoaKeyboardShortcut::newFromAccelerator("F11", nullptr);
  EXPECT_TRUE(shift->overlaps(*shift_f11));
  EXPECT_TRUE(shift_f11->overlaps(*shift));
  EXPECT_FALSE(shift_f11->overlaps(*f11));
}

}  // namespace
