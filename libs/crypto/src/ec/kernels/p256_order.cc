// Arithmetic modulo the P-256 group order n: the Montgomery product and the
// repeated square (R = 2^256), in the MULX/ADCX/ADOX form and the base form
// chosen at each call (BMI2 and ADX: mask 0x80100), with equal words; and
// the variable-time binary extended Euclidean inverse for public values.
#include "core/clear_regs.h"
#include "core/cpucap.h"
#include "core/internal.h"
#include "ec/kernels/p256_field.h"
#include "ec/kernels/p256_kernels.h"
#include "ec/kernels/vartime_inverse.h"

namespace {

using quzlc::p256f::adc;
using quzlc::p256f::sbb;
using quzlc::p256f::u128;

constexpr uint64_t kOrd[4] = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull,
                              0xffffffffffffffffull, 0xffffffff00000000ull};
constexpr uint64_t kOrdN0 = 0xccd1c8aaee00bc4full;  // -n^-1 mod 2^64

// (carry, t) - n when that does not borrow, else t.
[[gnu::always_inline]] inline void ord_reduce_once(uint64_t r[4], const uint64_t t[4],
                                                   uint64_t carry) {
  uint64_t d[4], top;
  unsigned char b = sbb(0, t[0], kOrd[0], &d[0]);
  b = sbb(b, t[1], kOrd[1], &d[1]);
  b = sbb(b, t[2], kOrd[2], &d[2]);
  b = sbb(b, t[3], kOrd[3], &d[3]);
  b = sbb(b, carry, 0, &top);
  const uint64_t keep = 0 - static_cast<uint64_t>(b);
  for (int i = 0; i < 4; i++) r[i] = (t[i] & keep) | (d[i] & ~keep);
}

// One reduction step on acc[0..4] (carry word acc[5]): m = acc[0] n0 and
// acc += m n, clearing acc[0]. The base form takes m n[0] and m n[1] as
// products and the top words' m (2^64 - 1) 2^128 + m (2^64 - 2^32) 2^192 as
// shifts and subtractions; the MULX form multiplies by all four words. The
// sums are equal.
template <bool kMulx>
[[gnu::always_inline]] inline void ord_redc_step(uint64_t acc[6]) {
  const uint64_t m = acc[0] * kOrdN0;
  if constexpr (kMulx) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; j++) {
      const u128 t = static_cast<u128>(m) * kOrd[j] + acc[j] + carry;
      acc[j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    unsigned char c = adc(0, acc[4], carry, &acc[4]);
    acc[5] += c;
  } else {
    const u128 p0 = static_cast<u128>(m) * kOrd[0];
    const u128 p1 = static_cast<u128>(m) * kOrd[1];
    // m n[0] + m n[1] 2^64 into words 0..2.
    unsigned char c = adc(0, acc[0], static_cast<uint64_t>(p0), &acc[0]);
    c = adc(c, acc[1], static_cast<uint64_t>(p0 >> 64), &acc[1]);
    c = adc(c, acc[2], 0, &acc[2]);
    c = adc(c, acc[3], 0, &acc[3]);
    c = adc(c, acc[4], 0, &acc[4]);
    acc[5] += c;
    c = adc(0, acc[1], static_cast<uint64_t>(p1), &acc[1]);
    c = adc(c, acc[2], static_cast<uint64_t>(p1 >> 64), &acc[2]);
    c = adc(c, acc[3], 0, &acc[3]);
    c = adc(c, acc[4], 0, &acc[4]);
    acc[5] += c;
    // + m (2^64 - 1) 2^128 + m (2^64 - 2^32) 2^192
    // = -m 2^128 + (m - (m << 32)) 2^192 + (m - (m >> 32)) 2^256; the
    // middle piece borrows from the top one when m << 32 exceeds m. The
    // window's total is exact modulo 2^384 and non-negative, so the
    // transient borrow out of acc[5] cancels.
    unsigned char b = sbb(0, acc[2], m, &acc[2]);
    b = sbb(b, acc[3], 0, &acc[3]);
    b = sbb(b, acc[4], 0, &acc[4]);
    acc[5] -= b;
    uint64_t d3, d4;
    const unsigned char b3 = sbb(0, m, m << 32, &d3);
    d4 = m - (m >> 32) - b3;
    c = adc(0, acc[3], d3, &acc[3]);
    c = adc(c, acc[4], d4, &acc[4]);
    acc[5] += c;
  }
}

// n's words and then n0, read by the MULX block through one base register.
alignas(64) constexpr uint64_t kOrdAndN0[5] = {kOrd[0], kOrd[1], kOrd[2], kOrd[3], kOrdN0};

