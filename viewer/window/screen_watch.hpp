// The desktop's screens as the session registry reads them: the number of
// monitors GDK lists, and a watch that reports when one is added, removed,
// moved or resized.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>

#include "flow/session_registry.hpp"

namespace zul::viewer {

int gdk_screen_count(GdkDisplay *display);
// `changed` runs on GTK's context after each change; the watch ends with
// the handle.
std::shared_ptr<void> watch_gdk_screens(GdkDisplay *display, std::function<void()> changed);
// The registry's screen answers over the display (the default one when
// null); the rest of the platform is left empty.
SessionRegistry::Platform gdk_registry_platform(GdkDisplay *display = nullptr);

}  // namespace zul::viewer
