// Montgomery product and square cores, written once as templates and
// compiled for the baseline and for BMI2/ADX (MULX) targets.
#include <immintrin.h>
#include <string.h>

#include "bn/internal.h"
#include "bn/kernels/mont_core.h"

namespace quzlc::bn_kernels {
namespace {

using u128 = unsigned __int128;

// Sizes the stack buffers below. The cores do not check num against it, so a larger num would
// write past them.
constexpr size_t kMaxWords = BN_MONTGOMERY_MAX_WORDS;

// Forces the shared bodies into their callers, so that each is compiled with the caller's own
// target settings.
#define BN_ALWAYS_INLINE inline __attribute__((always_inline))

// r = t - n when that does not borrow past the carry word, else t; masks
// only. t holds num words plus the carry word `carry` (0 or 1).
BN_ALWAYS_INLINE void final_sub(BN_ULONG *rp, const BN_ULONG *t, BN_ULONG carry,
                                const BN_ULONG *np, size_t num) {
  BN_ULONG borrow = 0;
  for (size_t i = 0; i < num; i++) {
    u128 d = static_cast<u128>(t[i]) - np[i] - borrow;
    rp[i] = static_cast<BN_ULONG>(d);
    borrow = static_cast<BN_ULONG>(d >> 64) & 1;
  }
  // T is below R + n for inputs below R, so a carry of 1 always comes with a borrow of 1. That
  // leaves three cases: 0 - 0 and 1 - 1 give zero and take the difference, 0 - 1 gives all ones
  // and keeps t. T = n does not borrow and becomes 0.
  BN_ULONG mask = value_barrier(carry - borrow);  // all ones: keep t
  for (size_t i = 0; i < num; i++) rp[i] = (t[i] & mask) | (rp[i] & ~mask);
}

// Word-serial Montgomery product with the two multiply-accumulate chains of
// each outer step fused into one pass.
BN_ALWAYS_INLINE void mont_mul_body(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                                    const BN_ULONG *np, BN_ULONG n0, size_t num) {
  BN_ULONG t[kMaxWords + 2];
  memset(t, 0, (num + 1) * sizeof(BN_ULONG));
  for (size_t i = 0; i < num; i++) {
    const BN_ULONG bi = bp[i];
    u128 p1 = static_cast<u128>(ap[0]) * bi + t[0];
    BN_ULONG c1 = static_cast<BN_ULONG>(p1 >> 64);
    // n0 is -1/np[0] mod 2^64, so adding m * n makes the lowest word exactly zero. Only the high
    // half of p2 is therefore kept.
    const BN_ULONG m = static_cast<BN_ULONG>(p1) * n0;
    u128 p2 = static_cast<u128>(np[0]) * m + static_cast<BN_ULONG>(p1);
    BN_ULONG c2 = static_cast<BN_ULONG>(p2 >> 64);
#pragma GCC unroll 4
    for (size_t j = 1; j < num; j++) {
      // This cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) = 2^128 - 1. The same bound holds for
      // p2 and for the squaring loops.
      p1 = static_cast<u128>(ap[j]) * bi + t[j] + c1;
      c1 = static_cast<BN_ULONG>(p1 >> 64);
      p2 = static_cast<u128>(np[j]) * m + static_cast<BN_ULONG>(p1) + c2;
      c2 = static_cast<BN_ULONG>(p2 >> 64);
      // Storing one place lower drops the zero word, which is the division by 2^64 of this step.
      t[j - 1] = static_cast<BN_ULONG>(p2);
    }
    // After each step T is below a + n, hence below 2R, so the new t[num] is 0 or 1 as final_sub
    // expects.
    u128 s = static_cast<u128>(t[num]) + c1 + c2;
    t[num - 1] = static_cast<BN_ULONG>(s);
    t[num] = static_cast<BN_ULONG>(s >> 64);
  }
  final_sub(rp, t, t[num], np, num);
  ZIDUVUD_cleanse(t, (num + 1) * sizeof(BN_ULONG));
}

// Square: cross products once, doubled, diagonal added, then reduction one
// word at a time with the carry kept as a 0/1 word.
BN_ALWAYS_INLINE void mont_sqr_body(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np,
                                    BN_ULONG n0, size_t num) {
  BN_ULONG t[2 * kMaxWords];
  memset(t, 0, 2 * num * sizeof(BN_ULONG));
  // Visits each pair i < j once; for three words these are (0,1), (0,2) and (1,2). Writing i + 1 <
  // num avoids wrapping num - 1 when num is 0.
  for (size_t i = 0; i + 1 < num; i++) {
    const BN_ULONG ai = ap[i];
    BN_ULONG c = 0;
#pragma GCC unroll 4
    for (size_t j = i + 1; j < num; j++) {
      u128 p = static_cast<u128>(ai) * ap[j] + t[i + j] + c;
      t[i + j] = static_cast<BN_ULONG>(p);
      c = static_cast<BN_ULONG>(p >> 64);
    }
    // No earlier row has reached this word, so the carry is stored, not added.
    t[i + num] = c;
  }
  BN_ULONG top = 0;
  // The cross products sum to less than half of the square, so doubling them does not shift a bit
  // out of the top word.
  for (size_t i = 0; i < 2 * num; i++) {
    BN_ULONG w = t[i];
    t[i] = (w << 1) | top;
    top = w >> 63;
  }
  BN_ULONG c = 0;
  for (size_t i = 0; i < num; i++) {
    u128 sq = static_cast<u128>(ap[i]) * ap[i];
    u128 s = static_cast<u128>(t[2 * i]) + static_cast<BN_ULONG>(sq) + c;
    t[2 * i] = static_cast<BN_ULONG>(s);
    // The right-hand side still uses the old s, whose upper half is the carry from the even word.
    s = static_cast<u128>(t[2 * i + 1]) + static_cast<BN_ULONG>(sq >> 64) +
        static_cast<BN_ULONG>(s >> 64);
    t[2 * i + 1] = static_cast<BN_ULONG>(s);
    c = static_cast<BN_ULONG>(s >> 64);
  }
  // Reduction.
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    // Clears t[i] as in the product; after num rounds the low half is zero and the result is the
    // upper half.
    const BN_ULONG m = t[i] * n0;
    BN_ULONG cc = 0;
#pragma GCC unroll 4
    for (size_t j = 0; j < num; j++) {
      u128 p = static_cast<u128>(np[j]) * m + t[i + j] + cc;
      t[i + j] = static_cast<BN_ULONG>(p);
      cc = static_cast<BN_ULONG>(p >> 64);
    }
    // The carry out of this word belongs to t[i + num + 1], the very word the next round adds to
    // at this point.
    u128 s = static_cast<u128>(t[i + num]) + cc + carry;
    t[i + num] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  final_sub(rp, t + num, carry, np, num);
  ZIDUVUD_cleanse(t, 2 * num * sizeof(BN_ULONG));
}

BN_ALWAYS_INLINE void gather_body(BN_ULONG *out, size_t num, const BN_ULONG *table,
                                  size_t power) {
  BN_ULONG masks[32];
  // One mask is all ones, the others zero. The barrier keeps the compiler from turning the
  // selection into a branch. A power above 31 matches nothing and yields zero.
  for (size_t k = 0; k < 32; k++) masks[k] = value_barrier(constant_time_eq_w(k, power));
  for (size_t j = 0; j < num; j++) {
    const BN_ULONG *row = table + 32 * j;
    BN_ULONG acc = 0;
#pragma GCC unroll 32
    for (size_t k = 0; k < 32; k++) acc |= row[k] & masks[k];
    out[j] = acc;
  }
}

// The same with AVX2: four entries per load, every row read whole.
__attribute__((target("avx2"))) void gather_avx2(BN_ULONG *out, size_t num,
                                                 const BN_ULONG *table, size_t power) {
  const __m256i p = _mm256_set1_epi64x(static_cast<long long>(power));
  __m256i masks[8];
#pragma GCC unroll 8
  for (int m = 0; m < 8; m++) {
    // Each vector covers four entries: for power 6, lane 2 of masks[1] is set, since that vector
    // holds 4, 5, 6 and 7.
    const __m256i idx = _mm256_setr_epi64x(4 * m, 4 * m + 1, 4 * m + 2, 4 * m + 3);
    masks[m] = _mm256_cmpeq_epi64(idx, p);
  }
  for (size_t j = 0; j < num; j++) {
    const __m256i *row = reinterpret_cast<const __m256i *>(table + 32 * j);
    __m256i acc = _mm256_and_si256(_mm256_loadu_si256(row), masks[0]);
#pragma GCC unroll 7
    for (int m = 1; m < 8; m++) {
      acc = _mm256_or_si256(acc, _mm256_and_si256(_mm256_loadu_si256(row + m), masks[m]));
    }
    // At most one of the four lanes is nonzero, so OR-ing them together yields the chosen word.
    __m128i x = _mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    x = _mm_or_si128(x, _mm_unpackhi_epi64(x, x));
    out[j] = static_cast<BN_ULONG>(_mm_cvtsi128_si64(x));
  }
  // The masks say which entry was taken.
  for (int m = 0; m < 8; m++) masks[m] = _mm256_setzero_si256();
  // Tells the compiler that the cleared masks are read, so that it cannot drop the stores as dead.
  __asm__ volatile("" : : "m"(masks) : "memory");
}

bool gather_with_avx2() { return cpucap_bit(2, 5); }

void gather_any(BN_ULONG *out, size_t num, const BN_ULONG *table, size_t power) {
  if (gather_with_avx2()) {
    gather_avx2(out, num, table, power);
  } else {
    gather_body(out, num, table, power);
  }
}

}  // namespace

void mont_mul_portable(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                       const BN_ULONG *np, BN_ULONG n0, size_t num) {
  mont_mul_body(rp, ap, bp, np, n0, num);
}

void mont_mul_4x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                 BN_ULONG n0, size_t num) {
  mont_mul_body(rp, ap, bp, np, n0, num);
}

