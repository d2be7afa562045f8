// Endpoint probing and endpoint name resolution with the process-wide
// default resolver, as futures that any executor may poll (a GLib main
// context included): every poll and the final drop run inside the shared
// runtime's context. Dropping one before it finishes cancels the probes or
// the lookup.
#pragma once

#include <string>
#include <vector>

#include "wuk/net/dns.h"
#include "wuk/net/probe.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace wuk::capi {

using ProbeFuture = rt::RuntimeFuture<rt::Task<std::vector<net::ProbeEndpointResult>>>;
using LookupFuture = rt::RuntimeFuture<rt::Task<Result<std::vector<net::SocketAddr>, net::DnsResolveError>>>;

// The transport's probers: the WebSocket probe for "wss" endpoints (the
// only one that goes through a proxy), the QUIC probe for "quic" ones.
net::Probers transport_probers();

// Probes the endpoint URLs ("wss://host:port", "quic://host:port") all at
// once; one result per URL, in input order.
ProbeFuture probe_endpoints_default_resolver(std::vector<std::string> endpoints, net::ProbeConfig config,
                                             net::Probers probers = {});

// The endpoint's socket addresses (its address as is, or its name resolved).
LookupFuture lookup_socket_address_by_endpoint_default_resolver(net::Endpoint endpoint);

}  // namespace wuk::capi
