// Decodes the packets of a datagram. The first byte chooses the short-header
// connection-ID length; each decoded packet must lie inside the datagram and
// its ranges inside the packet. Also exercises the header-protection sample,
// the Version Negotiation list, packet-number expansion and the duplicate
// window on values taken from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "quic/connection.h"
#include "quic/packet.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t short_len = data[0] % 21;
  // The decoder works in place: a copy of exactly the input's size.
  std::vector<uint8_t> copy(data + 1, data + size);
  const uint8_t *begin = copy.data();
  const uint8_t *end = copy.data() + copy.size();
  std::span<uint8_t> datagram(copy);
  const ConnectionInfo info{};
  const connection::id::Format format(short_len);
  SlidingWindow window;
  PacketNumber largest = PacketNumber::create(PacketNumberSpace::ApplicationData, 0);
  while (!datagram.empty()) {
    auto r = decode_packet(datagram, info, format);
    if (r.is_err()) break;
    const ProtectedPacket &p = r.value().value;
    if (p.packet.data() < begin || p.packet.data() + p.packet.size() > end) std::abort();
    if (p.dcid.end > p.packet.size() || p.scid.end > p.packet.size() || p.token.end > p.packet.size()) std::abort();
    if (p.header_len > p.packet.size()) std::abort();
    if (r.value().rest.size() >= datagram.size()) std::abort();
    if (p.kind == ProtectedPacket::Kind::VersionNegotiation && (p.supported_versions.empty() || p.supported_versions.size() % 4)) std::abort();
    if (p.kind == ProtectedPacket::Kind::Retry && p.token.len() == 0) std::abort();
    (void)p.destination_connection_id();
    (void)p.source_connection_id();
    (void)p.token_bytes();
    auto sample = p.payload().header_protection_sample(16);
    if (sample.is_ok() && sample.value().size() != 16) std::abort();
    VersionNegotiationIterator vn(p.supported_versions);
    while (vn.next()) {
    }
    if (p.packet.size() >= 4) {
      uint32_t t;
      std::memcpy(&t, p.packet.data() + p.packet.size() - 4, 4);
      uint8_t bytes = static_cast<uint8_t>(1 + (t & 3));
      PacketNumber pn = decode_packet_number(largest, {{PacketNumberSpace::ApplicationData, bytes}, t});
      if (pn.space() != PacketNumberSpace::ApplicationData) std::abort();
      (void)window.insert_with_evicted(pn);
      if (pn > largest) largest = pn;
    }
    datagram = r.value().rest;
  }
  return 0;
}
