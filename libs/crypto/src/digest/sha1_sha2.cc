// SHA-1 and SHA-2 (FIPS 180-4): streaming contexts, one-shots, transforms,
// chaining-state export/import and the choice of block routine.
#include "digest/internal.h"

using namespace quzlc::digest;

namespace quzlc::digest {

// The first test that passes wins, so the order is the preference. A processor with the SHA
// extensions, SSSE3 and AVX2 gets the hw routine, and the AVX2 one is reached only when the SHA
// extensions or SSSE3 are not reported. The last return needs no feature at all.
md32_block_fn choose_sha1(const uint32_t cap[4]) {
  if (cap_sha(cap) && cap_ssse3(cap)) return sha1_block_data_order_hw;
  if (cap_ssse3(cap) && cap_bmi1(cap) && cap_avx2(cap) && cap_bmi2(cap)) return sha1_block_data_order_avx2;
  // The AVX build is taken only where cap_intel also holds; other processors with AVX and SSSE3
  // fall through to the SSSE3 build.
  if (cap_avx(cap) && cap_ssse3(cap) && cap_intel(cap)) return sha1_block_data_order_avx;
  if (cap_ssse3(cap)) return sha1_block_data_order_ssse3;
  return sha1_block_data_order_nohw;
}

// Unlike choose_sha1, the SHA capability alone is enough for the hw routine here, and there is no
// AVX2 step: a processor with AVX2 but no SHA extensions ends up on the AVX or SSSE3 build.
md32_block_fn choose_sha256(const uint32_t cap[4]) {
  if (cap_sha(cap)) return sha256_block_data_order_hw;
  if (cap_avx(cap) && cap_ssse3(cap) && cap_intel(cap)) return sha256_block_data_order_avx;
  if (cap_ssse3(cap)) return sha256_block_data_order_ssse3;
  return sha256_block_data_order_nohw;
}

md64_block_fn choose_sha512(const uint32_t cap[4]) {
  // With BMI2's RORX the rounds beat the portable code on every maker's
  // processors, so unlike the AVX build this one is not kept to Intel.
  // The AVX-512VL build uses 128- and 256-bit registers only, so it goes by
  // AVX512VL alone and not by AVX512F, which the set-up always clears to keep
  // the 512-bit kernels out of use.
  if (cap_ssse3(cap) && cap_avx2(cap) && cap_bmi2(cap) && cap_avx512vl(cap)) return sha512_block_data_order_avx512;
  // Must come after the AVX-512VL test, whose conditions include all of these; the other way round
  // that build would never be chosen.
  if (cap_ssse3(cap) && cap_avx2(cap) && cap_bmi2(cap)) return sha512_block_data_order_avx2;
  if (cap_avx(cap) && cap_ssse3(cap) && cap_intel(cap)) return sha512_block_data_order_avx;
  // There is no SSSE3 step for the 64-bit hashes, so a processor with SSSE3 but neither AVX nor
  // AVX2 runs the portable code.
  return sha512_block_data_order_nohw;
}

}  // namespace quzlc::digest

// The choice is made anew for every call from the current capability vector.
void sha1_block_data_order(uint32_t *state, const uint8_t *data, size_t num) {
  choose_sha1(ZIDUVUD_ia32cap_P)(state, data, num);
}
void sha256_block_data_order(uint32_t *state, const uint8_t *data, size_t num) {
  choose_sha256(ZIDUVUD_ia32cap_P)(state, data, num);
}
void sha512_block_data_order(uint64_t *state, const uint8_t *data, size_t num) {
  choose_sha512(ZIDUVUD_ia32cap_P)(state, data, num);
}

