// Portable polynomial arithmetic of ML-KEM and the per-call choice between it
// and the AVX2 kernels. Every routine runs a fixed number of steps and never
// branches on or indexes by coefficient values.
#include <string.h>

#include <quzlc/mem.h>

#include "mlkem/internal.h"

namespace quzlc::mlkem {

namespace {
constexpr int16_t kQ = MLKEM_Q;
constexpr int16_t kF = 1441;      // 2^32 / 128 mod q: scaling of the inverse transform
constexpr int16_t kMont2 = 1353;  // 2^32 mod q: conversion to Montgomery form
}  // namespace

// Multiplies by 2^-16 mod q without a division: 62209 is q^-1 mod 2^16, so a - t * q is a multiple
// of 2^16 and the shift is exact. For |a| below q * 2^15 the result lies strictly between -q and
// q. For example, a = 65536 gives t = 0 and returns 1.
int16_t montgomery_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) * 62209u));
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// A factor in Montgomery form, such as a twiddle, cancels the 2^-16, so the product keeps the form
// of the other factor.
int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

// 20159 is 2^26 / q rounded, so t is a / q rounded to nearest and the result is centred, within
// -1664..1664. For a = 5000, t = 2 and the result is -1658.
int16_t barrett_reduce(int16_t a) {
  const int32_t t = (static_cast<int32_t>(a) * 20159 + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ);
}

int16_t canonical(int16_t a) {
  int16_t r = barrett_reduce(a);
  // r >> 15 is all ones for a negative r and zero otherwise, so q is added without a branch: -1658
  // becomes 1671.
  r = static_cast<int16_t>(r + ((r >> 15) & kQ));
  return r;
}

// Each block takes the next twiddle, k = 1 to 127 over seven layers. Sums are not reduced: a layer
// adds less than q, so inputs below q in magnitude stay below 8q = 26632, which fits int16_t.
void ntt_portable(int16_t r[256]) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const int16_t z = mlk_zetas[k++];
      for (unsigned j = start; j < start + len; j++) {
        const int16_t t = fqmul(r[j + len], z);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
}

void invntt_portable(int16_t r[256]) {
  // Scaling first also brings any int16_t input below q in magnitude, so the first sums fit. It
  // leaves a factor 2^16 that cancels the 2^-16 of basemul_acc_portable.
  for (unsigned j = 0; j < 256; j++) r[j] = fqmul(r[j], kF);
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      // The inverse of a twiddle is minus its mirror image in the layer, so k runs backwards and
      // the butterfly multiplies r[j + len] - t, not the opposite difference.
      const int16_t z = mlk_zetas[k--];
      for (unsigned j = start; j < start + len; j++) {
        const int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = fqmul(static_cast<int16_t>(r[j + len] - t), z);
      }
    }
  }
}

// Neighbouring coefficient pairs are multiplied modulo X^2 - zeta and X^2 + zeta, hence the sign:
// x[0] is b[1] * zeta_64 and x[1] is -b[3] * zeta_64.
void mulcache_portable(int16_t x[128], const int16_t b[256]) {
  for (unsigned i = 0; i < 64; i++) {
    x[2 * i] = fqmul(b[4 * i + 1], mlk_zetas[64 + i]);
    x[2 * i + 1] = fqmul(b[4 * i + 3], static_cast<int16_t>(-mlk_zetas[64 + i]));
  }
}

// Multiplies pairs (a0 + a1 X)(b0 + b1 X) and sums over k polynomials; bc must come from the same
// b. Each sum of 2k products is reduced only once, so the operands must be small enough for it to
// fit int32_t.
void basemul_acc_portable(int16_t r[256], const mlk_poly *a, const mlk_poly *b, const mlk_poly_mulcache *bc,
                          int k) {
  for (unsigned i = 0; i < 128; i++) {
    int32_t s0 = 0, s1 = 0;
    for (int n = 0; n < k; n++) {
      const int32_t a0 = a[n].coeffs[2 * i], a1 = a[n].coeffs[2 * i + 1];
      const int32_t b0 = b[n].coeffs[2 * i], b1 = b[n].coeffs[2 * i + 1];
      s0 += a1 * bc[n].coeffs[i] + a0 * b0;
      s1 += a0 * b1 + a1 * b0;
    }
    r[2 * i] = montgomery_reduce(s0);
    r[2 * i + 1] = montgomery_reduce(s1);
  }
}

void reduce_portable(int16_t r[256]) {
  for (unsigned i = 0; i < 256; i++) r[i] = canonical(r[i]);
}

