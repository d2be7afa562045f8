// The pointer's path between two motion events of a toplevel surface. GDK
// merges the motions of one frame into one event and keeps the merged
// positions only while a button is held; the X server's own motion events
// (XInput 2, which GDK already selects on its surfaces) give the positions
// in between when no button is. Elsewhere than on X11 the trail is empty.
// Kept out of the unity batches: Xlib's macros clash with ordinary names.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <vector>

namespace zul::display::render {

struct TrailPoint {
  double x, y;  // surface coordinates
  std::uint32_t time;
};

// The X server's motion positions over `surface` up to `time` (X server
// time, as `gdk_event_get_time` gives), oldest first, taken: a later call
// never gives them again. The first call on a display starts recording, so
// it returns nothing. At most a few hundred positions are kept a display.
std::vector<TrailPoint> pointer_trail_take(GdkSurface *surface, std::uint32_t time);

}  // namespace zul::display::render
