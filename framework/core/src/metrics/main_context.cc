#include "metrics/main_context.h"

namespace zul::metrics {

// Until the SDK thread exists, the framework's main context is GLib's global
// default context.
GMainContext *timer_context() { return g_main_context_default(); }

}  // namespace zul::metrics
