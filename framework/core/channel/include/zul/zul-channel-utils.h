/* Small functions of the channel layer: protobuf-c over GLib memory, text
 * forms of GIO stream endpoints, names of enumeration and flag values,
 * string vectors and wiping of secrets. Stateless, usable from any thread. */
#ifndef ZUL_CHANNEL_UTILS_H
#define ZUL_CHANNEL_UTILS_H

#include <gio/gio.h>
#include <protobuf-c/protobuf-c.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* A protobuf-c packing buffer that appends to a GLib byte array. */
typedef struct _ZulProtobufCBuffer ZulProtobufCBuffer;
struct _ZulProtobufCBuffer {
  ProtobufCBuffer base;
  GByteArray *data;
};

ZUL_API ZulProtobufCBuffer *zul_protobuf_c_buffer_new (void);
ZUL_API void zul_protobuf_c_buffer_append (ProtobufCBuffer *buffer, size_t length, const uint8_t *data);
/* Hands the packed bytes over as an immutable buffer and frees `buffer`. */
ZUL_API GBytes *zul_protobuf_c_buffer_free_to_bytes (ZulProtobufCBuffer *buffer);
/* g_malloc/g_free; used for every unpack and free of unpacked messages. */
ZUL_API ProtobufCAllocator *zul_protobuf_c_allocator_get_default (void);

ZUL_API char *zul_socket_address_to_string (GSocketAddress *address);
ZUL_API char *zul_io_stream_get_local_address_string (GIOStream *stream);
ZUL_API char *zul_io_stream_get_remote_address_string (GIOStream *stream);
ZUL_API char *zul_io_stream_get_forwarded_for_string (GIOStream *stream);
ZUL_API GSocket *zul_io_stream_get_socket (GIOStream *stream);
ZUL_API GIOStream *zul_tls_connection_get_base_io_stream (GTlsConnection *tls_connection);
ZUL_API char *zul_io_stream_get_peer_id (GIOStream *stream, GError **error);

ZUL_API gint zul_enum_get_value_by_nick (GType enum_type, const char *nick, gint default_value);
ZUL_API const char *zul_enum_get_nick_by_value (GType enum_type, gint value);
ZUL_API guint zul_flags_get_value_by_nick (GType flags_type, const char *nick);
ZUL_API const char *zul_flags_get_nick_by_value (GType flags_type, guint value);
ZUL_API char *zul_flags_to_string (GType flags_type, guint value);
ZUL_API char **zul_flags_to_strv (GType flags_type, guint value);

ZUL_API char **zul_strv_from_array (const char *const *arr, guint arr_len);
ZUL_API gboolean zul_strv_caseless_contains (const char *const *strv, const char *str);
ZUL_API char *zul_prune_domain_from_username (const char *username);
ZUL_API guint64 zul_get_highest_power_of_two (guint64 n);
ZUL_API gboolean zul_is_wayland_session (void);
ZUL_API void zul_free_string_and_wipe (char *str);
ZUL_API GBytes *zul_bytes_new_with_memzero (gconstpointer data, gsize size);

G_END_DECLS

#endif /* ZUL_CHANNEL_UTILS_H */
