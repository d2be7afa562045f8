// The metrics code's one way to log. Everything in metrics, the resource
// monitor and the throttler logs through these functions so that the backend
// can be switched in one place.
#pragma once

#include <string>
#include <string_view>

namespace zul::metrics {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool log_enabled(LogLevel level, std::string_view target);
void log(LogLevel level, std::string_view target, std::string_view module, std::string_view message);

// Tests observe what is logged by installing a sink; it receives every record
// (whatever the logger's filter) in addition to the logger.
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);
void set_log_sink_for_testing(LogSink sink);

inline constexpr std::string_view kMetricsTarget = "ZUL:metrics";

}  // namespace zul::metrics
