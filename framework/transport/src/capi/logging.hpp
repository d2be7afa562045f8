// The logging bridge for code linked with the transport.
#pragma once

#include <wuk/wuk-logging.h>

#include <optional>
#include <string_view>

#include "wuk/capi/errors.hpp"
#include "wuk/runtime/log.h"

namespace wuk::capi {

enum class SinkKind { Direct, Buffered };

// Installs the transport's subscriber (GLib sink, maximum level DEBUG): the
// handle (transfer full), or NULL with WUK_LOGGING_ERROR code 0 in *error.
WukMaxLevelHandle *init_tracing_logging(bool buffered, GError **error);
// A handle object over a level-reload handle of either sink kind.
WukMaxLevelHandle *max_level_handle_from(log::MaxLevelHandle handle, SinkKind kind);
// Sets the handle's maximum level; "cannot reload max level" when its
// subscriber is gone.
Result<Ok, log::ReloadError> max_level_handle_update(WukMaxLevelHandle *handle, log::LevelFilter level);

// "trace", "debug", "info", "warn", "error" in any letter case, or "1" to
// "5" with an optional "+" (1 error ... 5 trace).
struct ParseTracingLevelError {
  std::string_view display() const { return "cannot parse tracing level"; }
};
Result<log::LevelFilter, ParseTracingLevelError> parse_tracing_level(std::string_view text);

}  // namespace wuk::capi
