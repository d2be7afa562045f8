// The transport runtime's logging inside the framework's logging set-up.
//
// Every logging set-up (file, callback or console) and
// zul_log_init_transport_logs() install, once per process, the runtime's
// subscriber that writes the transport's log events into GLib structured
// logging (wuk::log::init_tracing_logging); those events then reach the
// framework's logger through its GLib bridges. The set-up also plugs the
// framework's logger into the runtime's log-sink interface (the runtime,
// below the framework, knows no logger).
#pragma once

namespace zul::log {

// Makes the runtime's log sink write into the framework's logger.
void plug_runtime_log_sink() noexcept;

}  // namespace zul::log
