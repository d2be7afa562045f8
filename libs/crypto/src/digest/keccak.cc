// The Keccak sponge (FIPS 202): SHA-3, SHAKE, Keccak-256 and the four-way
// SHAKE interface.
#include "digest/internal.h"

using namespace quzlc::digest;

namespace quzlc::digest {
// Hashes and expands data over a 25-lane Keccak state, for one input per context or four in
// lockstep. A streaming context collects partial blocks in ctx->buf; KeccakSponge_AbsorbFinal then
// pads and permutes, and Keccak1600_Squeeze reads the output, after which ctx->state refuses more
// input. An init call has to come first, since it fixes the rate and pad byte that later calls
// take from the context. The four-way functions keep no buffer: they take whole inputs of equal
// length in one call. CPU capability bits select the permutation kernels at run time.
bool keccak_x4_uses_avx2(const uint32_t cap[4]) { return cap_avx2(cap); }
}  // namespace quzlc::digest

static uint64_t *lanes(KECCAK1600_CONTEXT *ctx) { return &ctx->A[0][0]; }

// Both bits are needed: the kernel is compiled for BMI1 and BMI2 together, and a processor with
// only one of them would fault on the other's instructions.
static bool keccak_uses_bmi() { return cap_bmi1(ZIDUVUD_ia32cap_P) && cap_bmi2(ZIDUVUD_ia32cap_P); }

void KeccakF1600(uint64_t A[25]) {
  if (keccak_uses_bmi()) {
    sha3_keccak_f1600_bmi(A, iotas);
  } else {
    sha3_keccak_f1600(A, iotas);
  }
}

// The AVX2 kernel takes the four states as one run of 100 lanes, state k starting at lane 25 * k,
// so ctx->A has to stay contiguous. The fallback permutes them one after another with the same
// result.
static void keccak_x4_permute(KECCAK1600_CONTEXT_x4 *ctx) {
  if (keccak_x4_uses_avx2(ZIDUVUD_ia32cap_P)) {
    sha3_keccak4_f1600_alt(&ctx->A[0][0], iotas, keccak_rho8, keccak_rho56);
  } else {
    for (int k = 0; k < 4; k++) sha3_keccak_f1600(ctx->A[k], iotas);
  }
}

static void xor_block(uint64_t *A, const uint8_t *in, size_t r) {
  for (size_t i = 0; i < r / 8; i++) A[i] ^= load_le64(in + 8 * i);
}

// Absorbs whole blocks only and returns the count of trailing bytes it did not consume; the caller
// has to keep those. With len 300 and r 136 it absorbs 272 bytes and returns 28.
size_t Keccak1600_Absorb(uint64_t A[25], const uint8_t *data, size_t len, size_t r) {
  QUZLC_CHECK(r < (25 * sizeof(A[0])) && (r % 8) == 0);
  // The rates of SHA-3 and SHAKE go through the kernel that keeps the state
  // in registers across blocks; any other rate block by block.
  if (r == 72 || r == 104 || r == 136 || r == 144 || r == 168) {
    return keccak_uses_bmi() ? sha3_keccak_absorb_bmi(A, iotas, data, len, r)
                             : sha3_keccak_absorb(A, iotas, data, len, r);
  }
  while (len >= r) {
    // A zero rate passes the first check, and len >= 0 would then hold forever, so it is caught
    // here.
    QUZLC_CHECK(r <= SHA3_MAX_BLOCKSIZE && r != 0);
    xor_block(A, data, r);
    KeccakF1600(A);
    data += r;
    len -= r;
  }
  return len;
}

// Permutes between blocks but not after the last one. A caller that continues the same output
// therefore passes a nonzero permute_first, or it would read the same block again.
void Keccak1600_Squeeze(uint64_t A[25], uint8_t *out, size_t len, size_t r, int permute_first) {
  QUZLC_CHECK(r < (25 * sizeof(A[0])) && (r % 8) == 0);
  if (len == 0) return;
  QUZLC_CHECK(r != 0);
  bool next = permute_first != 0;
  while (len != 0) {
    if (next) KeccakF1600(A);
    next = true;
    const size_t n = len < r ? len : r;
    QUZLC_CHECK(n <= SHA3_MAX_BLOCKSIZE);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) store_le64(out + i, A[i / 8]);
    // A length that is not a multiple of 8 ends inside a lane. For 28 bytes the loop stores three
    // lanes, stops at i = 24, and the first 4 bytes of lane 3 are copied through tmp.
    if (i < n) {
      uint8_t tmp[8];
      store_le64(tmp, A[i / 8]);
      memcpy(out + i, tmp, n - i);
    }
    out += n;
    len -= n;
  }
}

