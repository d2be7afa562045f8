/*
 * Forwards to zul::main_context(), so metrics timers run on the SDK's context.
 */
#include "metrics/main_context.h"

#include <zul/core/main-context.hpp>

namespace zul::metrics {

GMainContext *timer_context() { return zul::main_context(); }

}  // namespace zul::metrics
