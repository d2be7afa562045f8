/* The services an extension may ask of the client (ZulExtensionsApiProcessor)
 * and the client's implementation (ZulExtensionsApiManager), with the two
 * boxed values of that interface. Everything runs on the main context. */
#ifndef ZUL_EXTENSIONS_API_H
#define ZUL_EXTENSIONS_API_H

#include <gio/gio.h>
#include <zul/zul-export.h>
#include <zul/zul-extension-info.h>
#include <zul/zul-values.h>

/* From here to G_END_DECLS the names keep C linkage when a C++ source includes this header; the
   includes stay above because those headers open their own blocks. */
G_BEGIN_DECLS

typedef struct {
  /* Signed, so a position left of or above the origin can be represented. */
  gint32 x;
  gint32 y;
} ZulExtensionsPoint;

/* Expands to a function call, so it cannot serve as a case label or static initialiser. */
#define ZUL_TYPE_EXTENSIONS_POINT (zul_extensions_point_get_type ())
ZUL_API GType zul_extensions_point_get_type (void);
/* Pair a point from here or from the copy function with zul_extensions_point_free. Since the
   struct is public, a caller may also fill one on the stack and pass its address wherever a const
   point is taken. */
ZUL_API ZulExtensionsPoint *zul_extensions_point_new (gint32 x, gint32 y);
ZUL_API ZulExtensionsPoint *zul_extensions_point_copy (const ZulExtensionsPoint *self);
ZUL_API void zul_extensions_point_free (ZulExtensionsPoint *self);
ZUL_API gint32 zul_extensions_point_get_x (const ZulExtensionsPoint *self);
ZUL_API gint32 zul_extensions_point_get_y (const ZulExtensionsPoint *self);

/* Unlike the point, this has no GType here, so it travels as a plain struct and not as a boxed
   value. All four fields are gint32, so compute the far edges in gint64: x = 2147483000 with width
   = 1000 gives 2147484000, beyond the gint32 maximum of 2147483647. */
typedef struct {
  gint32 x;
  gint32 y;
  gint32 width;
  gint32 height;
} ZulExtensionsRect;

/* Opaque and without setters: a view that moves, zooms or changes focus is described by a new
   value, and the manager receives the new set through
   zul_extensions_api_manager_update_streaming_views. */
typedef struct _ZulExtensionsStreamingView ZulExtensionsStreamingView;
#define ZUL_TYPE_EXTENSIONS_STREAMING_VIEW (zul_extensions_streaming_view_get_type ())
ZUL_API GType zul_extensions_streaming_view_get_type (void);
/* Copies the area and the offset; the handle is kept as a pointer. */
ZUL_API ZulExtensionsStreamingView *zul_extensions_streaming_view_new (gint32 view_id,
                                                                      const ZulExtensionsRect *local_area,
                                                                      const ZulExtensionsPoint *remote_offset,
                                                                      gboolean has_focus, gpointer handle,
                                                                      gdouble zoom_factor);
ZUL_API ZulExtensionsStreamingView *zul_extensions_streaming_view_copy (const ZulExtensionsStreamingView *self);
ZUL_API void zul_extensions_streaming_view_free (ZulExtensionsStreamingView *self);
ZUL_API gint32 zul_extensions_streaming_view_get_view_id (const ZulExtensionsStreamingView *self);
/* Const and borrowed from the view, as is the remote offset: do not free it, and copy the struct
   by value if it must outlive the view. */
ZUL_API const ZulExtensionsRect *zul_extensions_streaming_view_get_local_area (const ZulExtensionsStreamingView *self);
ZUL_API const ZulExtensionsPoint *zul_extensions_streaming_view_get_remote_offset (
    const ZulExtensionsStreamingView *self);
ZUL_API gdouble zul_extensions_streaming_view_get_zoom_factor (const ZulExtensionsStreamingView *self);
ZUL_API gboolean zul_extensions_streaming_view_get_has_focus (const ZulExtensionsStreamingView *self);
/* The constructor takes no destroy function along with the handle, so the view cannot know how to
   release it; whoever supplied the handle must keep it valid while it is used through a view. */
ZUL_API gpointer zul_extensions_streaming_view_get_handle (const ZulExtensionsStreamingView *self);

#define ZUL_TYPE_EXTENSIONS_API_PROCESSOR (zul_extensions_api_processor_get_type ())
/* The macro declares the typedef for the interface struct below, whose tag must therefore keep
   this exact name, and the cast, check and vtable lookup helpers. */
ZUL_API G_DECLARE_INTERFACE (ZulExtensionsApiProcessor, zul_extensions_api_processor, ZUL, EXTENSIONS_API_PROCESSOR,
                             GObject)