void KeccakSponge_Reset(KECCAK1600_CONTEXT *ctx) {
  memset(ctx->A, 0, sizeof(ctx->A));
  ctx->buf_load = 0;
  ctx->state = KECCAK1600_STATE_ABSORB;
}

// Keeps buf_load below the rate on return, which leaves the final padding at least one free byte.
// Input is refused once output has started or when no rate is set.
int KeccakSponge_Absorb(KECCAK1600_CONTEXT *ctx, const void *in, size_t len) {
  if (ctx->state == KECCAK1600_STATE_SQUEEZE || ctx->state == KECCAK1600_STATE_FINAL) return 0;
  const size_t r = ctx->block_size;
  if (r == 0) return 0;
  const uint8_t *data = static_cast<const uint8_t *>(in);
  if (ctx->buf_load != 0) {
    // Tops up the pending block first, so bytes enter the state in order. With a rate of 136, 100
    // bytes pending and 50 new ones, 36 complete the block and the other 14 become the new pending
    // bytes.
    const size_t n = r - ctx->buf_load;
    if (len < n) {
      memcpy(ctx->buf + ctx->buf_load, data, len);
      ctx->buf_load += len;
      return 1;
    }
    memcpy(ctx->buf + ctx->buf_load, data, n);
    data += n;
    len -= n;
    Keccak1600_Absorb(lanes(ctx), ctx->buf, r, r);
    ctx->buf_load = 0;
  }
  const size_t rem = Keccak1600_Absorb(lanes(ctx), data, len, r);
  if (rem != 0) {
    memcpy(ctx->buf, data + len - rem, rem);
    ctx->buf_load = rem;
  }
  return 1;
}

// Pads and absorbs the last block but leaves ctx->state alone; the callers set it after squeezing.
// The state is already permuted on return, so the first output block can be read directly.
int KeccakSponge_AbsorbFinal(KECCAK1600_CONTEXT *ctx) {
  if (ctx->state == KECCAK1600_STATE_SQUEEZE || ctx->state == KECCAK1600_STATE_FINAL) return 0;
  const size_t r = ctx->block_size;
  if (r == 0) return 0;
  const size_t num = ctx->buf_load;
  // Clears what earlier blocks left behind the pending bytes; it has to run before the pad byte is
  // written.
  memset(ctx->buf + num, 0, r - num);
  ctx->buf[num] = ctx->pad;
  // OR rather than assignment, because with r - 1 bytes pending this is the same byte that just
  // received the pad.
  ctx->buf[r - 1] |= 0x80;
  Keccak1600_Absorb(lanes(ctx), ctx->buf, r, r);
  ctx->buf_load = 0;
  return 1;
}

// ---- SHA-3 ----

int SHA3_Init(KECCAK1600_CONTEXT *ctx, size_t bit_len) {
  if (ctx == nullptr) return 0;
  if (bit_len != 224 && bit_len != 256 && bit_len != 384 && bit_len != 512) return 0;
  KeccakSponge_Reset(ctx);
  // The capacity is twice the digest length, and the rate is what remains of the 1600 bits: for
  // 256, (1600 - 512) / 8 = 136 bytes. The four sizes give 144, 136, 104 and 72, which all have a
  // dedicated absorbing kernel.
  ctx->block_size = (1600 - 2 * bit_len) / 8;
  ctx->md_size = bit_len / 8;
  ctx->pad = SHA3_PAD_CHAR;
  return 1;
}

int SHA3_Update(KECCAK1600_CONTEXT *ctx, const void *data, size_t len) {
  if (ctx == nullptr) return 0;
  if (data == nullptr && len != 0) return 0;
  if (len == 0) return 1;
  return KeccakSponge_Absorb(ctx, data, len);
}

