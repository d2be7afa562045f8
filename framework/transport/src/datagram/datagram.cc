/*
 * Splits the preamble off a raw datagram and renders recovery requests as text for debugging.
 */
#include "wuk/datagram/datagram.h"

namespace wuk::datagram {

std::optional<DatagramRawPreamble> DatagramRaw::try_decode_preamble(DatagramRaw raw) {
  std::span<const std::uint8_t> cursor = raw.bytes.span();
  auto p = Preamble::try_read_from_wire(cursor);
  if (!p) return std::nullopt;
  // The preamble length must be taken before raw is moved into the result, because it needs the
  // size of raw.bytes.
  std::size_t len = raw.bytes.size() - cursor.size();
  return DatagramRawPreamble{std::move(raw), len, p->protocol_id, p->version};
}

std::string LocalRecoveryRequest::debug() const {
  std::string s = "LocalRecoveryRequest { request: [";
  for (std::size_t i = 0; i < request.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(request[i]);
  }
  return s + "] }";
}

}  // namespace wuk::datagram
