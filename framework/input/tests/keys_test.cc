// The key tables both ways, the evdev mapping, the twin names, the named
// key builder and the modifier set's text form.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "keys/keys.hpp"

namespace k = zul::input::keys;
using k::KeyboardLocation;

namespace {

TEST(KeyTables, SpecialKeysRoundTrip) {
  auto rows = k::special_key_rows();
  auto codes = k::special_key_row_codes();
  ASSERT_EQ(rows.size(), 52u);
  std::set<std::pair<std::string, KeyboardLocation>> pairs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].name));
    EXPECT_TRUE(k::is_special_code(codes[i]));
    auto back = k::keyname_and_location(codes[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, rows[i].name);
    EXPECT_EQ(back->location, rows[i].location);
    EXPECT_EQ(k::special_key_code(rows[i].name, rows[i].location), codes[i]);
    EXPECT_TRUE(pairs.emplace(std::string(rows[i].name), rows[i].location).second);
  }
}

TEST(KeyTables, HardwareKeysRoundTrip) {
  auto rows = k::hardware_keytable();
  ASSERT_EQ(rows.size(), 119u);
  std::set<std::uint32_t> codes;
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.code_name));
    EXPECT_EQ(k::hardware_code(row.code_name), row.key_code);
    EXPECT_EQ(k::hardware_name(row.key_code), row.code_name);
    EXPECT_TRUE(codes.insert(row.key_code).second);
    // Every physical position has its evdev key, and back.
    auto evdev = k::evdev_code_of(row.code_name);
    ASSERT_TRUE(evdev);
    EXPECT_EQ(k::evdev_code_name(*evdev), row.code_name);
    EXPECT_EQ(k::native_code_of_evdev(*evdev), row.key_code);
  }
  EXPECT_FALSE(k::hardware_code("Fn"));
  EXPECT_FALSE(k::hardware_name(63));
  // The code of a character typed through a keycode of no key is neither a
  // key of the keyboard nor a special key: it carries its character alone.
  EXPECT_FALSE(k::hardware_name(k::kCharacterOnlyKeyCode));
  EXPECT_FALSE(k::is_special_code(k::kCharacterOnlyKeyCode));
}

TEST(KeyTables, EvdevSamples) {
  // KEY_A, KEY_Z (the German Y position), KEY_102ND, KEY_RO, KEY_YEN, KEY_KPENTER, KEY_RIGHTALT; the
  // Korean and the Japanese input-mode keys: KEY_HANGEUL and KEY_HENKAN, KEY_KATAKANAHIRAGANA (kana),
  // KEY_HANJA and KEY_MUHENKAN (letters).
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {{30, 0},   {44, 6},   {86, 10},  {89, 94},  {124, 93},
                                                           {96, 76},  {100, 61}, {122, 104}, {92, 104}, {93, 104},
                                                           {123, 102}, {94, 102}};
  for (auto [evdev, native] : cases) EXPECT_EQ(k::native_code_of_evdev(evdev), native) << evdev;
  EXPECT_FALSE(k::native_code_of_evdev(0));
  EXPECT_FALSE(k::native_code_of_evdev(70));  // scroll lock: no position in the table
}

TEST(KeyTables, EdgeCases) {
  auto enter = k::keyname_and_location(76);
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->name, "Enter");
  EXPECT_EQ(enter->location, KeyboardLocation::Numpad);
  EXPECT_EQ(k::position_independent_name(76), "Enter");

  EXPECT_EQ(k::keyname_and_location(54)->name, "OS");
  EXPECT_EQ(k::keyname_and_location(54)->location, KeyboardLocation::Right);
  EXPECT_EQ(k::special_key_code("OS", KeyboardLocation::Left), 55);

  const std::pair<std::uint16_t, const char *> twins[] = {{54, "OS"}, {60, "Shift"}, {61, "Alt"}, {62, "Control"}};
  for (auto [code, name] : twins) EXPECT_EQ(k::position_independent_name(code), name) << code;
  EXPECT_FALSE(k::position_independent_name(55));
  EXPECT_FALSE(k::position_independent_name(0));

  EXPECT_EQ(k::hardware_code("Insert"), 114u);
  EXPECT_EQ(k::keyname_and_location(114)->name, "Insert");  // a PC keyboard's Insert, where a Mac one has Help
  EXPECT_EQ(k::hardware_code("NumLock"), 71u);
  EXPECT_EQ(k::keyname_and_location(71)->name, "NumLock");  // a PC keyboard's Num Lock, where a Mac one has Clear

  EXPECT_EQ(k::hardware_name(10), "IntlBackslash");
  EXPECT_FALSE(k::is_special_code(10));
  EXPECT_FALSE(k::is_special_keyname_and_location("OS", KeyboardLocation::Standard));
}

