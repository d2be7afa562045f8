// Log events of the TLS layer go through the one logging front-end
// (zul/log.hpp) with the transport's target, inside the current stream span:
// ZUL_LOG_INFO(detail::log_target(), ...).
#pragma once

#include "wuk/transport/log.h"

namespace wuk::tls::detail {

using transport::LogLevel;
inline zul::log::SpanTarget log_target() { return transport::log_target(transport::SpanGuard::current()); }
// For texts that cost something to build before they are logged.
inline bool log_on(LogLevel l) { return zul::log::enabled(l, log_target()); }

}  // namespace wuk::tls::detail
