// The extension API: the processor interface with its wrappers, the two
// boxed values, and the client's manager that opens and closes virtual
// channels through the session's connection.
#include <zul/zul-extensions-api.h>

#include <fmt/format.h>

#include <cmath>
#include <string>

#include <zul/log.hpp>
#include <zul/session/connection.hpp>
#include <zul/zul-custom-channel.h>
#include <zul/zul-extensions-connection.h>
#include <zul/zul-extensions-virtual-channel.h>

namespace {

constexpr const char *kApiTarget = "ZUL:extensions-virtual-channels-manager";
constexpr const char *kLibTarget = "ZUL:libzul";

enum { API_SIGNAL_VC_CONNECTED, API_SIGNAL_VC_DISCONNECTED, API_SIGNAL_VIEWS_CHANGED, API_N_SIGNALS };
guint api_signals[API_N_SIGNALS];

bool api_check(bool ok, const char *what) {
  if (!ok) ZUL_LOG_WARN(kLibTarget, "{}", what);
  return ok;
}

}  // namespace

// --- Boxed values ---

ZulExtensionsPoint *zul_extensions_point_new(gint32 x, gint32 y) { return new ZulExtensionsPoint{x, y}; }
ZulExtensionsPoint *zul_extensions_point_copy(const ZulExtensionsPoint *self) {
  if (!api_check(self != nullptr, "self != NULL")) return nullptr;
  return new ZulExtensionsPoint(*self);
}
void zul_extensions_point_free(ZulExtensionsPoint *self) { delete self; }
gint32 zul_extensions_point_get_x(const ZulExtensionsPoint *self) {
  return api_check(self != nullptr, "self != NULL") ? self->x : 0;
}
gint32 zul_extensions_point_get_y(const ZulExtensionsPoint *self) {
  return api_check(self != nullptr, "self != NULL") ? self->y : 0;
}
G_DEFINE_BOXED_TYPE(ZulExtensionsPoint, zul_extensions_point, zul_extensions_point_copy, zul_extensions_point_free)

struct _ZulExtensionsStreamingView {
  gint32 view_id;
  ZulExtensionsRect local_area;
  gdouble zoom_factor;
  ZulExtensionsPoint remote_offset;
  gboolean has_focus;
  gpointer handle;
};

ZulExtensionsStreamingView *zul_extensions_streaming_view_new(gint32 view_id, const ZulExtensionsRect *local_area,
                                                              const ZulExtensionsPoint *remote_offset,
                                                              gboolean has_focus, gpointer handle,
                                                              gdouble zoom_factor) {
  auto *v = new ZulExtensionsStreamingView{};
  v->view_id = view_id;
  if (local_area != nullptr) v->local_area = *local_area;
  v->zoom_factor = zoom_factor;
  if (remote_offset != nullptr) v->remote_offset = *remote_offset;
  v->has_focus = has_focus;
  v->handle = handle;
  return v;
}
ZulExtensionsStreamingView *zul_extensions_streaming_view_copy(const ZulExtensionsStreamingView *self) {
  if (!api_check(self != nullptr, "self != NULL")) return nullptr;
  return new ZulExtensionsStreamingView(*self);
}
void zul_extensions_streaming_view_free(ZulExtensionsStreamingView *self) { delete self; }
gint32 zul_extensions_streaming_view_get_view_id(const ZulExtensionsStreamingView *self) {
  return api_check(self != nullptr, "self != NULL") ? self->view_id : -1;
}
const ZulExtensionsRect *zul_extensions_streaming_view_get_local_area(const ZulExtensionsStreamingView *self) {
  return api_check(self != nullptr, "self != NULL") ? &self->local_area : nullptr;
}
const ZulExtensionsPoint *zul_extensions_streaming_view_get_remote_offset(const ZulExtensionsStreamingView *self) {
  return api_check(self != nullptr, "self != NULL") ? &self->remote_offset : nullptr;
}
gdouble zul_extensions_streaming_view_get_zoom_factor(const ZulExtensionsStreamingView *self) {
  return api_check(self != nullptr, "self != NULL") ? self->zoom_factor : 0;
}
gboolean zul_extensions_streaming_view_get_has_focus(const ZulExtensionsStreamingView *self) {
  return api_check(self != nullptr, "self != NULL") ? self->has_focus : FALSE;
}
gpointer zul_extensions_streaming_view_get_handle(const ZulExtensionsStreamingView *self) {
  return api_check(self != nullptr, "self != NULL") ? self->handle : nullptr;
}
G_DEFINE_BOXED_TYPE(ZulExtensionsStreamingView, zul_extensions_streaming_view, zul_extensions_streaming_view_copy,
                    zul_extensions_streaming_view_free)

