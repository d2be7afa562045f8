/* C interface of the transport's HTTPS server: its configuration, the
 * request a path handler receives, the WebSocket upgrade decision and the
 * server itself. Host callbacks run on GLib main contexts: request and
 * upgrade callbacks on the thread-default context of the registering
 * thread, never on a runtime thread. */
#ifndef WUK_HTTP_H
#define WUK_HTTP_H

#include <gio/gio.h>
#include <glib-object.h>
#include <zul/zul-export.h>
#include <wuk/wuk-identity.h>
#include <wuk/wuk-network-stream.h>
#include <wuk/wuk-throttler.h>

G_BEGIN_DECLS

typedef enum {
  WUK_HTTP_PATH_MATCH_EXACT = 0,
  WUK_HTTP_PATH_MATCH_RECURSIVE = 1,
} WukHttpPathMatch;

#define WUK_TYPE_HTTP_SERVER_CONFIG (wuk_http_server_config_get_type())
ZUL_API G_DECLARE_FINAL_TYPE(WukHttpServerConfig, wuk_http_server_config, WUK, HTTP_SERVER_CONFIG, GObject)

/* Consumes identity, client_auth and throttler (each may serve one
 * configuration); bind_addresses is a NULL-terminated array ("a.b.c.d:port",
 * "[v6]:port"); ciphers is a comma-separated list of IANA names or NULL.
 * Starts with a 64 KiB body limit, 10 s header read and body inactivity
 * timeouts and a 30 s body deadline. */
ZUL_API WukHttpServerConfig *wuk_http_server_config_new(const char *const *bind_addresses, WukIdentity *identity,
                                                        WukClientAuth *client_auth, const char *ciphers,
                                                        WukThrottler *throttler, GError **error);

/* Durations in milliseconds; 0 removes the timeout (handler, header read,
 * body inactivity, body deadline) or the body size limit. The TLS handshake
 * and WebSocket upgrade timeouts refuse 0. */
ZUL_API void wuk_http_server_config_set_handler_timeout_ms(WukHttpServerConfig *config, guint64 ms);
ZUL_API void wuk_http_server_config_set_header_read_timeout_ms(WukHttpServerConfig *config, guint64 ms);
ZUL_API void wuk_http_server_config_set_request_body_timeout_ms(WukHttpServerConfig *config, guint64 ms);
ZUL_API void wuk_http_server_config_set_request_body_deadline_ms(WukHttpServerConfig *config, guint64 ms);
ZUL_API void wuk_http_server_config_set_max_request_body_size(WukHttpServerConfig *config, guint64 size);
ZUL_API void wuk_http_server_config_set_tls_handshake_timeout_ms(WukHttpServerConfig *config, guint64 ms);
ZUL_API void wuk_http_server_config_set_websocket_upgrade_timeout_ms(WukHttpServerConfig *config, guint64 ms);

#define WUK_TYPE_HTTP_REQUEST (wuk_http_request_get_type())
ZUL_API G_DECLARE_FINAL_TYPE(WukHttpRequest, wuk_http_request, WUK, HTTP_REQUEST, GObject)

#define WUK_HTTP_RESPONSE_ERROR (wuk_http_response_error_quark())
ZUL_API GQuark wuk_http_response_error_quark(void);

ZUL_API const char *wuk_http_request_get_method(WukHttpRequest *request);
ZUL_API char *wuk_http_request_get_path(WukHttpRequest *request);
ZUL_API char *wuk_http_request_get_query(WukHttpRequest *request);
ZUL_API char *wuk_http_request_get_query_value(WukHttpRequest *request, const char *name);
ZUL_API char *wuk_http_request_get_header(WukHttpRequest *request, const char *name);
ZUL_API char *wuk_http_request_get_authority_host(WukHttpRequest *request);
ZUL_API GBytes *wuk_http_request_get_body(WukHttpRequest *request);
ZUL_API void wuk_http_request_set_response_status(WukHttpRequest *request, guint16 status);
ZUL_API void wuk_http_request_append_response_header(WukHttpRequest *request, const char *name, const char *value);
ZUL_API void wuk_http_request_set_response_body(WukHttpRequest *request, GBytes *body);
ZUL_API void wuk_http_request_pause_response(WukHttpRequest *request);
ZUL_API void wuk_http_request_unpause_response(WukHttpRequest *request);
ZUL_API void wuk_http_request_write_response_body_chunk_async(WukHttpRequest *request, GBytes *chunk,
                                                              GCancellable *cancellable, GAsyncReadyCallback callback,
                                                              gpointer user_data);
