// The framework's main context.
//
// Framework sources (timers of the log-file rotation, metric reports, the
// resource monitor) are attached explicitly to the context returned here,
// never through g_timeout_add()/g_idle_add(), which target GLib's global
// default context. The SDK thread installs its own context when it starts;
// tests may install theirs. Without one, GLib's global default context is
// returned.
#pragma once

#include <glib.h>

namespace zul {

// The installed context, or g_main_context_default(). Not referenced.
GMainContext *main_context() noexcept;

// Installs `context` (a reference is taken; nullptr uninstalls). Sources
// already attached stay where they are.
void set_main_context(GMainContext *context) noexcept;

}  // namespace zul
