// A window of the viewer destroyed by another program (`xdotool
// windowclose`, XKillClient-less tools, some window managers): GDK 4.8
// meets the vanished X window with a surface that still holds its EGL
// window and aborts the whole process on an assertion. The viewer takes
// such a destruction as the window's close instead.
#pragma once

#include <gdk/gdk.h>

namespace zul::viewer {

// Watches the X11 display's events (nothing elsewhere): a DestroyNotify of
// one of the viewer's own toplevel windows never reaches GDK; the window is
// closed as by its close button and its surface let go (the X errors of
// requests on the vanished window ignored), so that it opens anew later.
void close_windows_destroyed_from_outside(GdkDisplay *display);

}  // namespace zul::viewer
