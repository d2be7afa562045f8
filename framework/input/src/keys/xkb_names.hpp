// XKB names in the forms the layout table and the keyboard type read: the
// input-source identifier of an XKB layout (and variant), the layout-type
// code of an XKB model, and the Korean test on an identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zul::input::keys {

// "us" -> "com.apple.keylayout.US", "de" -> "com.apple.keylayout.German",
// "kr" -> "com.apple.inputmethod.Korean", ...; a layout outside the table
// gives "org.xkb.layout." followed by the layout (and "(variant)"), which
// the table does not hold. Names longer than 64 bytes give none.
std::optional<std::string> xkb_input_source_id(std::string_view layout, std::string_view variant = {});

// "pc104" -> "ANSI", "pc105" -> "ISO ", "jp106" -> "JIS ", anything else
// "????" (unknown, without a warning).
std::uint32_t xkb_layout_type(std::string_view model);

// Whether an input source identifier names a Korean input source (the
// case-sensitive word "Korean"): its keys translate with an English keymap.
bool is_keyboard_korean(std::string_view input_source_id);

}  // namespace zul::input::keys
