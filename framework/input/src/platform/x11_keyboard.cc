/*
 * Asks the X server two things about the keyboard: which XKB names are in force, and whether a key
 * is down now. The names come from a property on the root window, narrowed to the active group's
 * layout and variant. The key query is handed out as a callback that reads the server's key map at
 * each call. On a display that is not X11 the first gives none and the second an empty function.
 */
#include <zul/input/x11_keyboard.hpp>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

#include <string>
#include <vector>

namespace zul::input {

namespace {

// The comma-separated item `index` of a list ("us,de" and 1 give "de");
// `missing` when there are fewer.
std::string keymap_names_item(const std::string &list, unsigned index, const std::string &missing) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return index < items.size() ? items[index] : missing;
}

}  // namespace

std::optional<keys::XkbLayoutService::Names> x11_keymap_names(GdkDisplay *display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display *x = gdk_x11_display_get_xdisplay(display);
  // True means the atom is only looked up, not created: None says that no client has ever named
  // it, so there is no property to read.
  const Atom names_atom = XInternAtom(x, "_XKB_RULES_NAMES", True);
  if (names_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  // Five NUL-terminated texts; 4 KiB is far more than any server writes.
  if (XGetWindowProperty(x, DefaultRootWindow(x), names_atom, 0, 1024, False, XA_STRING, &type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::vector<std::string> fields;
  if (data != nullptr && type == XA_STRING && format == 8) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + count;
    while (p < end && fields.size() < 5) {
      const char *nul = p;
      while (nul < end && *nul != '\0') ++nul;
      // Empty texts are kept, since the position gives the meaning: rules, model, layout, variant,
      // options.
      fields.emplace_back(p, nul);
      p = nul + 1;
    }
  }
  if (data != nullptr) XFree(data);
  if (fields.size() < 3 || fields[2].empty()) return std::nullopt;
  // Variant and options may be missing from the property; they become empty here, so the indexes
  // below are in range.
  fields.resize(5);
  XkbStateRec state{};
  const unsigned group = XkbGetState(x, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  keys::XkbLayoutService::Names names;
  if (!fields[0].empty()) names.rules = fields[0];
  if (!fields[1].empty()) names.model = fields[1];
  // With "us,de", group 1 gives "de"; with "us" alone it falls back to the first layout. A missing
  // variant becomes empty instead, as another layout's variant would not fit.
  names.layout = keymap_names_item(fields[2], group, keymap_names_item(fields[2], 0, {}));
  names.variant = keymap_names_item(fields[3], group, {});
  names.options = fields[4];
  return names;
}

keys::XkbLayoutService::KeyStateQuery x11_key_state_query(GdkDisplay *display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
  // The display outlives the views and so the translator that asks.
  return [display](keys::VKeyCode code) -> std::optional<bool> {
    const auto name = keys::hardware_name(code);
    const auto evdev = name ? keys::evdev_code_of(*name) : std::nullopt;
    // X key codes are the evdev codes plus 8 and end at 255. Evdev code 30 becomes 38, which is
    // bit 6 of byte 4 in the 32-byte map.
    if (!evdev || *evdev > 255 - 8) return std::nullopt;
    const unsigned x_code = *evdev + 8;
    char state[32] = {};
    XQueryKeymap(gdk_x11_display_get_xdisplay(display), state);
    return ((state[x_code / 8] >> (x_code % 8)) & 1) != 0;
  };
}

}  // namespace zul::input
