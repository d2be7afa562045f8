// The metrics code logs with the framework's front-end (ZUL_LOG_AT, with its
// module path) under this target; the resource monitor and the throttler have
// their own.
#pragma once

#include <string_view>

#include <zul/log.hpp>

namespace zul::metrics {

inline constexpr std::string_view kMetricsTarget = "ZUL:metrics";

}  // namespace zul::metrics
