// The X server's keyboard for the live viewer's layout service: its layout
// as XKB names (compiled so that keys translate as the user's own desktop
// translates them) and which keys are down on it now.
#pragma once

#include <functional>
#include <optional>

#include <gtk/gtk.h>

#include "keys/xkb_layout_service.hpp"

namespace zul::input {

// The rules, model, layout, variant and options of the server's keymap (its
// root window's "_XKB_RULES_NAMES"), the layout and variant those of the
// group selected now; none off X11 or when the server names none.
std::optional<keys::XkbLayoutService::Names> x11_keymap_names(GdkDisplay *display);

// Whether a native key is down on the X server now (its keymap state, so
// keys released while another window had the focus read up); none off X11
// or for a key the tables do not know.
keys::XkbLayoutService::KeyStateQuery x11_key_state_query(GdkDisplay *display);

}  // namespace zul::input