// --- The processor interface ---

G_DEFINE_INTERFACE(ZulExtensionsApiProcessor, zul_extensions_api_processor, G_TYPE_OBJECT)

static void zul_extensions_api_processor_default_init(ZulExtensionsApiProcessorInterface *iface) {
  const GType type = G_TYPE_FROM_INTERFACE(iface);
  api_signals[API_SIGNAL_VC_CONNECTED] =
      g_signal_new("virtual-channel-connected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_UINT, G_TYPE_UINT, ZUL_TYPE_CHANNEL_NAME);
  api_signals[API_SIGNAL_VC_DISCONNECTED] =
      g_signal_new("virtual-channel-disconnected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   3, G_TYPE_UINT, G_TYPE_UINT, ZUL_TYPE_CHANNEL_NAME);
  api_signals[API_SIGNAL_VIEWS_CHANGED] = g_signal_new("streaming-views-changed", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                       nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_PTR_ARRAY);
}

#define API_IFACE_CHECK(self, ret)                                                                     \
  if (!api_check(ZUL_IS_EXTENSIONS_API_PROCESSOR(self), "ZUL_IS_EXTENSIONS_API_PROCESSOR(self)")) return ret; \
  ZulExtensionsApiProcessorInterface *iface = ZUL_EXTENSIONS_API_PROCESSOR_GET_IFACE(self)

void zul_extensions_api_processor_setup_virtual_channel_async(ZulExtensionsApiProcessor *self, guint32 connection_id,
                                                              guint32 extension_id, ZulChannelName *channel_name,
                                                              gint64 pid, GCancellable *cancellable,
                                                              GAsyncReadyCallback callback, gpointer user_data) {
  API_IFACE_CHECK(self, );
  if (!api_check(channel_name != nullptr, "channel_name != NULL")) return;
  if (!api_check(iface->setup_virtual_channel_async != nullptr, "iface->setup_virtual_channel_async != NULL")) return;
  iface->setup_virtual_channel_async(self, connection_id, extension_id, channel_name, pid, cancellable, callback,
                                     user_data);
}

ZulExtensionRelayInfo *zul_extensions_api_processor_setup_virtual_channel_finish(ZulExtensionsApiProcessor *self,
                                                                                 GAsyncResult *result,
                                                                                 GError **error) {
  API_IFACE_CHECK(self, nullptr);
  if (!api_check(iface->setup_virtual_channel_finish != nullptr, "iface->setup_virtual_channel_finish != NULL"))
    return nullptr;
  return iface->setup_virtual_channel_finish(self, result, error);
}

void zul_extensions_api_processor_close_virtual_channel_async(ZulExtensionsApiProcessor *self, guint32 connection_id,
                                                              guint32 extension_id, ZulChannelName *channel_name,
                                                              GCancellable *cancellable,
                                                              GAsyncReadyCallback callback, gpointer user_data) {
  API_IFACE_CHECK(self, );
  if (!api_check(channel_name != nullptr, "channel_name != NULL")) return;
  if (!api_check(iface->close_virtual_channel_async != nullptr, "iface->close_virtual_channel_async != NULL")) return;
  iface->close_virtual_channel_async(self, connection_id, extension_id, channel_name, cancellable, callback,
                                     user_data);
}

gboolean zul_extensions_api_processor_close_virtual_channel_finish(ZulExtensionsApiProcessor *self,
                                                                   GAsyncResult *result, GError **error) {
  API_IFACE_CHECK(self, FALSE);
  if (!api_check(iface->close_virtual_channel_finish != nullptr, "iface->close_virtual_channel_finish != NULL"))
    return FALSE;
  return iface->close_virtual_channel_finish(self, result, error);
}

gboolean zul_extensions_api_processor_set_cursor_point(ZulExtensionsApiProcessor *self, guint32 connection_id,
                                                       guint32 extension_id, const ZulExtensionsPoint *point,
                                                       GError **error) {
  API_IFACE_CHECK(self, FALSE);
  if (iface->set_cursor_point == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "SetCursorPoint API not supported");
    return FALSE;
  }
  return iface->set_cursor_point(self, connection_id, extension_id, point, error);
}

GPtrArray *zul_extensions_api_processor_get_streaming_views(ZulExtensionsApiProcessor *self, guint32 connection_id,
                                                           guint32 extension_id, GError **error) {
  API_IFACE_CHECK(self, nullptr);
  if (iface->get_streaming_views == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "GetStreamingViews API not supported");
    return nullptr;
  }
  return iface->get_streaming_views(self, connection_id, extension_id, error);
}

