// Generic modes of operation for a 128-bit block cipher, over the block and
// counter function kinds: CTR (full 128-bit counter, and in bulk through a
// 32-bit counter function), CBC, OFB, CFB-1/8/128 (SP 800-38A) and XTS with
// ciphertext stealing (SP 800-38E, IEEE 1619).
#include "cipher/internal.h"

using quzlc::load_be32;
using quzlc::store_be32;
using quzlc::xor16;

namespace {

// One CFB-s step for s = nbits (1..8) bits: the register shifts left by nbits
// with the ciphertext unit shifted in on the right. `out` may be `in`: when
// decrypting, the ciphertext byte is kept before the output overwrites it.
void cfbr_encrypt_block(const uint8_t *in, uint8_t *out, unsigned nbits, const AES_KEY *key,
                        uint8_t ivec[16], int enc, block128_f block) {
  // Holds the old register followed by the new ciphertext unit, so the shifted register is the 16
  // bytes that start nbits in.
  uint8_t ovec[16 * 2 + 1];
  memcpy(ovec, ivec, 16);
  (*block)(ivec, ivec, key);
  const unsigned nbytes = (nbits + 7) / 8;
  for (unsigned n = 0; n < nbytes; ++n) {
    const uint8_t c = in[n];
    out[n] = c ^ ivec[n];
    ovec[16 + n] = enc ? out[n] : c;
  }
  ovec[16 + nbytes] = 0;
  const unsigned rem = nbits % 8, num = nbits / 8;
  if (rem == 0) {
    memcpy(ivec, ovec + num, 16);
  } else {
    // For nbits 1, rem is 1 and num is 0: byte 15 becomes ovec[15] << 1 | ovec[16] >> 7, taking in
    // the top bit of the ciphertext byte. That is why CFB-1 passes its bit as 0x80.
    for (unsigned n = 0; n < 16; ++n)
      ivec[n] = (uint8_t)(ovec[n + num] << rem | ovec[n + num + 1] >> (8 - rem));
  }
}


// The 128-bit big-endian counter plus one (wrapping modulo 2^128).
void ctr128_inc(uint8_t counter[16]) {
  // The starting carry is the increment itself; the loop visits all 16 bytes even after the carry
  // has died out.
  unsigned carry = 1;
  for (int i = 15; i >= 0; i--) {
    carry += counter[i];
    counter[i] = (uint8_t)carry;
    carry >>= 8;
  }
}

// Bytes 0..11 as a 96-bit big-endian integer, plus one.
void ctr96_inc(uint8_t counter[16]) {
  unsigned carry = 1;
  for (int i = 11; i >= 0; i--) {
    carry += counter[i];
    counter[i] = (uint8_t)carry;
    carry >>= 8;
  }
}

}  // namespace

extern "C" {

// Leftover keystream in ecount_buf is used up first, then whole blocks, then one fresh block for
// the tail. ivec is stepped right after each block call, so it holds the next counter to encrypt;
// *num is the offset of the first unused byte of ecount_buf, 0 meaning none is left. To continue a
// stream, pass all three on unchanged.
void CRYPTO_ctr128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                           uint8_t ivec[16], uint8_t ecount_buf[16], unsigned *num,
                           block128_f block) {
  QUZLC_CHECK(key && ecount_buf && num);
  QUZLC_CHECK(len == 0 || (in && out));
  QUZLC_CHECK(*num < 16);
  unsigned n = *num;
  while (n && len) {
    *(out++) = *(in++) ^ ecount_buf[n];
    --len;
    n = (n + 1) % 16;
  }
  while (len >= 16) {
    (*block)(ivec, ecount_buf, key);
    ctr128_inc(ivec);
    xor16(out, in, ecount_buf);
    len -= 16;
    out += 16;
    in += 16;
    n = 0;
  }
  if (len) {
    (*block)(ivec, ecount_buf, key);
    ctr128_inc(ivec);
    while (len--) {
      out[n] = in[n] ^ ecount_buf[n];
      ++n;
    }
  }
  *num = n;
}

