/* Connection URLs for the client interface: a parsed URL with its fields
 * already converted to C texts and numbers.
 *
 * zul_connection_url_parse returns NULL when the text is not a usable
 * connection URL. Getters return texts owned by the record (valid until
 * zul_connection_url_free); absent optional texts are NULL, absent numbers 0.
 * A NULL record or url text ends the process. A field whose decoded text
 * holds a NUL character is stored cut at that character. */
#ifndef ZUL_CONNECTION_URL_H
#define ZUL_CONNECTION_URL_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef struct _ZulConnectionUrl ZulConnectionUrl;

ZUL_API GType zul_connection_url_get_type (void) G_GNUC_CONST;
#define ZUL_TYPE_CONNECTION_URL (zul_connection_url_get_type ())

ZUL_API ZulConnectionUrl *zul_connection_url_parse (const char *url);
ZUL_API ZulConnectionUrl *zul_connection_url_copy (const ZulConnectionUrl *url);
ZUL_API void zul_connection_url_free (ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_host (const ZulConnectionUrl *url);
ZUL_API guint16 zul_connection_url_get_port (const ZulConnectionUrl *url);
ZUL_API guint16 zul_connection_url_get_web_port (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_path (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_username (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_password (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_session_id (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_auth_token (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_gateway_token (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_extension_data (const ZulConnectionUrl *url);
ZUL_API const char *zul_connection_url_get_transport (const ZulConnectionUrl *url);

G_END_DECLS

#endif