// The MULX Montgomery product modulo n in one block, word by word: the row
// a b[i] and then the row m n (m = the low word times n0) on the ADOX (low
// halves) and ADCX (high halves) chains, the window moved up by renaming
// registers, the final conditional subtraction by CMOV. The same exact
// t = (a b + M n) / 2^256 as the split product and its four steps.
[[gnu::always_inline]] inline void ord_mul_mont_mulx(uint64_t r[4], const uint64_t a[4],
                                                     const uint64_t b[4]) {
  uint64_t w0, w1, w2, w3, w4, w5, t0, t1;
  __asm__(
      "xorl %k[w0], %k[w0]\n\t"
      "xorl %k[w1], %k[w1]\n\t"
      "xorl %k[w2], %k[w2]\n\t"
      "xorl %k[w3], %k[w3]\n\t"
      "xorl %k[w4], %k[w4]\n\t"
      "xorl %k[w5], %k[w5]\n\t"
      "movq 0(%[bp]), %%rdx\n\t"
      "mulxq 0(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "adcxq %[t1], %[w1]\n\t"
      "mulxq 8(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "adcxq %[t1], %[w2]\n\t"
      "mulxq 16(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "adcxq %[t1], %[w3]\n\t"
      "mulxq 24(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t0], %[w5]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "movq %[w0], %%rdx\n\t"
      "imulq 32(%[np]), %%rdx\n\t"
      "xorl %k[t0], %k[t0]\n\t"
      "mulxq 0(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "adcxq %[t1], %[w1]\n\t"
      "mulxq 8(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "adcxq %[t1], %[w2]\n\t"
      "mulxq 16(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "adcxq %[t1], %[w3]\n\t"
      "mulxq 24(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t0], %[w5]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "xorl %k[w0], %k[w0]\n\t"
      "movq 8(%[bp]), %%rdx\n\t"
      "mulxq 0(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "adcxq %[t1], %[w2]\n\t"
      "mulxq 8(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "adcxq %[t1], %[w3]\n\t"
      "mulxq 16(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "mulxq 24(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "adcxq %[t0], %[w0]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "movq %[w1], %%rdx\n\t"
      "imulq 32(%[np]), %%rdx\n\t"
      "xorl %k[t0], %k[t0]\n\t"
      "mulxq 0(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "adcxq %[t1], %[w2]\n\t"
      "mulxq 8(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "adcxq %[t1], %[w3]\n\t"
      "mulxq 16(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "mulxq 24(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "adcxq %[t0], %[w0]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "xorl %k[w1], %k[w1]\n\t"
      "movq 16(%[bp]), %%rdx\n\t"
      "mulxq 0(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "adcxq %[t1], %[w3]\n\t"
      "mulxq 8(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "mulxq 16(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "mulxq 24(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "adcxq %[t1], %[w0]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "adcxq %[t0], %[w1]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "movq %[w2], %%rdx\n\t"
      "imulq 32(%[np]), %%rdx\n\t"
      "xorl %k[t0], %k[t0]\n\t"
      "mulxq 0(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "adcxq %[t1], %[w3]\n\t"
      "mulxq 8(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "mulxq 16(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "mulxq 24(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "adcxq %[t1], %[w0]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "adcxq %[t0], %[w1]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "xorl %k[w2], %k[w2]\n\t"
      "movq 24(%[bp]), %%rdx\n\t"
      "mulxq 0(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "mulxq 8(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "mulxq 16(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "adcxq %[t1], %[w0]\n\t"
      "mulxq 24(%[ap]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "adcxq %[t1], %[w1]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "adcxq %[t0], %[w2]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "movq %[w3], %%rdx\n\t"
      "imulq 32(%[np]), %%rdx\n\t"
      "xorl %k[t0], %k[t0]\n\t"
      "mulxq 0(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w3]\n\t"
      "adcxq %[t1], %[w4]\n\t"
      "mulxq 8(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w4]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "mulxq 16(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w5]\n\t"
      "adcxq %[t1], %[w0]\n\t"
      "mulxq 24(%[np]), %[t0], %[t1]\n\t"
      "adoxq %[t0], %[w0]\n\t"
      "adcxq %[t1], %[w1]\n\t"
      "movl $0, %k[t0]\n\t"
      "adoxq %[t0], %[w1]\n\t"
      "adcxq %[t0], %[w2]\n\t"
      "adoxq %[t0], %[w2]\n\t"
      "movq %[w4], %[t0]\n\t"
      "subq 0(%[np]), %[t0]\n\t"
      "movq %[w5], %[t1]\n\t"
      "sbbq 8(%[np]), %[t1]\n\t"
      "movq %[w0], %[w3]\n\t"
      "sbbq 16(%[np]), %[w3]\n\t"
      "movq %[w1], %%rdx\n\t"
      "sbbq 24(%[np]), %%rdx\n\t"
      "sbbq $0, %[w2]\n\t"
      "cmovncq %[t0], %[w4]\n\t"
      "cmovncq %[t1], %[w5]\n\t"
      "cmovncq %[w3], %[w0]\n\t"
      "cmovncq %%rdx, %[w1]\n\t"
      : [w0] "=&r"(w0), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [w4] "=&r"(w4),
        [w5] "=&r"(w5), [t0] "=&r"(t0), [t1] "=&r"(t1)
      : [ap] "r"(a), [bp] "r"(b), [np] "r"(kOrdAndN0)
      : "rdx", "cc", "memory");
  r[0] = w4, r[1] = w5, r[2] = w0, r[3] = w1;
}

template <bool kMulx>
[[gnu::always_inline]] inline void ord_mul_mont_body(uint64_t r[4], const uint64_t a[4],
                                                     const uint64_t b[4]) {
  if constexpr (kMulx) {
    ord_mul_mont_mulx(r, a, b);
  } else {
    uint64_t acc[6] = {0, 0, 0, 0, 0, 0};
    const uint64_t aw[4] = {a[0], a[1], a[2], a[3]}, bw[4] = {b[0], b[1], b[2], b[3]};
    for (int i = 0; i < 4; i++) {
      u128 t = 0;
      for (int j = 0; j < 4; j++) {
        t = static_cast<u128>(aw[j]) * bw[i] + acc[j] + static_cast<uint64_t>(t >> 64);
        acc[j] = static_cast<uint64_t>(t);
      }
      t = static_cast<u128>(acc[4]) + static_cast<uint64_t>(t >> 64);
      acc[4] = static_cast<uint64_t>(t);
      acc[5] = static_cast<uint64_t>(t >> 64);
      ord_redc_step<false>(acc);
      acc[0] = acc[1], acc[1] = acc[2], acc[2] = acc[3], acc[3] = acc[4], acc[4] = acc[5];
      acc[5] = 0;
    }
    ord_reduce_once(r, acc, acc[4]);
  }
}

template <bool kMulx>
[[gnu::always_inline]] inline void ord_sqr_mont_body(uint64_t r[4], const uint64_t a[4],
                                                     uint64_t rep) {
  uint64_t x[4] = {a[0], a[1], a[2], a[3]};
  if constexpr (kMulx) {
    do {
      ord_mul_mont_mulx(x, x, x);
    } while (--rep != 0);
    for (int i = 0; i < 4; i++) r[i] = x[i];
    return;
  }
  do {
    uint64_t T[8];
    if constexpr (kMulx) {
      quzlc::p256f::mul_4x4_mulx(T, x, x);
    } else {
      quzlc::p256f::sqr_4x4(T, x);
    }
    uint64_t w[9] = {T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7], 0};
    for (int i = 0; i < 4; i++) {
      uint64_t acc[6] = {w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4], 0};
      ord_redc_step<kMulx>(acc);
      w[i + 1] = acc[1], w[i + 2] = acc[2], w[i + 3] = acc[3], w[i + 4] = acc[4];
      uint64_t carry = acc[5];
      for (int j = i + 5; j < 9; j++) carry = adc(0, w[j], carry, &w[j]);
    }
    ord_reduce_once(x, w + 4, w[8]);
  } while (--rep != 0);
  for (int i = 0; i < 4; i++) r[i] = x[i];
}

}  // namespace

namespace quzlc::p256f {

__attribute__((target("bmi2,adx"))) void ord_mul_mont_x(uint64_t r[4], const uint64_t a[4],
                                                         const uint64_t b[4]) {
  ord_mul_mont_body<true>(r, a, b);
}
void ord_mul_mont_base(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  ord_mul_mont_body<false>(r, a, b);
}
__attribute__((target("bmi2,adx"))) void ord_sqr_mont_x(uint64_t r[4], const uint64_t a[4],
                                                         uint64_t rep) {
  ord_sqr_mont_body<true>(r, a, rep);
}
void ord_sqr_mont_base(uint64_t r[4], const uint64_t a[4], uint64_t rep) {
  ord_sqr_mont_body<false>(r, a, rep);
}

}  // namespace quzlc::p256f

extern "C" {

// Both entry points clear the vector registers before returning: the
// compiled kernels move operand words through them, and ECDSA passes its
// secret nonce through these products (P256OrderRegisters.HoldNoOperandWordsOnReturn).
void ecp_nistz256_ord_mul_mont(uint64_t res[4], const uint64_t a[4], const uint64_t b[4]) {
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::ord_mul_mont_x(res, a, b);
  } else {
    quzlc::p256f::ord_mul_mont_base(res, a, b);
  }
  quzlc::clear_vector_regs();
}

void ecp_nistz256_ord_sqr_mont(uint64_t res[4], const uint64_t a[4], uint64_t rep) {
  // rep = 0 would count down through 2^64 squarings.
  QUZLC_CHECK(rep >= 1);
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::ord_sqr_mont_x(res, a, rep);
  } else {
    quzlc::p256f::ord_sqr_mont_base(res, a, rep);
  }
  quzlc::clear_vector_regs();
}

// Binary extended Euclid on public values: X a = B and -Y a = A (mod n)
// throughout; the loops and branches depend on the values.
int beeu_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t n[4]) {
  return quzlc::ecvt::mod_inverse_vartime<4>(out, a, n);
}

}  // extern "C"