// Keeps the same state between calls as CRYPTO_ctr128_encrypt, but func handles many blocks at
// once. The advanced counter is written back into ivec here, including the carry into the upper 96
// bits.
void CRYPTO_ctr128_encrypt_ctr32(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                                 uint8_t ivec[16], uint8_t ecount_buf[16], unsigned *num,
                                 ctr128_f func) {
  QUZLC_CHECK(key && ecount_buf && num);
  QUZLC_CHECK(len == 0 || (in && out));
  QUZLC_CHECK(*num < 16);
  unsigned n = *num;
  while (n && len) {
    *(out++) = *(in++) ^ ecount_buf[n];
    --len;
    n = (n + 1) % 16;
  }
  uint32_t ctr32 = load_be32(ivec + 12);
  while (len >= 16) {
    size_t blocks = len / 16;
    // At most 2^28 blocks per call, and never across a wrap of the 32-bit
    // counter, so a kernel can keep its counter in 32 bits.
    if (sizeof(size_t) > 4 && blocks > (size_t(1) << 28)) blocks = size_t(1) << 28;
    ctr32 += (uint32_t)blocks;
    // True when the sum wrapped; ctr32 is then the number of blocks beyond the wrap. From
    // 0xfffffffe with 5 blocks the sum is 3, so this call does 2 blocks, the counter becomes 0 and
    // the next pass does the other 3.
    if (ctr32 < blocks) {
      blocks -= ctr32;
      ctr32 = 0;
    }
    (*func)(in, out, blocks, key, ivec);
    store_be32(ivec + 12, ctr32);
    if (ctr32 == 0) ctr96_inc(ivec);
    blocks *= 16;
    len -= blocks;
    out += blocks;
    in += blocks;
  }
  if (len) {
    // func XORs keystream into its input, so a zero block yields the bare keystream, which stays
    // in ecount_buf for a later call.
    memset(ecount_buf, 0, 16);
    (*func)(ecount_buf, ecount_buf, 1, key, ivec);
    ++ctr32;
    store_be32(ivec + 12, ctr32);
    if (ctr32 == 0) ctr96_inc(ivec);
    while (len--) {
      out[n] = in[n] ^ ecount_buf[n];
      ++n;
    }
  }
  *num = n;
}

void CRYPTO_cbc128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                           uint8_t ivec[16], block128_f block) {
  QUZLC_CHECK(key != NULL && ivec != NULL);
  if (len == 0) return;
  QUZLC_CHECK(in != NULL && out != NULL);
  const uint8_t *iv = ivec;
  while (len >= 16) {
    xor16(out, in, iv);
    (*block)(out, out, key);
    iv = out;
    len -= 16;
    in += 16;
    out += 16;
  }
  // A final partial block is taken as zero-padded; a whole block is written.
  if (len) {
    uint8_t tmp[16];
    for (size_t n = 0; n < 16; n++) tmp[n] = (uint8_t)((n < len ? in[n] : 0) ^ iv[n]);
    (*block)(tmp, out, key);
    iv = out;
  }
  memmove(ivec, iv, 16);
}

void CRYPTO_cbc128_decrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                           uint8_t ivec[16], block128_f block) {
  QUZLC_CHECK(key != NULL && ivec != NULL);
  if (len == 0) return;
  QUZLC_CHECK(in != NULL && out != NULL);
  const uintptr_t inptr = (uintptr_t)in, outptr = (uintptr_t)out;
  // Output may start at or before the input, or past its end; starting inside it would overwrite
  // ciphertext not yet read.
  QUZLC_CHECK(inptr >= outptr || inptr + len <= outptr);
  // The straight pass rereads the previous ciphertext block through iv, so out must trail in by at
  // least 32 bytes or start beyond the input. Decrypting in place takes the other branch. The test
  // inptr >= 32 keeps the subtraction from wrapping.
  if ((inptr >= 32 && outptr <= inptr - 32) || inptr < outptr) {
    // No overlap that a straight pass could trip over.
    const uint8_t *iv = ivec;
    while (len >= 16) {
      (*block)(in, out, key);
      xor16(out, out, iv);
      iv = in;
      len -= 16;
      in += 16;
      out += 16;
    }
    // A short tail still reads a full 16-byte ciphertext block, but yields only len bytes of
    // plaintext.
    if (len) {
      uint8_t tmp[16];
      (*block)(in, tmp, key);
      for (size_t n = 0; n < len; n++) out[n] = tmp[n] ^ iv[n];
      iv = in;
    }
    memmove(ivec, iv, 16);
  } else {
    uint8_t tmp[16], c[16];
    while (len >= 16) {
      (*block)(in, tmp, key);
      // Saved before the XOR writes out, which may be the same memory, because it is the next
      // chaining value.
      memcpy(c, in, 16);
      xor16(out, tmp, ivec);
      memcpy(ivec, c, 16);
      len -= 16;
      in += 16;
      out += 16;
    }
    if (len) {
      (*block)(in, tmp, key);
      memcpy(c, in, 16);
      for (size_t n = 0; n < len; n++) out[n] = tmp[n] ^ ivec[n];
      memcpy(ivec, c, 16);
    }
  }
}

