// The QUIC library's crypto calls that are not key types of their own:
// wipes, random bytes, the ChaCha20 key stream of the reseeding generator and
// constant-time equality. Packet keys, header keys and HKDF are the crypto
// library's typed API (quzlc::api) and are used as they are (keys.cc).
//
// The typed API offers no raw ChaCha20 key stream and no bare constant-time
// comparison, so those two still call the library's C functions here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quic::crypto::lc {

using Bytes = std::span<const uint8_t>;

// A wipe of key material that the compiler cannot drop: the barrier tells
// it the zeros are read. Inline, so that a 12-byte nonce costs two stores.
inline void wipe(void *p, size_t n) {
  if (n == 0) return;
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
// Fills `out` from the crypto library's generator; false if it failed.
bool random_fill(std::span<uint8_t> out);
// The ChaCha20 keystream of `key` from the 64-byte block `counter` of a zero
// nonce into all of `out` (a multiple of 64 bytes); the 64-bit counter
// carries into the first nonce word.
void chacha20_keystream(const uint8_t key[32], uint64_t counter, std::span<uint8_t> out);
// Constant-time equality of two byte strings of the same length.
bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n);

}  // namespace quic::crypto::lc
