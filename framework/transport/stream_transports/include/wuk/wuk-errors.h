/* The transport's GLib error domains. Every failure the transport reports
 * through its C interface is a GError of one of these domains, or of
 * G_IO_ERROR for a plain I/O failure. Codes are plain integers. */
#ifndef WUK_ERRORS_H
#define WUK_ERRORS_H

#include <glib.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

/* "wuk-bind-error-quark": 0 local address already in use, 1 local address not
 * available. */
ZUL_API GQuark wuk_bind_error_quark (void);
/* "wuk-config-error-quark": 0 connector configuration URL unusable, 1 ALPN
 * list unparsable. */
ZUL_API GQuark wuk_config_error_quark (void);
/* "wuk-connector-error-quark": 0 endpoint unreachable, 1 handshake failed,
 * 2 opening the stream failed. */
ZUL_API GQuark wuk_connector_error_quark (void);
/* "wuk-dns-resolve-error-quark": 0 no record found, 1 request timed out,
 * 2 I/O error. */
ZUL_API GQuark wuk_dns_resolve_error_quark (void);
/* "wuk-logging-error-quark": 0 a global log subscriber is already installed,
 * 1 the maximum level cannot be changed. */
ZUL_API GQuark wuk_logging_error_quark (void);
/* "wuk-network-error-quark": 0 invalid domain name, 1 bind address
 * unparsable, 2 port missing, 3 port invalid. */
ZUL_API GQuark wuk_network_error_quark (void);
/* "wuk-proxy-error-quark": 0 invalid proxy credentials, 1 invalid proxy URL
 * scheme, 2 proxy URL scheme not supported. */
ZUL_API GQuark wuk_proxy_error_quark (void);
/* "wuk-stream-error-quark": 0 closed by the application, 1 closed by the
 * protocol, 2 interrupted by the peer. */
ZUL_API GQuark wuk_stream_error_quark (void);
/* "wuk-tls-error-quark": 0 certificate invalid, 1 private key invalid,
 * 2 revocation list invalid, 3 server name invalid, 4 digest unparsable,
 * 5 cipher suite unparsable. */
ZUL_API GQuark wuk_tls_error_quark (void);
/* "wuk-try-write-stream-error-quark": 0 stream full, 1 stream ended. */
ZUL_API GQuark wuk_try_write_stream_error_quark (void);

#define WUK_BIND_ERROR (wuk_bind_error_quark ())
#define WUK_CONFIG_ERROR (wuk_config_error_quark ())
#define WUK_CONNECTOR_ERROR (wuk_connector_error_quark ())
#define WUK_DNS_RESOLVE_ERROR (wuk_dns_resolve_error_quark ())
#define WUK_LOGGING_ERROR (wuk_logging_error_quark ())
#define WUK_NETWORK_ERROR (wuk_network_error_quark ())
#define WUK_PROXY_ERROR (wuk_proxy_error_quark ())
#define WUK_STREAM_ERROR (wuk_stream_error_quark ())
#define WUK_TLS_ERROR (wuk_tls_error_quark ())
#define WUK_TRY_WRITE_STREAM_ERROR (wuk_try_write_stream_error_quark ())

G_END_DECLS

#endif /* WUK_ERRORS_H */