int SHA3_Final(uint8_t *md, KECCAK1600_CONTEXT *ctx) {
  if (md == nullptr || ctx == nullptr) return 0;
  if (ctx->md_size == 0) return 1;
  if (!KeccakSponge_AbsorbFinal(ctx)) return 0;
  // ctx->state doubles as permute_first, so KECCAK1600_STATE_ABSORB has to be zero: the padding
  // step has just permuted.
  Keccak1600_Squeeze(lanes(ctx), md, ctx->md_size, ctx->block_size, ctx->state);
  ctx->state = KECCAK1600_STATE_FINAL;
  return 1;
}

// Generates the streaming trio and the one-shot function for one digest size. The one-shot returns
// out, or null if a step failed, and wipes its context in both cases.
#define SHA3_FUNCS(B)                                                                           \
  int SHA3_##B##_Init(KECCAK1600_CONTEXT *ctx) { return SHA3_Init(ctx, B); }                    \
  int SHA3_##B##_Update(KECCAK1600_CONTEXT *ctx, const void *data, size_t len) {                \
    return SHA3_Update(ctx, data, len);                                                         \
  }                                                                                             \
  int SHA3_##B##_Final(uint8_t *md, KECCAK1600_CONTEXT *ctx) { return SHA3_Final(md, ctx); }    \
  uint8_t *SHA3_##B(const uint8_t *data, size_t len, uint8_t *out) {                            \
    KECCAK1600_CONTEXT ctx;                                                                     \
    uint8_t *result = out;                                                                      \
    if (!SHA3_Init(&ctx, B) || !SHA3_Update(&ctx, data, len) || !SHA3_Final(out, &ctx)) result = nullptr; \
    ZIDUVUD_cleanse(&ctx, sizeof(ctx));                                                         \
    return result;                                                                              \
  }
SHA3_FUNCS(224)
SHA3_FUNCS(256)
SHA3_FUNCS(384)
SHA3_FUNCS(512)
#undef SHA3_FUNCS

// ---- SHAKE ----

int SHAKE_Init(KECCAK1600_CONTEXT *ctx, size_t block_size) {
  if (ctx == nullptr) return 0;
  if (block_size != SHAKE128_BLOCKSIZE && block_size != SHAKE256_BLOCKSIZE) return 0;
  KeccakSponge_Reset(ctx);
  ctx->block_size = block_size;
  // The output length is not known yet; SHAKE_Final and SHAKE_Squeeze set it on each call.
  ctx->md_size = 0;
  ctx->pad = SHAKE_PAD_CHAR;
  return 1;
}

int SHAKE_Absorb(KECCAK1600_CONTEXT *ctx, const void *data, size_t len) { return SHA3_Update(ctx, data, len); }

// Ends the stream with a single output. It fails after SHAKE_Squeeze has produced bytes, because
// the padding step refuses that state.
int SHAKE_Final(uint8_t *md, KECCAK1600_CONTEXT *ctx, size_t len) {
  if (ctx == nullptr || md == nullptr) return 0;
  ctx->md_size = len;
  if (len == 0) return 1;
  if (!KeccakSponge_AbsorbFinal(ctx)) return 0;
  Keccak1600_Squeeze(lanes(ctx), md, len, ctx->block_size, ctx->state);
  ctx->state = KECCAK1600_STATE_FINAL;
  return 1;
}

