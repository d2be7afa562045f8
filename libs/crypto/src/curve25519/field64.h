// Arithmetic modulo p = 2^255 - 19 on four 64-bit words for the word
// kernels (X25519 ladder and fixed-base, edwards25519 multiplications and
// decoding). Values are loosely reduced: any 4-word number congruent to the
// element; only the kernels' outputs are made canonical.
//
// Everything is always inlined. The kernels take their form as a template
// argument: fmul<true>/fsqr<true> are the MULX/ADCX/ADOX assembly products
// (only called from code compiled under target("bmi2,adx")), fmul<false>/
// fsqr<false> the C++ ones with MUL/ADC; the values are equal. No branch and
// no memory index depends on the values.
#pragma once

#include <x86intrin.h>

#include <cstdint>

#define F64_INLINE [[gnu::always_inline]] inline

namespace quzlc::f25519 {

using u128 = unsigned __int128;

struct W4 {
  uint64_t w[4];
};
struct W5 {
  uint64_t w[5];
};

// Add-with-carry and subtract-with-borrow steps: plain ADC/SBB in the base
// form; the compiler may use the wider carry instructions in the other.
F64_INLINE unsigned char adc(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _addcarry_u64(c, a, b, &o);
  *out = o;
  return c;
}
F64_INLINE unsigned char sbb(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _subborrow_u64(c, a, b, &o);
  *out = o;
  return c;
}
F64_INLINE void mul64(uint64_t a, uint64_t b, uint64_t &lo, uint64_t &hi) {
  const u128 p = static_cast<u128>(a) * b;
  lo = static_cast<uint64_t>(p);
  hi = static_cast<uint64_t>(p >> 64);
}

// Full 512-bit product, row by row: each row's low halves on one carry
// chain and its high halves on another.
F64_INLINE void mul_4x4(uint64_t r[8], const W4 &a, const W4 &b) {
  uint64_t lo[4], hi[4];
  for (int j = 0; j < 4; j++) mul64(a.w[0], b.w[j], lo[j], hi[j]);
  r[0] = lo[0];
  unsigned char c = adc(0, lo[1], hi[0], &r[1]);
  c = adc(c, lo[2], hi[1], &r[2]);
  c = adc(c, lo[3], hi[2], &r[3]);
  r[4] = hi[3] + c;
  for (int i = 1; i < 4; i++) {
    for (int j = 0; j < 4; j++) mul64(a.w[i], b.w[j], lo[j], hi[j]);
    unsigned char c1 = adc(0, r[i], lo[0], &r[i]);
    c1 = adc(c1, r[i + 1], lo[1], &r[i + 1]);
    c1 = adc(c1, r[i + 2], lo[2], &r[i + 2]);
    c1 = adc(c1, r[i + 3], lo[3], &r[i + 3]);
    r[i + 4] = c1;
    unsigned char c2 = adc(0, r[i + 1], hi[0], &r[i + 1]);
    c2 = adc(c2, r[i + 2], hi[1], &r[i + 2]);
    c2 = adc(c2, r[i + 3], hi[2], &r[i + 3]);
    adc(c2, r[i + 4], hi[3], &r[i + 4]);
  }
}

// Square: the six cross products once, doubled, plus the four squares.
F64_INLINE void sqr_4(uint64_t r[8], const W4 &a) {
  uint64_t l01, h01, l02, h02, l03, h03, l12, h12, l13, h13, l23, h23;
  mul64(a.w[0], a.w[1], l01, h01);
  mul64(a.w[0], a.w[2], l02, h02);
  mul64(a.w[0], a.w[3], l03, h03);
  mul64(a.w[1], a.w[2], l12, h12);
  mul64(a.w[1], a.w[3], l13, h13);
  mul64(a.w[2], a.w[3], l23, h23);
  uint64_t t[8];
  t[0] = 0;
  t[1] = l01;
  unsigned char c = adc(0, h01, l02, &t[2]);
  c = adc(c, h02, l03, &t[3]);
  c = adc(c, h03, l13, &t[4]);
  c = adc(c, h13, l23, &t[5]);
  t[6] = h23 + c;
  c = adc(0, t[3], l12, &t[3]);
  c = adc(c, t[4], h12, &t[4]);
  c = adc(c, t[5], 0, &t[5]);
  t[6] += c;
  t[7] = t[6] >> 63;
  for (int i = 6; i > 1; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[1] <<= 1;
  uint64_t sl[4], sh[4];
  for (int i = 0; i < 4; i++) mul64(a.w[i], a.w[i], sl[i], sh[i]);
  c = adc(0, t[0], sl[0], &r[0]);
  c = adc(c, t[1], sh[0], &r[1]);
  c = adc(c, t[2], sl[1], &r[2]);
  c = adc(c, t[3], sh[1], &r[3]);
  c = adc(c, t[4], sl[2], &r[4]);
  c = adc(c, t[5], sh[2], &r[5]);
  c = adc(c, t[6], sl[3], &r[6]);
  adc(c, t[7], sh[3], &r[7]);
}

// lo + 38 hi (2^256 = 38 mod p): a 5-word value below 39 * 2^256.
F64_INLINE W5 fold38(const uint64_t r[8]) {
  uint64_t lo[4], hi[4];
  for (int i = 0; i < 4; i++) mul64(r[i + 4], 38, lo[i], hi[i]);
  W5 o;
  unsigned char c = adc(0, r[0], lo[0], &o.w[0]);
  c = adc(c, r[1], lo[1], &o.w[1]);
  c = adc(c, r[2], lo[2], &o.w[2]);
  c = adc(c, r[3], lo[3], &o.w[3]);
  o.w[4] = hi[3] + c;
  c = adc(0, o.w[1], hi[0], &o.w[1]);
  c = adc(c, o.w[2], hi[1], &o.w[2]);
  c = adc(c, o.w[3], hi[2], &o.w[3]);
  o.w[4] += c;
  return o;
}

// r mod 2^255 + 19 q with q = r >> 255: below 2^255 + 2^11 for the 5-word
// values met here (their fifth word stays far below 2^50).
F64_INLINE W4 fold255(const W5 &r) {
  const uint64_t q = (r.w[4] << 1) | (r.w[3] >> 63);
  W4 o;
  unsigned char c = adc(0, r.w[0], 19 * q, &o.w[0]);
  c = adc(c, r.w[1], 0, &o.w[1]);
  c = adc(c, r.w[2], 0, &o.w[2]);
  adc(c, r.w[3] & 0x7fffffffffffffffull, 0, &o.w[3]);
  return o;
}

F64_INLINE W4 mul(const W4 &a, const W4 &b) {
  uint64_t r[8];
  mul_4x4(r, a, b);
  return fold255(fold38(r));
}
F64_INLINE W4 sqr(const W4 &a) {
  uint64_t r[8];
  sqr_4(r, a);
  return fold255(fold38(r));
}

// Loose sum: a carry out of 256 bits adds 38.
F64_INLINE W4 add(const W4 &a, const W4 &b) {
  W4 o;
  unsigned char c = adc(0, a.w[0], b.w[0], &o.w[0]);
  c = adc(c, a.w[1], b.w[1], &o.w[1]);
  c = adc(c, a.w[2], b.w[2], &o.w[2]);
  c = adc(c, a.w[3], b.w[3], &o.w[3]);
  const uint64_t m = 38 & (0 - static_cast<uint64_t>(c));
  c = adc(0, o.w[0], m, &o.w[0]);
  c = adc(c, o.w[1], 0, &o.w[1]);
  c = adc(c, o.w[2], 0, &o.w[2]);
  adc(c, o.w[3], 0, &o.w[3]);
  return o;
}

// Loose difference: a borrow subtracts a further 38 (adds 2p in all).
F64_INLINE W4 sub(const W4 &a, const W4 &b) {
  W4 o;
  unsigned char c = sbb(0, a.w[0], b.w[0], &o.w[0]);
  c = sbb(c, a.w[1], b.w[1], &o.w[1]);
  c = sbb(c, a.w[2], b.w[2], &o.w[2]);
  c = sbb(c, a.w[3], b.w[3], &o.w[3]);
  const uint64_t m = 38 & (0 - static_cast<uint64_t>(c));
  c = sbb(0, o.w[0], m, &o.w[0]);
  c = sbb(c, o.w[1], 0, &o.w[1]);
  c = sbb(c, o.w[2], 0, &o.w[2]);
  sbb(c, o.w[3], 0, &o.w[3]);
  return o;
}

// a + 121666 b, folded at bit 255.
F64_INLINE W4 madd121666(const W4 &a, const W4 &b) {
  W5 r;
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += static_cast<u128>(b.w[i]) * 121666 + a.w[i];
    r.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  r.w[4] = static_cast<uint64_t>(c);
  return fold255(r);
}

F64_INLINE W4 select(const W4 &a, const W4 &b, uint64_t mask) {
  W4 o;
  for (int i = 0; i < 4; i++) o.w[i] = (a.w[i] & ~mask) | (b.w[i] & mask);
  return o;
}

// ---- MULX/ADCX/ADOX forms ---------------------------------------------------
// The same products and folds as mul_4x4/sqr_4 + fold38 + fold255 above,
// written with MULX and the two carry chains of ADCX (high halves) and ADOX
// (low halves), one row per word of b. Only the MULX kernels (compiled under
// target("bmi2,adx")) reach them; the values are equal by construction, the
// instructions only differ.

// lo + 38 hi of a b, 5 words (the fifth at most 38).
F64_INLINE W5 mul_fold38_mulx(const W4 &a, const W4 &b) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, h, l, z;
  __asm__(
    "xorl %k[z], %k[z]\n\t"
    "movq %[b0], %%rdx\n\t"
    "mulxq %[a0], %[r0], %[r1]\n\t"
    "mulxq %[a1], %[l], %[r2]\n\t"
    "adcxq %[l], %[r1]\n\t"
    "mulxq %[a2], %[l], %[r3]\n\t"
    "adcxq %[l], %[r2]\n\t"
    "mulxq %[a3], %[l], %[r4]\n\t"
    "adcxq %[l], %[r3]\n\t"
    "adcxq %[z], %[r4]\n\t"
    "movq %[b1], %%rdx\n\t"
    "mulxq %[a0], %[l], %[h]\n\t"
    "adoxq %[l], %[r1]\n\t"
    "adcxq %[h], %[r2]\n\t"
    "mulxq %[a1], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[h], %[r4]\n\t"
    "mulxq %[a3], %[l], %[r5]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[z], %[r5]\n\t"
    "adoxq %[z], %[r5]\n\t"
    "movq %[b2], %%rdx\n\t"
    "mulxq %[a0], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[a1], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[h], %[r4]\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[h], %[r5]\n\t"
    "mulxq %[a3], %[l], %[r6]\n\t"
    "adoxq %[l], %[r5]\n\t"
    "adcxq %[z], %[r6]\n\t"
    "adoxq %[z], %[r6]\n\t"
    "movq %[b3], %%rdx\n\t"
    "mulxq %[a0], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[h], %[r4]\n\t"
    "mulxq %[a1], %[l], %[h]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[h], %[r5]\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r5]\n\t"
    "adcxq %[h], %[r6]\n\t"
    "mulxq %[a3], %[l], %[r7]\n\t"
    "adoxq %[l], %[r6]\n\t"
    "adcxq %[z], %[r7]\n\t"
    "adoxq %[z], %[r7]\n\t"
    "movl $38, %%edx\n\t"
    "mulxq %[r4], %[l], %[h]\n\t"
    "adoxq %[l], %[r0]\n\t"
    "adcxq %[h], %[r1]\n\t"
    "mulxq %[r5], %[l], %[h]\n\t"
    "adoxq %[l], %[r1]\n\t"
    "adcxq %[h], %[r2]\n\t"
    "mulxq %[r6], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[r7], %[l], %[r4]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[z], %[r4]\n\t"
    "adoxq %[z], %[r4]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [h] "=&r"(h), [l] "=&r"(l),
        [z] "=&r"(z)
      : [a0] "m"(a.w[0]), [a1] "m"(a.w[1]), [a2] "m"(a.w[2]), [a3] "m"(a.w[3]),
        [b0] "m"(b.w[0]), [b1] "m"(b.w[1]), [b2] "m"(b.w[2]), [b3] "m"(b.w[3])
      : "rdx", "cc");
  return W5{{r0, r1, r2, r3, r4}};
}

// a b folded below 2^255 + 2^11, as mul() above.
F64_INLINE W4 mul_mulx(const W4 &a, const W4 &b) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, h, l, z;
  __asm__(
    "xorl %k[z], %k[z]\n\t"
    "movq %[b0], %%rdx\n\t"
    "mulxq %[a0], %[r0], %[r1]\n\t"
    "mulxq %[a1], %[l], %[r2]\n\t"
    "adcxq %[l], %[r1]\n\t"
    "mulxq %[a2], %[l], %[r3]\n\t"
    "adcxq %[l], %[r2]\n\t"
    "mulxq %[a3], %[l], %[r4]\n\t"
    "adcxq %[l], %[r3]\n\t"
    "adcxq %[z], %[r4]\n\t"
    "movq %[b1], %%rdx\n\t"
    "mulxq %[a0], %[l], %[h]\n\t"
    "adoxq %[l], %[r1]\n\t"
    "adcxq %[h], %[r2]\n\t"
    "mulxq %[a1], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[h], %[r4]\n\t"
    "mulxq %[a3], %[l], %[r5]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[z], %[r5]\n\t"
    "adoxq %[z], %[r5]\n\t"
    "movq %[b2], %%rdx\n\t"
    "mulxq %[a0], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[a1], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[h], %[r4]\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[h], %[r5]\n\t"
    "mulxq %[a3], %[l], %[r6]\n\t"
    "adoxq %[l], %[r5]\n\t"
    "adcxq %[z], %[r6]\n\t"
    "adoxq %[z], %[r6]\n\t"
    "movq %[b3], %%rdx\n\t"
    "mulxq %[a0], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[h], %[r4]\n\t"
    "mulxq %[a1], %[l], %[h]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[h], %[r5]\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r5]\n\t"
    "adcxq %[h], %[r6]\n\t"
    "mulxq %[a3], %[l], %[r7]\n\t"
    "adoxq %[l], %[r6]\n\t"
    "adcxq %[z], %[r7]\n\t"
    "adoxq %[z], %[r7]\n\t"
    "movl $38, %%edx\n\t"
    "mulxq %[r4], %[l], %[h]\n\t"
    "adoxq %[l], %[r0]\n\t"
    "adcxq %[h], %[r1]\n\t"
    "mulxq %[r5], %[l], %[h]\n\t"
    "adoxq %[l], %[r1]\n\t"
    "adcxq %[h], %[r2]\n\t"
    "mulxq %[r6], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[r7], %[l], %[r4]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[z], %[r4]\n\t"
    "adoxq %[z], %[r4]\n\t"
    "shldq $1, %[r3], %[r4]\n\t"
    "btrq $63, %[r3]\n\t"
    "imulq $19, %[r4], %[r4]\n\t"
    "addq %[r4], %[r0]\n\t"
    "adcq %[z], %[r1]\n\t"
    "adcq %[z], %[r2]\n\t"
    "adcq %[z], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [h] "=&r"(h), [l] "=&r"(l),
        [z] "=&r"(z)
      : [a0] "m"(a.w[0]), [a1] "m"(a.w[1]), [a2] "m"(a.w[2]), [a3] "m"(a.w[3]),
        [b0] "m"(b.w[0]), [b1] "m"(b.w[1]), [b2] "m"(b.w[2]), [b3] "m"(b.w[3])
      : "rdx", "cc");
  return W4{{r0, r1, r2, r3}};
}

