// Library-side entry points of the HTTPS server's C classes.
#pragma once

#include "http/config.h"
#include "http/websocket.h"
#include "wuk/wuk-http.h"

// A configuration object holding the record (the constructor's last step).
WukHttpServerConfig *wuk_http_server_config_from(wuk::http::HttpServerConfig config);
// One upgrade decision through a host callback posted to ctx; blocks the
// calling thread until it has run.
wuk::http::WebSocketDecision wuk_http_decide_for_tests(GCallback cb, gpointer user_data, GMainContext *ctx,
                                                       const wuk::http::HeaderMap &headers);
