// What the input components share: the nick of a feature status for their
// log lines, and the closing lines of a rebinding.
#pragma once

#include <string_view>

#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

namespace zul::input::detail {

inline const char *feature_status_nick(ZulFeatureStatus status) {
  GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_FEATURE_STATUS));
  GEnumValue *v = g_enum_get_value(klass, status);
  const char *nick = v != nullptr ? v->value_nick : "unknown";
  g_type_class_unref(klass);
  return nick;
}

inline void log_rebinding(std::string_view target, bool was_bound, bool new_channel) {
  if (!was_bound) return;
  if (new_channel)
    ZUL_LOG_INFO(target, "Closing existing input channel (received new channel notification)");
  else
    ZUL_LOG_INFO(target, "Closing existing input channel (disconnected)");
}

}  // namespace zul::input::detail
