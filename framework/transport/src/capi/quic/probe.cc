#include "wuk/capi/probe.hpp"

#include "quic/probe.h"
#include "wuk/websocket/probe.h"

namespace wuk::capi {

namespace {

// Everything, the default resolver's creation included, happens at the
// first poll, inside the runtime.
rt::Task<std::vector<net::ProbeEndpointResult>> probe_task(std::vector<std::string> endpoints,
                                                           net::ProbeConfig config, net::Probers probers) {
  auto probing = net::probe_endpoints_default_resolver(std::move(endpoints), config, std::move(probers));
  co_return co_await std::move(probing);
}

rt::Task<Result<std::vector<net::SocketAddr>, net::DnsResolveError>> lookup_task(net::Endpoint endpoint) {
  auto looking = net::lookup_socket_address_by_endpoint(*net::default_dns_resolver(), std::move(endpoint));
  co_return co_await std::move(looking);
}

}  // namespace

net::Probers transport_probers() { return net::Probers{websocket::probe_websocket, quic::probe_quic}; }

ProbeFuture probe_endpoints_default_resolver(std::vector<std::string> endpoints, net::ProbeConfig config,
                                             net::Probers probers) {
  return ProbeFuture(probe_task(std::move(endpoints), config, std::move(probers)));
}

LookupFuture lookup_socket_address_by_endpoint_default_resolver(net::Endpoint endpoint) {
  return LookupFuture(lookup_task(std::move(endpoint)));
}

}  // namespace wuk::capi
