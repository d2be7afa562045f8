// The end of a program whose X display went away (the person logged out,
// or the display server stopped or crashed). Every Xlib call fails from
// then on; GDK's own handler of that error ends the process at once with
// status 1, saying and logging nothing, and the server sees the sessions
// cut as by a network failure (and may hold them for a reconnection that
// never comes).
#pragma once

#include <functional>

namespace zul::viewer {

// Replaces the X I/O error handler (GDK's, so it is called once GDK has
// opened the display) with one that runs `end` once, on the thread the
// error came on, and then ends the process with `status` without exit's
// handlers: the toolkit's objects hold a display that is gone, and nothing
// of GTK may run any more. `end` must not touch GTK either.
void on_display_lost(std::function<void()> end, int status);

}  // namespace zul::viewer
