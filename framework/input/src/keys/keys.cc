/*
 * Translates between native key codes, key names with a location, W3C code names, Linux evdev
 * codes and XKB keysyms, and handles modifier flags. Constant rows are the single source; the
 * first lookup builds hash indexes over them, and the lookup functions share those read-only
 * indexes and return an empty optional for an unknown key. An evdev code reaches a native code by
 * way of its W3C name, so both row tables must spell that name alike. Modifiers come from native
 * flag bits and have a text form that can be parsed back.
 */
#include "keys/keys.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <zul/core/enum_text.hpp>

namespace zul::input::keys {

namespace {

using L = KeyboardLocation;

// Ties a native key code to a name and location. The rows are indexed in both directions, so
// neither a code nor a pair of name and location may occur twice: "Enter" is there as 36 standard
// and 76 numpad.
struct SpecialRow {
  VKeyCode code;
  SpecialKey key;
};

// Key code, name, location, in table order.
constexpr std::array<SpecialRow, 52> kSpecialRows{{
    {53, {"Escape", L::Standard}},     {51, {"Backspace", L::Standard}},
    {117, {"Delete", L::Standard}},    {110, {"ContextMenu", L::Standard}},
    {36, {"Enter", L::Standard}},      {48, {"Tab", L::Standard}},
    {71, {"NumLock", L::Standard}},      {76, {"Enter", L::Numpad}},
    {115, {"Home", L::Standard}},      {119, {"End", L::Standard}},
    {121, {"PageDown", L::Standard}},  {116, {"PageUp", L::Standard}},
    {124, {"ArrowRight", L::Standard}}, {125, {"ArrowDown", L::Standard}},
    {123, {"ArrowLeft", L::Standard}}, {126, {"ArrowUp", L::Standard}},
    {114, {"Insert", L::Standard}},      {73, {"AudioVolumeDown", L::Standard}},
    {72, {"AudioVolumeUp", L::Standard}}, {74, {"AudioVolumeMute", L::Standard}},
    {122, {"F1", L::Standard}},        {120, {"F2", L::Standard}},
    {99, {"F3", L::Standard}},         {118, {"F4", L::Standard}},
    {96, {"F5", L::Standard}},         {97, {"F6", L::Standard}},
    {98, {"F7", L::Standard}},         {100, {"F8", L::Standard}},
    {101, {"F9", L::Standard}},        {109, {"F10", L::Standard}},
    {103, {"F11", L::Standard}},       {111, {"F12", L::Standard}},
    {105, {"F13", L::Standard}},       {107, {"F14", L::Standard}},
    {113, {"F15", L::Standard}},       {106, {"F16", L::Standard}},
    {64, {"F17", L::Standard}},        {79, {"F18", L::Standard}},
    {80, {"F19", L::Standard}},        {90, {"F20", L::Standard}},
    {63, {"Fn", L::Standard}},         {57, {"CapsLock", L::Standard}},
    {55, {"OS", L::Left}},             {54, {"OS", L::Right}},
    {59, {"Control", L::Left}},        {62, {"Control", L::Right}},
    {56, {"Shift", L::Left}},          {60, {"Shift", L::Right}},
    {58, {"Alt", L::Left}},            {61, {"Alt", L::Right}},
    {102, {"Eisu", L::Standard}},      {104, {"Hiragana", L::Standard}},
}};

// W3C code name and native key code, in table order.
constexpr std::array<HardwareKey, 119> kHardwareRows{{
    {"AltLeft", 58},         {"AltRight", 61},        {"ArrowDown", 125},      {"ArrowLeft", 123},
    {"ArrowRight", 124},     {"ArrowUp", 126},        {"AudioVolumeDown", 73}, {"AudioVolumeMute", 74},
    {"AudioVolumeUp", 72},   {"Backquote", 50},       {"Backslash", 42},       {"Backspace", 51},
    {"BracketLeft", 33},     {"BracketRight", 30},    {"CapsLock", 57},        {"Comma", 43},
    {"ContextMenu", 110},    {"ControlLeft", 59},     {"ControlRight", 62},    {"Delete", 117},
    {"Digit0", 29},          {"Digit1", 18},          {"Digit2", 19},          {"Digit3", 20},
    {"Digit4", 21},          {"Digit5", 23},          {"Digit6", 22},          {"Digit7", 26},
    {"Digit8", 28},          {"Digit9", 25},          {"End", 119},            {"Enter", 36},
    {"Equal", 24},           {"Escape", 53},          {"F1", 122},             {"F10", 109},
    {"F11", 103},            {"F12", 111},            {"F13", 105},            {"F14", 107},
    {"F15", 113},            {"F16", 106},            {"F17", 64},             {"F18", 79},
    {"F19", 80},             {"F2", 120},             {"F20", 90},             {"F3", 99},
    {"F4", 118},             {"F5", 96},              {"F6", 97},              {"F7", 98},
    {"F8", 100},             {"F9", 101},             {"Home", 115},           {"Insert", 114},
    {"IntlBackslash", 10},   {"IntlRo", 94},          {"IntlYen", 93},         {"KeyA", 0},
    {"KeyB", 11},            {"KeyC", 8},             {"KeyD", 2},             {"KeyE", 14},
    {"KeyF", 3},             {"KeyG", 5},             {"KeyH", 4},             {"KeyI", 34},
    {"KeyJ", 38},            {"KeyK", 40},            {"KeyL", 37},            {"KeyM", 46},
    {"KeyN", 45},            {"KeyO", 31},            {"KeyP", 35},            {"KeyQ", 12},
    {"KeyR", 15},            {"KeyS", 1},             {"KeyT", 17},            {"KeyU", 32},
    {"KeyV", 9},             {"KeyW", 13},            {"KeyX", 7},             {"KeyY", 16},
    {"KeyZ", 6},             {"Lang1", 104},          {"Lang2", 102},          {"MetaLeft", 55},
    {"MetaRight", 54},       {"Minus", 27},           {"NumLock", 71},         {"Numpad0", 82},
    {"Numpad1", 83},         {"Numpad2", 84},         {"Numpad3", 85},         {"Numpad4", 86},
    {"Numpad5", 87},         {"Numpad6", 88},         {"Numpad7", 89},         {"Numpad8", 91},
    {"Numpad9", 92},         {"NumpadAdd", 69},       {"NumpadComma", 95},     {"NumpadDecimal", 65},
    {"NumpadDivide", 75},    {"NumpadEnter", 76},     {"NumpadEqual", 81},     {"NumpadMultiply", 67},
    {"NumpadSubtract", 78},  {"PageDown", 121},       {"PageUp", 116},         {"Period", 47},
    {"Quote", 39},           {"Semicolon", 41},       {"ShiftLeft", 56},       {"ShiftRight", 60},
    {"Slash", 44},           {"Space", 49},           {"Tab", 48},
}};

// Linux evdev key codes (<linux/input-event-codes.h> KEY_*) of the
// hardware table's positions. A Japanese keyboard's input-mode keys beside
// the space bar are the two language keys at the same places: Muhenkan, left
// of it, switches to plain letters (Eisu), Henkan and Katakana/Hiragana,
// right of it, to kana input. They come after the Korean keys of those
// names, which stay the names' own evdev keys.
struct EvdevRow {
  // Several evdev codes may share a name, as 122, 92 and 93 do with "Lang1"; the first row with a
  // name decides which code the name leads back to.
  std::uint32_t evdev;
  std::string_view code_name;
};
constexpr std::array<EvdevRow, 122> kEvdevRows{{
    {1, "Escape"},          {2, "Digit1"},          {3, "Digit2"},          {4, "Digit3"},
    {5, "Digit4"},          {6, "Digit5"},          {7, "Digit6"},          {8, "Digit7"},
    {9, "Digit8"},          {10, "Digit9"},         {11, "Digit0"},         {12, "Minus"},
    {13, "Equal"},          {14, "Backspace"},      {15, "Tab"},            {16, "KeyQ"},
    {17, "KeyW"},           {18, "KeyE"},           {19, "KeyR"},           {20, "KeyT"},
    {21, "KeyY"},           {22, "KeyU"},           {23, "KeyI"},           {24, "KeyO"},
    {25, "KeyP"},           {26, "BracketLeft"},    {27, "BracketRight"},   {28, "Enter"},
    {29, "ControlLeft"},    {30, "KeyA"},           {31, "KeyS"},           {32, "KeyD"},
    {33, "KeyF"},           {34, "KeyG"},           {35, "KeyH"},           {36, "KeyJ"},
    {37, "KeyK"},           {38, "KeyL"},           {39, "Semicolon"},      {40, "Quote"},
    {41, "Backquote"},      {42, "ShiftLeft"},      {43, "Backslash"},      {44, "KeyZ"},
    {45, "KeyX"},           {46, "KeyC"},           {47, "KeyV"},           {48, "KeyB"},
    {49, "KeyN"},           {50, "KeyM"},           {51, "Comma"},          {52, "Period"},
    {53, "Slash"},          {54, "ShiftRight"},     {55, "NumpadMultiply"}, {56, "AltLeft"},
    {57, "Space"},          {58, "CapsLock"},       {59, "F1"},             {60, "F2"},
    {61, "F3"},             {62, "F4"},             {63, "F5"},             {64, "F6"},
    {65, "F7"},             {66, "F8"},             {67, "F9"},             {68, "F10"},
    {69, "NumLock"},        {71, "Numpad7"},        {72, "Numpad8"},        {73, "Numpad9"},
    {74, "NumpadSubtract"}, {75, "Numpad4"},        {76, "Numpad5"},        {77, "Numpad6"},
    {78, "NumpadAdd"},      {79, "Numpad1"},        {80, "Numpad2"},        {81, "Numpad3"},
    {82, "Numpad0"},        {83, "NumpadDecimal"},  {86, "IntlBackslash"},  {87, "F11"},
    {88, "F12"},            {89, "IntlRo"},         {96, "NumpadEnter"},    {97, "ControlRight"},
    {98, "NumpadDivide"},   {100, "AltRight"},      {102, "Home"},          {103, "ArrowUp"},
    {104, "PageUp"},        {105, "ArrowLeft"},     {106, "ArrowRight"},    {107, "End"},
    {108, "ArrowDown"},     {109, "PageDown"},      {110, "Insert"},        {111, "Delete"},
    {113, "AudioVolumeMute"}, {114, "AudioVolumeDown"}, {115, "AudioVolumeUp"}, {117, "NumpadEqual"},
    {121, "NumpadComma"},   {122, "Lang1"},         {123, "Lang2"},         {124, "IntlYen"},
    {125, "MetaLeft"},      {126, "MetaRight"},     {127, "ContextMenu"},   {183, "F13"},
    {184, "F14"},           {185, "F15"},           {186, "F16"},           {187, "F17"},
    {188, "F18"},           {189, "F19"},           {190, "F20"},
    {92, "Lang1"},          {93, "Lang1"},          {94, "Lang2"},
}};

// The location is below 5, so multiplying by 5 and adding it keeps the locations of one name
// apart, as with left and right "Shift".
struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, KeyboardLocation> &p) const noexcept {
    return std::hash<std::string_view>{}(p.first) * 5 + static_cast<std::size_t>(p.second);
  }
};

