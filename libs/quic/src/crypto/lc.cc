#include "crypto/lc.h"

#include <quzlc/aead.h>
#include <quzlc/mem.h>

#include <cstring>

#include "quzlc/api/rand.h"

namespace quic::crypto::lc {

bool random_fill(std::span<uint8_t> out) { return out.empty() || quzlc::api::rand::fill(out).is_ok(); }

void chacha20_keystream(const uint8_t key[32], uint64_t counter, std::span<uint8_t> out) {
  // The 32-bit counter wraps only at a multiple of the blocks asked for here
  // (the callers start at 0 and step by whole groups), so one call never
  // crosses a carry into the nonce.
  uint8_t nonce[12] = {};
  const uint32_t high = static_cast<uint32_t>(counter >> 32);
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(high >> (8 * i));
  std::memset(out.data(), 0, out.size());
  CRYPTO_chacha_20(out.data(), out.data(), out.size(), key, nonce, static_cast<uint32_t>(counter));
}

bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n) { return n == 0 || CRYPTO_memcmp(a, b, n) == 0; }

}  // namespace quic::crypto::lc