// The Num Lock key's press carries the state before its toggle (X changes
// the lock after the key's own event, so the device still reports that),
// its release the state after; other keys carry the device's state.
TEST(KeyTables, NumLockFlagsOfTheLockKeyAndOthers) {
  struct Step {
    bool on_now, num_lock_key, press;
    std::optional<bool> sent;
  };
  const Step steps[] = {
      {true, false, true, true},     // a key with Num Lock on
      {true, true, true, true},      // Num Lock down: still on before the toggle
      {true, true, false, false},    // up: off after it, though X still says on
      {false, false, false, false},  // a key after it
      {false, true, true, false},    // Num Lock down again
      {true, true, false, true},     // up: on
      {false, true, false, false},   // a release whose press was never seen: the device's state
  };
  std::optional<bool> at_press;
  for (const auto &s : steps) {
    const auto flags = k::num_lock_native_flags(s.on_now, s.num_lock_key, s.press, at_press);
    EXPECT_EQ(k::num_lock_of_native_flags(flags), s.sent)
        << "now " << s.on_now << " lock key " << s.num_lock_key << " press " << s.press;
    EXPECT_EQ(k::Modifiers::from_native_flags(flags).bits, 0u) << "no modifier of the desktop's own";
  }
  EXPECT_FALSE(k::num_lock_of_native_flags(1u << 16)) << "flags without the lock's state leave it unknown";
}

TEST(KeyTables, NamedKeysAndSecureAttention) {
  auto sas = k::special_keys(k::secure_attention_sequence());
  ASSERT_EQ(sas.size(), 3u);
  EXPECT_EQ(sas[0], (k::Key{"Control", KeyboardLocation::Left, 59, true}));
  EXPECT_EQ(sas[1], (k::Key{"Alt", KeyboardLocation::Left, 58, true}));
  EXPECT_EQ(sas[2], (k::Key{"Delete", KeyboardLocation::Standard, 117, true}));
  EXPECT_EQ(sas[0].physical_key_name(), "ControlLeft");

  const k::NamedKey missing[] = {{"Fn", "Function", KeyboardLocation::Standard}};
  EXPECT_EQ(k::special_keys(missing)[0].physical_key_code, k::KEYCODE_INVALID);
}

TEST(KeyTables, KeyDebugFormLeavesOutTypedText) {
  k::Key typed{"p", KeyboardLocation::Standard, 35, false};
  EXPECT_EQ(typed.debug().find('p'), std::string::npos);
  EXPECT_EQ((k::Key{"Delete", KeyboardLocation::Standard, 117, true}).debug(), "Key { special \"Delete\", standard, 117 }");
}

TEST(Modifiers, TextAndParse) {
  using M = k::Modifiers;
  struct Case {
    std::uint32_t bits;
    const char *text;
  };
  const Case cases[] = {
      {0, ""},
      {M::SHIFT, "SHIFT"},
      {M::CAPS_LOCK | M::COMMAND, "CAPS_LOCK | COMMAND"},
      {M::SHIFT | M::CONTROL | M::OPTION | M::FUNCTION, "SHIFT | CONTROL | OPTION | FUNCTION"},
      {M::CONTROL | 0x40 | 0x100, "CONTROL | 0x140"},
      {0x80000000u, "0x80000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(M{c.bits}.to_text(), c.text);
    auto parsed = M::parse(c.text);
    ASSERT_TRUE(parsed.is_ok()) << parsed.error();
    EXPECT_EQ(parsed.value().bits, c.bits);
  }
  EXPECT_EQ(M{}.debug(), "0x0");
  EXPECT_EQ(M{M::OPTION}.debug(), "OPTION");

  EXPECT_EQ(M::parse("  SHIFT|  0x4 | COMMAND ").value().bits, M::SHIFT | M::CONTROL | M::COMMAND);
  EXPECT_EQ(M::parse("   ").value().bits, 0u);
  for (const char *bad : {"Shift", "SHIFT |", "| SHIFT", "0x", "0xZZ", "0x1g", "0x100000000", "ALT"})
    EXPECT_TRUE(M::parse(bad).is_err()) << bad;
}

TEST(Modifiers, FromNativeFlags) {
  using M = k::Modifiers;
  EXPECT_EQ(M::from_native_flags((1u << 16) | (1u << 17) | (1u << 18) | (1u << 19) | (1u << 20) | (1u << 23)).bits,
            M::CAPS_LOCK | M::SHIFT | M::CONTROL | M::OPTION | M::COMMAND | M::FUNCTION);
  EXPECT_EQ(M::from_native_flags(1u << 21).bits, 0u);  // numeric pad is no modifier
}

}  // namespace
