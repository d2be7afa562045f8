// The main context that the metrics timers (report timers, resource sampling)
// are attached to: the framework's SDK main context.
#pragma once

#include <glib.h>

namespace zul::metrics {

// Borrowed; never NULL.
GMainContext *timer_context();

}  // namespace zul::metrics