gint32 zul_extensions_api_processor_is_point_inside_streaming_views(ZulExtensionsApiProcessor *self,
                                                                   guint32 connection_id, guint32 extension_id,
                                                                   const ZulExtensionsPoint *point, GError **error) {
  API_IFACE_CHECK(self, -1);
  if (iface->is_point_inside_streaming_views == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "IsPointInsideStreamingViews API not supported");
    return -1;
  }
  return iface->is_point_inside_streaming_views(self, connection_id, extension_id, point, error);
}

void zul_extensions_api_processor_update_virtual_channel_info(ZulExtensionsApiProcessor *self, guint32 connection_id,
                                                              ZulChannelName *channel_name,
                                                              ZulVirtualChannelInfo *info) {
  API_IFACE_CHECK(self, );
  if (!api_check(channel_name != nullptr, "channel_name != NULL")) return;
  if (!api_check(iface->update_virtual_channel_info != nullptr, "iface->update_virtual_channel_info != NULL")) return;
  iface->update_virtual_channel_info(self, connection_id, channel_name, info);
}

// --- The manager ---

struct _ZulExtensionsApiManager {
  GObject parent_instance;
  GObject *connection;
  GPtrArray *streaming_views;
};

static void api_manager_iface_init(ZulExtensionsApiProcessorInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZulExtensionsApiManager, zul_extensions_api_manager, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUL_TYPE_EXTENSIONS_API_PROCESSOR, api_manager_iface_init))

namespace {

const char *api_name(const ZulChannelName *name) { return zul_channel_name_get_representation(name); }

void api_on_relay_connected(GObject *, guint connection_id, guint extension_id, ZulChannelName *name,
                            gpointer data) {
  ZUL_LOG_INFO(kApiTarget, "Extension virtual channel '{}' connected", api_name(name));
  g_signal_emit(data, api_signals[API_SIGNAL_VC_CONNECTED], 0, connection_id, extension_id, name);
}

void api_on_relay_disconnected(GObject *, guint connection_id, guint extension_id, ZulChannelName *name,
                               gpointer data) {
  ZUL_LOG_INFO(kApiTarget, "Extension virtual channel '{}' disconnected", api_name(name));
  g_signal_emit(data, api_signals[API_SIGNAL_VC_DISCONNECTED], 0, connection_id, extension_id, name);
}

void api_relay_info_unref(gpointer info) { zul_extension_relay_info_unref(static_cast<ZulExtensionRelayInfo *>(info)); }

void api_setup_async(ZulExtensionsApiProcessor *processor, guint32 connection_id, guint32 extension_id,
                     ZulChannelName *channel_name, gint64 pid, GCancellable *cancellable,
                     GAsyncReadyCallback callback, gpointer user_data) {
  auto *self = ZUL_EXTENSIONS_API_MANAGER(processor);
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  if (self->connection == nullptr) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to setup virtual channel '%s': no connection",
                            api_name(channel_name));
    g_object_unref(task);
    return;
  }
  ZulExtensionRelayInfo *result = nullptr;
  GError *error = nullptr;
  ZulExtensionsVirtualChannel *relay = zul_connection_open_extensions_virtual_channel(
      ZUL_CONNECTION(self->connection), channel_name, extension_id, connection_id, pid, &result, &error);
  if (relay == nullptr) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  // The handlers live as long as the manager; the connection keeps the relay.
  g_signal_connect_object(relay, "channel-connected", G_CALLBACK(api_on_relay_connected), self, GConnectFlags(0));
  g_signal_connect_object(relay, "channel-disconnected", G_CALLBACK(api_on_relay_disconnected), self,
                          GConnectFlags(0));
  g_object_unref(relay);
  g_task_return_pointer(task, result, api_relay_info_unref);
  g_object_unref(task);
}

