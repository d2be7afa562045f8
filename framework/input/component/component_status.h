// What the input components share: the nick of a feature status for their
// log lines, and the closing lines of a rebinding.
#pragma once

#include <string_view>

#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

namespace zul::input::detail {

inline const char *feature_status_nick(ZulFeatureStatus status) {
  return zul::enum_nick(ZUL_TYPE_FEATURE_STATUS, status);
}

inline void log_rebinding(std::string_view target, bool was_bound, bool new_channel) {
  if (!was_bound) return;
  if (new_channel)
    ZUL_LOG_INFO(target, "Closing existing input channel (received new channel notification)");
  else
    ZUL_LOG_INFO(target, "Closing existing input channel (disconnected)");
}

}  // namespace zul::input::detail