void tomont_portable(int16_t r[256]) {
  for (unsigned i = 0; i < 256; i++) r[i] = fqmul(r[i], kMont2);
}

// Coefficients must lie in 0..4095, since higher bits of a0 would spill into a1's nibble. For
// example, 0x123 and 0x456 become 23 61 45.
void tobytes_portable(uint8_t r[384], const int16_t a[256]) {
  for (unsigned i = 0; i < 128; i++) {
    const uint16_t a0 = static_cast<uint16_t>(a[2 * i]), a1 = static_cast<uint16_t>(a[2 * i + 1]);
    r[3 * i] = static_cast<uint8_t>(a0);
    r[3 * i + 1] = static_cast<uint8_t>((a0 >> 8) | (a1 << 4));
    r[3 * i + 2] = static_cast<uint8_t>(a1 >> 4);
  }
}

// Yields any value in 0..4095, so a result can be q or more.
void frombytes_portable(int16_t r[256], const uint8_t a[384]) {
  for (unsigned i = 0; i < 128; i++) {
    const uint8_t b0 = a[3 * i], b1 = a[3 * i + 1], b2 = a[3 * i + 2];
    r[2 * i] = static_cast<int16_t>(b0 | ((b1 & 0x0F) << 8));
    r[2 * i + 1] = static_cast<int16_t>((b1 >> 4) | (b2 << 4));
  }
}

namespace {

// Compress_d of a canonical coefficient, by multiplication and shift.
inline uint32_t compress_one(int16_t x, int d) {
  const uint32_t u = static_cast<uint16_t>(x);
  switch (d) {
    // For d = 1, 4 and 5 the 32-bit wraparound is the reduction mod 2^d; the 64-bit cases need a
    // mask instead. With d = 1, 833..2496 give 1, and 2497 wraps back to 0.
    case 1: return (u * 1290168u + (1u << 30)) >> 31;
    case 4: return (u * 1290160u + (1u << 27)) >> 28;
    case 5: return (u * 1290176u + (1u << 26)) >> 27;
    case 10: return static_cast<uint32_t>((static_cast<uint64_t>(u) * 2642263040ull + (1ull << 32)) >> 33) & 0x3FF;
    default: return static_cast<uint32_t>((static_cast<uint64_t>(u) * 5284526080ull + (1ull << 32)) >> 33) & 0x7FF;
  }
}

}  // namespace

// Fields of d bits, 8 per d bytes, in FIPS 203 bit order.
void compress_portable(uint8_t *r, const int16_t a[256], int d) {
  for (unsigned g = 0; g < 32; g++) {
    // Eight fields of 11 bits take 88 bits, more than a 64-bit accumulator holds.
    unsigned __int128 acc = 0;
    for (unsigned j = 0; j < 8; j++)
      acc |= static_cast<unsigned __int128>(compress_one(a[8 * g + j], d)) << (d * j);
    for (int b = 0; b < d; b++) r[d * g + b] = static_cast<uint8_t>(acc >> (8 * b));
  }
}

void decompress_portable(int16_t r[256], const uint8_t *a, int d) {
  const uint32_t mask = (1u << d) - 1;
  for (unsigned g = 0; g < 32; g++) {
    unsigned __int128 acc = 0;
    for (int b = 0; b < d; b++) acc |= static_cast<unsigned __int128>(a[d * g + b]) << (8 * b);
    for (unsigned j = 0; j < 8; j++) {
      const uint32_t y = static_cast<uint32_t>(acc >> (d * j)) & mask;
      // Rounds y * q / 2^d to nearest: d = 10 and y = 512 give 1665.
      r[8 * g + j] = static_cast<int16_t>((y * kQ + (1u << (d - 1))) >> d);
    }
  }
}

void cbd3_portable(int16_t r[256], const uint8_t buf[192]) {
  for (unsigned i = 0; i < 64; i++) {
    const uint32_t w = buf[3 * i] | (buf[3 * i + 1] << 8) | (static_cast<uint32_t>(buf[3 * i + 2]) << 16);
    // Adds bits in groups of three; a count is at most 3, so none carries into its neighbour. Low
    // bits 000111 give x = 3, y = 0 and the coefficient 3.
    const uint32_t d = (w & 0x249249) + ((w >> 1) & 0x249249) + ((w >> 2) & 0x249249);
    for (unsigned j = 0; j < 4; j++) {
      const int16_t x = static_cast<int16_t>((d >> (6 * j)) & 7), y = static_cast<int16_t>((d >> (6 * j + 3)) & 7);
      r[4 * i + j] = static_cast<int16_t>(x - y);
    }
  }
}

