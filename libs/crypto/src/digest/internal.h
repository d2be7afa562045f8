// Shared pieces of the hash implementations: the 64-byte-block feeding and
// padding steps, the block routine choice and assertions.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/thread.h>

#include "core/cpucap.h"
#include "core/internal.h"
#include "digest/kernels/kernels.h"
#include <quzlc/keccak.h>
#include <quzlc/md_other.h>
#include <quzlc/sha.h>


extern "C" {
typedef void (*md32_block_fn)(uint32_t *state, const uint8_t *data, size_t num);
typedef void (*md64_block_fn)(uint64_t *state, const uint8_t *data, size_t num);

void sha1_block_data_order(uint32_t *state, const uint8_t *data, size_t num);
void sha256_block_data_order(uint32_t *state, const uint8_t *data, size_t num);
void sha512_block_data_order(uint64_t *state, const uint8_t *data, size_t num);
void ripemd160_block_data_order(uint32_t *state, const uint8_t *data, size_t num);
void crypto_md32_final(md32_block_fn block, uint32_t *h, uint8_t *data, size_t block_size, uint32_t *num,
                       uint32_t Nh, uint32_t Nl, int is_big_endian);
int sha256_final_impl(uint8_t *out, size_t md_len, SHA256_CONTEXT *ctx);
int sha512_final_impl(uint8_t *out, size_t md_len, SHA512_CONTEXT *ctx);
}

namespace quzlc::digest {

// Capability bits read by the block routine choice.
inline bool cap_sha(const uint32_t *cap) { return cap[2] & (1u << 29); }
inline bool cap_ssse3(const uint32_t *cap) { return cap[1] & (1u << 9); }
inline bool cap_avx(const uint32_t *cap) { return cap[1] & (1u << 28); }
inline bool cap_intel(const uint32_t *cap) { return cap[0] & (1u << 30); }
inline bool cap_avx2(const uint32_t *cap) { return cap[2] & (1u << 5); }
inline bool cap_bmi1(const uint32_t *cap) { return cap[2] & (1u << 3); }
inline bool cap_bmi2(const uint32_t *cap) { return cap[2] & (1u << 8); }
// AVX512VL (the load-time set-up keeps it only where the operating system
// saves the opmask and zmm registers; it clears AVX512F whatever it finds).
inline bool cap_avx512vl(const uint32_t *cap) { return cap[2] & (1u << 31); }

// The block routine each hash uses for a given capability vector.
md32_block_fn choose_sha1(const uint32_t cap[4]);
md32_block_fn choose_sha256(const uint32_t cap[4]);
md64_block_fn choose_sha512(const uint32_t cap[4]);
bool keccak_x4_uses_avx2(const uint32_t cap[4]);

// Feeding step shared by every hash with 64-byte blocks and a 64-bit bit count.
inline void md32_update(md32_block_fn block, uint32_t *h, uint32_t *Nl, uint32_t *Nh, uint8_t *buf,
                        uint32_t *num, const void *in, size_t len) {
  if (len == 0) return;
  const uint8_t *data = static_cast<const uint8_t *>(in);
  uint32_t l = *Nl + ((static_cast<uint32_t>(len)) << 3);
  if (l < *Nl) (*Nh)++;
  *Nh += static_cast<uint32_t>(static_cast<uint64_t>(len) >> 29);
  *Nl = l;
  size_t n = *num;
  if (n != 0) {
    if (len >= 64 || len + n >= 64) {
      memcpy(buf + n, data, 64 - n);
      block(h, buf, 1);
      n = 64 - n;
      data += n;
      len -= n;
      *num = 0;
      memset(buf, 0, 64);
    } else {
      memcpy(buf + n, data, len);
      *num += static_cast<uint32_t>(len);
      return;
    }
  }
  n = len / 64;
  if (n > 0) {
    block(h, data, n);
    n *= 64;
    data += n;
    len -= n;
  }
  if (len != 0) {
    *num = static_cast<uint32_t>(len);
    memcpy(buf, data, len);
  }
}

// Initial chaining values of MD4, MD5, SHA-1 and RIPEMD-160 (the first four are
// common to all of them).
inline constexpr uint32_t kMd32Iv[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

// Starts a context of a hash with 64-byte blocks from the first Words chaining values.
template <size_t Words, class Ctx>
int md32_init(Ctx *c, const uint32_t *iv) {
  memset(c, 0, sizeof(*c));
  memcpy(c->h, iv, Words * sizeof(uint32_t));
  return 1;
}

// Chaining-state import and export for the hashes with 64-byte blocks: the
// state words big-endian, n the number of bits hashed, whole blocks only.
template <size_t Words, class Ctx>
int md32_init_from_state(Ctx *c, const uint8_t *state, uint64_t n) {
  if (n % (64 * 8) != 0) return 0;
  memset(c, 0, sizeof(*c));
  for (size_t i = 0; i < Words; i++) c->h[i] = load_be32(state + 4 * i);
  c->Nl = static_cast<uint32_t>(n);
  c->Nh = static_cast<uint32_t>(n >> 32);
  return 1;
}

template <size_t Words, class Ctx>
int md32_get_state(const Ctx *c, uint8_t *out_state, uint64_t *out_n) {
  if (c->Nl % (64 * 8) != 0) return 0;
  for (size_t i = 0; i < Words; i++) store_be32(out_state + 4 * i, c->h[i]);
  *out_n = (static_cast<uint64_t>(c->Nh) << 32) | c->Nl;
  return 1;
}

// The one-shot form of a hash: a context on the stack, wiped afterwards.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t),
          int (*Final)(uint8_t *, Ctx *)>
uint8_t *one_shot(const uint8_t *data, size_t len, uint8_t *out) {
  Ctx ctx;
  Init(&ctx);
  Update(&ctx, data, len);
  Final(out, &ctx);
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  return out;
}

}  // namespace quzlc::digest