// The indexes behind the lookup functions. The names are views of the literals in the row tables
// and need no storage here.
struct KeyTables {
  std::unordered_map<VKeyCode, SpecialKey> special_by_code;
  std::unordered_map<std::pair<std::string_view, KeyboardLocation>, VKeyCode, PairHash> special_by_name;
  std::unordered_map<std::string_view, std::uint32_t> hardware_by_name;
  std::unordered_map<std::uint32_t, std::string_view> hardware_by_code;
  std::unordered_map<std::uint32_t, std::string_view> evdev_to_name;
  std::unordered_map<std::string_view, std::uint32_t> name_to_evdev;
  // This array and the next run in parallel: index i of both comes from row i of kSpecialRows.
  // Their length must change together with that table, because tables() writes them by row index
  // without a bounds check.
  std::array<SpecialKey, 52> special_keys;
  std::array<VKeyCode, 52> special_codes;
};

// Builds the indexes on the first call, once even when several threads arrive together, and never
// frees them, so views and spans handed out stay valid until the program ends. Nothing changes
// them afterwards, which lets readers go without a lock.
const KeyTables &tables() {
  static const KeyTables *built = [] {
    auto *t = new KeyTables();
    for (std::size_t i = 0; i < kSpecialRows.size(); ++i) {
      const SpecialRow &row = kSpecialRows[i];
      // emplace does not replace an existing entry; for a repeated key the earlier row holds, here
      // and in the loops below.
      t->special_by_code.emplace(row.code, row.key);
      t->special_by_name.emplace(std::pair{row.key.name, row.key.location}, row.code);
      t->special_keys[i] = row.key;
      t->special_codes[i] = row.code;
    }
    for (const HardwareKey &row : kHardwareRows) {
      t->hardware_by_name.emplace(row.code_name, row.key_code);
      t->hardware_by_code.emplace(row.key_code, row.code_name);
    }
    for (const EvdevRow &row : kEvdevRows) {
      // Row order matters for the reverse direction: "Lang1" is first seen with 122 and "Lang2"
      // with 123, so the later rows 92, 93 and 94 add only their forward entries.
      t->evdev_to_name.emplace(row.evdev, row.code_name);
      t->name_to_evdev.emplace(row.code_name, row.evdev);
    }
    return t;
  }();
  return *built;
}

