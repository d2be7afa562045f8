// The keyboard's C binding over the input component.
#include <gtest/gtest.h>

#include <string>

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