// Finishes the hashes that use 32-bit words: a 0x80 byte, zeros, then the 64-bit bit count in the
// last eight bytes. Nh and Nl are the high and low halves of that count, and h is left holding the
// final chaining value for the caller to serialise.
void crypto_md32_final(md32_block_fn block, uint32_t *h, uint8_t *data, size_t block_size, uint32_t *num,
                       uint32_t Nh, uint32_t Nl, int is_big_endian) {
  size_t n = *num;
  // A full buffer must already have been hashed by the update step. This guarantees room for the
  // 0x80 byte that follows.
  QUZLC_CHECK(n < block_size);
  data[n] = 0x80;
  n++;
  // The count needs eight free bytes. With 64-byte blocks, 55 buffered bytes become 56 after the
  // marker and still fit; 56 become 57, so this block is zero-filled and hashed, and the count
  // goes into a second one.
  if (n > block_size - 8) {
    memset(data + n, 0, block_size - n);
    n = 0;
    block(h, data, 1);
  }
  // n is at most block_size - 8 here, either because the test above failed or because n was reset
  // to 0, so the length cannot wrap.
  memset(data + n, 0, block_size - 8 - n);
  // Byte order decides which half comes first as well as the order inside each half: big-endian
  // writes Nh then Nl, little-endian Nl then Nh.
  if (is_big_endian) {
    quzlc::digest::store_be32(data + block_size - 8, Nh);
    quzlc::digest::store_be32(data + block_size - 4, Nl);
  } else {
    store_le32(data + block_size - 8, Nl);
    store_le32(data + block_size - 4, Nh);
  }
  block(h, data, 1);
  *num = 0;
  // Drops the last message bytes from the context once they have been hashed.
  memset(data, 0, block_size);
}

// ---- SHA-1 ----

int SHA1_Init(SHA1_CONTEXT *sha) { return md32_init<5>(sha, kMd32Iv); }

int SHA1_Update(SHA1_CONTEXT *c, const void *data, size_t len) {
  md32_update(sha1_block_data_order, c->h, &c->Nl, &c->Nh, c->data, &c->num, data, len);
  return 1;
}

int SHA1_Final(uint8_t *out, SHA1_CONTEXT *c) {
  crypto_md32_final(sha1_block_data_order, c->h, c->data, SHA_CBLOCK, &c->num, c->Nh, c->Nl, 1);
  for (int i = 0; i < 5; i++) quzlc::digest::store_be32(out + 4 * i, c->h[i]);
  return 1;
}

uint8_t *SHA1(const uint8_t *data, size_t len, uint8_t *out) {
  return one_shot<SHA1_CONTEXT, SHA1_Init, SHA1_Update, SHA1_Final>(data, len, out);
}

void SHA1_Transform(SHA1_CONTEXT *c, const uint8_t *block) { sha1_block_data_order(c->h, block, 1); }

// state is the serialised chaining value and n the message length it stands for. The template
// argument 5 is the number of chaining words and must match the one in SHA1_get_state.
int SHA1_Init_from_state(SHA1_CONTEXT *sha, const uint8_t *state, uint64_t n) {
  return md32_init_from_state<5>(sha, state, n);
}

int SHA1_get_state(SHA1_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n) {
  return md32_get_state<5>(ctx, out_state, out_n);
}

// ---- SHA-224 / SHA-256 ----

