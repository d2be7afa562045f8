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

}  // namespace quzlc::digest
