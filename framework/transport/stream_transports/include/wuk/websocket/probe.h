// The WebSocket reachability probe: does one server endpoint accept a TCP
// connection within the budget, straight, through the configured proxy or
// through the system's proxy for it? The connection is closed at once; no
// TLS or WebSocket handshake with the server (an HTTPS proxy gets its own
// TLS). The endpoint prober (wuk/net/probe.h) runs it through the
// transport's probers (`wuk::capi::transport_probers()`).
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "wuk/net/probe.h"
#include "wuk/net/probe_config.h"
#include "wuk/net/proxy.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/cipher_suite.h"

namespace wuk::websocket {

// Never fails: every failure is the result's error. Runs inside the
// prober's "WebSocketProbe" span.
rt::Task<net::ProbeEndpointResult> probe_websocket(net::ProbeEndpoint endpoint, const net::DnsResolver &resolver,
                                                   net::ProbeConfig config);

// Resolves the proxy choice within the budget ("resolution proxy config
// timed-out"), then opens the tunnel to the target through it and closes it
// at once; with no proxy named, the direct probe with what is left. A proxy
// failure is final.
rt::Task<std::optional<net::IoError>> probe_via_proxy_choice(std::chrono::nanoseconds budget, net::Endpoint target,
                                                             std::vector<tls::CipherSuite> ciphers,
                                                             const net::ProxyConfigChoice &choice,
                                                             const net::DnsResolver &resolver);

}  // namespace wuk::websocket
