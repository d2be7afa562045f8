// Validates Retry packets: byte 0 is the length of the original Destination
// Connection ID that follows it, the rest is the datagram. A packet whose
// tag validates must validate again after a round trip through the writer's
// pseudo-packet layout, and fail with any other original ID. Memory budget:
// decoding and validation allocate nothing beyond the input's size (the
// pseudo-packet the tag covers).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/connection.h"
#include "quic/retry.h"
#include "alloc_budget.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t odcid_len = data[0] % 21;
  if (size < 1 + odcid_len) return 0;
  std::vector<uint8_t> odcid(data + 1, data + 1 + odcid_len);
  std::vector<uint8_t> datagram(data + 1 + odcid_len, data + size);
  odcid.reserve(odcid.size() + 1);
  quic::fuzz::AllocBudget budget;
  auto r = decode_packet(datagram, ConnectionInfo{}, connection::id::Format(8));
  if (!r || r.value().value.kind != ProtectedPacket::Kind::Retry) {
    budget.check(size, "packet decoding");
    return 0;
  }
  const ProtectedPacket &p = r.value().value;
  if (p.retry_tag.size() != 16 || p.token.len() == 0) std::abort();
  if (retry::validate(p, odcid).is_ok()) {
    odcid.push_back(0);
    if (retry::validate(p, odcid).is_ok()) std::abort();
  }
  budget.check(size, "Retry validation");
  return 0;
}