// Used both to write and to parse flags, so a name changed here changes the accepted text too. The
// order is the order of the names in to_text.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 6> kModifierNames{{
    {Modifiers::CAPS_LOCK, "CAPS_LOCK"},
    {Modifiers::SHIFT, "SHIFT"},
    {Modifiers::CONTROL, "CONTROL"},
    {Modifiers::OPTION, "OPTION"},
    {Modifiers::COMMAND, "COMMAND"},
    {Modifiers::FUNCTION, "FUNCTION"},
}};

// Returns a part of the given view without copying, so the result lives as long as the input text.
// For " SHIFT " the start is 1 and the end 5, giving 5 - 1 + 1 = 5 characters.
std::string_view trim_blanks(std::string_view s) {
  const char *blanks = " \t\r\n\f\v";
  auto start = s.find_first_not_of(blanks);
  // After this test some other character exists, so the search from the end below cannot fail.
  if (start == std::string_view::npos) return {};
  auto end = s.find_last_not_of(blanks);
  return s.substr(start, end - start + 1);
}

// The middle text is a W3C name that special_keys resolves through the hardware table: 59, 58 and
// 117 for these three.
constexpr std::array<NamedKey, 3> kSecureAttention{{
    {"Control", "ControlLeft", L::Left},
    {"Alt", "AltLeft", L::Left},
    {"Delete", "Delete", L::Standard},
}};

}  // namespace

