// Shortcuts: accelerator texts with their ordered checks, the canonical
// text, key-list and C-record shortcuts with their validation, in-order,
// any-order and overlap comparisons, the native pressed-list matching and
// the manager's actions and key maps.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include <zul/zul-shortcut-record.h>

#include "keys/keys.hpp"
#include "keys/shortcut.hpp"
#include "support/log_capture.hpp"

namespace k = zul::input::keys;
using k::KeyboardLocation;
using k::Shortcut;
using k::ShortcutKey;
using ::testing::ElementsAre;

namespace {

constexpr auto Any = std::nullopt;
constexpr auto L = KeyboardLocation::Left;
constexpr auto R = KeyboardLocation::Right;
constexpr auto S = KeyboardLocation::Standard;
constexpr auto N = KeyboardLocation::Numpad;

Shortcut keys_of(std::initializer_list<std::pair<std::string_view, std::optional<KeyboardLocation>>> keys) {
  std::vector<std::pair<std::string_view, std::optional<KeyboardLocation>>> list(keys);
  return Shortcut::from_key_names(list);
}

k::Key held(const char *name, KeyboardLocation location) { return k::Key{name, location, 0, true}; }

TEST(Accelerator, Vectors) {
  struct Case {
    const char *text;
    const char *result;  // the accelerator, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"F11", "F11", true},
      {"Shift+F11", "Shift+F11", true},
      {"shift+f11", "Shift+F11", true},
      {"SHIFT+F11", "Shift+F11", true},
      {"shiftleft+f1", "ShiftLeft+F1", true},
      {"Shift+ControlRight+OptionLeft+F24", "Shift+ControlRight+AltLeft+F24", true},
      {"Shift+Control+Alt+OS+F12", "Shift+Control+Alt+OS+F12", true},
      {"Shift+Super+F2", "Shift+OS+F2", true},
      {"Shift+Meta+F2", "Shift+OS+F2", true},
      {"Shift+Foo+F5", "Shift+F5", true},
      {"Control+F1", "First key must be Shift or a function key", false},
      {"F1+F2", "First key must be Shift or a function key", false},
      {"Command+F1", "First key must be Shift or a function key", false},
      {"Option+F1", "First key must be Shift or a function key", false},
      {"Shift+Control", "Last key must be a function key", false},
      {"Shift", "Last key must be a function key", false},
      {"Shift+F1+F2", "Unallowed multiple function keys", false},
      {"Shift+Control+Alt+OS+ControlRight+F12", "Duplicate keys", false},
      {"Shift+Control+Alt+OS+CommandRight+F12", "Duplicate keys", false},
      {"Shift+Shift+F1", "Duplicate keys", false},
      {"ShiftLeft+ShiftRight+F1", "Duplicate keys", false},
      {"Shift + F1", "Cannot parse keys", false},
      {"", "Cannot parse keys", false},
      {"+++", "Cannot parse keys", false},
      {"F25", "Cannot parse keys", false},
      {"Shift+F1\xff", "Last key must be a function key", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Shortcut::from_str(c.text);
    ASSERT_EQ(parsed.is_ok(), c.ok) << (parsed.is_ok() ? parsed.value().accelerator() : parsed.error());
    EXPECT_EQ(c.ok ? parsed.value().accelerator() : parsed.error(), c.result);
  }
}

TEST(Accelerator, MaximumKeys) {
  // Only four modifier names exist, so six distinct keys take a second
  // function key: the count is checked before the order rules.
  EXPECT_EQ(Shortcut::from_str("Shift+Control+Alt+OS+F1+F12").error(), "A maximum of 5 keys is allowed");
  EXPECT_EQ(Shortcut::from_str("Shift+Control+Alt+OS+F12").value().keys().size(), 5u);
}

TEST(Accelerator, OneKey) {
  EXPECT_EQ(ShortcutKey::from_str("ControlLeft").value(), (ShortcutKey{"Control", L}));
  EXPECT_EQ(ShortcutKey::from_str("osright").value(), (ShortcutKey{"OS", R}));
  EXPECT_EQ(ShortcutKey::from_str("Shift").value(), (ShortcutKey{"Shift", Any}));
  EXPECT_EQ(ShortcutKey::from_str("f12").value(), (ShortcutKey{"F12", S}));
  EXPECT_EQ(ShortcutKey::from_str("Foo").error(), "invalid key foo");
  EXPECT_TRUE((ShortcutKey{"F3", S}.is_function_key()));
  EXPECT_FALSE((ShortcutKey{"Shift", Any}.is_function_key()));
  EXPECT_EQ(ShortcutKey::convert_to_camel_case("CONTROL"), "Control");
  EXPECT_EQ(ShortcutKey::convert_to_camel_case("control"), "Control");
  EXPECT_EQ(ShortcutKey::convert_to_camel_case("os"), "OS");
  EXPECT_EQ(ShortcutKey::convert_to_camel_case(""), "");
  EXPECT_EQ(ShortcutKey::convert_to_camel_case("\xc3\x9f" "A"), "SSa");
}

TEST(Shortcut, CanonicalTextOfKeyLists) {
  EXPECT_EQ(keys_of({{"Control", L}, {"Enter", N}, {"x", S}, {"OS", Any}}).accelerator(), "ControlLeft++x+OS");
}

TEST(Shortcut, EqualityAndOverlap) {
  EXPECT_EQ(keys_of({{"OS", Any}, {"f", S}}), keys_of({{"OS", Any}, {"f", S}}));
  EXPECT_NE(keys_of({{"OS", Any}, {"f", S}}), keys_of({{"OS", L}, {"f", S}}));
  EXPECT_NE(keys_of({{"OS", Any}}), keys_of({{"OS", Any}, {"f", S}}));

  auto shift_f1 = Shortcut::from_str("Shift+F1").value();
  EXPECT_TRUE(shift_f1.overlaps(Shortcut::from_str("ShiftLeft+F1").value()));
  EXPECT_FALSE(shift_f1.overlaps(Shortcut::from_str("Shift+F2").value()));
  EXPECT_FALSE(Shortcut::from_str("ShiftLeft+F1").value().overlaps(Shortcut::from_str("ShiftRight+F1").value()));
  EXPECT_TRUE(Shortcut().overlaps(shift_f1));
  EXPECT_TRUE(shift_f1.overlaps(Shortcut()));
  EXPECT_TRUE(Shortcut::from_str("F1").value().overlaps(keys_of({{"F1", S}, {"x", S}})));
}

TEST(Shortcut, InOrderAndAnyOrderMatches) {
  auto left_f1 = Shortcut::from_str("ShiftLeft+F1").value();
  auto any_f1 = Shortcut::from_str("Shift+F1").value();
  std::vector<k::Key> right = {held("Shift", R), held("F1", S)};
  std::vector<k::Key> left = {held("Shift", L), held("F1", S)};
  EXPECT_FALSE(left_f1.matches_keys(right, 2));
  EXPECT_TRUE(left_f1.matches_keys(left, 2));
  EXPECT_TRUE(any_f1.matches_keys(right, 2));
  EXPECT_FALSE(any_f1.matches_keys(left, 1));
  std::vector<k::Key> reversed = {held("F1", S), held("Shift", L)};
  EXPECT_FALSE(any_f1.matches_keys(reversed, 2));
  EXPECT_TRUE(Shortcut().matches_keys({}, 0));

  auto cae = keys_of({{"Control", Any}, {"Alt", Any}, {"End", Any}});
  std::vector<k::Key> alt_first = {held("Alt", R), held("Control", L), held("End", S)};
  EXPECT_TRUE(cae.matches_keys_in_any_order(alt_first, 3));
  EXPECT_FALSE(cae.matches_keys(alt_first, 3));
  std::vector<k::Key> end_first = {held("End", S), held("Control", L), held("Alt", L)};
  EXPECT_FALSE(cae.matches_keys_in_any_order(end_first, 3));  // the last key must be the last pressed
  EXPECT_FALSE(cae.matches_keys_in_any_order(alt_first, 4));
  std::vector<k::Key> doubled = {held("Alt", L), held("Alt", R), held("End", S)};
  EXPECT_FALSE(cae.matches_keys_in_any_order(doubled, 3));
  EXPECT_TRUE(Shortcut().matches_keys_in_any_order({}, 0));
}

TEST(Shortcut, Validate) {
  EXPECT_TRUE(keys_of({{"OS", Any}, {"f", S}}).validate().is_ok());
  EXPECT_TRUE(keys_of({{"Enter", N}}).validate().is_ok());
  EXPECT_TRUE(keys_of({{"\xc3\xa9", S}}).validate().is_ok());
  EXPECT_TRUE(keys_of({{"Delete", Any}}).validate().is_ok());
  EXPECT_EQ(keys_of({{"ab", S}}).validate().error(), "keyname 'ab' is a string of multiple UTF8 characters");
  EXPECT_EQ(keys_of({{"OS", S}}).validate().error(), "keyname 'OS' is a string of multiple UTF8 characters");
  EXPECT_TRUE(keys_of({{"", S}}).validate().is_err());
  EXPECT_EQ(keys_of({{"a", S}, {"b", S}, {"c", S}, {"d", S}, {"e", S}, {"f", S}}).validate().error(),
            "Shortcut sequence longer than max allowed length: '5'");
}

TEST(Shortcut, FromRawRecord) {
  ZulShortcutKeyRecord control{const_cast<char *>("Control"), 4};
  ZulShortcutKeyRecord f{const_cast<char *>("f\xff"), 0};
  ZulShortcutKeyRecord *items[] = {&control, &f};
  ZulShortcutRecord record{2, items};
  auto shortcut = Shortcut::from_raw(&record);
  ASSERT_TRUE(shortcut.is_ok());
  EXPECT_EQ(shortcut.value(), keys_of({{"Control", Any}, {"f\xef\xbf\xbd", S}}));

  ZulShortcutKeyRecord unnamed{nullptr, 0};
  ZulShortcutKeyRecord *bad_items[] = {&control, &unnamed};
  ZulShortcutRecord bad{2, bad_items};
  EXPECT_EQ(Shortcut::from_raw(&bad).error(), "invalid keyname");
  ZulShortcutRecord no_items{1, nullptr};
  EXPECT_EQ(Shortcut::from_raw(&no_items).error(), "invalid keyname");
  ZulShortcutKeyRecord far{const_cast<char *>("x"), 7};
  ZulShortcutKeyRecord *far_items[] = {&far};
  ZulShortcutRecord far_record{1, far_items};
  EXPECT_EQ(Shortcut::from_raw(&far_record).error(), "invalid key location");
  ZulShortcutRecord empty{0, nullptr};
  EXPECT_TRUE(Shortcut::from_raw(&empty).value().keys().empty());
}

k::PressedNativeKey native(std::uint16_t code, const char *chars = nullptr, std::uint32_t modifiers = 0,
                           bool numpad = false) {
  k::PressedNativeKey key;
  key.code = code;
  if (chars) {
    key.characters = std::string("\x06");  // what Control+F types
    key.characters_ignoring_modifiers = std::string(chars);
    if (!(modifiers & (k::Modifiers::CONTROL | k::Modifiers::OPTION | k::Modifiers::COMMAND))) key.characters = chars;
  }
  key.modifiers = k::Modifiers{modifiers};
  key.numeric_pad = numpad;
  return key;
}

TEST(Shortcut, NativePressedListMatching) {
  using M = k::Modifiers;
  auto control_f = keys_of({{"Control", Any}, {"f", S}});
  struct Case {
    const char *what;
    std::vector<k::PressedNativeKey> pressed;
    bool matches;
  };
  const Case cases[] = {
      {"left control, f", {native(59), native(3, "f", M::CONTROL)}, true},
      {"right control, f", {native(62), native(3, "f", M::CONTROL)}, true},
      {"both controls, f", {native(59), native(62), native(3, "f", M::CONTROL)}, true},
      {"function key held too", {native(63), native(59), native(3, "f", M::CONTROL | M::FUNCTION)}, true},
      {"shift held too", {native(59), native(56), native(3, "F", M::CONTROL | M::SHIFT)}, false},
      {"f alone", {native(3, "f")}, false},
      {"control last", {native(3, "f"), native(59)}, false},
      {"function key last", {native(59), native(3, "f", M::CONTROL), native(63)}, false},
      {"no text", {native(59), k::PressedNativeKey{3, std::nullopt, std::nullopt, M{M::CONTROL}, false}}, false},
  };
  for (const Case &c : cases) EXPECT_EQ(k::matches_pressed(control_f, c.pressed), c.matches) << c.what;

  EXPECT_FALSE(k::matches_pressed(Shortcut(), std::vector{native(3, "f")}));
  auto left_control_f = keys_of({{"Control", L}, {"f", S}});
  EXPECT_FALSE(k::matches_pressed(left_control_f, std::vector{native(62), native(3, "f", M::CONTROL)}));
  // Keypad keys are numpad keys, but for the keypad's "=" (code 81).
  auto numpad_one = keys_of({{"1", N}});
  EXPECT_TRUE(k::matches_pressed(numpad_one, std::vector{native(83, "1", 0, true)}));
  EXPECT_FALSE(k::matches_pressed(keys_of({{"=", N}}), std::vector{native(81, "=", 0, true)}));
  EXPECT_TRUE(k::matches_pressed(keys_of({{"=", S}}), std::vector{native(81, "=", 0, true)}));
}

TEST(ShortcutManager, Actions) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  k::ShortcutManager manager;
  using A = k::ShortcutAction;
  EXPECT_TRUE(manager.register_action("shift+f11", A::Fullscreen));
  EXPECT_FALSE(manager.register_action("Shift+F10", A::Fullscreen));
  EXPECT_FALSE(manager.register_action("Shift+F11", A::FullscreenAll));
  EXPECT_FALSE(manager.register_action("ShiftLeft+F11", A::FullscreenAll));
  EXPECT_FALSE(manager.register_action("Control+F1", A::FullscreenAll));
  EXPECT_TRUE(manager.register_action("Shift+F12", A::FullscreenAll));
  EXPECT_TRUE(manager.register_action("Shift+Control+F11", A::OsLock));
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ElementsAre("Using Shift+F11 as shortcut for Fullscreen",
                          "Cannot register shortcut Shift+F10 for Fullscreen: Shift+F11 is already configured for the "
                          "same action",
                          "Cannot register shortcut Shift+F11 for FullscreenAll: pattern is incompatible with existing "
                          "Shift+F11",
                          "Cannot register shortcut ShiftLeft+F11 for FullscreenAll: pattern is incompatible with "
                          "existing Shift+F11",
                          "Cannot register shortcut Control+F1 for FullscreenAll: First key must be Shift or a function "
                          "key",
                          "Using Shift+F12 as shortcut for FullscreenAll",
                          "Using Shift+Control+F11 as shortcut for OsLock"));

