// A head's memory picture shared with the X server (MIT-SHM), and parts of
// it put straight into a window's X window: one request and one copy in
// the server, outside the toolkit's frame. A software-rendered view shows a
// change so as soon as it is in the picture, where GTK's Cairo renderer
// would wait for the next frame of the window's clock and then upload the
// cells again through the X connection. Elsewhere (Wayland, a server on
// another host, a visual that is not 8 bits a channel) there is no shared
// memory and nothing is put: GTK paints as before.
// Kept out of the unity batches: Xlib's macros clash with ordinary names.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <memory>
#include <span>

namespace zul::display::render {

// `width` x `height` pixels of memory the display's X server has attached,
// black (B, G, R, X = 0, 0, 0, 255); null when the display shares none.
// Freed (detached) on the main thread once the last share lets go.
std::shared_ptr<std::uint32_t[]> shared_head_memory(GdkDisplay *display, std::uint32_t width, std::uint32_t height);

// A rectangle of the picture (its pixels, the picture `width` pixels a row)
// and where it goes in the X window (device pixels of the surface).
struct PutRect {
  int x = 0, y = 0, width = 0, height = 0;  // in the picture
  int to_x = 0, to_y = 0;                   // in the window
};

// Puts `rects` of the picture at `pixels` (memory from shared_head_memory
// of `width` x `height`) into the X window of `surface`, and waits until
// the server has read them (so that the picture may be written again, and
// the window shows them). False when nothing was put: the memory is not
// shared, the surface is no X11 surface, or its visual is not 24-bit RGB.
bool put_shared_picture(GdkSurface *surface, const std::uint32_t *pixels, std::uint32_t width, std::uint32_t height,
                        std::span<const PutRect> rects);

}  // namespace zul::display::render
