// Log events of the TLS layer through the transport's logging front-end
// (target "ZUL:zul-transport", inside the current span).
#pragma once

#include <string>

#include "wuk/transport/log.h"

namespace wuk::tls::detail {

using transport::LogLevel;
inline bool log_on(LogLevel l) { return transport::log_enabled(l); }
inline void log(LogLevel l, std::string message) {
  if (transport::log_enabled(l)) transport::log_event(l, std::move(message));
}

}  // namespace wuk::tls::detail
