#include "render/platform/pointer_trail.hpp"

#include <algorithm>
#include <deque>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/x11/gdkx.h>
#endif

namespace zul::display::render {

#ifdef GDK_WINDOWING_X11
namespace {

// A display's recorder: its handler of every X event GDK reads, and the
// motions it saw (the window each was over, in X pixels).
struct Trail {
  struct Point {
    unsigned long window;
    double x, y;
    std::uint32_t time;
  };
  int xi_opcode = -1;
  std::deque<Point> points;
};

// Enough for a few frames of a fast mouse (1000 Hz); an older position is
// one no motion event will ask for.
constexpr std::size_t kTrailPoints = 256;

gboolean trail_on_xevent(GdkDisplay *display, const XEvent *xevent, gpointer data) {
  auto *trail = static_cast<Trail *>(data);
  auto *cookie = const_cast<XGenericEventCookie *>(&xevent->xcookie);
  if (cookie->type != GenericEvent || cookie->extension != trail->xi_opcode || cookie->evtype != XI_Motion)
    return FALSE;
  // GDK claims a generic event's data before its handlers run; should it
  // not have, the data is claimed (and given back) here.
  Display *x = gdk_x11_display_get_xdisplay(display);
  const bool claimed = cookie->data == nullptr && XGetEventData(x, cookie);
  if (const auto *motion = static_cast<const XIDeviceEvent *>(cookie->data)) {
    // Emulated motion (a touch's) comes as its own pointer events.
    if (!(motion->flags & XIPointerEmulated)) {
      trail->points.push_back({motion->event, motion->event_x, motion->event_y, static_cast<std::uint32_t>(motion->time)});
      if (trail->points.size() > kTrailPoints) trail->points.pop_front();
    }
  }
  if (claimed) XFreeEventData(x, cookie);
  return FALSE;
}

Trail *display_trail(GdkDisplay *display) {
  static GQuark quark = g_quark_from_static_string("zul-pointer-trail");
  if (auto *trail = static_cast<Trail *>(g_object_get_qdata(G_OBJECT(display), quark))) return trail;
  auto *trail = new Trail;
  int event = 0, error = 0;
  if (!XQueryExtension(gdk_x11_display_get_xdisplay(display), "XInputExtension", &trail->xi_opcode, &event, &error))
    trail->xi_opcode = -1;
  g_object_set_qdata_full(G_OBJECT(display), quark, trail, [](gpointer p) { delete static_cast<Trail *>(p); });
  g_signal_connect(display, "xevent", G_CALLBACK(trail_on_xevent), trail);
  return trail;
}

}  // namespace

std::vector<TrailPoint> pointer_trail_take(GdkSurface *surface, std::uint32_t time) {
  std::vector<TrailPoint> out;
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return out;
  Trail *trail = display_trail(gdk_surface_get_display(surface));
  const unsigned long window = gdk_x11_surface_get_xid(surface);
  const double scale = std::max(1, gdk_surface_get_scale_factor(surface));
  // X server time wraps every 49 days: "up to" is a signed difference.
  auto not_after = [time](std::uint32_t t) { return static_cast<std::int32_t>(t - time) <= 0; };
  while (!trail->points.empty() && not_after(trail->points.front().time)) {
    const Trail::Point &p = trail->points.front();
    if (p.window == window) out.push_back({p.x / scale, p.y / scale, p.time});
    trail->points.pop_front();
  }
  return out;
}
#else
std::vector<TrailPoint> pointer_trail_take(GdkSurface *, std::uint32_t) { return {}; }
#endif

}  // namespace zul::display::render