ZulExtensionRelayInfo *api_setup_finish(ZulExtensionsApiProcessor *processor, GAsyncResult *result, GError **error) {
  if (!api_check(g_task_is_valid(result, processor), "g_task_is_valid(result, processor)")) return nullptr;
  return static_cast<ZulExtensionRelayInfo *>(g_task_propagate_pointer(G_TASK(result), error));
}

void api_close_async(ZulExtensionsApiProcessor *processor, guint32 connection_id, guint32, ZulChannelName *channel_name,
                     GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto *self = ZUL_EXTENSIONS_API_MANAGER(processor);
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  ZUL_LOG_INFO(kApiTarget, "Received request to close virtual channel '{}'", api_name(channel_name));
  if (self->connection == nullptr) {
    const std::string text = fmt::format("Failed to close virtual channel '{}': no connection", api_name(channel_name));
    ZUL_LOG_WARN(kApiTarget, "{}", text);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", text.c_str());
    g_object_unref(task);
    return;
  }
  GError *error = nullptr;
  if (zul_connection_close_extensions_virtual_channel(ZUL_CONNECTION(self->connection), channel_name, &error)) {
    ZUL_LOG_INFO(kApiTarget, "Virtual channel '{}' closed", api_name(channel_name));
    g_task_return_boolean(task, TRUE);
  } else {
    ZUL_LOG_WARN(kApiTarget, "Failed to close virtual channel '{}' of connection '{}': {}", api_name(channel_name),
                 connection_id, error->message);
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

gboolean api_close_finish(ZulExtensionsApiProcessor *processor, GAsyncResult *result, GError **error) {
  if (!api_check(g_task_is_valid(result, processor), "g_task_is_valid(result, processor)")) return FALSE;
  return g_task_propagate_boolean(G_TASK(result), error);
}

GPtrArray *api_get_streaming_views(ZulExtensionsApiProcessor *processor, guint32, guint32, GError **) {
  return g_ptr_array_ref(ZUL_EXTENSIONS_API_MANAGER(processor)->streaming_views);
}

void api_update_info(ZulExtensionsApiProcessor *processor, guint32, ZulChannelName *channel_name,
                     ZulVirtualChannelInfo *info) {
  auto *self = ZUL_EXTENSIONS_API_MANAGER(processor);
  if (!api_check(info != nullptr, "virtual_channel_info != NULL")) return;
  if (!api_check(channel_name != nullptr, "channel_name != NULL")) return;
  if (self->connection == nullptr) return;
  ZulExtensionsVirtualChannel *relay =
      zul_connection_get_extensions_virtual_channel(ZUL_CONNECTION(self->connection), channel_name);
  if (relay == nullptr) return;
  zul_extensions_virtual_channel_update_info(relay, info);
  g_object_unref(relay);
}

bool api_views_equal(const ZulExtensionsStreamingView *a, const ZulExtensionsStreamingView *b) {
  return a->view_id == b->view_id && a->local_area.x == b->local_area.x && a->local_area.y == b->local_area.y &&
         a->local_area.width == b->local_area.width && a->local_area.height == b->local_area.height &&
         a->remote_offset.x == b->remote_offset.x && a->remote_offset.y == b->remote_offset.y &&
         a->zoom_factor == b->zoom_factor && (a->has_focus != 0) == (b->has_focus != 0) && a->handle == b->handle;
}

void api_manager_dispose(GObject *object) {
  auto *self = ZUL_EXTENSIONS_API_MANAGER(object);
  ZUL_LOG_DEBUG(kApiTarget, "Disposing virtual channels manager");
  g_clear_pointer(&self->streaming_views, g_ptr_array_unref);
  g_clear_object(&self->connection);
  G_OBJECT_CLASS(zul_extensions_api_manager_parent_class)->dispose(object);
}

}  // namespace

static void api_manager_iface_init(ZulExtensionsApiProcessorInterface *iface) {
  iface->setup_virtual_channel_async = api_setup_async;
  iface->setup_virtual_channel_finish = api_setup_finish;
  iface->close_virtual_channel_async = api_close_async;
  iface->close_virtual_channel_finish = api_close_finish;
  iface->get_streaming_views = api_get_streaming_views;
  iface->update_virtual_channel_info = api_update_info;
}

static void zul_extensions_api_manager_class_init(ZulExtensionsApiManagerClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = api_manager_dispose;
}

static void zul_extensions_api_manager_init(ZulExtensionsApiManager *self) {
  self->streaming_views =
      g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(zul_extensions_streaming_view_free));
}