// Resumes at offset and returns the new count, so a caller can go on with more bytes. One or two
// trailing bytes are ignored.
unsigned rej_uniform_portable(int16_t *r, unsigned offset, const uint8_t *buf, unsigned buflen) {
  unsigned ctr = offset, pos = 0;
  while (ctr < 256 && pos + 3 <= buflen) {
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) r[ctr++] = static_cast<int16_t>(d1);
    // d1 may just have filled the last slot, so the count is tested again before d2 is stored.
    if (ctr < 256 && d2 < kQ) r[ctr++] = static_cast<int16_t>(d2);
  }
  return ctr;
}

// Gathers coefficients with the same index mod 8 into one vector per half: coefficient 8 moves to
// position 1, coefficient 1 to position 16.
void to_native_order(int16_t r[256]) {
  int16_t t[256];
  for (unsigned h = 0; h < 2; h++)
    for (unsigned j = 0; j < 8; j++)
      for (unsigned k = 0; k < 16; k++) t[128 * h + 16 * j + k] = r[128 * h + 8 * k + j];
  memcpy(r, t, sizeof(t));
}

}  // namespace quzlc::mlkem

using namespace quzlc::mlkem;

extern "C" {

// The AVX2 kernel leaves its result in native order, the portable one in standard order, so later
// steps on p must follow the same choice.
void mlkem_poly_ntt(mlk_poly *p) {
  if (mlkem_use_avx2()) {
    mlkem_ntt_avx2_asm(p->coeffs, mlkem_qdata);
  } else {
    ntt_portable(p->coeffs);
  }
}

// Expects the order that mlkem_poly_ntt produced under the same choice; both paths return standard
// order.
void mlkem_poly_invntt_tomont(mlk_poly *p) {
  if (mlkem_use_avx2()) {
    mlkem_invntt_avx2_asm(p->coeffs, mlkem_qdata);
  } else {
    invntt_portable(p->coeffs);
  }
}

void mlkem_poly_cbd2(mlk_poly *r, const uint8_t buf[128]) {
  for (unsigned i = 0; i < 32; i++) {
    const uint32_t w = static_cast<uint32_t>(buf[4 * i]) | (static_cast<uint32_t>(buf[4 * i + 1]) << 8) |
                       (static_cast<uint32_t>(buf[4 * i + 2]) << 16) | (static_cast<uint32_t>(buf[4 * i + 3]) << 24);
    // Each two-bit field of d counts two bits, so coefficients lie in -2..2. The nibble 0111 gives
    // 2 - 1 = 1.
    const uint32_t d = (w & 0x55555555u) + ((w >> 1) & 0x55555555u);
    for (unsigned j = 0; j < 8; j++) {
      const int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3), y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r->coeffs[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
}

void mlkem_poly_compress_d4(uint8_t r[128], const mlk_poly *a) {
  if (mlkem_use_avx2()) {
    mlkem_poly_compress_d4_avx2_asm(r, a->coeffs, mlkem_compress_d4_data);
  } else {
    compress_portable(r, a->coeffs, 4);
  }
}

void mlkem_poly_decompress_d10(mlk_poly *r, const uint8_t a[320]) {
  if (mlkem_use_avx2()) {
    mlkem_poly_decompress_d10_avx2_asm(r->coeffs, a, mlkem_decompress_d10_data);
  } else {
    decompress_portable(r->coeffs, a, 10);
  }
}

void mlkem_poly_frommsg(mlk_poly *r, const uint8_t msg[32]) {
  for (unsigned i = 0; i < 32; i++)
    for (unsigned j = 0; j < 8; j++) {
      // The mask is 0 or -1, selecting 0 or 1665 without branching on the message bit.
      const int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
      r->coeffs[8 * i + j] = static_cast<int16_t>(mask & ((MLKEM_Q + 1) / 2));
    }
}

void mlkem_poly_tomsg(uint8_t msg[32], const mlk_poly *a) {
  for (unsigned i = 0; i < 32; i++) {
    uint8_t b = 0;
    for (unsigned j = 0; j < 8; j++) {
      // Coefficients must be canonical, as a negative one would be read as a large unsigned value.
      const uint32_t u = static_cast<uint16_t>(a->coeffs[8 * i + j]);
      b = static_cast<uint8_t>(b | (((u * 1290168u + (1u << 30)) >> 31) << j));
    }
    msg[i] = b;
  }
}

}  // extern "C"