constexpr auto kKeysLocationTexts = zul::enum_texts<KeyboardLocation>({
    {L::Standard, "standard"},
    {L::Left, "left"},
    {L::Right, "right"},
    {L::Numpad, "numpad"},
});
// A location added beyond Numpad needs a text above and a new bound here.
static_assert(kKeysLocationTexts.covers(L::Standard, L::Numpad));

std::string_view location_nick(KeyboardLocation location) noexcept {
  return kKeysLocationTexts.text(location, "standard");
}

// Tests the full 64-bit value before the cast, so a large number cannot be cut down to a valid
// one. The 4 that means any location in a shortcut record is no single location and gives none.
std::optional<KeyboardLocation> location_from_code(std::int64_t code) noexcept {
  if (code < 0 || code > 3) return std::nullopt;
  return static_cast<KeyboardLocation>(code);
}

bool is_special_code(VKeyCode code) noexcept { return tables().special_by_code.contains(code); }

// Gives a copy of the table entry. A code outside the special rows, such as 0 for "KeyA", gives
// none.
std::optional<SpecialKey> keyname_and_location(VKeyCode code) noexcept {
  const auto &t = tables().special_by_code;
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool is_special_keyname_and_location(std::string_view name, KeyboardLocation location) noexcept {
  return special_key_code(name, location).has_value();
}

// Name and location must both match exactly. "Shift" with the standard location finds nothing,
// because its rows are left (56) and right (60).
std::optional<VKeyCode> special_key_code(std::string_view name, KeyboardLocation location) noexcept {
  const auto &t = tables().special_by_name;
  auto it = t.find(std::pair{name, location});
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Goes from the right-hand code to the left-hand one of "OS", "Shift", "Alt" and "Control". A
// left-hand code gives none, so the answer also tells whether the key was a right-hand one.
std::optional<VKeyCode> left_twin(VKeyCode code) noexcept {
  switch (code) {
    case 54: return VKeyCode{55};
    case 60: return VKeyCode{56};
    case 61: return VKeyCode{58};
    case 62: return VKeyCode{59};
    default: return std::nullopt;
  }
}

// Names the keys that have a counterpart elsewhere on the keyboard: 60 leads to 56 and so to
// "Shift", and the numpad Enter 76 is treated as a twin of 36. Keys that already are the main one,
// such as 56 or 36, give none.
std::optional<std::string_view> position_independent_name(VKeyCode code) noexcept {
  std::optional<VKeyCode> twin = code == 76 ? std::optional<VKeyCode>{36} : left_twin(code);
  if (!twin) return std::nullopt;
  auto key = keyname_and_location(*twin);
  if (!key) return std::nullopt;
  // The local copy of the entry goes away here, but the name refers to a literal in the table and
  // stays valid.
  return key->name;
}

// Exact, case-sensitive lookup. Test the optional and not the number, because 0 is a real code,
// that of "KeyA".
std::optional<std::uint32_t> hardware_code(std::string_view code_name) noexcept {
  const auto &t = tables().hardware_by_name;
  auto it = t.find(code_name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// The reverse of hardware_code. "Fn" (63) is a special key without a hardware row, so its code has
// no name here.
std::optional<std::string_view> hardware_name(std::uint32_t code) noexcept {
  const auto &t = tables().hardware_by_code;
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::span<const HardwareKey> hardware_keytable() noexcept { return kHardwareRows; }
// Position i here belongs to position i of special_key_row_codes; a caller pairing them must keep
// the indexes equal.
std::span<const SpecialKey> special_key_rows() noexcept { return tables().special_keys; }
std::span<const VKeyCode> special_key_row_codes() noexcept { return tables().special_codes; }

// Several codes can give the same name: 92, 93 and 122 all return "Lang1".
std::optional<std::string_view> evdev_code_name(std::uint32_t evdev_code) noexcept {
  const auto &t = tables().evdev_to_name;
  auto it = t.find(evdev_code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Not a full inverse of evdev_code_name: 92 gives "Lang1", and "Lang1" gives 122.
std::optional<std::uint32_t> evdev_code_of(std::string_view code_name) noexcept {
  const auto &t = tables().name_to_evdev;
  auto it = t.find(code_name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Two lookups joined by the W3C name: 30 gives "KeyA" and then 0, and 92 gives "Lang1" and then
// 104. A code missing from the evdev rows ends at the first step.
std::optional<VKeyCode> native_code_of_evdev(std::uint32_t evdev_code) noexcept {
  auto name = evdev_code_name(evdev_code);
  if (!name) return std::nullopt;
  auto code = hardware_code(*name);
  if (!code) return std::nullopt;
  return static_cast<VKeyCode>(*code);
}

// Three answers from two bits. Without the known flag the state was not reported and the result is
// none, which is different from false; with it the on flag decides.
std::optional<bool> num_lock_of_native_flags(std::uint64_t flags) noexcept {
  if ((flags & kNumLockKnownFlag) == 0) return std::nullopt;
  return (flags & kNumLockOnFlag) != 0;
}

// Reports the lock state to send with a key event. For the Num Lock key itself the press carries
// the state before the change and the release the opposite: pressed while off, it reports off and
// then on, whatever on_now says at the release. Other keys report on_now. The caller keeps
// at_press between the calls.
std::uint64_t num_lock_native_flags(bool on_now, bool num_lock_key, bool press, std::optional<bool> &at_press) noexcept {
  bool on = on_now;
  if (num_lock_key && press) at_press = on_now;
  else if (num_lock_key && at_press) on = !*std::exchange(at_press, std::nullopt);
  return kNumLockKnownFlag | (on ? kNumLockOnFlag : 0);
}

// Uses the bit positions that Modifiers::from_native_flags reads, so the two must agree. Left and
// right keys share a bit, and 0 means the keysym is not one of these modifiers.
std::uint64_t modifier_flag_of_keysym(std::uint32_t keysym) noexcept {
  switch (keysym) {
    case XKB_KEY_Caps_Lock: return 1ull << 16;
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R: return 1ull << 17;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R: return 1ull << 18;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    // The key commonly labelled AltGr counts as Alt, so it ends up as OPTION.
    case XKB_KEY_ISO_Level3_Shift: return 1ull << 19;
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R: return 1ull << 20;
    default: return 0;
  }
}

// Gives the evdev code of the separate navigation key that does the same as the keypad key:
// KP_Prior gives 104, which the evdev rows name "PageUp". 0 stands for no such key and does not
// clash with a row, as the rows begin at 1.
std::uint32_t keypad_navigation_evdev(std::uint32_t keysym) noexcept {
  switch (keysym) {
    case XKB_KEY_KP_Home: return 102;
    case XKB_KEY_KP_Up: return 103;
    case XKB_KEY_KP_Prior: return 104;
    case XKB_KEY_KP_Left: return 105;
    case XKB_KEY_KP_Right: return 106;
    case XKB_KEY_KP_End: return 107;
    case XKB_KEY_KP_Down: return 108;
    case XKB_KEY_KP_Next: return 109;
    case XKB_KEY_KP_Insert: return 110;
    case XKB_KEY_KP_Delete: return 111;
    default: return 0;
  }
}

bool keypad_keysym(std::uint32_t keysym) noexcept {
  // The navigation keysyms lie inside the range from KP_Space to KP_9 and have to be taken out
  // again. The 7 key thus counts as keypad when it sends KP_7, but not when it sends KP_Home.
  return keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_9 && keypad_navigation_evdev(keysym) == 0;
}

// Copies bit by bit, so the class may number its own flags as it likes. Native bits not tested
// here are dropped, among them 21 and 22.
Modifiers Modifiers::from_native_flags(std::uint64_t flags) noexcept {
  Modifiers m;
  if (flags & (1u << 16)) m.bits |= CAPS_LOCK;
  if (flags & (1u << 17)) m.bits |= SHIFT;
  if (flags & (1u << 18)) m.bits |= CONTROL;
  if (flags & (1u << 19)) m.bits |= OPTION;
  if (flags & (1u << 20)) m.bits |= COMMAND;
  if (flags & (1u << 23)) m.bits |= FUNCTION;
  return m;
}

// Writes the known names in table order and then the remaining bits as one hex number, so no bit
// is lost and parse can read the text back. With no bits set the result is empty.
std::string Modifiers::to_text() const {
  std::string out;
  std::uint32_t rest = bits;
  for (const auto &[flag, name] : kModifierNames) {
    if ((bits & flag) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    // Clears what has been named; only bits without a name are left for the hex part.
    rest &= ~flag;
  }
  if (rest != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

// Shows "0x0" where to_text would leave nothing to see; parse reads both as no modifiers.
std::string Modifiers::debug() const { return bits == 0 ? std::string("0x0") : to_text(); }

// Reads names and hex numbers separated by "|", with blanks around them allowed. The first bad
// part ends the parse with an error and no partial result.
wuk::Result<Modifiers, std::string> Modifiers::parse(std::string_view text) {
  Modifiers m;
  // A blank text means no modifiers. It has to be caught here, since the loop treats an empty part
  // as an error.
  if (trim_blanks(text).empty()) return m;
  std::string_view rest = text;
  while (true) {
    auto bar = rest.find('|');
    std::string_view part = trim_blanks(rest.substr(0, bar));
    // Reached for a missing part between, before or after bars, so "SHIFT |" is an error.
    if (part.empty()) return wuk::err(std::string("encountered empty flag"));
    // Something must follow the prefix: "0x" alone is taken for a name and refused as
    // unrecognized.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      std::uint32_t value = 0;
      std::string_view digits = part.substr(2);
      // from_chars does not skip a "0x" itself, so the prefix is cut off first. A value above 32
      // bits, such as 0x100000000, sets the error code, and the comparison of the end refuses
      // trailing characters as in "0x1g".
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
      if (ec != std::errc() || end != digits.data() + digits.size())
        return wuk::err(fmt::format("invalid hex flag '{}'", part));
      // Bits without a name are accepted here, and a flag given twice changes nothing.
      m.bits |= value;
    } else {
      bool found = false;
      for (const auto &[flag, name] : kModifierNames) {
        // The names must match in case too, so "shift" is not recognised.
        if (name == part) {
          m.bits |= flag;
          found = true;
          break;
        }
      }
      if (!found) return wuk::err(fmt::format("unrecognized named flag '{}'", part));
    }
    if (bar == std::string_view::npos) break;
    // When the bar is the last character this gives an empty view, not an error; the next round
    // then reports the empty flag.
    rest = rest.substr(bar + 1);
  }
  return m;
}

std::optional<std::string_view> Key::physical_key_name() const noexcept { return hardware_name(physical_key_code); }

// A character key is shown without its name, so the text it stands for does not appear; a special
// key shows its name.
std::string Key::debug() const {
  if (is_special)
    return fmt::format("Key {{ special \"{}\", {}, {} }}", name, location_nick(location), physical_key_code);
  return fmt::format("Key {{ character, {}, {} }}", location_nick(location), physical_key_code);
}

// Keeps the number and order of the entries. An entry whose physical name has no hardware row is
// not dropped but gets KEYCODE_INVALID, so a caller that needs real codes must check for it.
std::vector<Key> special_keys(std::span<const NamedKey> entries) {
  std::vector<Key> out;
  out.reserve(entries.size());
  for (const NamedKey &e : entries)
    out.push_back(Key{std::string(e.name), e.location, hardware_code(e.physical_name).value_or(KEYCODE_INVALID), true});
  return out;
}

// The span refers to a constant table and may be kept; pass it to special_keys to get keys with
// their codes.
std::span<const NamedKey> secure_attention_sequence() noexcept { return kSecureAttention; }

}  // namespace zul::input::keys
