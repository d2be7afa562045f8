// Plugs the transport's log subscriber into the framework's logging set-up:
// every set-up asks, once per process, for the GLib sink (buffered or not);
// the transport's events then reach the framework's log file or callback
// through its GLib bridges.
#include <zul/core/transport-log-seam.hpp>

#include "wuk/runtime/log.h"

namespace wuk::log {

Result<MaxLevelHandle, GlobalInstallError> init_tracing_logging(bool buffered) {
  return buffered ? glib::try_global_install_buffered() : glib::try_global_install();
}

namespace {
class Installer final : public zul::log::TransportLogInstaller {
 public:
  bool install(bool buffered, std::string &error) override {
    auto r = init_tracing_logging(buffered);
    if (r.is_ok()) return true;  // the level handle is not needed here
    error = r.error().display();
    return false;
  }
};
Installer g_installer;

// Registered when the framework library is loaded.
[[maybe_unused]] const bool g_registered = [] {
  zul::log::set_transport_log_installer(&g_installer);
  return true;
}();
}  // namespace

void register_with_framework_logging() noexcept { zul::log::set_transport_log_installer(&g_installer); }

}  // namespace wuk::log