// a^2: the six cross products once on two chains, doubled on the ADCX
// chain while the four squares come in on the ADOX chain; then folded as
// mul_mulx().
F64_INLINE W4 sqr_mulx(const W4 &a) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, h, l, z;
  __asm__(
    "xorl %k[z], %k[z]\n\t"
    "movq %[a0], %%rdx\n\t"
    "mulxq %[a1], %[r1], %[r2]\n\t"
    "mulxq %[a2], %[l], %[r3]\n\t"
    "adcxq %[l], %[r2]\n\t"
    "mulxq %[a3], %[l], %[r4]\n\t"
    "adcxq %[l], %[r3]\n\t"
    "movq %[a1], %%rdx\n\t"
    "mulxq %[a3], %[l], %[r5]\n\t"
    "adcxq %[l], %[r4]\n\t"
    "movq %[a2], %%rdx\n\t"
    "mulxq %[a3], %[l], %[r6]\n\t"
    "adcxq %[l], %[r5]\n\t"
    "adcxq %[z], %[r6]\n\t"
    "movl $0, %k[r7]\n\t"
    "movq %[a1], %%rdx\n\t"
    "mulxq %[a2], %[l], %[h]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adoxq %[h], %[r4]\n\t"
    "adoxq %[z], %[r5]\n\t"
    "adoxq %[z], %[r6]\n\t"
    "adoxq %[z], %[r7]\n\t"
    "movq %[a0], %%rdx\n\t"
    "mulxq %%rdx, %[r0], %[h]\n\t"
    "adcxq %[r1], %[r1]\n\t"
    "adoxq %[h], %[r1]\n\t"
    "movq %[a1], %%rdx\n\t"
    "mulxq %%rdx, %[l], %[h]\n\t"
    "adcxq %[r2], %[r2]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[r3], %[r3]\n\t"
    "adoxq %[h], %[r3]\n\t"
    "movq %[a2], %%rdx\n\t"
    "mulxq %%rdx, %[l], %[h]\n\t"
    "adcxq %[r4], %[r4]\n\t"
    "adoxq %[l], %[r4]\n\t"
    "adcxq %[r5], %[r5]\n\t"
    "adoxq %[h], %[r5]\n\t"
    "movq %[a3], %%rdx\n\t"
    "mulxq %%rdx, %[l], %[h]\n\t"
    "adcxq %[r6], %[r6]\n\t"
    "adoxq %[l], %[r6]\n\t"
    "adcxq %[r7], %[r7]\n\t"
    "adoxq %[h], %[r7]\n\t"
    "movl $38, %%edx\n\t"
    "mulxq %[r4], %[l], %[h]\n\t"
    "adoxq %[l], %[r0]\n\t"
    "adcxq %[h], %[r1]\n\t"
    "mulxq %[r5], %[l], %[h]\n\t"
    "adoxq %[l], %[r1]\n\t"
    "adcxq %[h], %[r2]\n\t"
    "mulxq %[r6], %[l], %[h]\n\t"
    "adoxq %[l], %[r2]\n\t"
    "adcxq %[h], %[r3]\n\t"
    "mulxq %[r7], %[l], %[r4]\n\t"
    "adoxq %[l], %[r3]\n\t"
    "adcxq %[z], %[r4]\n\t"
    "adoxq %[z], %[r4]\n\t"
    "shldq $1, %[r3], %[r4]\n\t"
    "btrq $63, %[r3]\n\t"
    "imulq $19, %[r4], %[r4]\n\t"
    "addq %[r4], %[r0]\n\t"
    "adcq %[z], %[r1]\n\t"
    "adcq %[z], %[r2]\n\t"
    "adcq %[z], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [h] "=&r"(h), [l] "=&r"(l),
        [z] "=&r"(z)
      : [a0] "m"(a.w[0]), [a1] "m"(a.w[1]), [a2] "m"(a.w[2]), [a3] "m"(a.w[3])
      : "rdx", "cc");
  return W4{{r0, r1, r2, r3}};
}

