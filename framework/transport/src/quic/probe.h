// The QUIC reachability probe: does anything answer QUIC on the server's
// UDP port? It resolves the endpoint, sends a real QUIC version 1 Initial
// (a ClientHello offering "wuk/probe", 1200 bytes) every 333 ms from a
// connected UDP socket, and counts the endpoint reachable at the first
// datagram that comes back; it never completes a handshake.
#pragma once

#include <chrono>
#include <optional>

#include "wuk/net/addr.h"
#include "wuk/net/dns.h"
#include "wuk/net/io_error.h"
#include "wuk/net/probe.h"
#include "wuk/runtime/task.h"

namespace wuk::quic {

// One probe, timed and logged as every endpoint probe is; never fails as a
// call (every failure is the result's error).
rt::Task<net::ProbeEndpointResult> probe_quic(net::ProbeEndpoint endpoint, const net::DnsResolver &resolver,
                                              net::ProbeConfig config);

// The exchange with one address, bounded by `time_left` ("timed-out").
rt::Task<std::optional<net::IoError>> probe_quic_with_timeout(net::SocketAddr target,
                                                              std::chrono::nanoseconds time_left);

// The probe's Initial: one datagram of 1200 bytes, or an error when the
// ClientHello cannot be encoded into it.
Result<std::vector<std::uint8_t>, net::IoError> probe_initial_datagram(const net::SocketAddr &target);

}  // namespace wuk::quic