// ivec is both chaining register and keystream: each block is the encryption of the one before,
// whatever the data, so the same call encrypts and decrypts. *num counts the bytes of ivec already
// used, 0 meaning a new block is due.
void CRYPTO_ofb128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                           uint8_t ivec[16], unsigned *num, block128_f block) {
  QUZLC_CHECK(key != NULL && ivec != NULL && num != NULL);
  QUZLC_CHECK(len == 0 || (in != NULL && out != NULL));
  unsigned n = *num;
  while (n && len) {
    *(out++) = *(in++) ^ ivec[n];
    --len;
    n = (n + 1) % 16;
  }
  while (len >= 16) {
    (*block)(ivec, ivec, key);
    xor16(out, in, ivec);
    len -= 16;
    out += 16;
    in += 16;
    n = 0;
  }
  if (len) {
    (*block)(ivec, ivec, key);
    while (len--) {
      out[n] = in[n] ^ ivec[n];
      ++n;
    }
  }
  *num = n;
}

// Each keystream byte in ivec is replaced by the ciphertext byte once used, so after 16 bytes ivec
// is the input for the next block call. *num is the position reached, which lets a later call
// resume in mid-block.
void CRYPTO_cfb128_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                           uint8_t ivec[16], unsigned *num, int enc, block128_f block) {
  QUZLC_CHECK(in && out && key && ivec && num);
  unsigned n = *num;
  if (enc) {
    while (n && len) {
      *(out++) = ivec[n] ^= *(in++);
      --len;
      n = (n + 1) % 16;
    }
    while (len >= 16) {
      (*block)(ivec, ivec, key);
      xor16(ivec, ivec, in);
      memcpy(out, ivec, 16);
      len -= 16;
      out += 16;
      in += 16;
      n = 0;
    }
    if (len) {
      (*block)(ivec, ivec, key);
      while (len--) {
        out[n] = ivec[n] ^= in[n];
        ++n;
      }
    }
  } else {
    while (n && len) {
      const uint8_t c = *in;
      *(out++) = ivec[n] ^ c;
      ivec[n] = c;
      ++in;
      --len;
      n = (n + 1) % 16;
    }
    while (len >= 16) {
      (*block)(ivec, ivec, key);
      uint8_t c[16];
      memcpy(c, in, 16);
      xor16(out, ivec, c);
      memcpy(ivec, c, 16);
      len -= 16;
      out += 16;
      in += 16;
      n = 0;
    }
    if (len) {
      (*block)(ivec, ivec, key);
      while (len--) {
        const uint8_t c = in[n];
        out[n] = ivec[n] ^ c;
        ivec[n] = c;
        ++n;
      }
    }
  }
  *num = n;
}


