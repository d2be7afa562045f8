// Probing server endpoints before a connection: endpoints become probe URLs
// ("wss://" or "quic://" and the target host), the transport probes them
// all at once, and the reachable endpoints come back in input order on the
// caller's main context. A probe never fails as a whole.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include <zul/zul-probe-endpoint.h>

#include "wuk/net/probe.h"
#include <zul/session/proxy.hpp>

namespace zul::session {

// The URL the transport probes for an endpoint.
std::string probe_url(ZulProbeEndpoint *endpoint);

// Completion: the reachable endpoints (one reference each, owned by the
// callee), in input order.
using ProbeDone = std::function<void(std::vector<ZulProbeEndpoint *>)>;

// Probes with the default name resolver; `done` runs on `ctx`. The input
// endpoints are referenced until the transport has answered. A prober the
// caller leaves empty is the transport's own (the WebSocket transport's
// probe for "wss" endpoints).
void probe_endpoints(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints,
                     std::chrono::nanoseconds timeout, ProbeDone done, wuk::net::Probers probers = {});
// The same with a given resolver, which must outlive the operation.
void probe_endpoints_with_resolver(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints,
                                   std::chrono::nanoseconds timeout, const wuk::net::DnsResolver &resolver,
                                   ProbeDone done, wuk::net::Probers probers = {});

// The same through a proxy: "wss" endpoints are probed through `proxy`
// (None: directly; System: the system's proxy for each endpoint; HTTP,
// HTTPS or SOCKS5: that proxy, whose host is resolved first). A proxy that
// cannot be used (its host does not resolve, bad credentials) leaves every
// "wss" endpoint unreachable, as a connect through it would fail. QUIC
// endpoints never go through a proxy.
void probe_endpoints_through_proxy(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints,
                                   std::chrono::nanoseconds timeout, const Proxy &proxy, ProbeDone done,
                                   wuk::net::Probers probers = {});
// A comma-separated list of QUIC application-protocol names ("Zul20Basic",
// "Fwx10", "WukProbe"; blanks and empty items ignored) with at least one name.
bool is_valid_fwx_alpn_versions(std::string_view text);

}  // namespace zul::session
