// The screens name their symbols as the design does ("doc.on.doc"); this one
// table gives the freedesktop symbolic icon (Adwaita) that draws each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zul::viewer::ui {

// The icon name for a symbol; "image-missing" for a symbol not in the table.
std::string icon_name(std::string_view symbol);
bool has_icon(std::string_view symbol);
// Every symbol the table knows, in its order.
std::vector<std::string> icon_symbols();

}  // namespace zul::viewer::ui
