// AES key wrap (RFC 3394) and key wrap with padding (RFC 5649). Integrity and
// padding are checked without branching on the unwrapped data.
#include <limits.h>

#include "cipher/cipher_internal.h"
#include "core/constant_time.h"

namespace {

// Wrapping makes six passes over the 8-byte blocks of the data, chaining each AES call through an
// 8-byte register `a` that starts as a check value and ends up as the first output block.
// Unwrapping runs the same steps backwards and recovers that check value for the public functions
// to compare. The padded variants put the byte length into the check value, and use a single AES
// block when the data fits in 8 bytes.
const uint8_t kDefaultIv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
const uint8_t kPaddedIvPrefix[4] = {0xa6, 0x59, 0x59, 0xa6};

}  // namespace

namespace quzlc::cipher {

// Return value 0 says only that the length was acceptable, not that the data is authentic: each
// caller must check out_iv itself.
int aes_unwrap_key_inner(const AES_KEY *key, uint8_t out_iv[8], uint8_t *out, const uint8_t *in,
                         size_t in_len) {
  if (in_len < 24 || in_len > INT_MAX || in_len % 8 != 0) return -1;
  uint8_t a[8], b[16];
  memcpy(a, in, 8);
  memmove(out, in + 8, in_len - 8);
  const size_t n = in_len / 8 - 1;
  for (unsigned j = 6; j-- > 0;) {
    for (size_t i = n; i > 0; i--) {
      // Step numbers run down from 6n to 1, the reverse of wrapping: with in_len 24, n is 2 and
      // the first t is 2 * 5 + 2 = 12. The XOR precedes the decryption because wrapping applies it
      // after the encryption.
      const uint32_t t = (uint32_t)(n * j + i);
      a[4] ^= (uint8_t)(t >> 24);
      a[5] ^= (uint8_t)(t >> 16);
      a[6] ^= (uint8_t)(t >> 8);
      a[7] ^= (uint8_t)t;
      memcpy(b, a, 8);
      memcpy(b + 8, out + 8 * (i - 1), 8);
      AES_decrypt(b, b, key);
      memcpy(a, b, 8);
      memcpy(out + 8 * (i - 1), b + 8, 8);
    }
  }
  memcpy(out_iv, a, 8);
  ZIDUVUD_cleanse(b, sizeof(b));
  return 0;
}

}  // namespace quzlc::cipher

extern "C" {

int AES_wrap_key(const AES_KEY *key, const uint8_t *iv, uint8_t *out, const uint8_t *in,
                 size_t in_len) {
  if (in_len < 16 || in_len > INT_MAX - 8 || in_len % 8 != 0) return -1;
  if (iv == nullptr) iv = kDefaultIv;
  // memmove allows in and out to overlap; the first 8 bytes of out are left for the final
  // register.
  memmove(out + 8, in, in_len);
  uint8_t a[8], b[16];
  memcpy(a, iv, 8);
  const size_t n = in_len / 8;
  for (unsigned j = 0; j < 6; j++) {
    for (size_t i = 1; i <= n; i++) {
      memcpy(b, a, 8);
      memcpy(b + 8, out + 8 * i, 8);
      AES_encrypt(b, b, key);
      const uint32_t t = (uint32_t)(n * j + i);
      memcpy(a, b, 8);
      a[4] ^= (uint8_t)(t >> 24);
      a[5] ^= (uint8_t)(t >> 16);
      a[6] ^= (uint8_t)(t >> 8);
      a[7] ^= (uint8_t)t;
      memcpy(out + 8 * i, b + 8, 8);
    }
  }
  memcpy(out, a, 8);
  ZIDUVUD_cleanse(b, sizeof(b));
  return (int)in_len + 8;
}

int AES_unwrap_key(const AES_KEY *key, const uint8_t *iv, uint8_t *out, const uint8_t *in,
                   size_t in_len) {
  uint8_t a[8];
  if (quzlc::cipher::aes_unwrap_key_inner(key, a, out, in, in_len) != 0) return -1;
  if (iv == nullptr) iv = kDefaultIv;
  if (CRYPTO_memcmp(a, iv, 8) != 0) return -1;
  return (int)in_len - 8;
}

int AES_wrap_key_padded(const AES_KEY *key, uint8_t *out, size_t *out_len, size_t max_out,
                        const uint8_t *in, size_t in_len) {
  *out_len = 0;
  const uint64_t padded = ((uint64_t)in_len + 7) & ~uint64_t(7);
  if (in_len == 0 || in_len > 0xffffffff || max_out < padded + 8) return 0;
  uint8_t iv[8];
  memcpy(iv, kPaddedIvPrefix, 4);
  quzlc::store_be32(iv + 4, (uint32_t)in_len);
  if (in_len <= 8) {
    uint8_t block[16] = {};
    memcpy(block, iv, 8);
    memcpy(block + 8, in, in_len);
    AES_encrypt(block, out, key);
    ZIDUVUD_cleanse(block, sizeof(block));
    *out_len = 16;
    return 1;
  }
  uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc((size_t)padded));
  if (buf == nullptr) return 0;
  // Zeroing comes before the copy, so only the bytes past in_len stay zero: 20 bytes give padded
  // 24, with bytes 20 to 23 as padding.
  memset(buf + padded - 8, 0, 8);
  memcpy(buf, in, in_len);
  const int r = AES_wrap_key(key, iv, out, buf, (size_t)padded);
  ZIDUVUD_free(buf);
  if (r < 0) return 0;
  *out_len = (size_t)r;
  return 1;
}

int AES_unwrap_key_padded(const AES_KEY *key, uint8_t *out, size_t *out_len, size_t max_out,
                          const uint8_t *in, size_t in_len) {
  using namespace quzlc;
  *out_len = 0;
  if (in_len < 16 || max_out < in_len - 8) return 0;
  uint8_t a[8];
  // This is the single-block form, shorter than the 24 bytes the inner function requires.
  if (in_len == 16) {
    uint8_t block[16];
    AES_decrypt(in, block, key);
    memcpy(a, block, 8);
    memcpy(out, block + 8, 8);
    ZIDUVUD_cleanse(block, sizeof(block));
  } else if (cipher::aes_unwrap_key_inner(key, a, out, in, in_len) != 0) {
    return 0;
  }
  // Integrity prefix, claimed length and zero padding, all without branches.
  crypto_word_t ok = constant_time_is_zero_w((crypto_word_t)CRYPTO_memcmp(a, kPaddedIvPrefix, 4));
  const uint32_t claimed = load_be32(a + 4);
  ok &= ~constant_time_is_zero_w(claimed);
  // The claimed length must round up to exactly the unwrapped size: with in_len 24 the right side
  // is 15 / 8 = 1, which only 9 to 16 match.
  ok &= constant_time_eq_w((claimed - 1) / 8, (in_len - 9) / 8);
  // Visits the last 7 bytes of out, the most that can be padding; a byte at or past the claimed
  // length must be zero.
  for (size_t i = in_len - 15; i < in_len - 8; i++)
    ok &= constant_time_lt_w(i, claimed) | constant_time_is_zero_w(out[i]);
  *out_len = (size_t)constant_time_select_w(ok, claimed, 0);
  return (int)(ok & 1);
}

}  // extern "C"
