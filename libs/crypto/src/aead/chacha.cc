// ChaCha20 and HChaCha20 (RFC 8439, XChaCha): the counter-wrap splitting and
// the choice of kernel from the capability vector at every call.
#include "aead/chacha_internal.h"
#include "core/cpucap.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

// XORs ChaCha20 keystream into a buffer and derives HChaCha20 subkeys. CRYPTO_chacha_20 loads key
// and nonce as words, cuts the input where the 32-bit block counter would wrap, and passes each
// piece to chacha_piece, which picks a kernel by length and processor features. CRYPTO_hchacha20
// runs the bare rounds of chacha_core instead.
bool silvermont_like() { return cpucap_bit(1, 22) && !cpucap_bit(1, 26); }

void chacha_piece(uint8_t *out, const uint8_t *in, size_t n, const uint32_t key[8],
                  const uint32_t counter[4]) {
  if (n > 128 && cpu_has_avx2()) {
    ChaCha20_ctr32_avx2(out, in, n, key, counter);
  } else if (n > 128 && cpu_has_ssse3() && (n > 192 || !silvermont_like())) {
    ChaCha20_ctr32_ssse3_4x(out, in, n, key, counter);
  } else if (n > 128 && cpu_has_ssse3()) {
    ChaCha20_ctr32_ssse3(out, in, n, key, counter);
  } else {
    ChaCha20_ctr32_nohw(out, in, n, key, counter);
  }
}

}  // namespace

extern "C" {

void CRYPTO_chacha_20(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t key[32],
                      const uint8_t nonce[12], uint32_t counter) {
  QUZLC_CHECK(out == in || out + in_len <= in || in + in_len <= out);
  if (in_len == 0) return;
  uint32_t key_words[8], ctr[4];
  for (int i = 0; i < 8; i++) key_words[i] = chacha_load32(key + 4 * i);
  ctr[0] = counter;
  for (int i = 0; i < 3; i++) ctr[1 + i] = chacha_load32(nonce + 4 * i);
  while (in_len > 0) {
    // Bytes until the 32-bit counter would wrap inside a kernel.
    const uint64_t room = ((uint64_t)1 << 32) - ctr[0];
    // With counter 0xffffffff there is room for one block, so 100 bytes go as 64 bytes, then 36
    // bytes at counter 0 under the same nonce.
    const uint64_t limit = room * 64;
    const size_t n = (uint64_t)in_len < limit ? in_len : (size_t)limit;
    chacha_piece(out, in, n, key_words, ctr);
    in += n;
    out += n;
    in_len -= n;
    ctr[0] = 0;
  }
  ZIDUVUD_cleanse(key_words, sizeof(key_words));
}

void CRYPTO_hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16];
  memcpy(x, kChaChaSigma, 16);
  for (int i = 0; i < 8; i++) x[4 + i] = chacha_load32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = chacha_load32(nonce + 4 * i);
  chacha_core(x);
  // HChaCha20 outputs state words 0..3 and 12..15 directly, without adding the input state as a
  // keystream block does.
  memcpy(out, x, 16);
  memcpy(out + 16, x + 12, 16);
  ZIDUVUD_cleanse(x, sizeof(x));
}

}  // extern "C"
