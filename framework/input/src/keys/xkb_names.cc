#include "keys/xkb_names.hpp"

#include <array>

namespace zul::input::keys {

namespace {

struct XkbLayoutRow {
  std::string_view layout;
  std::string_view variant;
  std::string_view input_source_id;
};

constexpr std::array<XkbLayoutRow, 27> kXkbLayouts{{
    {"us", "", "com.apple.keylayout.US"},
    {"gb", "", "com.apple.keylayout.British"},
    {"ie", "", "com.apple.keylayout.Irish"},
    {"au", "", "com.apple.keylayout.Australian"},
    {"de", "", "com.apple.keylayout.German"},
    {"at", "", "com.apple.keylayout.Austrian"},
    {"ch", "", "com.apple.keylayout.SwissGerman"},
    {"ch", "fr", "com.apple.keylayout.SwissFrench"},
    {"fr", "", "com.apple.keylayout.French"},
    {"be", "", "com.apple.keylayout.Belgian"},
    {"ca", "", "com.apple.keylayout.Canadian-CSA"},
    {"nl", "", "com.apple.keylayout.Dutch"},
    {"es", "", "com.apple.keylayout.Spanish-ISO"},
    {"it", "", "com.apple.keylayout.Italian-Pro"},
    {"pt", "", "com.apple.keylayout.Portuguese"},
    {"br", "", "com.apple.keylayout.Brazilian-Pro"},
    {"se", "", "com.apple.keylayout.Swedish-Pro"},
    {"no", "", "com.apple.keylayout.Norwegian"},
    {"dk", "", "com.apple.keylayout.Danish"},
    {"fi", "", "com.apple.keylayout.Finnish"},
    {"pl", "", "com.apple.keylayout.PolishPro"},
    {"cz", "", "com.apple.keylayout.Czech"},
    {"hu", "", "com.apple.keylayout.Hungarian"},
    {"ru", "", "com.apple.keylayout.Russian"},
    {"tr", "", "com.apple.keylayout.Turkish-QWERTY-PC"},
    {"jp", "", "com.apple.inputmethod.Kotoeri.RomajiTyping"},
    {"kr", "", "com.apple.inputmethod.Korean"},
}};

constexpr std::size_t kMaxXkbName = 64;

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
         (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

}  // namespace

std::optional<std::string> xkb_input_source_id(std::string_view layout, std::string_view variant) {
  if (layout.empty() || layout.size() > kMaxXkbName || variant.size() > kMaxXkbName) return std::nullopt;
  for (const XkbLayoutRow &row : kXkbLayouts)
    if (row.layout == layout && row.variant == variant) return std::string(row.input_source_id);
  // A variant the table does not know keeps its layout's identifier.
  for (const XkbLayoutRow &row : kXkbLayouts)
    if (row.layout == layout && row.variant.empty()) return std::string(row.input_source_id);
  std::string out = "org.xkb.layout." + std::string(layout);
  if (!variant.empty()) out += "(" + std::string(variant) + ")";
  return out;
}

std::uint32_t xkb_layout_type(std::string_view model) {
  if (model == "pc104") return fourcc('A', 'N', 'S', 'I');
  if (model == "pc105") return fourcc('I', 'S', 'O', ' ');
  if (model == "jp106") return fourcc('J', 'I', 'S', ' ');
  return fourcc('?', '?', '?', '?');
}

bool is_keyboard_korean(std::string_view input_source_id) {
  return input_source_id.find("Korean") != std::string_view::npos;
}

}  // namespace zul::input::keys
