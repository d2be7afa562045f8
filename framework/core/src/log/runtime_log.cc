#include "log/runtime_log.h"

#include <zul/core/log.hpp>

#include "wuk/runtime/log.h"

namespace zul::log {

namespace {

// The emitting call site is not carried: the sink's own location is given.
void write_runtime_event(wuk::log::Level runtime_level, std::string_view target, std::string_view text) {
  Level level;
  switch (runtime_level) {
    case wuk::log::Level::Error: level = Level::Error; break;
    case wuk::log::Level::Warn: level = Level::Warn; break;
    case wuk::log::Level::Info: level = Level::Info; break;
    case wuk::log::Level::Debug: level = Level::Debug; break;
    default: level = Level::Trace; break;
  }
  if (!enabled(level, target)) return;
  write(level, target, "plov_zul_transport_runtime::sinks", __FILE__, __LINE__, std::string(text));
}

}  // namespace

void plug_runtime_log_sink() noexcept { wuk::log::set_process_log_function(&write_runtime_event); }

}  // namespace zul::log
