/* Test peers for the C interface: a WebSocket/TLS connection on loopback
 * between our connector and our acceptor, both ends wrapped as
 * WukNetworkStream. Usable from C. */
#ifndef WUK_TEST_LOOPBACK_H
#define WUK_TEST_LOOPBACK_H

#include <wuk/wuk-network-stream.h>

G_BEGIN_DECLS

/* Blocks until both ends are connected; FALSE (with a message on stderr)
 * when the connection failed. The caller owns both references. */
gboolean wuk_test_websocket_pair (WukNetworkStream **client, WukNetworkStream **server);

G_END_DECLS

#endif /* WUK_TEST_LOOPBACK_H */
