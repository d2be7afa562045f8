// The server's judgement of datagrams no connection took: byte 0 picks the
// limiter's decision and the source port, the rest is the datagram. A
// client is admitted only from a datagram of at least 1200 bytes, and what
// the gate queues is written out and bounded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/endpoint_dispatch.h"

using namespace quic;

namespace {
struct GateFuzzLimiter final : endpoint_limits::Limiter {
  endpoint_limits::Outcome outcome = endpoint_limits::Outcome::Allow;
  endpoint_limits::Outcome on_connection_attempt(const ConnectionAttempt &) override { return outcome; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const auto ids = provider::connection_id::Format::Builder().with_len(8).value().build();
  static provider::random::Generator rng;
  static auto tokens = address_token::Provider().start();
  static GateFuzzLimiter limiter;
  static endpoint::ServerGate gate(ids, tokens, limiter, rng);
  static auto ring = io::ring::pair(4, 1228);
  limiter.outcome = static_cast<endpoint_limits::Outcome>(data[0] & 3);
  const SocketAddress remote = SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 1}}, static_cast<uint16_t>(data[0] << 4)));
  const SocketAddress local;
  std::vector<uint8_t> datagram(data + 1, data + size);
  auto r = decode_packet(datagram, ConnectionInfo{}, connection::id::Format(8));
  if (gate.negotiate(remote, local, datagram) && r.is_ok()) {
    const auto &p = r.value().value;
    if (gate.precheck(p)) {
      auto ok = gate.on_unknown_initial(remote, local, datagram.size(), p, {}, Timestamp::from_micros(1));
      if (ok && datagram.size() < 1200) std::abort();
    }
  }
  io::Tx tx;
  tx.rings.push_back(std::move(ring.first));
  {
    io::TxQueue q(tx);
    gate.on_transmit(q);
  }
  ring.first = std::move(tx.rings[0]);
  if (ring.second.acquire()) ring.second.release(ring.second.len());
  if (gate.pending() != 0) std::abort();  // one answer at most per datagram, and four free entries
  return 0;
}