ZUL_API gboolean wuk_http_request_write_response_body_chunk_finish(WukHttpRequest *request, GAsyncResult *result,
                                                                   GError **error);
ZUL_API void wuk_http_request_finish_response_body(WukHttpRequest *request);

#define WUK_TYPE_WEBSOCKET_UPGRADE (wuk_websocket_upgrade_get_type())
ZUL_API G_DECLARE_FINAL_TYPE(WukWebsocketUpgrade, wuk_websocket_upgrade, WUK, WEBSOCKET_UPGRADE, GObject)

ZUL_API char *wuk_websocket_upgrade_get_header(WukWebsocketUpgrade *upgrade, const char *name);
ZUL_API char *wuk_websocket_upgrade_get_authority_host(WukWebsocketUpgrade *upgrade);
ZUL_API void wuk_websocket_upgrade_accept(WukWebsocketUpgrade *upgrade);
ZUL_API void wuk_websocket_upgrade_reject(WukWebsocketUpgrade *upgrade, guint16 status);

#define WUK_TYPE_HTTP_SERVER (wuk_http_server_get_type())
ZUL_API G_DECLARE_FINAL_TYPE(WukHttpServer, wuk_http_server, WUK, HTTP_SERVER, GObject)

typedef void (*WukHttpRequestCallback)(WukHttpRequest *request, gpointer user_data);
typedef void (*WukWebsocketUpgradeCallback)(WukWebsocketUpgrade *upgrade, gpointer user_data);
/* The stream is new and released after the call: keep a reference to keep it. */
typedef void (*WukNetworkStreamCallback)(WukNetworkStream *stream, gpointer user_data);

/* Consumes the configuration object's reference and its configuration. */
ZUL_API WukHttpServer *wuk_http_server_new(WukHttpServerConfig *config);
ZUL_API void wuk_http_server_add_handler(WukHttpServer *server, const char *path, WukHttpPathMatch path_match,
                                         WukHttpRequestCallback callback, gpointer user_data,
                                         GDestroyNotify destroy_notify);
/* Accepted streams reach accept_callback on the thread-default context of
 * the thread that calls listen; upgrade_callback (may be NULL: every upgrade
 * is accepted) decides on the registering thread's context. */
ZUL_API void wuk_http_server_add_websocket_handler(WukHttpServer *server, const char *path,
                                                   WukNetworkStreamCallback accept_callback, gpointer accept_user_data,
                                                   GDestroyNotify accept_destroy_notify,
                                                   WukWebsocketUpgradeCallback upgrade_callback,
                                                   gpointer upgrade_user_data, GDestroyNotify upgrade_destroy_notify);
ZUL_API gboolean wuk_http_server_add_default_response_header(WukHttpServer *server, const char *name,
                                                             const char *value, GError **error);
ZUL_API void wuk_http_server_set_websocket_idle_timeout_ms(WukHttpServer *server, guint64 timeout_ms);
ZUL_API void wuk_http_server_set_websocket_close_timeout_ms(WukHttpServer *server, guint64 timeout_ms);
/* Blocks until the server is bound or has failed. */
ZUL_API gboolean wuk_http_server_listen(WukHttpServer *server, GError **error);
ZUL_API GList *wuk_http_server_local_addresses(WukHttpServer *server);
/* Consumes identity; later TLS handshakes present it. */
ZUL_API void wuk_http_server_reload_tls_identity(WukHttpServer *server, WukIdentity *identity);
ZUL_API gboolean wuk_http_server_reload_client_auth_crls(WukHttpServer *server, const char *crl_pem, GError **error);
/* Stops accepting: returns once the listening sockets are closed (the port
 * refuses connections and may be bound again); open connections drain in the
 * background. Like listen, never call it from a runtime worker thread. */
ZUL_API void wuk_http_server_close(WukHttpServer *server);

G_END_DECLS

#endif /* WUK_HTTP_H */
