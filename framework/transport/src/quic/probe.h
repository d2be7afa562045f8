// The QUIC reachability probe: does anything answer QUIC on the server's
// UDP port? It resolves the endpoint, sends a real QUIC version 1 Initial
// (a ClientHello offering "wuk/probe", 1200 bytes) every 333 ms from a
// connected UDP socket, and counts the endpoint reachable at the first
// datagram that comes back; it never completes a handshake.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>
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

// The probe's Initial: a ClientHello offering TLS_AES_128_GCM_SHA256 and
// "wuk/probe" to the name "probe", with default transport parameters, in
// one CRYPTO frame; two random 20-byte connection IDs kept for every send;
// each send numbered one above the last, from 0.
class ProbeInitialPacket {
 public:
  // Fails only when the TLS configuration or the ClientHello cannot be made.
  static Result<ProbeInitialPacket, net::IoError> create();
  // The datagram for the current packet number: always 1200 bytes (the
  // packet followed by zeros).
  Result<std::vector<std::uint8_t>, net::IoError> encode() const;
  void next_packet_id();
  static std::array<std::uint8_t, 20> build_initial_id();

 private:
  ProbeInitialPacket();
  std::array<std::uint8_t, 20> destination_id_{}, source_id_{};
  std::vector<std::uint8_t> hello_;
  std::uint64_t packet_number_ = 0;
};

}  // namespace wuk::quic