ZulExtensionsApiManager *zul_extensions_api_manager_new(void) {
  return ZUL_EXTENSIONS_API_MANAGER(g_object_new(ZUL_TYPE_EXTENSIONS_API_MANAGER, nullptr));
}

void zul_extensions_api_manager_set_connection(ZulExtensionsApiManager *self, GObject *connection) {
  if (!api_check(ZUL_IS_EXTENSIONS_API_MANAGER(self), "ZUL_IS_EXTENSIONS_API_MANAGER(self)")) return;
  if (!api_check(connection == nullptr || ZUL_IS_CONNECTION(connection),
                 "connection == NULL || ZUL_IS_CONNECTION(connection)"))
    return;
  if (self->connection == connection) return;
  g_clear_object(&self->connection);
  if (connection == nullptr) {
    ZUL_LOG_INFO(kApiTarget, "Cleared connection");
    return;
  }
  ZUL_LOG_INFO(kApiTarget, "Set connection to {}", static_cast<const void *>(connection));
  self->connection = G_OBJECT(g_object_ref(connection));
}

void zul_extensions_api_manager_add_custom_channel(ZulExtensionsApiManager *self, ZulChannelName *channel_name,
                                                   GObject *custom_channel) {
  if (!api_check(ZUL_IS_EXTENSIONS_API_MANAGER(self), "ZUL_IS_EXTENSIONS_API_MANAGER(self)")) return;
  if (!api_check(channel_name != nullptr, "channel_name != NULL")) return;
  if (!api_check(ZUL_IS_EXTENSION_CUSTOM_CHANNEL(custom_channel), "ZUL_IS_EXTENSION_CUSTOM_CHANNEL(custom_channel)"))
    return;
  if (self->connection == nullptr) {
    ZUL_LOG_WARN(kApiTarget, "Failed to add custom channel '{}': no connection", api_name(channel_name));
    return;
  }
  ZulExtensionsVirtualChannel *relay =
      zul_connection_get_extensions_virtual_channel(ZUL_CONNECTION(self->connection), channel_name);
  if (relay == nullptr) {
    ZUL_LOG_WARN(kApiTarget, "Failed to add custom channel to virtual channel '{}', virtual channel does not exists",
                 api_name(channel_name));
    return;
  }
  zul_extensions_virtual_channel_add_custom_channel(relay, custom_channel);
  g_object_unref(relay);
}

void zul_extensions_api_manager_update_streaming_views(ZulExtensionsApiManager *self,
                                                       ZulExtensionsStreamingView *const *views, gsize n_views) {
  if (!api_check(ZUL_IS_EXTENSIONS_API_MANAGER(self), "ZUL_IS_EXTENSIONS_API_MANAGER(self)")) return;
  GPtrArray *fresh = g_ptr_array_new_full(static_cast<guint>(n_views),
                                          reinterpret_cast<GDestroyNotify>(zul_extensions_streaming_view_free));
  for (gsize i = 0; i < n_views; ++i) g_ptr_array_add(fresh, zul_extensions_streaming_view_copy(views[i]));
  bool changed = fresh->len != self->streaming_views->len;
  for (guint i = 0; !changed && i < fresh->len; ++i) {
    bool found = false;
    for (guint j = 0; !found && j < self->streaming_views->len; ++j)
      found = api_views_equal(static_cast<ZulExtensionsStreamingView *>(fresh->pdata[i]),
                              static_cast<ZulExtensionsStreamingView *>(self->streaming_views->pdata[j]));
    changed = !found;
  }
  if (!changed) {
    g_ptr_array_unref(fresh);
    return;
  }
  g_ptr_array_unref(self->streaming_views);
  self->streaming_views = fresh;
  g_signal_emit(self, api_signals[API_SIGNAL_VIEWS_CHANGED], 0, fresh);
}
