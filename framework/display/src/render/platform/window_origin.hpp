// Where a GDK surface lies on the screen and which window it is: on X11 the
// X window's position in root coordinates and its id; elsewhere no answer.
// Kept out of the unity batches: Xlib's macros clash with ordinary names.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>

namespace zul::display::render {

bool surface_screen_origin(GdkSurface *surface, std::int32_t &x, std::int32_t &y, std::int64_t &window_number);

// Which of the keys (X keycodes 0-255, one bit each) are down on the
// display's keyboard now (a round trip: the events sent before the answer
// are queued for reading once it returns); false when the display cannot
// tell (then `down` is left alone).
bool display_keys_down(GdkDisplay *display, std::uint64_t (&down)[4]);

}  // namespace zul::display::render