  std::vector<k::Key> shift_f11 = {held("Shift", R), held("F11", S)};
  EXPECT_EQ(manager.triggers_action(shift_f11, 2), A::Fullscreen);
  EXPECT_EQ(manager.triggers_action(shift_f11, 1), std::nullopt);
  std::vector<k::Key> f11_shift = {held("F11", S), held("Shift", R)};
  EXPECT_EQ(manager.triggers_action(f11_shift, 2), std::nullopt);
  std::vector<k::Key> lock = {held("Shift", L), held("Control", L), held("F11", S)};
  EXPECT_EQ(manager.triggers_action(lock, 3), A::OsLock);
  logs.take();

  EXPECT_TRUE(manager.unregister_action(A::Fullscreen));
  EXPECT_FALSE(manager.unregister_action(A::Fullscreen));
  EXPECT_EQ(manager.triggers_action(shift_f11, 2), std::nullopt);
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ElementsAre("Unregistered Shift+F11 shortcut for Fullscreen",
                          "Cannot unregister shortcut for Fullscreen: shortcut is not configured for this action"));
}

TEST(ShortcutManager, KeyMaps) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  k::ShortcutManager manager;
  auto cae = keys_of({{"Control", Any}, {"Alt", Any}, {"End", Any}});
  auto sas = k::special_keys(k::secure_attention_sequence());
  manager.register_key_map(cae, sas);
  manager.register_key_map(cae, {held("x", S)});
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ElementsAre("Using Control+Alt+End as shortcut for [Key { special \"Control\", left, 59 }, Key { special "
                          "\"Alt\", left, 58 }, Key { special \"Delete\", standard, 117 }]",
                          "Using Control+Alt+End as shortcut for [Key { special \"x\", standard, 0 }]"));
  std::vector<k::Key> pressed = {held("Alt", R), held("Control", R), held("End", S)};
  EXPECT_EQ(manager.triggered_key_map(pressed, 3), sas);  // the first registered wins
  EXPECT_EQ(manager.triggered_key_map(pressed, 2), std::nullopt);
  manager.unregister_key_map(cae);
  EXPECT_EQ(manager.triggered_key_map(pressed, 3), std::nullopt);
}

}  // namespace

