// AES entry points: the choice between AES-NI, the vector-permutation code and
// the portable code, made from the capability vector each time an operation
// runs, and the low-level AES mode functions.
#include "cipher/internal.h"

using quzlc::aes_use_hw;
using quzlc::aes_use_vpaes;

extern "C" {

// ---- Forwarding wrappers ------------------------------------------------------

void aes_hw_encrypt_wrapper(const uint8_t in[16], uint8_t out[16], const AES_KEY *key) {
  // aes_ctr_set_key hands out the addresses of this function and its five siblings, not those of
  // the routines they forward to.
  aes_hw_encrypt(in, out, key);
}
void vpaes_encrypt_wrapper(const uint8_t in[16], uint8_t out[16], const AES_KEY *key) {
  vpaes_encrypt(in, out, key);
}
void aes_nohw_encrypt_wrapper(const uint8_t in[16], uint8_t out[16], const AES_KEY *key) {
  aes_nohw_encrypt(in, out, key);
}
void aes_hw_ctr32_encrypt_blocks_wrapper(const uint8_t *in, uint8_t *out, size_t blocks,
                                         const AES_KEY *key, const uint8_t ivec[16]) {
  aes_hw_ctr32_encrypt_blocks(in, out, blocks, key, ivec);
}
void vpaes_ctr32_encrypt_blocks_wrapper(const uint8_t *in, uint8_t *out, size_t blocks,
                                        const AES_KEY *key, const uint8_t ivec[16]) {
  vpaes_ctr32_encrypt_blocks(in, out, blocks, key, ivec);
}
void aes_nohw_ctr32_encrypt_blocks_wrapper(const uint8_t *in, uint8_t *out, size_t blocks,
                                           const AES_KEY *key, const uint8_t ivec[16]) {
  aes_nohw_ctr32_encrypt_blocks(in, out, blocks, key, ivec);
}

// ---- Block interface ------------------------------------------------------------

int AES_set_encrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey) {
  // A schedule belongs to the implementation that wrote it: for AES-256 the portable code stores
  // 14 in rounds, while aes_hw_xts_cipher looks for 13. Each later call chooses again, so the
  // capabilities must not change between key setup and last use.
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  if (aes_use_hw()) return aes_hw_set_encrypt_key(key, (int)bits, aeskey);
  if (aes_use_vpaes()) return vpaes_set_encrypt_key(key, (int)bits, aeskey);
  return aes_nohw_set_encrypt_key(key, bits, aeskey);
}

// The portable schedule is the same for both directions, but the other two implementations have
// setup functions of their own for decryption, so a key made here must go only to decryption
// calls.
int AES_set_decrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey) {
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  if (aes_use_hw()) return aes_hw_set_decrypt_key(key, (int)bits, aeskey);
  if (aes_use_vpaes()) return vpaes_set_decrypt_key(key, (int)bits, aeskey);
  return aes_nohw_set_decrypt_key(key, bits, aeskey);
}

// Handles one 16-byte block. The tests must come in the same order as in key setup, or the block
// would be run with another implementation's schedule. It also serves as the block callback of the
// modes below.
void AES_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  if (aes_use_hw()) aes_hw_encrypt(in, out, key);
  else if (aes_use_vpaes()) vpaes_encrypt(in, out, key);
  else aes_nohw_encrypt(in, out, key);
}

void AES_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) {
  if (aes_use_hw()) aes_hw_decrypt(in, out, key);
  else if (aes_use_vpaes()) vpaes_decrypt(in, out, key);
  else aes_nohw_decrypt(in, out, key);
}

// Sets up the forward cipher only, as CTR and GCM use it in both directions. The returned function
// and *out_block are tied to the implementation that built aes_key, so later use makes no new
// choice. out_block and gcm_key may be null.
ctr128_f aes_ctr_set_key(AES_KEY *aes_key, GCM_KEY *gcm_key, block128_f *out_block,
                         const uint8_t *key, size_t key_bytes) {
  // key_bytes counts bytes, not bits. A wrong size trips the check instead of returning an error,
  // so callers must validate it first.
  QUZLC_CHECK(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8);
  const int bits = (int)key_bytes * 8;
  block128_f block;
  ctr128_f ctr;
  bool hw = false;
  if (aes_use_hw()) {
    aes_hw_set_encrypt_key(key, bits, aes_key);
    block = aes_hw_encrypt_wrapper;
    ctr = aes_hw_ctr32_encrypt_blocks_wrapper;
    hw = true;
  } else if (aes_use_vpaes()) {
    vpaes_set_encrypt_key(key, bits, aes_key);
    block = vpaes_encrypt_wrapper;
    ctr = vpaes_ctr32_encrypt_blocks_wrapper;
  } else {
    aes_nohw_set_encrypt_key(key, (unsigned)bits, aes_key);
    block = aes_nohw_encrypt_wrapper;
    ctr = aes_nohw_ctr32_encrypt_blocks_wrapper;
  }
  if (gcm_key != nullptr) {
    memset(gcm_key, 0, sizeof(*gcm_key));
    gcm_key->block_fn = block;
    // The GHASH key is the encryption of the zero block, computed in place, so aes_key has to be
    // ready by now.
    uint8_t h[16] = {};
    (*block)(h, h, aes_key);
    int is_avx;
    CRYPTO_ghash_init(&gcm_key->mul_fn, &gcm_key->hash_fn, gcm_key->key_table, &is_avx, h);
    // Knowing h is enough to forge tags, so the local copy is wiped once the table is built.
    ZIDUVUD_cleanse(h, sizeof(h));
    // hw keeps the flag off when another implementation wrote aes_key, whatever the GHASH setup
    // reports.
    gcm_key->fused_bulk = hw && is_avx;
  }
  if (out_block != nullptr) *out_block = block;
  return ctr;
}

