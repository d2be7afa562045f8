/*
 * Asks the X server two things: where a surface's window lies on the root window, and which
 * keycodes are held down. A surface or display that is not X11, or a build without it, gets false.
 */
#include "render/platform/window_origin.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace zul::display::render {

bool surface_screen_origin(GdkSurface *surface, std::int32_t &x, std::int32_t &y, std::int64_t &window_number) {
  x = y = 0;
  window_number = 0;
#ifdef GDK_WINDOWING_X11
  if (surface && GDK_IS_X11_SURFACE(surface)) {
    Display *dpy = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    const Window xid = gdk_x11_surface_get_xid(surface);
    Window child = 0;
    int rx = 0, ry = 0;
    window_number = static_cast<std::int64_t>(xid);
    if (!XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child)) return false;
    x = rx;
    y = ry;
    return true;
  }
#else
  (void)surface;
#endif
  return false;
}

bool display_keys_down(GdkDisplay *display, std::uint64_t (&down)[4]) {
#ifdef GDK_WINDOWING_X11
  if (display && GDK_IS_X11_DISPLAY(display)) {
    char state[32] = {};
    XQueryKeymap(gdk_x11_display_get_xdisplay(display), state);
    for (std::uint64_t &word : down) word = 0;
    // Bit code % 8 of byte code / 8 becomes bit code % 64 of word code / 64: keycode 38 is bit 6
    // of byte 4 and lands in bit 38 of word 0.
    for (unsigned code = 0; code < 256; ++code)
      if ((static_cast<unsigned char>(state[code / 8]) >> (code % 8)) & 1u) down[code / 64] |= std::uint64_t{1} << (code % 64);
    return true;
  }
#else
  (void)display;
  (void)down;
#endif
  return false;
}

}  // namespace zul::display::render