namespace {

TEST(NativeShortcuts, RegisterMatchUnregister) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  k::NativeShortcuts shortcuts;
  int fired = 0;
  auto os_f = keys_of({{"OS", Any}, {"f", S}});
  EXPECT_TRUE(shortcuts.register_shortcut(os_f, [&] { ++fired; }));
  EXPECT_FALSE(shortcuts.register_shortcut(os_f, [&] { fired += 100; }));
  EXPECT_FALSE(shortcuts.register_shortcut(keys_of({{"ab", S}}), [] {}));
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ElementsAre("Shortcut is not valid: keyname 'ab' is a string of multiple UTF8 characters"));
  EXPECT_EQ(shortcuts.size(), 1u);

  std::vector<k::PressedNativeKey> pressed = {native(54), native(3, "f", k::Modifiers::COMMAND)};
  const auto *callback = shortcuts.match(pressed);
  ASSERT_NE(callback, nullptr);
  (*callback)();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(shortcuts.unregister_shortcut(os_f));
  EXPECT_FALSE(shortcuts.unregister_shortcut(os_f));
  EXPECT_EQ(shortcuts.match(pressed), nullptr);
}

TEST(NativeShortcuts, TriggerKeys) {
  auto keys = k::NativeShortcuts::trigger_keys(keys_of({{"Control", Any}, {"Alt", Any}, {"Delete", S}}));
  ASSERT_TRUE(keys);
  EXPECT_THAT(*keys, ElementsAre(k::Key{"Control", L, k::KEYCODE_INVALID, true}, k::Key{"Alt", L, k::KEYCODE_INVALID, true},
                                 k::Key{"Delete", S, k::KEYCODE_INVALID, true}));
  auto typed = k::NativeShortcuts::trigger_keys(keys_of({{"x", Any}, {"Enter", N}}));
  ASSERT_TRUE(typed);
  EXPECT_THAT(*typed, ElementsAre(k::Key{"x", S, k::KEYCODE_INVALID, false}, k::Key{"Enter", N, k::KEYCODE_INVALID, true}));
  EXPECT_FALSE(k::NativeShortcuts::trigger_keys(keys_of({{"a", S}, {"b", S}, {"c", S}, {"d", S}, {"e", S}, {"f", S}})));
}

}  // namespace

namespace {

TEST(Accelerator, EmptyViewsWithoutStorage) {
  // An empty view may hold a null pointer, which GLib refuses.
  EXPECT_EQ(Shortcut::from_str(std::string_view{}).error(), "Cannot parse keys");
  EXPECT_TRUE(ShortcutKey::from_str(std::string_view{}).is_err());
  EXPECT_EQ(ShortcutKey::convert_to_camel_case(std::string_view{}), "");
  EXPECT_EQ(k::Modifiers::parse(std::string_view{}).value().bits, 0u);
}

}  // namespace
