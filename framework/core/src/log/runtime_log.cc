#include <zul/core/runtime-log.hpp>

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

bool init_transport_logging(bool buffered, std::string &error) {
  auto r = wuk::log::init_tracing_logging(buffered);
  if (r.is_ok()) return true;  // the level handle is not needed here
  error = r.error().display();
  return false;
}

}  // namespace zul::log
