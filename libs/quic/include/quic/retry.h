// The two packets without packet protection: Retry (written by a server to
// make a client prove its address, checked by the client with the integrity
// tag of RFC 9001 section 5.8) and Version Negotiation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quic/codec.h"
#include "quic/error.h"
#include "quic/inet.h"
#include "quic/packet.h"

namespace quic {

// Writes the token a Retry carries (the address-token provider).
struct RetryTokenProvider {
  static constexpr size_t TOKEN_LEN = 86;
  virtual ~RetryTokenProvider() = default;
  // Fills all TOKEN_LEN bytes of `out`, or declines with false.
  virtual bool generate_retry_token(const SocketAddress &client, Bytes new_local_id, Bytes original_dcid,
                                    std::span<uint8_t> out) = 0;
};

namespace retry {
// Writes the pseudo-packet and the Retry answering `initial` into `buffer`
// and returns the Retry packet inside it, or none when no Retry is to be
// sent (the new ID is the client's, the client's ID is not 8 to 20 bytes,
// the provider declines or the buffer is too small).
std::optional<std::span<uint8_t>> encode_packet(const SocketAddress &client, const ProtectedPacket &initial,
                                                Bytes new_local_id, RetryTokenProvider &tokens,
                                                std::span<uint8_t> buffer);
// Checks a received Retry's integrity tag against the Destination
// Connection ID of the client's first Initial.
Result<Ok, packet_protection::Error> validate(const ProtectedPacket &retry, Bytes original_dcid);
}  // namespace retry

struct VersionNegotiation {
  static constexpr uint32_t SUPPORTED_VERSIONS[] = {0x00000001, 0xdadadada};
  uint8_t first_byte_bits = 0;
  Bytes destination_connection_id;
  Bytes source_connection_id;

  static VersionNegotiation from_initial(const ProtectedPacket &initial);
  template <class E>
  void encode(E &e) const {
    if (destination_connection_id.size() > 255 || source_connection_id.size() > 255) panic("invalid conversion");
    e.write_u8(static_cast<uint8_t>(first_byte_bits | 0xc0));
    e.write_u32(0);
    e.write_u8(static_cast<uint8_t>(destination_connection_id.size()));
    e.write_bytes(destination_connection_id);
    e.write_u8(static_cast<uint8_t>(source_connection_id.size()));
    e.write_bytes(source_connection_id);
    for (uint32_t v : SUPPORTED_VERSIONS) e.write_u32(v);
  }
};

}  // namespace quic
