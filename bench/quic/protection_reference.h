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

std::unique_ptr<Protector> openssl_protector(Suite s);
std::unique_ptr<Protector> gnutls_protector(Suite s);

}  // namespace quic_bench
