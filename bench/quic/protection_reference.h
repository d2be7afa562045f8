// Packet protection of a 1200-byte short-header packet written straight on
// other libraries, for the protection benchmark: seal the payload in place,
// then mask the header from the sample (and the reverse). No OpenSSL or
// GnuTLS type crosses this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quic_bench {

enum class Suite { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

struct Protector {
  virtual ~Protector() = default;
  // `packet` holds `header_len` header bytes (the last `pn_len` the packet
  // number), `plain_len` plaintext bytes and room for the 16-byte tag.
  virtual void seal(uint64_t pn, uint8_t *packet, size_t header_len, size_t pn_len, size_t plain_len) = 0;
  virtual bool open(uint64_t pn, uint8_t *packet, size_t header_len, size_t pn_len, size_t cipher_len) = 0;
};

// The per-packet nonce: the IV with the packet number in its last 8 bytes.
inline void packet_nonce(const uint8_t iv[12], uint64_t pn, uint8_t out[12]) {
  for (int i = 0; i < 12; ++i) out[i] = iv[i];
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(pn >> (8 * (7 - i)));
}

// Masks the first byte (short header) and the packet number.
inline void apply_mask(const uint8_t mask[5], uint8_t *packet, size_t pn_off, size_t pn_len) {
  packet[0] ^= mask[0] & 0x1f;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_off + i] ^= mask[1 + i];
}

std::unique_ptr<Protector> openssl_protector(Suite s);
std::unique_ptr<Protector> gnutls_protector(Suite s);

}  // namespace quic_bench