// The form's product, square and once-folded product.
template <bool kMulx>
F64_INLINE W4 fmul(const W4 &a, const W4 &b) {
  if constexpr (kMulx) {
    return mul_mulx(a, b);
  } else {
    return mul(a, b);
  }
}
template <bool kMulx>
F64_INLINE W4 fsqr(const W4 &a) {
  if constexpr (kMulx) {
    return sqr_mulx(a);
  } else {
    return sqr(a);
  }
}
template <bool kMulx>
F64_INLINE W5 fmul38(const W4 &a, const W4 &b) {
  if constexpr (kMulx) {
    return mul_fold38_mulx(a, b);
  } else {
    uint64_t r[8];
    mul_4x4(r, a, b);
    return fold38(r);
  }
}

// 2p - v as the complement of v minus 37; needs v <= 2p (products, fully
// reduced values and prepared inputs all are).
F64_INLINE W4 neg2p(const W4 &v) {
  W4 o;
  unsigned char c = sbb(0, ~v.w[0], 37, &o.w[0]);
  c = sbb(c, ~v.w[1], 0, &o.w[1]);
  c = sbb(c, ~v.w[2], 0, &o.w[2]);
  sbb(c, ~v.w[3], 0, &o.w[3]);
  return o;
}

// p - v for a fully reduced v, and 0 (not p) for v = 0.
F64_INLINE W4 neg_reduced(const W4 &v) {
  static constexpr uint64_t kP[4] = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};
  W4 o;
  unsigned char c = sbb(0, kP[0], v.w[0], &o.w[0]);
  c = sbb(c, kP[1], v.w[1], &o.w[1]);
  c = sbb(c, kP[2], v.w[2], &o.w[2]);
  sbb(c, kP[3], v.w[3], &o.w[3]);
  const uint64_t any = v.w[0] | v.w[1] | v.w[2] | v.w[3];
  const uint64_t nz = 0 - ((any | (0 - any)) >> 63);
  for (int i = 0; i < 4; i++) o.w[i] &= nz;
  return o;
}

F64_INLINE W4 load4(const uint64_t *p) { return W4{{p[0], p[1], p[2], p[3]}}; }

// Mask of all ones when a == b, else 0, without a branch.
F64_INLINE uint64_t eq_mask(uint64_t a, uint64_t b) {
  const uint64_t x = a ^ b;
  return 0 - ((~x & (x - 1)) >> 63);
}

}  // namespace quzlc::f25519
