// The logging bridge: the transport's subscriber installed into GLib logging,
// and the handle that changes its maximum level.
#include "capi/logging.hpp"

#include <cctype>
#include <optional>
#include <string>

#include "wuk/capi/gobject_util.h"
#include "zul/core/ascii.hpp"

namespace {

struct WukMaxLevelHandlePrivate {
  std::optional<wuk::log::MaxLevelHandle> handle;
  wuk::capi::SinkKind kind = wuk::capi::SinkKind::Direct;
};

}  // namespace

struct _WukMaxLevelHandle {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(WukMaxLevelHandle, wuk_max_level_handle, G_TYPE_OBJECT)

static WukMaxLevelHandlePrivate *priv(WukMaxLevelHandle *self) {
  return static_cast<WukMaxLevelHandlePrivate *>(wuk_max_level_handle_get_instance_private(self));
}

static void wuk_max_level_handle_init(WukMaxLevelHandle *self) {
  wuk::capi::construct_private<WukMaxLevelHandlePrivate>(priv(self));
}
static void wuk_max_level_handle_finalize(GObject *object) {
  wuk::capi::destroy_private<WukMaxLevelHandlePrivate>(priv(WUK_MAX_LEVEL_HANDLE(object)));
  G_OBJECT_CLASS(wuk_max_level_handle_parent_class)->finalize(object);
}
static void wuk_max_level_handle_class_init(WukMaxLevelHandleClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_max_level_handle_finalize;
}

namespace wuk::capi {

WukMaxLevelHandle *max_level_handle_from(log::MaxLevelHandle handle, SinkKind kind) {
  auto *object = WUK_MAX_LEVEL_HANDLE(g_object_new(WUK_TYPE_MAX_LEVEL_HANDLE, nullptr));
  auto *p = priv(object);
  if (p->handle) zul::fatal("handle is set once per construction");
  p->handle.emplace(std::move(handle));
  p->kind = kind;
  return object;
}

WukMaxLevelHandle *init_tracing_logging(bool buffered, GError **error) {
  auto installed = log::init_tracing_logging(buffered);
  if (installed.is_err()) {
    propagate_error(error, g_error_new_literal(wuk_logging_error_quark(), 0,
                                               "cannot install subscriber in global context another one already set"));
    return nullptr;
  }
  return max_level_handle_from(std::move(installed.value()), buffered ? SinkKind::Buffered : SinkKind::Direct);
}

Result<Ok, log::ReloadError> max_level_handle_update(WukMaxLevelHandle *handle, log::LevelFilter level) {
  WUK_REQUIRE(handle);
  auto &cell = priv(handle)->handle;
  if (!cell) zul::fatal("handle is set once per construction");
  return cell->set_max_level(level);
}

Result<log::LevelFilter, ParseTracingLevelError> parse_tracing_level(std::string_view text) {
  const std::string lower = zul::ascii_lower(text);
  if (lower == "trace" || lower == "5" || lower == "+5") return log::LevelFilter::Trace;
  if (lower == "debug" || lower == "4" || lower == "+4") return log::LevelFilter::Debug;
  if (lower == "info" || lower == "3" || lower == "+3") return log::LevelFilter::Info;
  if (lower == "warn" || lower == "2" || lower == "+2") return log::LevelFilter::Warn;
  if (lower == "error" || lower == "1" || lower == "+1") return log::LevelFilter::Error;
  return err(ParseTracingLevelError{});
}

}  // namespace wuk::capi

extern "C" {

WukMaxLevelHandle *wuk_logging_init_tracing(gboolean buffered, GError **error) {
  return wuk::capi::init_tracing_logging(buffered, error);
}

gboolean wuk_max_level_handle_update(WukMaxLevelHandle *handle, WukTracingLevel level) {
  WUK_REQUIRE(handle);
  using wuk::log::LevelFilter;
  LevelFilter filter = LevelFilter::Off;
  switch (level) {
    case WUK_TRACING_LEVEL_TRACE: filter = LevelFilter::Trace; break;
    case WUK_TRACING_LEVEL_DEBUG: filter = LevelFilter::Debug; break;
    case WUK_TRACING_LEVEL_INFO: filter = LevelFilter::Info; break;
    case WUK_TRACING_LEVEL_WARN: filter = LevelFilter::Warn; break;
    case WUK_TRACING_LEVEL_ERROR: filter = LevelFilter::Error; break;
    default: zul::fatal("invalid WukTracingLevel: " + std::to_string(static_cast<int>(level)));
  }
  return wuk::capi::max_level_handle_update(handle, filter).is_ok() ? TRUE : FALSE;
}

}  // extern "C"
