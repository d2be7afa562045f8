/*
 * Builds Retry packets with their integrity tag, checks received ones, and derives a Version
 * Negotiation reply from an Initial. Building and checking both run over the same pseudo-packet,
 * the original destination connection ID followed by the Retry itself, so write_pseudo_header must
 * lay it out identically for both.
 */
#include "quic/retry.h"

#include <cstring>
#include <vector>

#include "quic/crypto.h"

namespace quic {

namespace {

// Writes the pseudo-packet's fields before the token; returns the offset of
// the Retry's first byte.
template <class E>
void write_pseudo_header(E &e, Bytes odcid, uint8_t first_byte, uint32_t version, Bytes dcid, Bytes scid) {
  if (odcid.size() > 255 || dcid.size() > 255 || scid.size() > 255) panic("invalid conversion");
  e.write_u8(static_cast<uint8_t>(odcid.size()));
  e.write_bytes(odcid);
  e.write_u8(first_byte);
  e.write_u32(version);
  e.write_u8(static_cast<uint8_t>(dcid.size()));
  e.write_bytes(dcid);
  e.write_u8(static_cast<uint8_t>(scid.size()));
  e.write_bytes(scid);
}

}  // namespace

namespace retry {

std::optional<std::span<uint8_t>> encode_packet(const SocketAddress &client, const ProtectedPacket &initial,
                                                Bytes new_local_id, RetryTokenProvider &tokens,
                                                std::span<uint8_t> buffer) {
  Bytes odcid = initial.destination_connection_id();
  if (odcid.size() == new_local_id.size() && ct_equal(odcid, new_local_id)) return std::nullopt;
  if (odcid.size() < 8 || odcid.size() > 20) return std::nullopt;
  if (new_local_id.size() > 20) return std::nullopt;
  Retry r = Retry::from_initial(initial, new_local_id);
  // The estimator runs the same writer to measure the header: 8 fixed bytes plus the three IDs, so
  // IDs of 8, 8 and 16 bytes give 40.
  EncoderLenEstimator est;
  write_pseudo_header(est, odcid, r.first_byte, r.version, r.destination_connection_id, r.source_connection_id);
  const size_t header = est.len();
  const size_t total = header + RetryTokenProvider::TOKEN_LEN + 16;
  // The buffer must also hold the original ID's prefix, though those bytes are not part of the
  // returned packet.
  if (total > buffer.size()) return std::nullopt;
  EncoderBuffer out(buffer.data(), buffer.size());
  write_pseudo_header(out, odcid, r.first_byte, r.version, r.destination_connection_id, r.source_connection_id);
  std::span<uint8_t> token = buffer.subspan(header, RetryTokenProvider::TOKEN_LEN);
  if (!tokens.generate_retry_token(client, new_local_id, odcid, token)) return std::nullopt;
  const size_t pseudo_len = header + RetryTokenProvider::TOKEN_LEN;
  // The tag covers everything before it, so the token must already be in place.
  crypto::RetryKey::Tag tag = crypto::RetryKey::generate_tag(Bytes(buffer).first(pseudo_len));
  std::memcpy(buffer.data() + pseudo_len, tag.data(), tag.size());
  // Skips the length byte and the original ID; with an 8-byte ID the packet begins at offset 9.
  const size_t start = 1 + odcid.size();
  return buffer.subspan(start, total - start);
}

Result<Ok, packet_protection::Error> validate(const ProtectedPacket &retry, Bytes original_dcid) {
  if (retry.kind != ProtectedPacket::Kind::Retry) panic("only a Retry packet has a Retry tag");
  Bytes dcid = retry.destination_connection_id();
  Bytes scid = *retry.source_connection_id();
  Bytes token = retry.token_bytes();
  // The 8 counts three length bytes, the first byte and the four-byte version.
  std::vector<uint8_t> pseudo(8 + original_dcid.size() + dcid.size() + scid.size() + token.size());
  EncoderBuffer out(pseudo.data(), pseudo.size());
  write_pseudo_header(out, original_dcid, retry.first_byte, retry.version, dcid, scid);
  out.write_bytes(token);
  return crypto::RetryKey::validate(pseudo, retry.retry_tag);
}

}  // namespace retry

// Source and destination are swapped so the reply reaches the client under the ID it chose.
VersionNegotiation VersionNegotiation::from_initial(const ProtectedPacket &initial) {
  VersionNegotiation v;
  v.first_byte_bits = 0;
  v.destination_connection_id = *initial.source_connection_id();
  v.source_connection_id = initial.destination_connection_id();
  return v;
}

}  // namespace quic