// Can be called repeatedly, and the pieces join into one continuous output whatever their lengths.
// The first call that asks for bytes pads the input. From then on buf_load counts unread output at
// the end of ctx->buf, no longer pending input.
int SHAKE_Squeeze(uint8_t *md, KECCAK1600_CONTEXT *ctx, size_t len) {
  if (ctx == nullptr || md == nullptr) return 0;
  ctx->md_size = len;
  if (len == 0) return 1;
  if (ctx->state == KECCAK1600_STATE_FINAL) return 0;
  if (ctx->state == KECCAK1600_STATE_ABSORB) {
    if (!KeccakSponge_AbsorbFinal(ctx)) return 0;
  }
  const size_t r = ctx->block_size;
  if (ctx->buf_load != 0) {
    // Unread bytes sit at the end of the block. After 64 bytes of a 168-byte block were handed
    // out, buf_load is 104 and reading resumes at offset 64.
    const uint8_t *left = ctx->buf + r - ctx->buf_load;
    if (len <= ctx->buf_load) {
      memcpy(md, left, len);
      ctx->buf_load -= len;
      return 1;
    }
    memcpy(md, left, ctx->buf_load);
    md += ctx->buf_load;
    len -= ctx->buf_load;
    ctx->buf_load = 0;
  }
  if (len > r) {
    // Whole blocks go straight to the caller without passing through ctx->buf. For len 400 and r
    // 168 that is 336 bytes, and the last 64 come from a buffered block.
    const size_t whole = len - len % r;
    Keccak1600_Squeeze(lanes(ctx), md, whole, r, ctx->state);
    ctx->state = KECCAK1600_STATE_SQUEEZE;
    md += whole;
    len -= whole;
  }
  if (len > 0) {
    Keccak1600_Squeeze(lanes(ctx), ctx->buf, r, r, ctx->state);
    memcpy(md, ctx->buf, len);
    ctx->buf_load = r - len;
    ctx->state = KECCAK1600_STATE_SQUEEZE;
  }
  return 1;
}

static uint8_t *shake_oneshot(size_t rate, const uint8_t *data, size_t in_len, uint8_t *out, size_t out_len) {
  KECCAK1600_CONTEXT ctx;
  uint8_t *result = out;
  if (!SHAKE_Init(&ctx, rate) || !SHAKE_Absorb(&ctx, data, in_len) || !SHAKE_Final(out, &ctx, out_len)) {
    result = nullptr;
  }
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  return result;
}

uint8_t *SHAKE128(const uint8_t *data, size_t in_len, uint8_t *out, size_t out_len) {
  return shake_oneshot(SHAKE128_BLOCKSIZE, data, in_len, out, out_len);
}
uint8_t *SHAKE256(const uint8_t *data, size_t in_len, uint8_t *out, size_t out_len) {
  return shake_oneshot(SHAKE256_BLOCKSIZE, data, in_len, out, out_len);
}

// ---- Four-way SHAKE ----

int Keccak1600_Absorb_once_x4(KECCAK1600_CONTEXT_x4 *ctx, const void *in0, const void *in1, const void *in2,
                              const void *in3, size_t len, size_t r, uint8_t pad) {
  // Bounds the stack blocks below, which are sized for the largest rate.
  QUZLC_CHECK(r <= SHA3_MAX_BLOCKSIZE);
  const uint8_t *in[4] = {static_cast<const uint8_t *>(in0), static_cast<const uint8_t *>(in1),
                          static_cast<const uint8_t *>(in2), static_cast<const uint8_t *>(in3)};
  while (len >= r) {
    QUZLC_CHECK(r % 8 == 0 && r != 0);
    for (int k = 0; k < 4; k++) {
      xor_block(ctx->A[k], in[k], r);
      in[k] += r;
    }
    keccak_x4_permute(ctx);
    len -= r;
  }
  // The padded last block is only XORed in, not permuted: Keccak1600_Squeezeblocks_x4 permutes
  // before each block it writes. An input that is an exact multiple of the rate still gets this
  // block, holding padding alone.
  uint8_t blocks[4][SHA3_MAX_BLOCKSIZE];
  memset(blocks, 0, sizeof(blocks));
  for (int k = 0; k < 4; k++) {
    if (len != 0) memcpy(blocks[k], in[k], len);
    blocks[k][len] ^= pad;
    blocks[k][r - 1] ^= 0x80;
    for (size_t i = 0; i < r / 8; i++) ctx->A[k][i] ^= load_le64(blocks[k] + 8 * i);
  }
  ZIDUVUD_cleanse(blocks, sizeof(blocks));
  return 1;
}

// Writes blks * r bytes to each output, so the buffers have to hold whole blocks. Further calls
// continue the stream.
int Keccak1600_Squeezeblocks_x4(KECCAK1600_CONTEXT_x4 *ctx, uint8_t *out0, uint8_t *out1, uint8_t *out2,
                                uint8_t *out3, size_t blks, size_t r) {
  uint8_t *out[4] = {out0, out1, out2, out3};
  while (blks--) {
    keccak_x4_permute(ctx);
    for (int k = 0; k < 4; k++) {
      for (size_t i = 0; i < r / 8; i++) store_le64(out[k] + 8 * i, ctx->A[k][i]);
      out[k] += r;
    }
  }
  return 1;
}

