/*
 * Checks how a menu action's shortcut, stored as a string of key symbols, becomes a key, an
 * accelerator string and a readable label. The parser is tested first, then single actions with
 * and without user overrides, then MenuActions, which takes its shortcuts from the window state,
 * and last the overrides read from the user defaults. An override changes the label but not the
 * key.
 */
#include "toolbar/model/menu_actions.hpp"

#include <gtest/gtest.h>

#include "flow/flow_state.hpp"
#include "platform/user_defaults.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::toolbar {
namespace {

using M = KeyModifier;

// Modifiers form a set: a repeated one counts once, and the accelerator lists them in its own
// order, so Shift before Control in the string still gives <Control><Shift>. Letters are stored in
// lower case. Function keys have consecutive codes, F8 0xF70B and F11 0xF70E, and end at F20, so
// F21 is no key.
TEST(DisplayShortcutTest, ParserTable) {
  struct Case {
    const char *shortcut;
    std::optional<KeyEquivalent> key;
    const char *accelerator;
  } cases[] = {
      {"\u21E7F11", KeyEquivalent{0xF70E, {M::Shift}}, "<Shift>F11"},
      {"\u2318K", KeyEquivalent{U'k', {M::Command}}, "<Primary>k"},
      {"\u2303\u2325\u2318K", KeyEquivalent{U'k', {M::Control, M::Option, M::Command}}, "<Primary><Control><Alt>k"},
      {"\u21E7\u2303F8", KeyEquivalent{0xF70B, {M::Shift, M::Control}}, "<Control><Shift>F8"},
      {"\u2303\u2325\u2913", KeyEquivalent{0xF72B, {M::Control, M::Option}}, "<Control><Alt>End"},
      {"\u2318\u2318\u21A9", KeyEquivalent{0x0D, {M::Command}}, "<Primary>Return"},
      {"\u2318\u2423", KeyEquivalent{0x20, {M::Command}}, "<Primary>space"},
      {"\u2318F20", KeyEquivalent{0xF717, {M::Command}}, "<Primary>F20"},
      {"\u2318\u21E7", std::nullopt, ""},  // only modifiers
      {"", std::nullopt, ""},
      {"\u2318AB", std::nullopt, ""},  // two characters that are no key name
      {"\u2318F21", std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shortcut);
    const auto key = parse_display_shortcut(c.shortcut);
    EXPECT_EQ(key, c.key);
    // Rows without a key have no accelerator to compare.
    if (key) {
      EXPECT_EQ(key->accelerator(), c.accelerator);
    }
  }
}

TEST(MenuActionTest, LabelsAndOverrides) {
  const MenuAction f11{"Current Monitor", "\u21E7F11"};
  // Shown in this desktop's words.
  EXPECT_EQ(f11.shortcutLabel(), "Shift+F11");
  const MenuAction k{"Relative Mode", "\u2318K"};
  EXPECT_EQ(k.keyboardShortcut()->key, U'k');
  EXPECT_EQ(k.shortcutLabel(), "Ctrl+K");
  // The third argument switches the shortcut off: both the key and the label are gone although the
  // string is set.
  const MenuAction off{"Relative Mode", "\u2318K", false};
  EXPECT_FALSE(off.keyboardShortcut());
  EXPECT_FALSE(off.shortcutLabel());

  // One answer of each kind: a usable string, a number, modifiers without a key, an empty string,
  // and nothing for other labels.
  const KeyOverrides overrides = [](const std::string &label) -> std::optional<KeyOverride> {
    if (label == "Relative Mode") return KeyOverride{std::string("@~r")};
    if (label == "Disconnect") return KeyOverride{std::int64_t{5}};
    if (label == "Lock OS Session") return KeyOverride{std::string("$^")};
    if (label == "All Monitors") return KeyOverride{std::string()};
    return std::nullopt;
  };
  // The override changes the text only; the key stays the window state's.
  EXPECT_EQ(k.shortcutLabel(overrides), "Ctrl+Alt+R");
  EXPECT_EQ(k.keyboardShortcut()->key, U'k');
  EXPECT_FALSE((MenuAction{"Disconnect", std::nullopt}.shortcutLabel(overrides)));  // a number is ignored
  // Modifiers alone still make a label here, while parse_display_shortcut gives no key for them.
  EXPECT_EQ((MenuAction{"Lock OS Session", std::nullopt}.shortcutLabel(overrides)), "Shift+Ctrl");
  // An empty override is a label that is present but empty; it hides the action's own shortcut
  // instead of falling back to it.
  EXPECT_EQ((MenuAction{"All Monitors", "\u2318A"}.shortcutLabel(overrides)), "");
  EXPECT_EQ(override_label("@\x7f"), "\u2318\u232B");
  EXPECT_EQ(override_label("^\xef\x9c\x8e"), "\u2303F11");  // U+F70E
}

TEST(MenuActionTest, ActionsReadTheWindowState) {
  ManualMainLoop loop;
  auto state = WindowState::create(loop, nullptr);
  MenuActions actions(state);
  EXPECT_FALSE(actions.disconnect().shortcutLabel());
  EXPECT_FALSE(actions.monitorSelection().keyboardShortcut());
  EXPECT_EQ(actions.monitorSelection().label, "Monitor Selection\u2026");
  // Set after the MenuActions was made: the actions look at the state when they are asked, so a
  // changed shortcut shows without a new object.
  state->relative_mode_shortcut.set("\u21E7\u2303F8");
  state->fullscreen_all_shortcut.set("\u21E7F12");
  // The label keeps the order of the string, Shift first, unlike the accelerator.
  EXPECT_EQ(actions.relativeMode().shortcutLabel(), "Shift+Ctrl+F8");
  EXPECT_EQ(actions.allMonitors().keyboardShortcut()->accelerator(), "<Shift>F12");
  EXPECT_FALSE(actions.sendSAS().shortcut);
}

TEST(MenuActionTest, OverridesFromTheDefaults) {
  zul::test::TempDir dir;
  UserDefaults defaults(dir.path() + "/d.ini");
  // A missing entry and one that is not JSON both give an empty function, so callers must test it
  // before calling it.
  EXPECT_FALSE(user_key_overrides(defaults));
  defaults.set("NSUserKeyEquivalents", std::string("not json"));
  EXPECT_FALSE(user_key_overrides(defaults));
  defaults.set("NSUserKeyEquivalents", std::string(R"({"Relative Mode": "@~r", "Disconnect": 3})"));
  const auto overrides = user_key_overrides(defaults);
  ASSERT_TRUE(overrides);
  EXPECT_EQ(std::get<std::string>(*overrides("Relative Mode")), "@~r");
  // A number in the JSON is kept as an integer, not dropped here; it is the label code that
  // ignores it.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(*overrides("Disconnect")));
  EXPECT_FALSE(overrides("Other"));
}

}  // namespace
}  // namespace zul::viewer::toolbar
