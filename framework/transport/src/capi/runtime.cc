#include "wuk/runtime/runtime.h"

#include <wuk/wuk-runtime.h>

#include "wuk/runtime/log.h"
#include "wuk/transport/log.h"

extern "C" void wuk_runtime_configure_once(guint16 worker_threads) {
  if (worker_threads == 0) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Requested invalid 0 runtime worker threads, switching to default");
    wuk::rt::configure_once(std::nullopt);
    return;
  }
  wuk::rt::configure_once(static_cast<std::size_t>(worker_threads));
}
