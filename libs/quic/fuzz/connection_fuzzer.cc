// Arbitrary frames into live connections: a client and a server run on the
// simulated path to a chosen stage of the handshake, then each input record
// is protected with the right Initial, Handshake or 1-RTT keys by one side
// and handed to the other, so every frame type reaches every space of a
// live client and server. No input may stop the process (every fatal stop
// of the connection is unreachable from peer bytes), and what a peer can
// make a connection hold stays within its announced windows.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "connection_harness.h"

namespace {

// Reassembly memory within the connection window plus two allocation
// blocks per stream (the partly used ones at the data's edges).
void connection_fuzz_check_memory(quic::connection::Connection &c, const quic::Limits &l) {
  auto *m = c.streams();
  if (!m) return;
  size_t held = 0, streams = 0;
  m->container().for_each([&](const quic::stream::StreamImpl &s) {
    ++streams;
    for (const auto &slot : s.rx.buffer().slots()) held += slot.capacity;
  });
  if (held > l.data_window + streams * 2 * 65536) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quic;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Limits limits;
  test::ConnectionPair p(1 + (mode & 3), {}, limits, (mode & 0x10) != 0);
  const int stage = (mode >> 2) & 3;
  bool reached = false;
  if (stage == 0)
    reached = p.run_until([&] { return p.server != nullptr; });
  else if (stage == 1)
    reached = p.run_until([&] { return p.server && p.client->is_handshake_complete(); });
  else
    reached = p.handshake();
  if (!reached) std::abort();  // the handshake itself must work
  std::vector<uint8_t> out(1500);
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t ctl = data[at];
    const size_t len = std::min<size_t>(data[at + 1] | ((ctl & 0x80) ? 0x300 : 0), size - at - 2);
    Bytes payload(data + at + 2, len);
    at += 2 + len;
    const bool to_client = ctl & 1;
    const PacketNumberSpace space = ((ctl >> 1) & 3) == 0   ? PacketNumberSpace::Initial
                                    : ((ctl >> 1) & 3) == 1 ? PacketNumberSpace::Handshake
                                                            : PacketNumberSpace::ApplicationData;
    auto &from = to_client ? *p.server : *p.client;
    auto &to = to_client ? *p.client : *p.server;
    const size_t n = from.seal_payload(space, payload, out);
    if (n > 0) to.on_datagram(std::span<uint8_t>(out.data(), n), p.now);
    if (ctl & 8) p.step();
  }
  for (int i = 0; i < 64 && p.step(); ++i) {
  }
  connection_fuzz_check_memory(*p.client, limits);
  connection_fuzz_check_memory(*p.server, limits);
  return 0;
}