void mont_sqr_portable(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0,
                       size_t num) {
  mont_sqr_body(rp, ap, np, n0, num);
}

void gather5(BN_ULONG *out, size_t num, const BN_ULONG *table, size_t power) {
  gather_any(out, num, table, power);
}

// Asks for bit 3 on top of the two bits that bn_mulx_adx_capable tests.
static bool power5_mulx() {
  return cpucap_bit(2, 3) && cpucap_bit(2, 8) && cpucap_bit(2, 19);
}

// rp may be the same array as ap, as power5 relies on: the portable core builds its product in a
// local buffer and writes rp only at the end.
void mul_mont_gather5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table,
                      const BN_ULONG *np, BN_ULONG n0, size_t num, size_t power) {
  BN_ULONG b[kMaxWords];
  gather_any(b, num, table, power);
  // 16 words can take the MULX core, 12 words go to the portable one; both compute the same
  // Montgomery product.
  if (num % 8 == 0 && power5_mulx()) {
    mont_mul_mulx(rp, ap, b, np, n0, num);
  } else {
    mont_mul_portable(rp, ap, b, np, n0, num);
  }
  // b is a copy of the selected entry and would reveal which one was used.
  ZIDUVUD_cleanse(b, num * sizeof(BN_ULONG));
}

void power5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table, const BN_ULONG *np,
            BN_ULONG n0, size_t num, size_t power) {
  const bool mulx = power5_mulx();
  auto sqr = mulx ? mont_sqr_mulx : mont_sqr_portable;
  sqr(rp, ap, np, n0, num);
  // The first squaring moved the value from ap to rp; four more in place raise it to the 32nd
  // power.
  for (int i = 0; i < 4; i++) sqr(rp, rp, np, n0, num);
  mul_mont_gather5(rp, rp, table, np, n0, num, power);
}

}  // namespace quzlc::bn_kernels