// Absorbing XORs into the lanes, so it needs this zeroed state first.
int SHAKE128_Init_x4(KECCAK1600_CONTEXT_x4 *ctx) {
  memset(ctx, 0, sizeof(*ctx));
  return 1;
}

int SHAKE128_Absorb_once_x4(KECCAK1600_CONTEXT_x4 *ctx, const void *in0, const void *in1, const void *in2,
                            const void *in3, size_t len) {
  return Keccak1600_Absorb_once_x4(ctx, in0, in1, in2, in3, len, SHAKE128_BLOCKSIZE, SHAKE_PAD_CHAR);
}

int SHAKE128_Squeezeblocks_x4(uint8_t *out0, uint8_t *out1, uint8_t *out2, uint8_t *out3,
                              KECCAK1600_CONTEXT_x4 *ctx, size_t blks) {
  return Keccak1600_Squeezeblocks_x4(ctx, out0, out1, out2, out3, blks, SHAKE128_BLOCKSIZE);
}

int SHAKE256_x4(const uint8_t *in0, const uint8_t *in1, const uint8_t *in2, const uint8_t *in3, size_t in_len,
                uint8_t *out0, uint8_t *out1, uint8_t *out2, uint8_t *out3, size_t out_len) {
  KECCAK1600_CONTEXT_x4 ctx;
  memset(&ctx, 0, sizeof(ctx));
  Keccak1600_Absorb_once_x4(&ctx, in0, in1, in2, in3, in_len, SHAKE256_BLOCKSIZE, SHAKE_PAD_CHAR);
  const size_t blks = out_len / SHAKE256_BLOCKSIZE;
  Keccak1600_Squeezeblocks_x4(&ctx, out0, out1, out2, out3, blks, SHAKE256_BLOCKSIZE);
  const size_t rest = out_len % SHAKE256_BLOCKSIZE;
  // The block squeezer cannot write a partial block, so the tail goes through tmp. For 300 bytes
  // at a rate of 136, two blocks fill 272 bytes and 28 are copied from a third.
  if (rest != 0) {
    uint8_t tmp[4][SHAKE256_BLOCKSIZE];
    Keccak1600_Squeezeblocks_x4(&ctx, tmp[0], tmp[1], tmp[2], tmp[3], 1, SHAKE256_BLOCKSIZE);
    const size_t off = blks * SHAKE256_BLOCKSIZE;
    memcpy(out0 + off, tmp[0], rest);
    memcpy(out1 + off, tmp[1], rest);
    memcpy(out2 + off, tmp[2], rest);
    memcpy(out3 + off, tmp[3], rest);
    ZIDUVUD_cleanse(tmp, sizeof(tmp));
  }
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  return 1;
}

// ---- Keccak-256 ----

int Keccak256_Init(KECCAK1600_CONTEXT *ctx) {
  if (ctx == nullptr) return 0;
  KeccakSponge_Reset(ctx);
  // Same rate as SHA3-256; the two differ in the pad byte, so their digests differ for the same
  // input.
  ctx->block_size = 136;
  ctx->md_size = KECCAK256_DIGEST_LENGTH;
  ctx->pad = KECCAK_PAD_CHAR;
  return 1;
}

int Keccak256_Update(KECCAK1600_CONTEXT *ctx, const void *data, size_t len) {
  if (ctx == nullptr) return 0;
  if (data == nullptr && len != 0) return 0;
  if (ctx->block_size == 0) return 0;
  if (len == 0) return 1;
  return KeccakSponge_Absorb(ctx, data, len);
}

// The shared final step works here because digest length, rate and pad byte all come from the
// context.
int Keccak256_Final(uint8_t *out, KECCAK1600_CONTEXT *ctx) { return SHA3_Final(out, ctx); }

uint8_t *Keccak256(const uint8_t *data, size_t len, uint8_t *out) {
  KECCAK1600_CONTEXT ctx;
  uint8_t *result = out;
  if (!Keccak256_Init(&ctx) || !Keccak256_Update(&ctx, data, len) || !Keccak256_Final(out, &ctx)) result = nullptr;
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  return result;
}
