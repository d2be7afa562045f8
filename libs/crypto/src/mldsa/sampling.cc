// ML-DSA sampling, rounding and packing: ExpandA (four-way SHAKE128),
// ExpandS, ExpandMask, SampleInBall, Power2Round, Decompose, UseHint, the
// computation of t during key generation and the bit-packed formats.
#include <string.h>

#include <quzlc/keccak.h>
#include <quzlc/mem.h>

#include "mldsa/internal.h"

namespace quzlc::mldsa {

// ---- Rounding ----

int32_t decompose_one(int gamma2_div, int32_t *a0, int32_t a) {
  // Divides by 128 rounding up; a must already be in [0, q). The multiply and shift below then
  // finish the division by 2 * gamma2 without a divide instruction, whose time could depend on the
  // data.
  int32_t a1 = (a + 127) >> 7;
  int32_t two_gamma2;
  if (gamma2_div == 32) {
    // 2 * gamma2 is 523776 = 128 * 4092, and 1025 / 2^22 is very close to 1 / 4092. For a =
    // 523776, a1 starts as 4092 and becomes 1, leaving a low part of 0.
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    // Values near q round to 16, which wraps to 0. For a = q - 1 the high part is 0 and the low
    // part ends up as -1.
    a1 &= 15;
    two_gamma2 = 2 * ((MLD_Q - 1) / 32);
  } else {
    a1 = (a1 * 11275 + (1 << 23)) >> 24;
    // The shift gives all ones only when a1 exceeds 43, and then the value is XORed with itself;
    // otherwise nothing changes.
    a1 ^= ((43 - a1) >> 31) & a1;  // 44 becomes 0
    two_gamma2 = 2 * ((MLD_Q - 1) / 88);
  }
  int32_t r0 = a - a1 * two_gamma2;
  // Subtracts q when r0 is above (q-1)/2. This matters in the wrapped case, where r0 is still
  // close to q: q - 1 becomes -1.
  r0 -= (((MLD_Q - 1) / 2 - r0) >> 31) & MLD_Q;
  *a0 = r0;
  return a1;
}

void decompose_portable(int gamma2_div, int32_t a1[MLD_N], int32_t a[MLD_N]) {
  // The third argument is passed by value, so a[i] can safely be overwritten with its own low part
  // while the high part goes to a1[i].
  for (unsigned i = 0; i < MLD_N; i++) a1[i] = decompose_one(gamma2_div, &a[i], a[i]);
}

// With the hint set, the high part moves one step up if the low part is positive and one step down
// otherwise, a low part of 0 included. The step wraps modulo 16 or 44: a = 0 with a hint gives 15
// or 43.
int32_t use_hint_one(int gamma2_div, int32_t a, int32_t hint) {
  int32_t a0;
  const int32_t a1 = decompose_one(gamma2_div, &a0, a);
  if (hint == 0) return a1;
  if (gamma2_div == 32) return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
  if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
  return a1 == 0 ? 43 : a1 - 1;
}

void use_hint_portable(int gamma2_div, int32_t b[MLD_N], const int32_t h[MLD_N]) {
  for (unsigned i = 0; i < MLD_N; i++) b[i] = use_hint_one(gamma2_div, b[i], h[i]);
}

// ---- Rejection loops ----

uint32_t rej_uniform_portable(int32_t *a, uint32_t count, const uint8_t *buf, size_t n) {
  size_t pos = 0;
  // Stops when the polynomial is full or fewer than three bytes are left, so no read goes past n.
  // The callers here pass 840 or 168 bytes, both multiples of 3, so no stream byte is lost between
  // calls.
  while (count < MLD_N && pos + 3 <= n) {
    // Builds a 23-bit little-endian candidate, dropping the top bit of the third byte. Bytes 00 E0
    // 7F give 8380416 = q - 1, which is kept, while FF FF 7F gives 8388607, which is rejected.
    uint32_t t = buf[pos] | (uint32_t{buf[pos + 1]} << 8) | (static_cast<uint32_t>(buf[pos + 2] & 0x7F) << 16);
    pos += 3;
    if (t < MLD_Q) a[count++] = static_cast<int32_t>(t);
  }
  // The count is a total, not the number added, so a caller can pass it back in with the next
  // block to resume.
  return count;
}

// ExpandS rejection. Which nibbles are rejected is all that the branches
// disclose; the accepted values are computed arithmetically.
uint32_t rej_eta_portable(int eta, int32_t *a, uint32_t count, const uint8_t *buf, size_t n) {
  for (size_t pos = 0; pos < n && count < MLD_N; pos++) {
    const uint32_t b = buf[pos];
    const uint32_t t0 = b & 0x0F;
    const uint32_t t1 = b >> 4;
    if (eta == 2) {
      // (205 * t0) >> 10 equals t0 / 5 for these values, so the bracket is t0 mod 5 without a
      // division. For t0 = 13 the quotient is 2, the remainder 3 and the coefficient -1. Rejecting
      // 15 leaves 0..14, where each remainder occurs three times.
      if (declassify(t0 < 15)) a[count++] = 2 - static_cast<int32_t>(t0 - ((205 * t0) >> 10) * 5);
      // The count is tested again because the low nibble may just have filled the last slot.
      if (declassify(t1 < 15) && count < MLD_N)
        a[count++] = 2 - static_cast<int32_t>(t1 - ((205 * t1) >> 10) * 5);
    } else {
      // Nibbles 0..8 map one to one onto 4..-4, so no reduction is needed.
      if (declassify(t0 < 9)) a[count++] = 4 - static_cast<int32_t>(t0);
      if (declassify(t1 < 9) && count < MLD_N) a[count++] = 4 - static_cast<int32_t>(t1);
    }
  }
  return count;
}

// ---- ExpandA ----

void mldsa_poly_uniform_4x(mld_poly *a0, mld_poly *a1, mld_poly *a2, mld_poly *a3, uint8_t seeds[4][64]) {
  alignas(32) uint8_t buf[4][864];
  mld_poly *out[4] = {a0, a1, a2, a3};
  KECCAK1600_CONTEXT_x4 ctx;
  memset(&ctx, 0, sizeof(ctx));
  // Absorbs 34 bytes per lane: the 32-byte seed and two index bytes. The rest of each 64-byte row
  // is not hashed.
  Keccak1600_Absorb_once_x4(&ctx, seeds[0], seeds[1], seeds[2], seeds[3], 34, SHAKE128_BLOCKSIZE,
                            SHAKE_PAD_CHAR);
  // Five blocks of 168 bytes give 840 bytes, or 280 candidates for 256 places. Nearly all
  // candidates pass, so the refill loop below seldom runs.
  Keccak1600_Squeezeblocks_x4(&ctx, buf[0], buf[1], buf[2], buf[3], 5, SHAKE128_BLOCKSIZE);
  uint32_t count[4];
  for (int k = 0; k < 4; k++) {
    // 0xFFFFFFFF marks that no vector result is available, either because AVX2 is off or because
    // the kernel returned that value. The portable loop then starts again from coefficient 0.
    uint32_t c = 0xFFFFFFFFu;
    if (use_avx2()) c = mldsa_rej_uniform_avx2_asm(out[k]->coeffs, buf[k], &mldsa_mld_rej_uniform_table[0][0]);
    if (c == 0xFFFFFFFFu) c = rej_uniform_portable(out[k]->coeffs, 0, buf[k], 840);
    count[k] = c;
  }
  while (count[0] < MLD_N || count[1] < MLD_N || count[2] < MLD_N || count[3] < MLD_N) {
    // The four states advance together, so all lanes are squeezed even if one alone is short;
    // output for a full lane is ignored.
    Keccak1600_Squeezeblocks_x4(&ctx, buf[0], buf[1], buf[2], buf[3], 1, SHAKE128_BLOCKSIZE);
    for (int k = 0; k < 4; k++)
      if (count[k] < MLD_N) count[k] = rej_uniform_portable(out[k]->coeffs, count[k], buf[k], SHAKE128_BLOCKSIZE);
  }
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

// Single-lane counterpart of the four-way sampler. It must consume the stream in the same order,
// so that a matrix entry does not depend on which of the two produced it.
void poly_uniform_one(mld_poly *a, const uint8_t seed[34]) {
  alignas(32) uint8_t buf[840];
  KECCAK1600_CONTEXT ctx;
  SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE);
  KeccakSponge_Absorb(&ctx, seed, 34);
  SHAKE_Squeeze(buf, &ctx, sizeof(buf));
  uint32_t c = 0xFFFFFFFFu;
  if (use_avx2()) c = mldsa_rej_uniform_avx2_asm(a->coeffs, buf, &mldsa_mld_rej_uniform_table[0][0]);
  if (c == 0xFFFFFFFFu) c = rej_uniform_portable(a->coeffs, 0, buf, sizeof(buf));
  while (c < MLD_N) {
    SHAKE_Squeeze(buf, &ctx, SHAKE128_BLOCKSIZE);
    c = rej_uniform_portable(a->coeffs, c, buf, SHAKE128_BLOCKSIZE);
  }
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

// The whole K x L matrix in the backend's NTT order, entry (i, j) sampled
// from SHAKE128(rho || j || i).
void matrix_expand(mld_poly *mat, int k, int l, const uint8_t rho[32]) {
  alignas(32) uint8_t seeds[4][64];
  // The first 32 bytes are the same for all entries, so they are copied once and just the two
  // index bytes change afterwards.
  for (int m = 0; m < 4; m++) memcpy(seeds[m], rho, 32);
  const int total = k * l;
  // Four at a time, then the last total % 4 one by one. The split is
  // computed up front so that the compiler sees how short the tail is.
  const int by_four = total - total % 4;
  for (int e = 0; e < by_four; e += 4) {
    for (int m = 0; m < 4; m++) {
      // Entries are numbered row by row, with the column byte ahead of the row byte. With l = 5,
      // entry 7 is column 2 of row 1.
      seeds[m][32] = static_cast<uint8_t>((e + m) % l);
      seeds[m][33] = static_cast<uint8_t>((e + m) / l);
    }
    mldsa_poly_uniform_4x(&mat[e], &mat[e + 1], &mat[e + 2], &mat[e + 3], seeds);
    for (int m = 0; m < 4; m++)
      if (use_avx2()) mldsa_nttunpack_avx2_asm(mat[e + m].coeffs);
  }
  // With k = 6 and l = 5 there are 30 entries: 28 are done in groups of four and 2 here. The
  // reordering for the AVX2 backend has to be applied to these as well.
  for (int e = by_four; e < total; e++) {
    seeds[0][32] = static_cast<uint8_t>(e % l);
    seeds[0][33] = static_cast<uint8_t>(e / l);
    poly_uniform_one(&mat[e], seeds[0]);
    if (use_avx2()) mldsa_nttunpack_avx2_asm(mat[e].coeffs);
  }
  ZIDUVUD_cleanse(seeds, sizeof(seeds));
}

// ---- ExpandS ----

static uint32_t rej_eta_first(int eta, int32_t *a, const uint8_t *buf, size_t n) {
  // Samples into an empty polynomial, since both the kernels and the fallback write from
  // coefficient 0. It must not be used on one that is partly filled.
  uint32_t c = 0xFFFFFFFFu;
  if (use_avx2()) {
    c = eta == 2 ? mldsa_rej_uniform_eta2_avx2_asm(a, buf, &mldsa_mld_rej_uniform_table[0][0])
                 : mldsa_rej_uniform_eta4_avx2_asm(a, buf, &mldsa_mld_rej_uniform_table[0][0]);
  }
  if (c == 0xFFFFFFFFu) c = rej_eta_portable(eta, a, 0, buf, n);
  return c;
}

// Four ExpandS polynomials: four SHAKE256 instances on the four-way Keccak
// state, the first one or two blocks at once, then one block a lane until
// every lane has 256 coefficients.
void poly_uniform_eta_4x(int eta, mld_poly *r0, mld_poly *r1, mld_poly *r2, mld_poly *r3,
                         const uint8_t rhoprime[64], uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3) {
  // For eta 2, one block of 136 bytes gives 272 nibbles, of which 15 in 16 pass, about 255 on
  // average. For eta 4 just 9 in 16 pass, so two blocks are taken, for about 306.
  const size_t first_blocks = eta == 2 ? 1 : 2;
  const size_t first = first_blocks * SHAKE256_BLOCKSIZE;
  alignas(32) uint8_t seeds[4][96];
  alignas(32) uint8_t buf[4][288];
  mld_poly *out[4] = {r0, r1, r2, r3};
  const uint8_t nonces[4] = {n0, n1, n2, n3};
  for (int k = 0; k < 4; k++) {
    memcpy(seeds[k], rhoprime, 64);
    // The nonce is hashed as two little-endian bytes; it fits in one here, so the second is zero.
    seeds[k][64] = nonces[k];
    seeds[k][65] = 0;
  }
  KECCAK1600_CONTEXT_x4 ctx;
  memset(&ctx, 0, sizeof(ctx));
  Keccak1600_Absorb_once_x4(&ctx, seeds[0], seeds[1], seeds[2], seeds[3], 66, SHAKE256_BLOCKSIZE, SHAKE_PAD_CHAR);
  Keccak1600_Squeezeblocks_x4(&ctx, buf[0], buf[1], buf[2], buf[3], first_blocks, SHAKE256_BLOCKSIZE);
  uint32_t count[4];
  for (int k = 0; k < 4; k++) count[k] = rej_eta_first(eta, out[k]->coeffs, buf[k], first);
  while (count[0] < MLD_N || count[1] < MLD_N || count[2] < MLD_N || count[3] < MLD_N) {
    Keccak1600_Squeezeblocks_x4(&ctx, buf[0], buf[1], buf[2], buf[3], 1, SHAKE256_BLOCKSIZE);
    for (int k = 0; k < 4; k++) {
      // The vector path may be used again when a lane is still at 0, because it writes from the
      // start. Other lanes resume at their count, and a lane already at 256 returns at once
      // unchanged.
      if (count[k] == 0 && eta == 2)
        count[k] = rej_eta_first(eta, out[k]->coeffs, buf[k], SHAKE256_BLOCKSIZE);
      else
        count[k] = rej_eta_portable(eta, out[k]->coeffs, count[k], buf[k], SHAKE256_BLOCKSIZE);
    }
  }
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(seeds, sizeof(seeds));
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

// ---- ExpandMask ----

void polyz_unpack_portable(int gamma1_bits, int32_t r[MLD_N], const uint8_t *a) {
  if (gamma1_bits == 17) {
    for (unsigned i = 0; i < MLD_N / 4; i++) {
      // Nine bytes hold four 18-bit values, so 64 groups read 576 bytes. Each value starts two
      // bits further into its first byte than the one before.
      const uint8_t *p = a + 9 * i;
      uint32_t t[4];
      t[0] = (p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16)) & 0x3FFFF;
      t[1] = ((p[2] >> 2) | (uint32_t{p[3]} << 6) | (uint32_t{p[4]} << 14)) & 0x3FFFF;
      t[2] = ((p[4] >> 4) | (uint32_t{p[5]} << 4) | (uint32_t{p[6]} << 12)) & 0x3FFFF;
      t[3] = ((p[6] >> 6) | (uint32_t{p[7]} << 2) | (uint32_t{p[8]} << 10)) & 0x3FFFF;
      // The packed form is gamma1 minus the coefficient, so the subtraction restores the sign: 0
      // gives 131072 and 262143 gives -131071.
      for (int j = 0; j < 4; j++) r[4 * i + j] = (1 << 17) - static_cast<int32_t>(t[j]);
    }
  } else {
    for (unsigned i = 0; i < MLD_N / 2; i++) {
      const uint8_t *p = a + 5 * i;
      const uint32_t t0 = (p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16)) & 0xFFFFF;
      // No mask is needed: 4 + 8 + 8 bits make exactly the 20-bit value. Five bytes hold two
      // coefficients, 640 bytes in all.
      const uint32_t t1 = (p[2] >> 4) | (uint32_t{p[3]} << 4) | (uint32_t{p[4]} << 12);
      r[2 * i] = (1 << 19) - static_cast<int32_t>(t0);
      r[2 * i + 1] = (1 << 19) - static_cast<int32_t>(t1);
    }
  }
}

void polyz_unpack(int gamma1_bits, mld_poly *r, const uint8_t *a) {
  if (use_avx2()) {
    if (gamma1_bits == 17) return mldsa_polyz_unpack_17_avx2_asm(r->coeffs, a);
    return mldsa_polyz_unpack_19_avx2_asm(r->coeffs, a);
  }
  polyz_unpack_portable(gamma1_bits, r->coeffs, a);
}

void poly_uniform_gamma1(int gamma1_bits, mld_poly *a, const uint8_t rhopp[64], uint16_t nonce) {
  alignas(32) uint8_t seed[96];
  alignas(32) uint8_t buf[704];
  memcpy(seed, rhopp, 64);
  // The 16-bit nonce is appended low byte first, and the four-way version has to use the same
  // layout to give the same masks.
  seed[64] = static_cast<uint8_t>(nonce);
  seed[65] = static_cast<uint8_t>(nonce >> 8);
  KECCAK1600_CONTEXT ctx;
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  KeccakSponge_Absorb(&ctx, seed, 66);
  // 680 bytes are five blocks of 136, enough for the 640 or 576 bytes that unpacking reads. Every
  // packed value is valid, so no further squeezing is needed.
  SHAKE_Squeeze(buf, &ctx, 680);
  polyz_unpack(gamma1_bits, a, buf);
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(seed, sizeof(seed));
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

// Four mask polynomials: the four SHAKE256 instances run side by side on
// the four-way Keccak state (the bytes are those of four separate contexts).
void poly_uniform_gamma1_4x(int gamma1_bits, mld_poly *r0, mld_poly *r1, mld_poly *r2, mld_poly *r3,
                            const uint8_t rhopp[64], uint16_t n0, uint16_t n1, uint16_t n2, uint16_t n3) {
  alignas(32) uint8_t seeds[4][96];
  alignas(32) uint8_t buf[4][704];
  const uint16_t nonces[4] = {n0, n1, n2, n3};
  for (int k = 0; k < 4; k++) {
    memcpy(seeds[k], rhopp, 64);
    seeds[k][64] = static_cast<uint8_t>(nonces[k]);
    seeds[k][65] = static_cast<uint8_t>(nonces[k] >> 8);
  }
  // Each lane hashes its own 66-byte input, the shared 64 bytes plus its nonce, and yields 680
  // bytes.
  SHAKE256_x4(seeds[0], seeds[1], seeds[2], seeds[3], 66, buf[0], buf[1], buf[2], buf[3], 680);
  polyz_unpack(gamma1_bits, r0, buf[0]);
  polyz_unpack(gamma1_bits, r1, buf[1]);
  polyz_unpack(gamma1_bits, r2, buf[2]);
  polyz_unpack(gamma1_bits, r3, buf[3]);
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(seeds, sizeof(seeds));
}

// ---- SampleInBall ----

void poly_challenge(int tau, mld_poly *c, const uint8_t *ctilde, size_t ctilde_len) {
  uint8_t buf[SHAKE256_BLOCKSIZE];
  KECCAK1600_CONTEXT ctx;
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  KeccakSponge_Absorb(&ctx, ctilde, ctilde_len);
  SHAKE_Squeeze(buf, &ctx, sizeof(buf));
  uint64_t signs = 0;
  // The first eight bytes of the stream serve as 64 sign bits, lowest first, which limits tau to
  // 64. Position bytes start at index 8 for that reason.
  for (int i = 0; i < 8; i++) signs |= uint64_t{buf[i]} << (8 * i);
  unsigned pos = 8;
  memset(c->coeffs, 0, sizeof(c->coeffs));
  // Handles the last tau positions in turn, and each step adds one nonzero coefficient, so exactly
  // tau of them are 1 or -1 at the end.
  for (unsigned i = MLD_N - tau; i < MLD_N; i++) {
    unsigned b;
    do {
      // A refill replaces the whole buffer, and reading resumes at 0 because the later blocks
      // carry no sign bytes.
      if (pos >= SHAKE256_BLOCKSIZE) {
        SHAKE_Squeeze(buf, &ctx, sizeof(buf));
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    // The old value at b moves to i before b receives the new sign, so an earlier entry is not
    // lost. If b equals i the move changes nothing. With i = 250 and b = 3, c[250] takes c[3] and
    // c[3] becomes 1 or -1.
    c->coeffs[i] = c->coeffs[b];
    c->coeffs[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(&signs, sizeof(signs));
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

// ---- Packing ----

void polyt1_pack(uint8_t r[320], const mld_poly *a) {
  // Four 10-bit values fill five bytes, giving 320 in all. Coefficients must lie in 0..1023, since
  // higher bits would spill into a neighbour.
  for (unsigned i = 0; i < MLD_N / 4; i++) {
    const int32_t *c = &a->coeffs[4 * i];
    r[5 * i + 0] = static_cast<uint8_t>(c[0]);
    r[5 * i + 1] = static_cast<uint8_t>((c[0] >> 8) | (c[1] << 2));
    r[5 * i + 2] = static_cast<uint8_t>((c[1] >> 6) | (c[2] << 4));
    r[5 * i + 3] = static_cast<uint8_t>((c[2] >> 4) | (c[3] << 6));
    r[5 * i + 4] = static_cast<uint8_t>(c[3] >> 2);
  }
}

void polyt1_unpack(mld_poly *r, const uint8_t a[320]) {
  for (unsigned i = 0; i < MLD_N / 4; i++) {
    // Reverses polyt1_pack. The masks remove the bits of the next coefficient that share a byte.
    const uint8_t *p = a + 5 * i;
    r->coeffs[4 * i + 0] = static_cast<int32_t>((p[0] | (uint32_t{p[1]} << 8)) & 0x3FF);
    r->coeffs[4 * i + 1] = static_cast<int32_t>(((p[1] >> 2) | (uint32_t{p[2]} << 6)) & 0x3FF);
    r->coeffs[4 * i + 2] = static_cast<int32_t>(((p[2] >> 4) | (uint32_t{p[3]} << 4)) & 0x3FF);
    r->coeffs[4 * i + 3] = static_cast<int32_t>(((p[3] >> 6) | (uint32_t{p[4]} << 2)) & 0x3FF);
  }
}

// Generic little-endian bit packing of `w`-bit values, coefficient 0 lowest.
static void pack_bits(uint8_t *r, const uint32_t *v, unsigned count, unsigned w) {
  uint64_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  for (unsigned i = 0; i < count; i++) {
    // Each value must be below 2^w, because extra bits would be ORed into the next one. Fewer than
    // 8 bits are pending at this point, so the 64-bit accumulator has ample room.
    acc |= uint64_t{v[i]} << bits;
    bits += w;
    // Only whole bytes are written and there is no final flush, so count * w must be a multiple of
    // 8. With 256 values this holds for any w.
    while (bits >= 8) {
      r[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}
static void unpack_bits(uint32_t *v, const uint8_t *a, unsigned count, unsigned w) {
  uint64_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  const uint32_t mask = (1u << w) - 1;
  for (unsigned i = 0; i < count; i++) {
    // Bytes are loaded only when needed, so exactly count * w / 8 are read: 416 for 256 values of
    // 13 bits.
    while (bits < w) {
      acc |= uint64_t{a[o++]} << bits;
      bits += 8;
    }
    v[i] = static_cast<uint32_t>(acc) & mask;
    acc >>= w;
    bits -= w;
  }
}

void mldsa_polyt0_pack(uint8_t r[416], const mld_poly *a) {
  uint32_t v[MLD_N];
  // Low parts lie in -4095..4096, so subtracting from 4096 gives 0..8191, which fits 13 unsigned
  // bits. A coefficient of 4096 is stored as 0 and -4095 as 8191.
  for (unsigned i = 0; i < MLD_N; i++) v[i] = static_cast<uint32_t>((1 << (MLD_D - 1)) - a->coeffs[i]);
  pack_bits(r, v, MLD_N, 13);
  ZIDUVUD_cleanse(v, sizeof(v));
}

void mldsa_polyt0_unpack(mld_poly *r, const uint8_t a[416]) {
  uint32_t v[MLD_N];
  unpack_bits(v, a, MLD_N, 13);
  // The same subtraction undoes the packing, as 4096 - (4096 - c) = c.
  for (unsigned i = 0; i < MLD_N; i++) r->coeffs[i] = (1 << (MLD_D - 1)) - static_cast<int32_t>(v[i]);
  ZIDUVUD_cleanse(v, sizeof(v));
}

void polyeta_pack(int eta, uint8_t *r, const mld_poly *a) {
  uint32_t v[MLD_N];
  // Coefficients from -eta to eta become 0..2 * eta. That is at most 4 for eta 2, which fits 3
  // bits, and at most 8 for eta 4, which needs 4, so a polynomial takes 96 or 128 bytes.
  for (unsigned i = 0; i < MLD_N; i++) v[i] = static_cast<uint32_t>(eta - a->coeffs[i]);
  pack_bits(r, v, MLD_N, eta == 2 ? 3 : 4);
  ZIDUVUD_cleanse(v, sizeof(v));
}

void polyeta_unpack(int eta, mld_poly *r, const uint8_t *a) {
  uint32_t v[MLD_N];
  unpack_bits(v, a, MLD_N, eta == 2 ? 3 : 4);
  for (unsigned i = 0; i < MLD_N; i++) r->coeffs[i] = eta - static_cast<int32_t>(v[i]);
  ZIDUVUD_cleanse(v, sizeof(v));
}

void polyz_pack(int gamma1_bits, uint8_t *r, const mld_poly *a) {
  uint32_t v[MLD_N];
  // Coefficients must lie in -(2^gamma1_bits - 1)..2^gamma1_bits to fit gamma1_bits + 1 bits. The
  // output is 576 bytes for 17 and 640 for 19, in the layout that polyz_unpack reads.
  for (unsigned i = 0; i < MLD_N; i++) v[i] = static_cast<uint32_t>((1 << gamma1_bits) - a->coeffs[i]);
  pack_bits(r, v, MLD_N, gamma1_bits + 1);
  ZIDUVUD_cleanse(v, sizeof(v));
}

void polyw1_pack(int gamma2_div, uint8_t *r, const mld_poly *a) {
  uint32_t v[MLD_N];
  for (unsigned i = 0; i < MLD_N; i++) v[i] = static_cast<uint32_t>(a->coeffs[i]);
  // High parts are already nonnegative and need no offset: 0..43 takes 6 bits and 0..15 takes 4,
  // giving 192 or 128 bytes.
  pack_bits(r, v, MLD_N, gamma2_div == 88 ? 6 : 4);
}

// ---- t = A s1 + s2 ----

void compute_pack_t0_t1(int k, int l, uint8_t *t1_out, uint8_t *t0_out, const mld_poly *s1hat,
                        const mld_poly *s2, const uint8_t rho[32]) {
  // Sized for k = 8 and l = 7, so larger dimensions would overrun it.
  mld_poly mat[8 * 7];
  mld_poly t, t1;
  matrix_expand(mat, k, l, rho);
  for (int i = 0; i < k; i++) {
    // Row i of the matrix times s1hat, which the caller must supply already transformed in the
    // same backend's order.
    poly_pointwise_acc(&t, &mat[i * l], s1hat, l);
    mldsa_poly_invntt_tomont(&t);
    // s2 is added after the inverse transform, so it is expected as plain coefficients. The factor
    // R from that transform has cancelled the 1/R of the product by now.
    for (unsigned n = 0; n < MLD_N; n++) t.coeffs[n] = reduce32(t.coeffs[n] + s2[i].coeffs[n]);
    // Brings negative coefficients up by q before the split into high and low parts.
    poly_caddq(&t);
    // The low part replaces t in place and the high part goes to t1, which is why t is what
    // mldsa_polyt0_pack receives below.
    for (unsigned n = 0; n < MLD_N; n++) power2round(&t.coeffs[n], &t1.coeffs[n], t.coeffs[n]);
    polyt1_pack(t1_out + 320 * i, &t1);
    mldsa_polyt0_pack(t0_out + 416 * i, &t);
  }
  ZIDUVUD_cleanse(&t, sizeof(t));
  ZIDUVUD_cleanse(&t1, sizeof(t1));
  // Wipes the k * l entries that were filled; the rest of the array was not written.
  ZIDUVUD_cleanse(mat, sizeof(mld_poly) * k * l);
}

}  // namespace quzlc::mldsa