struct _ZulExtensionsApiProcessorInterface
{
  /* Must stay first, because GObject accesses the vtable as a GTypeInterface. Slot order is binary
     layout: on a 64-bit platform this member takes 16 bytes, so the slots start at 16, 24, 32;
     inserting one before close_virtual_channel_async would move that from 32 to 40 and break
     implementations that are not rebuilt. */
  GTypeInterface parent_iface;
  /* The connection id comes before the extension id here, while
     zul_connection_open_extensions_virtual_channel takes the extension id first. Both are guint32,
     so swapping them compiles without complaint. */
  void (*setup_virtual_channel_async) (ZulExtensionsApiProcessor *self, guint32 connection_id, guint32 extension_id,
                                       ZulChannelName *channel_name, gint64 relay_client_process_id,
                                       GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);
  /* Called from the callback with the result it received, following the GIO pattern; the record
     holds what the extension needs to reach the relay. */
  ZulExtensionRelayInfo *(*setup_virtual_channel_finish) (ZulExtensionsApiProcessor *self, GAsyncResult *result,
                                                          GError **error);
  void (*close_virtual_channel_async) (ZulExtensionsApiProcessor *self, guint32 connection_id, guint32 extension_id,
                                       ZulChannelName *channel_name, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data);
  gboolean (*close_virtual_channel_finish) (ZulExtensionsApiProcessor *self, GAsyncResult *result, GError **error);
  gboolean (*set_cursor_point) (ZulExtensionsApiProcessor *self, guint32 connection_id, guint32 extension_id,
                                const ZulExtensionsPoint *point, GError **error);
  /* GPtrArray is untyped, so the compiler does not check the elements: a change in what an
     implementation puts in must be matched in every reader. */
  GPtrArray *(*get_streaming_views) (ZulExtensionsApiProcessor *self, guint32 connection_id, guint32 extension_id,
                                     GError **error);
  /* Returns a gint32 despite the name, so do not compare the result with TRUE. The signature marks
     no value as failure; pass an error and check it. */
  gint32 (*is_point_inside_streaming_views) (ZulExtensionsApiProcessor *self, guint32 connection_id,
                                             guint32 extension_id, const ZulExtensionsPoint *point, GError **error);
  /* A one-way notification: it has neither result nor error to report a failure. It also takes no
     extension id, so the connection id and channel name alone identify the channel. */
  void (*update_virtual_channel_info) (ZulExtensionsApiProcessor *self, guint32 connection_id,
                                       ZulChannelName *channel_name, ZulVirtualChannelInfo *info);
};

/* This function and those after it mirror the interface slots with the same parameters, so a
   changed slot signature has to be changed here too. */
ZUL_API void zul_extensions_api_processor_setup_virtual_channel_async (ZulExtensionsApiProcessor *self,
                                                                       guint32 connection_id, guint32 extension_id,
                                                                       ZulChannelName *channel_name,
                                                                       gint64 relay_client_process_id,
                                                                       GCancellable *cancellable,
                                                                       GAsyncReadyCallback callback,
                                                                       gpointer user_data);
ZUL_API ZulExtensionRelayInfo *zul_extensions_api_processor_setup_virtual_channel_finish (
    ZulExtensionsApiProcessor *self, GAsyncResult *result, GError **error);
ZUL_API void zul_extensions_api_processor_close_virtual_channel_async (ZulExtensionsApiProcessor *self,
                                                                       guint32 connection_id, guint32 extension_id,
                                                                       ZulChannelName *channel_name,
                                                                       GCancellable *cancellable,
                                                                       GAsyncReadyCallback callback,
                                                                       gpointer user_data);
ZUL_API gboolean zul_extensions_api_processor_close_virtual_channel_finish (ZulExtensionsApiProcessor *self,
                                                                            GAsyncResult *result, GError **error);
ZUL_API gboolean zul_extensions_api_processor_set_cursor_point (ZulExtensionsApiProcessor *self,
                                                                guint32 connection_id, guint32 extension_id,
                                                                const ZulExtensionsPoint *point, GError **error);
ZUL_API GPtrArray *zul_extensions_api_processor_get_streaming_views (ZulExtensionsApiProcessor *self,
                                                                    guint32 connection_id, guint32 extension_id,
                                                                    GError **error);
ZUL_API gint32 zul_extensions_api_processor_is_point_inside_streaming_views (ZulExtensionsApiProcessor *self,
                                                                            guint32 connection_id,
                                                                            guint32 extension_id,
                                                                            const ZulExtensionsPoint *point,
                                                                            GError **error);
ZUL_API void zul_extensions_api_processor_update_virtual_channel_info (ZulExtensionsApiProcessor *self,
                                                                       guint32 connection_id,
                                                                       ZulChannelName *channel_name,
                                                                       ZulVirtualChannelInfo *info);

#define ZUL_TYPE_EXTENSIONS_API_MANAGER (zul_extensions_api_manager_get_type ())
/* A final type: it cannot be subclassed and its fields are not visible to callers. C does not
   convert between the pointer types, so use ZUL_EXTENSIONS_API_PROCESSOR () to pass a manager to
   the interface functions above. */
ZUL_API G_DECLARE_FINAL_TYPE (ZulExtensionsApiManager, zul_extensions_api_manager, ZUL, EXTENSIONS_API_MANAGER,
                              GObject)

ZUL_API ZulExtensionsApiManager *zul_extensions_api_manager_new (void);
/* A connection is the session core's ZulConnection; NULL clears it. */
ZUL_API void zul_extensions_api_manager_set_connection (ZulExtensionsApiManager *self, GObject *connection);
/* A custom channel the server connected for an extension (a
 * ZulExtensionCustomChannel) goes to the relay of the same name. */
ZUL_API void zul_extensions_api_manager_add_custom_channel (ZulExtensionsApiManager *self,
                                                            ZulChannelName *channel_name, GObject *custom_channel);
/* Replaces the streaming views when they changed ("streaming-views-changed"). */
ZUL_API void zul_extensions_api_manager_update_streaming_views (ZulExtensionsApiManager *self,
                                                                ZulExtensionsStreamingView *const *views,
                                                                gsize n_views);

G_END_DECLS

#endif /* ZUL_EXTENSIONS_API_H */