void CRYPTO_cfb128_1_encrypt(const uint8_t *in, uint8_t *out, size_t bits, const AES_KEY *key,
                             uint8_t ivec[16], unsigned *num, int enc, block128_f block) {
  QUZLC_CHECK(in && out && key && ivec && num);
  QUZLC_CHECK(*num == 0);
  for (size_t n = 0; n < bits; ++n) {
    uint8_t c[1], d[1];
    c[0] = (in[n / 8] & (1 << (7 - n % 8))) ? 0x80 : 0;
    cfbr_encrypt_block(c, d, 1, key, ivec, enc, block);
    // Replaces one bit of out and keeps the others: for n = 10 the target is bit 5 of out[1], and
    // 0x80 >> 2 = 0x20 lands there.
    out[n / 8] = (uint8_t)((out[n / 8] & ~(1 << (unsigned)(7 - n % 8))) |
                           ((d[0] & 0x80) >> (unsigned)(n % 8)));
  }
}

void CRYPTO_cfb128_8_encrypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                             uint8_t ivec[16], unsigned *num, int enc, block128_f block) {
  QUZLC_CHECK(in && out && key && ivec && num);
  QUZLC_CHECK(*num == 0);
  for (size_t n = 0; n < len; ++n) cfbr_encrypt_block(&in[n], &out[n], 8, key, ivec, enc, block);
}

// key2 serves only to turn iv into the first tweak; the data goes through block1 with key1, whose
// direction must match enc. Input shorter than one block returns 0, and a length that is no
// multiple of 16 is handled by stealing, so output and input have equal length.
int CRYPTO_xts128_encrypt(const XTS128_CONTEXT *ctx, const uint8_t iv[16], const uint8_t *inp,
                          uint8_t *out, size_t len, int enc) {
  if (len < 16) return 0;
  uint8_t tweak[16], scratch[16];
  (*ctx->block2)(iv, tweak, ctx->key2);
  // Holds back one whole block, because the final pair needs its tweaks in swapped order: 40 bytes
  // become 24, the loop does one block, and 8 + 16 bytes remain for the tail.
  if (!enc && (len % 16)) len -= 16;
  auto double_tweak = [](uint8_t t[16]) {
    unsigned carry = 0;
    for (int i = 0; i < 16; i++) {
      const unsigned c = t[i] >> 7;
      t[i] = (uint8_t)(t[i] << 1 | carry);
      carry = c;
    }
    // Completes a doubling in GF(2^128) with byte 0 least significant: 0u - carry is all ones when
    // a bit fell out of byte 15, which selects the reduction without a branch.
    t[0] ^= (uint8_t)(0x87 & (0u - carry));
  };
  while (len >= 16) {
    xor16(scratch, inp, tweak);
    (*ctx->block1)(scratch, scratch, ctx->key1);
    xor16(out, scratch, tweak);
    inp += 16;
    out += 16;
    len -= 16;
    if (len == 0) return 1;
    double_tweak(tweak);
  }
  if (enc) {
    // Steal the head of the last ciphertext block for the partial output.
    uint8_t last[16];
    memcpy(last, out - 16, 16);
    for (size_t i = 0; i < len; ++i) {
      const uint8_t p = inp[i];
      out[i] = last[i];
      last[i] = p;
    }
    xor16(last, last, tweak);
    (*ctx->block1)(last, last, ctx->key1);
    // The partial plaintext, filled up with the tail of the old ciphertext block, is encrypted
    // over that block. With 20 input bytes, output bytes 16 to 19 are the first 4 bytes of the old
    // block 0.
    xor16(out - 16, last, tweak);
  } else {
    uint8_t tweak1[16];
    memcpy(tweak1, tweak, 16);
    // Encryption produced the last full ciphertext block with the later tweak, so that one is
    // undone first. Its head is the partial plaintext; its tail completes the short ciphertext
    // block, which then takes the earlier tweak.
    double_tweak(tweak1);
    xor16(scratch, inp, tweak1);
    (*ctx->block1)(scratch, scratch, ctx->key1);
    xor16(scratch, scratch, tweak1);
    for (size_t i = 0; i < len; ++i) {
      const uint8_t c = inp[16 + i];
      out[16 + i] = scratch[i];
      scratch[i] = c;
    }
    xor16(scratch, scratch, tweak);
    (*ctx->block1)(scratch, scratch, ctx->key1);
    xor16(out, scratch, tweak);
  }
  return 1;
}

}  // extern "C"
