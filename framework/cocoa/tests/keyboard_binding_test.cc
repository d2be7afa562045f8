// The keyboard's C binding over the input component.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <thread>

#include <support/log_capture.hpp>
#include <support/peer_skip.hpp>
#include <support/xvfb.hpp>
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

// The keyboard's announced layout is the X server's keymap, as the X server
// itself has it after setxkbmap (on a private Xvfb: never the desktop's).
TEST(CocoaKeyboardBinding, LayoutUpdateReadsTheXServersKeymap) {
  if (const char *d = g_getenv("DISPLAY"); d && *d)
    GTEST_SKIP() << "a display is set: its keymap is not the test's to change";
  zul::testing::TestDisplay display;
  if (!display.ok()) ZUL_SKIP_WITHOUT_PEER(display.reason());
  gchar *tool = g_find_program_in_path("setxkbmap");
  if (tool == nullptr) ZUL_SKIP_WITHOUT_PEER("setxkbmap is not installed (Debian package x11-xkb-utils)");
  g_free(tool);
  ASSERT_TRUE(gtk_init_check());
  auto setxkbmap = [](const char *layout) {
    const std::string command = std::string("setxkbmap -layout ") + layout;
    gint status = -1;
    return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && status == 0;
  };
  auto layout_lines = [](zul::testing::LogCapture &logs) {
    std::vector<std::string> out;
    for (const std::string &m : logs.take_messages("ZUL:keyboard"))
      if (m.starts_with("Current keyboard layout: ") || m.starts_with("Keyboard layout changed to: ")) out.push_back(m);
    return out;
  };
  ZulKeyboard *keyboard = zul_keyboard_new();
  zul::testing::LogCapture logs(zul::log::Level::Info);

  ASSERT_TRUE(setxkbmap("de"));
  zul_keyboard_send_keyboard_layout_update(keyboard);
  auto lines = layout_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Current keyboard layout: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("com.apple.keylayout.German"), std::string::npos) << lines[0];

  // Unchanged: nothing announced again.
  zul_keyboard_send_keyboard_layout_update(keyboard);
  EXPECT_TRUE(layout_lines(logs).empty());

  ASSERT_TRUE(setxkbmap("fr"));
  zul_keyboard_send_keyboard_layout_update(keyboard);
  lines = layout_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Keyboard layout changed to: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("com.apple.keylayout.French"), std::string::npos) << lines[0];

  // A layout outside the layout table: its language is the XKB registry's.
  ASSERT_TRUE(setxkbmap("gr"));
  zul_keyboard_send_keyboard_layout_update(keyboard);
  lines = layout_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(language tag: \"el\", layout name: \"org.xkb.layout.gr\""), std::string::npos)
      << lines[0];

  // Off the main thread (another thread owns the default context) nothing
  // is read, and it says so.
  ASSERT_TRUE(setxkbmap("us"));
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  std::thread([keyboard] { zul_keyboard_send_keyboard_layout_update(keyboard); }).join();
  g_main_context_release(g_main_context_default());
  const auto warned = logs.take_messages("ZUL:keyboard");
  EXPECT_EQ(warned, std::vector<std::string>{"Unable to retrieve current keyboard layout: not on the main thread"});
  EXPECT_TRUE(layout_lines(logs).empty());
  g_object_unref(keyboard);
}

}  // namespace