static const uint32_t kSha224Iv[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                      0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
static const uint32_t kSha256Iv[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                      0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// SHA-224 is SHA-256 with other starting words and a shorter output. md_len records which of the
// two this context is, and sha256_final_impl later checks it.
int SHA224_Init(SHA256_CONTEXT *sha) {
  memset(sha, 0, sizeof(*sha));
  memcpy(sha->h, kSha224Iv, sizeof(kSha224Iv));
  sha->md_len = SHA224_DIGEST_LENGTH;
  return 1;
}

int SHA256_Init(SHA256_CONTEXT *sha) {
  memset(sha, 0, sizeof(*sha));
  memcpy(sha->h, kSha256Iv, sizeof(kSha256Iv));
  sha->md_len = SHA256_DIGEST_LENGTH;
  return 1;
}

int SHA256_Update(SHA256_CONTEXT *c, const void *data, size_t len) {
  md32_update(sha256_block_data_order, c->h, &c->Nl, &c->Nh, c->data, &c->num, data, len);
  return 1;
}
// Input handling does not depend on the digest length, so both variants share one path. The
// separate name gives one_shot a matching trio of functions.
int SHA224_Update(SHA256_CONTEXT *c, const void *data, size_t len) { return SHA256_Update(c, data, len); }

int sha256_final_impl(uint8_t *out, size_t md_len, SHA256_CONTEXT *c) {
  crypto_md32_final(sha256_block_data_order, c->h, c->data, SHA256_CBLOCK, &c->num, c->Nh, c->Nl, 1);
  // Refuses a context that was set up for the other variant, for example SHA256_Init followed by
  // SHA224_Final. The padding has already run by then, so the context is used up even though 0 is
  // returned and out is not written.
  if (c->md_len != md_len) return 0;
  QUZLC_CHECK(md_len % 4 == 0);
  // SHA-224 writes 28 / 4 = 7 words and SHA-256 writes 32 / 4 = 8. The eighth chaining word is
  // simply left out for SHA-224.
  const size_t words = md_len / 4;
  for (size_t i = 0; i < words; i++) quzlc::digest::store_be32(out + 4 * i, c->h[i]);
  return 1;
}

int SHA224_Final(uint8_t *out, SHA256_CONTEXT *c) { return sha256_final_impl(out, SHA224_DIGEST_LENGTH, c); }
int SHA256_Final(uint8_t *out, SHA256_CONTEXT *c) { return sha256_final_impl(out, SHA256_DIGEST_LENGTH, c); }

uint8_t *SHA224(const uint8_t *data, size_t len, uint8_t *out) {
  return one_shot<SHA256_CONTEXT, SHA224_Init, SHA224_Update, SHA224_Final>(data, len, out);
}

uint8_t *SHA256(const uint8_t *data, size_t len, uint8_t *out) {
  return one_shot<SHA256_CONTEXT, SHA256_Init, SHA256_Update, SHA256_Final>(data, len, out);
}

void SHA256_Transform(SHA256_CONTEXT *c, const uint8_t *block) { sha256_block_data_order(c->h, block, 1); }

// Works on a bare state array with no context, so there is no buffering, length count or padding;
// data must hold num_blocks whole 64-byte blocks.
void SHA256_TransformBlocks(uint32_t state[8], const uint8_t *data, size_t num_blocks) {
  sha256_block_data_order(state, data, num_blocks);
}

// The chaining state does not say which variant it belongs to, so the caller's md_len is recorded
// here. Without it the length check in sha256_final_impl would fail.
static int sha256_init_from_state(SHA256_CONTEXT *sha, uint32_t md_len, const uint8_t *state, uint64_t n) {
  if (!md32_init_from_state<8>(sha, state, n)) return 0;
  sha->md_len = md_len;
  return 1;
}

int SHA224_Init_from_state(SHA256_CONTEXT *sha, const uint8_t *state, uint64_t n) {
  return sha256_init_from_state(sha, SHA224_DIGEST_LENGTH, state, n);
}
int SHA256_Init_from_state(SHA256_CONTEXT *sha, const uint8_t *state, uint64_t n) {
  return sha256_init_from_state(sha, SHA256_DIGEST_LENGTH, state, n);
}
// Exports all eight chaining words, not the seven that make up a SHA-224 digest, because hashing
// cannot resume from a truncated state.
int SHA224_get_state(SHA256_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n) {
  return md32_get_state<8>(ctx, out_state, out_n);
}
int SHA256_get_state(SHA256_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n) {
  return md32_get_state<8>(ctx, out_state, out_n);
}

// ---- SHA-384 / SHA-512 / SHA-512/224 / SHA-512/256 ----

static const uint64_t kSha384Iv[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                      0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                      0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
static const uint64_t kSha512Iv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                      0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                      0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
static const uint64_t kSha512_224Iv[8] = {0x8c3d37c819544da2ull, 0x73e1996689dcd4d6ull, 0x1dfab7ae32ff9c82ull,
                                          0x679dd514582f9fcfull, 0x0f6d2b697bd44da8ull, 0x77e36f7304c48942ull,
                                          0x3f9d85a86a1d36c8ull, 0x1112e6ad91d692a1ull};
static const uint64_t kSha512_256Iv[8] = {0x22312194fc2bf72cull, 0x9f555fa3c84c64c2ull, 0x2393b86b6f53b151ull,
                                          0x963877195940eabdull, 0x96283ee2a88effe3ull, 0xbe5e1e2553863992ull,
                                          0x2b0199fc2c85b8aaull, 0x0eb72ddc81c52ca2ull};

// Common set-up for the four 64-bit variants, which differ just in starting words and md_len.
// Clearing the whole context also sets the bit count and the buffered-byte count to zero.
static int sha512_init_with(SHA512_CONTEXT *sha, const uint64_t iv[8], uint32_t md_len) {
  memset(sha, 0, sizeof(*sha));
  memcpy(sha->h, iv, sizeof(sha->h));
  sha->md_len = md_len;
  return 1;
}

int SHA384_Init(SHA512_CONTEXT *sha) { return sha512_init_with(sha, kSha384Iv, SHA384_DIGEST_LENGTH); }
int SHA512_Init(SHA512_CONTEXT *sha) { return sha512_init_with(sha, kSha512Iv, SHA512_DIGEST_LENGTH); }
int SHA512_224_Init(SHA512_CONTEXT *sha) {
  return sha512_init_with(sha, kSha512_224Iv, SHA512_224_DIGEST_LENGTH);
}
int SHA512_256_Init(SHA512_CONTEXT *sha) {
  return sha512_init_with(sha, kSha512_256Iv, SHA512_256_DIGEST_LENGTH);
}

int SHA512_Update(SHA512_CONTEXT *c, const void *in_data, size_t len) {
  // Leaves early so that a null pointer with length 0 never reaches memcpy.
  if (len == 0) return 1;
  const uint8_t *data = static_cast<const uint8_t *>(in_data);
  // The bit count is 128 bits wide, in Nh and Nl. Shifting len left by three loses its top three
  // bits, which the shift by 61 below adds to Nh instead.
  uint64_t l = c->Nl + ((static_cast<uint64_t>(len)) << 3);
  // Unsigned wrap-around shows as a smaller sum. With Nl = 2^64 - 8 and len = 2, adding 16 gives
  // 8, which is below the old Nl, so one is carried into Nh.
  if (l < c->Nl) c->Nh++;
  c->Nh += static_cast<uint64_t>(len) >> 61;
  c->Nl = l;
  uint8_t *p = c->p;
  // Buffered bytes come first in the message, so they must be completed and hashed before any
  // block is taken straight from the input. With num = 100 and len = 300, 28 bytes fill the
  // buffer, 256 are hashed directly and 16 are kept.
  if (c->num != 0) {
    size_t n = SHA512_CBLOCK - c->num;
    if (len < n) {
      memcpy(p + c->num, data, len);
      c->num += static_cast<uint32_t>(len);
      return 1;
    }
    memcpy(p + c->num, data, n);
    c->num = 0;
    len -= n;
    data += n;
    sha512_block_data_order(c->h, p, 1);
  }
  if (len >= SHA512_CBLOCK) {
    // Whole blocks are hashed from the caller's memory without a copy. data has to move on before
    // len is reduced, since the step is computed from the old len.
    sha512_block_data_order(c->h, data, len / SHA512_CBLOCK);
    data += len - len % SHA512_CBLOCK;
    len %= SHA512_CBLOCK;
  }
  // At most 127 bytes remain, so num stays below the block size, which sha512_final_impl relies on
  // when it writes its marker byte.
  if (len != 0) {
    memcpy(p, data, len);
    c->num = static_cast<uint32_t>(len);
  }
  return 1;
}
int SHA384_Update(SHA512_CONTEXT *c, const void *data, size_t len) { return SHA512_Update(c, data, len); }
int SHA512_224_Update(SHA512_CONTEXT *c, const void *data, size_t len) { return SHA512_Update(c, data, len); }
int SHA512_256_Update(SHA512_CONTEXT *c, const void *data, size_t len) { return SHA512_Update(c, data, len); }

void SHA512_Transform(SHA512_CONTEXT *c, const uint8_t *block) { sha512_block_data_order(c->h, block, 1); }

int sha512_final_impl(uint8_t *out, size_t md_len, SHA512_CONTEXT *sha) {
  uint8_t *p = sha->p;
  size_t n = sha->num;
  p[n] = 0x80;
  n++;
  // The 128-bit count needs 16 bytes. With 111 buffered bytes the marker brings n to 112 and
  // everything fits in one block; with 112 it becomes 113 and a second block is needed.
  if (n > SHA512_CBLOCK - 16) {
    memset(p + n, 0, SHA512_CBLOCK - n);
    n = 0;
    sha512_block_data_order(sha->h, p, 1);
  }
  memset(p + n, 0, SHA512_CBLOCK - 16 - n);
  quzlc::digest::store_be64(p + SHA512_CBLOCK - 16, sha->Nh);
  quzlc::digest::store_be64(p + SHA512_CBLOCK - 8, sha->Nl);
  sha512_block_data_order(sha->h, p, 1);
  // This test comes after the padding, so a call with a null out still changes the context before
  // it returns 0.
  if (out == nullptr) return 0;
  // The SHA-512/224 length of 28 bytes is the one accepted length that is not a whole number of
  // 64-bit words.
  QUZLC_CHECK(md_len % 8 == 0 || md_len == SHA512_224_DIGEST_LENGTH);
  const size_t words = md_len / 8;
  for (size_t i = 0; i < words; i++) quzlc::digest::store_be64(out + 8 * i, sha->h[i]);
  // 28 / 8 gives three whole words, or 24 bytes. The remaining four are the high half of h[3],
  // which is why the word is first serialised into a temporary: storing it directly would write
  // four bytes past the digest.
  if (md_len == SHA512_224_DIGEST_LENGTH) {
    uint8_t last[8];
    quzlc::digest::store_be64(last, sha->h[3]);
    memcpy(out + 24, last, 4);
  }
  return 1;
}

// Takes the length from the context, so the number of bytes written follows the Init call that was
// used. The other three finals insist on their own length instead.
int SHA512_Final(uint8_t *out, SHA512_CONTEXT *sha) { return sha512_final_impl(out, sha->md_len, sha); }
int SHA384_Final(uint8_t *out, SHA512_CONTEXT *sha) {
  QUZLC_CHECK(sha->md_len == SHA384_DIGEST_LENGTH);
  return sha512_final_impl(out, SHA384_DIGEST_LENGTH, sha);
}
int SHA512_224_Final(uint8_t *out, SHA512_CONTEXT *sha) {
  QUZLC_CHECK(sha->md_len == SHA512_224_DIGEST_LENGTH);
  return sha512_final_impl(out, SHA512_224_DIGEST_LENGTH, sha);
}
int SHA512_256_Final(uint8_t *out, SHA512_CONTEXT *sha) {
  QUZLC_CHECK(sha->md_len == SHA512_256_DIGEST_LENGTH);
  return sha512_final_impl(out, SHA512_256_DIGEST_LENGTH, sha);
}

// Token pasting builds the Init, Update and Final names from X, so each variant needs all three
// functions under exactly that naming pattern.
#define SHA512_ONESHOT(X)                                                    \
  uint8_t *X(const uint8_t *data, size_t len, uint8_t *out) {                \
    return one_shot<SHA512_CONTEXT, X##_Init, X##_Update, X##_Final>(data, len, out); \
  }
SHA512_ONESHOT(SHA384)
SHA512_ONESHOT(SHA512)
SHA512_ONESHOT(SHA512_224)
SHA512_ONESHOT(SHA512_256)
#undef SHA512_ONESHOT

static int sha512_init_from_state(SHA512_CONTEXT *sha, uint32_t md_len, const uint8_t *state, uint64_t n) {
  // n counts bits and must fall on a block boundary, a multiple of 1024, because the state carries
  // no partly filled buffer.
  if (n % (SHA512_CBLOCK * 8) != 0) return 0;
  memset(sha, 0, sizeof(*sha));
  sha->md_len = md_len;
  for (int i = 0; i < 8; i++) sha->h[i] = quzlc::digest::load_be64(state + 8 * i);
  sha->Nl = n;
  sha->Nh = 0;
  return 1;
}

static int sha512_get_state(SHA512_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n) {
  // The exported length is a single 64-bit value, so a context with a non-zero high half is
  // refused along with one that stands in the middle of a block. On refusal neither output is
  // written.
  if (ctx->Nl % (SHA512_CBLOCK * 8) != 0 || ctx->Nh != 0) return 0;
  for (int i = 0; i < 8; i++) quzlc::digest::store_be64(out_state + 8 * i, ctx->h[i]);
  *out_n = ctx->Nl;
  return 1;
}

// LEN matters just for the import, where it restores md_len; the export is the same 64-byte state
// for each variant.
#define SHA512_STATE_FUNCS(X, LEN)                                              \
  int X##_Init_from_state(SHA512_CONTEXT *sha, const uint8_t *state, uint64_t n) { \
    return sha512_init_from_state(sha, LEN, state, n);                          \
  }                                                                             \
  int X##_get_state(SHA512_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n) { \
    return sha512_get_state(ctx, out_state, out_n);                             \
  }
SHA512_STATE_FUNCS(SHA384, SHA384_DIGEST_LENGTH)
SHA512_STATE_FUNCS(SHA512, SHA512_DIGEST_LENGTH)
SHA512_STATE_FUNCS(SHA512_224, SHA512_224_DIGEST_LENGTH)
SHA512_STATE_FUNCS(SHA512_256, SHA512_256_DIGEST_LENGTH)
#undef SHA512_STATE_FUNCS