// ---- Modes ---------------------------------------------------------------------

void AES_ctr128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                        uint8_t ivec[AES_BLOCK_SIZE], uint8_t ecount_buf[AES_BLOCK_SIZE],
                        unsigned int *num) {
  ctr128_f ctr;
  if (aes_use_hw()) ctr = aes_hw_ctr32_encrypt_blocks;
  else if (aes_use_vpaes()) ctr = vpaes_ctr32_encrypt_blocks;
  else ctr = aes_nohw_ctr32_encrypt_blocks;
  // The portable ctr32 routine counts in the last four bytes and wraps without a carry into the
  // other twelve, so a longer count is left to this helper. ivec, ecount_buf and num hold the
  // stream position between calls.
  CRYPTO_ctr128_encrypt_ctr32(in, out, len, key, ivec, ecount_buf, num, ctr);
}

void AES_ecb_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key, const int enc) {
  QUZLC_CHECK(in && out && key);
  QUZLC_CHECK((AES_ENCRYPT == enc) || (AES_DECRYPT == enc));
  // enc must match the key: AES_DECRYPT needs one from AES_set_decrypt_key.
  if (AES_ENCRYPT == enc) AES_encrypt(in, out, key);
  else AES_decrypt(in, out, key);
}

void AES_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                     uint8_t *ivec, const int enc) {
  if (aes_use_hw()) {
    aes_hw_cbc_encrypt(in, out, len, key, ivec, enc);
  } else if (aes_use_vpaes()) {
    // This branch uses the generic CBC loop with the block functions above as callbacks. ivec is
    // updated, so a following call continues the chain.
    if (enc) CRYPTO_cbc128_encrypt(in, out, len, key, ivec, AES_encrypt);
    else CRYPTO_cbc128_decrypt(in, out, len, key, ivec, AES_decrypt);
  } else {
    aes_nohw_cbc_encrypt(in, out, len, key, ivec, enc);
  }
}

void AES_ofb128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                        uint8_t *ivec, int *num) {
  // num is the offset within the current keystream block, carried between calls. OFB encrypts and
  // decrypts with the same operation, so there is no enc argument.
  unsigned n = (unsigned)*num;
  CRYPTO_ofb128_encrypt(in, out, len, key, ivec, &n, AES_encrypt);
  *num = (int)n;
}

void AES_cfb128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                        uint8_t *ivec, int *num, int enc) {
  // CFB runs the forward cipher in both directions, so key comes from AES_set_encrypt_key even
  // when decrypting.
  unsigned n = (unsigned)*num;
  CRYPTO_cfb128_encrypt(in, out, len, key, ivec, &n, enc, AES_encrypt);
  *num = (int)n;
}

void AES_cfb8_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                      uint8_t *ivec, int *num, int enc) {
  unsigned n = (unsigned)*num;
  CRYPTO_cfb128_8_encrypt(in, out, len, key, ivec, &n, enc, AES_encrypt);
  *num = (int)n;
}

void AES_cfb1_encrypt(const uint8_t *in, uint8_t *out, size_t bits, const AES_KEY *key,
                      uint8_t *ivec, int *num, int enc) {
  // The length here is in bits, not bytes.
  unsigned n = (unsigned)*num;
  CRYPTO_cfb128_1_encrypt(in, out, bits, key, ivec, &n, enc, AES_encrypt);
  *num = (int)n;
}

int aes_hw_xts_cipher(const uint8_t *in, uint8_t *out, size_t length, const AES_KEY *key1,
                      const AES_KEY *key2, const uint8_t iv[16], int enc) {
  // XTS needs one whole block, because a partial last block borrows bytes from the one before it.
  // Nothing here falls back to other code, so both keys must come from the aes_hw setup functions.
  if (length < 16) return 0;
  // The AVX-512 routines serve when VBMI2, VAES, VPCLMULQDQ and AVX512F/DQ/
  // BW/VL are all reported (the capability probe always clears AVX512F: only
  // a test hook sets it), and only for AES-256 records: they read fifteen
  // round keys and run 14 rounds whatever the record says.
  if (quzlc::xts_use_avx512() && key1->rounds == 13 && key2->rounds == 13) {
    if (enc) aes_hw_xts_encrypt_avx512(in, out, length, key1, key2, iv);
    else aes_hw_xts_decrypt_avx512(in, out, length, key1, key2, iv);
    return 1;
  }
  if (enc) aes_hw_xts_encrypt(in, out, length, key1, key2, iv);
  else aes_hw_xts_decrypt(in, out, length, key1, key2, iv);
  return 1;
}

}  // extern "C"
