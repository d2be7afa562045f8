// P-256 field arithmetic in Montgomery form (R = 2^256) on four 64-bit
// words, one always-inlined source over the form: kMulx = true gives the
// MULX/ADCX/ADOX form (only called from code compiled under
// target("bmi2,adx")), false the MUL/ADC form. Both compute the exact
// Montgomery product t = (a b + M p) / 2^256 with its one conditional
// subtraction, so their words are equal on every input, unreduced ones
// included. No branch and no memory index depends on the values.
#pragma once

#include <x86intrin.h>

#include <cstdint>

#define P256F_INLINE [[gnu::always_inline]] inline

namespace quzlc::p256f {

using u128 = unsigned __int128;

inline constexpr uint64_t kP[4] = {0xffffffffffffffffull, 0x00000000ffffffffull, 0,
                                   0xffffffff00000001ull};
// R mod p: one in Montgomery form.
inline constexpr uint64_t kOne[4] = {1, 0xffffffff00000000ull, 0xffffffffffffffffull,
                                     0x00000000fffffffeull};

P256F_INLINE unsigned char adc(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _addcarry_u64(c, a, b, &o);
  *out = o;
  return c;
}
P256F_INLINE unsigned char sbb(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _subborrow_u64(c, a, b, &o);
  *out = o;
  return c;
}

// (carry, t) - p when that does not borrow, else t: the final step of the
// products and of additions (t below 2^256 + p). All in registers, the
// choice by CMOV (mask loops here had become SSE moves through the stack).
P256F_INLINE void reduce_once(uint64_t r[4], const uint64_t t[4], uint64_t carry) {
  uint64_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3], d0, d1, d2, d3, p1;
  __asm__(
      "movl $0xffffffff, %k[p1]\n\t"
      "movq %[t0], %[d0]\n\t"
      "subq $-1, %[d0]\n\t"
      "movq %[t1], %[d1]\n\t"
      "sbbq %[p1], %[d1]\n\t"
      "movq %[t2], %[d2]\n\t"
      "sbbq $0, %[d2]\n\t"
      "movq %[t3], %[d3]\n\t"
      "sbbq %[p3], %[d3]\n\t"
      "sbbq $0, %[c]\n\t"
      "cmovncq %[d0], %[t0]\n\t"
      "cmovncq %[d1], %[t1]\n\t"
      "cmovncq %[d2], %[t2]\n\t"
      "cmovncq %[d3], %[t3]\n\t"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [c] "+&r"(carry),
        [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [p1] "=&r"(p1)
      : [p3] "r"(kP[3])
      : "cc");
  r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3;
}

// One reduction step on the accumulator window acc[0..4] (+ the carry word
// acc[5]): m = acc[0] (the Montgomery constant is 1) and acc += m p, which
// clears acc[0]: m 2^96 goes into words 1 and 2 as a shift, m times p's top
// word (the terms 2^256 - 2^224 + 2^192) into words 3 and 4.
P256F_INLINE void redc_step(uint64_t acc[6]) {
  const uint64_t m = acc[0];
  const u128 hi = static_cast<u128>(m) * kP[3];
  unsigned char c = adc(0, acc[1], m << 32, &acc[1]);
  c = adc(c, acc[2], m >> 32, &acc[2]);
  c = adc(c, acc[3], static_cast<uint64_t>(hi), &acc[3]);
  c = adc(c, acc[4], static_cast<uint64_t>(hi >> 64), &acc[4]);
  acc[5] += c;
  // The remaining term of m p, -m, cancels acc[0] exactly.
}

// Full 512-bit product a b with MULX rows on the ADCX (high halves) and
// ADOX (low halves) chains.
P256F_INLINE void mul_4x4_mulx(uint64_t r[8], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, h, l, z;
  __asm__(
      "xorl %k[z], %k[z]\n\t"
      "movq (%[bp]), %%rdx\n\t"
      "mulxq (%[ap]), %[r0], %[r1]\n\t"
      "mulxq 8(%[ap]), %[l], %[r2]\n\t"
      "adcxq %[l], %[r1]\n\t"
      "mulxq 16(%[ap]), %[l], %[r3]\n\t"
      "adcxq %[l], %[r2]\n\t"
      "mulxq 24(%[ap]), %[l], %[r4]\n\t"
      "adcxq %[l], %[r3]\n\t"
      "adcxq %[z], %[r4]\n\t"
      "movq 8(%[bp]), %%rdx\n\t"
      "mulxq (%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r1]\n\t"
      "adcxq %[h], %[r2]\n\t"
      "mulxq 8(%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r2]\n\t"
      "adcxq %[h], %[r3]\n\t"
      "mulxq 16(%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "mulxq 24(%[ap]), %[l], %[r5]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[z], %[r5]\n\t"
      "adoxq %[z], %[r5]\n\t"
      "movq 16(%[bp]), %%rdx\n\t"
      "mulxq (%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r2]\n\t"
      "adcxq %[h], %[r3]\n\t"
      "mulxq 8(%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "mulxq 16(%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[h], %[r5]\n\t"
      "mulxq 24(%[ap]), %[l], %[r6]\n\t"
      "adoxq %[l], %[r5]\n\t"
      "adcxq %[z], %[r6]\n\t"
      "adoxq %[z], %[r6]\n\t"
      "movq 24(%[bp]), %%rdx\n\t"
      "mulxq (%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "mulxq 8(%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[h], %[r5]\n\t"
      "mulxq 16(%[ap]), %[l], %[h]\n\t"
      "adoxq %[l], %[r5]\n\t"
      "adcxq %[h], %[r6]\n\t"
      "mulxq 24(%[ap]), %[l], %[r7]\n\t"
      "adoxq %[l], %[r6]\n\t"
      "adcxq %[z], %[r7]\n\t"
      "adoxq %[z], %[r7]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [h] "=&r"(h), [l] "=&r"(l),
        [z] "=&r"(z)
      // Two base registers and a memory clobber rather than memory operands:
      // eleven outputs and RDX leave the sanitizer builds (frame pointer
      // kept) three registers, and clang gives each memory operand one of
      // its own.
      : [ap] "r"(a), [bp] "r"(b)
      : "rdx", "cc", "memory");
  r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3, r[4] = r4, r[5] = r5, r[6] = r6, r[7] = r7;
}

// The Montgomery product in one block, word by word: each row a b[i] adds
// its low halves on the ADOX chain and its high halves on the ADCX chain,
// then one reduction step (m = the low word: m 2^96 as two shifted halves,
// m times p's top word by MULX) clears the low word, and the window moves
// up by renaming registers rather than moving them. The final conditional
// subtraction selects by CMOV. Equal words to the split product and redc8:
// both compute the one t = (a b + M p) / 2^256 with M below 2^256.
P256F_INLINE void mul_mont_mulx(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t w0, w1, w2, w3, w4, w5, t0, t1;
  __asm__(
      // Row 0 into an empty window: one carry chain, no top word.
      "xorl %k[w5], %k[w5]\n\t"
      "movq 0(%[bp]), %%rdx\n\t"
      "mulxq 0(%[ap]), %[w0], %[w1]\n\t"
      "mulxq 8(%[ap]), %[t0], %[w2]\n\t"
      "addq %[t0], %[w1]\n\t"
      "mulxq 16(%[ap]), %[t0], %[w3]\n\t"
      "adcq %[t0], %[w2]\n\t"
      "mulxq 24(%[ap]), %[t0], %[w4]\n\t"
      "adcq %[t0], %[w3]\n\t"
      "adcq $0, %[w4]\n\t"
      "movq %[w0], %%rdx\n\t"
      "movq %[w0], %[t0]\n\t"
      "shlq $32, %[t0]\n\t"
      "shrq $32, %[w0]\n\t"
      "addq %[t0], %[w1]\n\t"
      "adcq %[w0], %[w2]\n\t"
      "mulxq %[p3], %[t0], %[w0]\n\t"
      "adcq %[t0], %[w3]\n\t"
      "adcq %[w0], %[w4]\n\t"
      "adcq $0, %[w5]\n\t"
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
      // The low chain's carry into the top product's high half (no
      // overflow: it is at most 2^64 - 2), added on the high chain; the
      // fresh top word (zero) serves as the zero operand.
      "adoxq %[w0], %[t1]\n\t"
      "adcxq %[t1], %[w5]\n\t"
      "adcxq %[w0], %[w0]\n\t"
      "movq %[w1], %%rdx\n\t"
      "movq %[w1], %[t0]\n\t"
      "shlq $32, %[t0]\n\t"
      "shrq $32, %[w1]\n\t"
      "addq %[t0], %[w2]\n\t"
      "adcq %[w1], %[w3]\n\t"
      "mulxq %[p3], %[t0], %[w1]\n\t"
      "adcq %[t0], %[w4]\n\t"
      "adcq %[w1], %[w5]\n\t"
      "adcq $0, %[w0]\n\t"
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
      // The low chain's carry into the top product's high half (no
      // overflow: it is at most 2^64 - 2), added on the high chain; the
      // fresh top word (zero) serves as the zero operand.
      "adoxq %[w1], %[t1]\n\t"
      "adcxq %[t1], %[w0]\n\t"
      "adcxq %[w1], %[w1]\n\t"
      "movq %[w2], %%rdx\n\t"
      "movq %[w2], %[t0]\n\t"
      "shlq $32, %[t0]\n\t"
      "shrq $32, %[w2]\n\t"
      "addq %[t0], %[w3]\n\t"
      "adcq %[w2], %[w4]\n\t"
      "mulxq %[p3], %[t0], %[w2]\n\t"
      "adcq %[t0], %[w5]\n\t"
      "adcq %[w2], %[w0]\n\t"
      "adcq $0, %[w1]\n\t"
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
      // The low chain's carry into the top product's high half (no
      // overflow: it is at most 2^64 - 2), added on the high chain; the
      // fresh top word (zero) serves as the zero operand.
      "adoxq %[w2], %[t1]\n\t"
      "adcxq %[t1], %[w1]\n\t"
      "adcxq %[w2], %[w2]\n\t"
      "movq %[w3], %%rdx\n\t"
      "movq %[w3], %[t0]\n\t"
      "shlq $32, %[t0]\n\t"
      "shrq $32, %[w3]\n\t"
      "addq %[t0], %[w4]\n\t"
      "adcq %[w3], %[w5]\n\t"
      "mulxq %[p3], %[t0], %[w3]\n\t"
      "adcq %[t0], %[w0]\n\t"
      "adcq %[w3], %[w1]\n\t"
      "adcq $0, %[w2]\n\t"
      "movl $0xffffffff, %%edx\n\t"
      "movq %[w4], %[t0]\n\t"
      "subq $-1, %[t0]\n\t"
      "movq %[w5], %[t1]\n\t"
      "sbbq %%rdx, %[t1]\n\t"
      "movq %[w0], %[w3]\n\t"
      "sbbq $0, %[w3]\n\t"
      "movq %[w1], %%rdx\n\t"
      "sbbq %[p3], %%rdx\n\t"
      "sbbq $0, %[w2]\n\t"
      "cmovncq %[t0], %[w4]\n\t"
      "cmovncq %[t1], %[w5]\n\t"
      "cmovncq %[w3], %[w0]\n\t"
      "cmovncq %%rdx, %[w1]\n\t"
      : [w0] "=&r"(w0), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [w4] "=&r"(w4),
        [w5] "=&r"(w5), [t0] "=&r"(t0), [t1] "=&r"(t1)
      // Nine registers of ours beside RDX and the two bases: room to spare
      // in the sanitizer builds (see mul_4x4_mulx).
      : [ap] "r"(a), [bp] "r"(b), [p3] "r"(kP[3])
      : "rdx", "cc", "memory");
  r[0] = w4, r[1] = w5, r[2] = w0, r[3] = w1;
}

// The Montgomery square in one block: the six cross products once on
// carry chains, doubled by a shift-through-carry chain, the four squares
// added, then four reduction steps on the low half alone (each m's top word
// lands in the register m came from, so the window rotates by renaming)
// and the high half added, the final subtraction selected by CMOV. The
// same t = (a^2 + M p) / 2^256 with M below 2^256 as the product, so its
// words are equal to mul_mont_mulx(a, a) on every input.
P256F_INLINE void sqr_mont_mulx(uint64_t r[4], const uint64_t a[4]) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, l, h, ap = reinterpret_cast<uint64_t>(a);
  __asm__(
      // Cross products: a0 (a1, a2, a3) in r1..r4.
      "movq (%[ap]), %%rdx\n\t"
      "mulxq 8(%[ap]), %[r1], %[r2]\n\t"
      "mulxq 16(%[ap]), %[l], %[r3]\n\t"
      "addq %[l], %[r2]\n\t"
      "mulxq 24(%[ap]), %[l], %[r4]\n\t"
      "adcq %[l], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      // a1 (a2, a3) as (l, h, r5), added at word 3.
      "movq 8(%[ap]), %%rdx\n\t"
      "mulxq 16(%[ap]), %[l], %[h]\n\t"
      "mulxq 24(%[ap]), %[r0], %[r5]\n\t"
      "addq %[r0], %[h]\n\t"
      "adcq $0, %[r5]\n\t"
      "addq %[l], %[r3]\n\t"
      "adcq %[h], %[r4]\n\t"
      "adcq $0, %[r5]\n\t"
      // a2 a3 at word 5.
      "movq 16(%[ap]), %%rdx\n\t"
      "mulxq 24(%[ap]), %[l], %[r6]\n\t"
      "addq %[l], %[r5]\n\t"
      "adcq $0, %[r6]\n\t"
      // Doubled, the top bit into r7.
      "movl $0, %k[r7]\n\t"
      "addq %[r1], %[r1]\n\t"
      "adcq %[r2], %[r2]\n\t"
      "adcq %[r3], %[r3]\n\t"
      "adcq %[r4], %[r4]\n\t"
      "adcq %[r5], %[r5]\n\t"
      "adcq %[r6], %[r6]\n\t"
      "adcq $0, %[r7]\n\t"
      // The squares.
      "movq (%[ap]), %%rdx\n\t"
      "mulxq %%rdx, %[r0], %[h]\n\t"
      "addq %[h], %[r1]\n\t"
      "movq 8(%[ap]), %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcq %[l], %[r2]\n\t"
      "adcq %[h], %[r3]\n\t"
      "movq 16(%[ap]), %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcq %[l], %[r4]\n\t"
      "adcq %[h], %[r5]\n\t"
      "movq 24(%[ap]), %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcq %[l], %[r6]\n\t"
      "adcq %[h], %[r7]\n\t"
      "movabsq $0xffffffff00000001, %[ap]\n\t"
      // Reduction step on (r0 r1 r2 r3 | new): m = r0; m 2^96 as two
      // halves into r1, r2; m p3 into r2 (carry), r3 and the new top.
      "movq %[r0], %%rdx\n\t"
      "movq %[r0], %[l]\n\t"
      "shlq $32, %[l]\n\t"
      "shrq $32, %[r0]\n\t"
      "addq %[l], %[r1]\n\t"
      "adcq %[r0], %[r2]\n\t"
      "mulxq %[ap], %[l], %[h]\n\t"
      "adcq %[l], %[r3]\n\t"
      "movl $0, %k[r0]\n\t"
      "adcq %[h], %[r0]\n\t"
      // m = r1 on (r1 r2 r3 r0 | new).
      "movq %[r1], %%rdx\n\t"
      "movq %[r1], %[l]\n\t"
      "shlq $32, %[l]\n\t"
      "shrq $32, %[r1]\n\t"
      "addq %[l], %[r2]\n\t"
      "adcq %[r1], %[r3]\n\t"
      "mulxq %[ap], %[l], %[h]\n\t"
      "adcq %[l], %[r0]\n\t"
      "movl $0, %k[r1]\n\t"
      "adcq %[h], %[r1]\n\t"
      // m = r2 on (r2 r3 r0 r1 | new).
      "movq %[r2], %%rdx\n\t"
      "movq %[r2], %[l]\n\t"
      "shlq $32, %[l]\n\t"
      "shrq $32, %[r2]\n\t"
      "addq %[l], %[r3]\n\t"
      "adcq %[r2], %[r0]\n\t"
      "mulxq %[ap], %[l], %[h]\n\t"
      "adcq %[l], %[r1]\n\t"
      "movl $0, %k[r2]\n\t"
      "adcq %[h], %[r2]\n\t"
      // m = r3 on (r3 r0 r1 r2 | new).
      "movq %[r3], %%rdx\n\t"
      "movq %[r3], %[l]\n\t"
      "shlq $32, %[l]\n\t"
      "shrq $32, %[r3]\n\t"
      "addq %[l], %[r0]\n\t"
      "adcq %[r3], %[r1]\n\t"
      "mulxq %[ap], %[l], %[h]\n\t"
      "adcq %[l], %[r2]\n\t"
      "movl $0, %k[r3]\n\t"
      "adcq %[h], %[r3]\n\t"
      // (r0 r1 r2 r3) <= p: add the high half, carry in l.
      "movl $0, %k[l]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq %[r5], %[r1]\n\t"
      "adcq %[r6], %[r2]\n\t"
      "adcq %[r7], %[r3]\n\t"
      "adcq $0, %[l]\n\t"
      // Minus p, kept unless it borrows.
      "movl $0xffffffff, %k[h]\n\t"
      "movq %[r0], %[r4]\n\t"
      "subq $-1, %[r4]\n\t"
      "movq %[r1], %[r5]\n\t"
      "sbbq %[h], %[r5]\n\t"
      "movq %[r2], %[r6]\n\t"
      "sbbq $0, %[r6]\n\t"
      "movq %[r3], %[r7]\n\t"
      "sbbq %[ap], %[r7]\n\t"
      "sbbq $0, %[l]\n\t"
      "cmovncq %[r4], %[r0]\n\t"
      "cmovncq %[r5], %[r1]\n\t"
      "cmovncq %[r6], %[r2]\n\t"
      "cmovncq %[r7], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [l] "=&r"(l), [h] "=&r"(h),
        [ap] "+&r"(ap)
      // Eleven registers of ours beside RDX (the base is reused for p's
      // top word once the square is formed): within the sanitizer builds'
      // twelve.
      :
      : "rdx", "cc", "memory");
  r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
}

// Four reduction steps on an 8-word value T < p 2^256 + 2^512 and the final
// conditional subtraction: T 2^-256 mod p.
P256F_INLINE void redc8(uint64_t r[4], const uint64_t T[8]) {
  uint64_t w[9] = {T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7], 0};
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    uint64_t acc[6] = {w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4], 0};
    redc_step(acc);
    // Carry acc[5] on up through the words above the window.
    w[i + 1] = acc[1], w[i + 2] = acc[2], w[i + 3] = acc[3], w[i + 4] = acc[4];
    unsigned char c = 0;
    uint64_t carry = acc[5];
    #pragma GCC unroll 8
    for (int j = i + 5; j < 9; j++) {
      c = adc(0, w[j], carry, &w[j]);
      carry = c;
    }
  }
  reduce_once(r, w + 4, w[8]);
}

// Word-serial Montgomery product (base form): a b[i] into the accumulator,
// one reduction step, shift down a word.
P256F_INLINE void mul_mont_q(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t acc[6] = {0, 0, 0, 0, 0, 0};
  const uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  const uint64_t bw[4] = {b[0], b[1], b[2], b[3]};
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    const uint64_t bi = bw[i];
    u128 t = static_cast<u128>(a0) * bi + acc[0];
    acc[0] = static_cast<uint64_t>(t);
    t = static_cast<u128>(a1) * bi + acc[1] + static_cast<uint64_t>(t >> 64);
    acc[1] = static_cast<uint64_t>(t);
    t = static_cast<u128>(a2) * bi + acc[2] + static_cast<uint64_t>(t >> 64);
    acc[2] = static_cast<uint64_t>(t);
    t = static_cast<u128>(a3) * bi + acc[3] + static_cast<uint64_t>(t >> 64);
    acc[3] = static_cast<uint64_t>(t);
    t = static_cast<u128>(acc[4]) + static_cast<uint64_t>(t >> 64);
    acc[4] = static_cast<uint64_t>(t);
    acc[5] = static_cast<uint64_t>(t >> 64);
    redc_step(acc);
    acc[0] = acc[1], acc[1] = acc[2], acc[2] = acc[3], acc[3] = acc[4], acc[4] = acc[5];
    acc[5] = 0;
  }
  reduce_once(r, acc, acc[4]);
}

// The full square: six cross products once, doubled, plus the squares.
P256F_INLINE void sqr_4x4(uint64_t r[8], const uint64_t a[4]) {
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  #pragma GCC unroll 8
  for (int i = 0; i < 3; i++) {
    uint64_t carry = 0;
    #pragma GCC unroll 8
    for (int j = i + 1; j < 4; j++) {
      const u128 p = static_cast<u128>(a[i]) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    t[i + 4] = carry;
  }
  t[7] = t[6] >> 63;
  #pragma GCC unroll 8
  for (int i = 6; i > 1; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[1] <<= 1;
  unsigned char c = 0;
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) {
    const u128 s = static_cast<u128>(a[i]) * a[i];
    c = adc(c, t[2 * i], static_cast<uint64_t>(s), &r[2 * i]);
    c = adc(c, t[2 * i + 1], static_cast<uint64_t>(s >> 64), &r[2 * i + 1]);
  }
}

template <bool kMulx>
P256F_INLINE void mul_mont(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  if constexpr (kMulx) {
    mul_mont_mulx(r, a, b);
  } else {
    mul_mont_q(r, a, b);
  }
}

template <bool kMulx>
P256F_INLINE void sqr_mont(uint64_t r[4], const uint64_t a[4]) {
  if constexpr (kMulx) {
    sqr_mont_mulx(r, a);
  } else {
    uint64_t T[8];
    sqr_4x4(T, a);
    redc8(r, T);
  }
}

// a + b mod p for reduced operands: the sum with its carry word, s - p,
// and CMOV keeps s when that borrows (as reduce_once).
P256F_INLINE void add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t r0, r1, r2, r3, c, d2, d3, p1, ap = reinterpret_cast<uint64_t>(a),
                                           bp = reinterpret_cast<uint64_t>(b);
  __asm__(
      "movq (%[ap]), %[r0]\n\t"
      "movq 8(%[ap]), %[r1]\n\t"
      "movq 16(%[ap]), %[r2]\n\t"
      "movq 24(%[ap]), %[r3]\n\t"
      "xorl %k[c], %k[c]\n\t"
      "addq (%[bp]), %[r0]\n\t"
      "adcq 8(%[bp]), %[r1]\n\t"
      "adcq 16(%[bp]), %[r2]\n\t"
      "adcq 24(%[bp]), %[r3]\n\t"
      "adcq $0, %[c]\n\t"
      "movl $0xffffffff, %k[p1]\n\t"
      "movq %[r0], %[ap]\n\t"
      "subq $-1, %[ap]\n\t"
      "movq %[r1], %[bp]\n\t"
      "sbbq %[p1], %[bp]\n\t"
      "movq %[r2], %[d2]\n\t"
      "sbbq $0, %[d2]\n\t"
      "movq %[r3], %[d3]\n\t"
      "sbbq %[p3], %[d3]\n\t"
      "sbbq $0, %[c]\n\t"
      "cmovncq %[ap], %[r0]\n\t"
      "cmovncq %[bp], %[r1]\n\t"
      "cmovncq %[d2], %[r2]\n\t"
      "cmovncq %[d3], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [c] "=&r"(c),
        [d2] "=&r"(d2), [d3] "=&r"(d3), [p1] "=&r"(p1), [ap] "+&r"(ap), [bp] "+&r"(bp)
      : [p3] "r"(kP[3])
      : "cc", "memory");
  r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
}

// a - b mod p for reduced operands: the difference plus p masked by its
// borrow (p's words under the mask m: m, m >> 32, 0, -(m >> 32)).
P256F_INLINE void sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t r0, r1, r2, r3, m = 0, t, u;  // m defined for valgrind's sake
  __asm__(
      "movq (%[ap]), %[r0]\n\t"
      "movq 8(%[ap]), %[r1]\n\t"
      "movq 16(%[ap]), %[r2]\n\t"
      "movq 24(%[ap]), %[r3]\n\t"
      "subq (%[bp]), %[r0]\n\t"
      "sbbq 8(%[bp]), %[r1]\n\t"
      "sbbq 16(%[bp]), %[r2]\n\t"
      "sbbq 24(%[bp]), %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq %[m], %[t]\n\t"
      "shrq $32, %[t]\n\t"
      "movq %[t], %[u]\n\t"
      "negq %[u]\n\t"
      "addq %[m], %[r0]\n\t"
      "adcq %[t], %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq %[u], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [m] "+&r"(m),
        [t] "=&r"(t), [u] "=&r"(u)
      : [ap] "r"(a), [bp] "r"(b)
      : "cc", "memory");
  r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
}

P256F_INLINE void mul_by_2(uint64_t r[4], const uint64_t a[4]) { add(r, a, a); }

// -a mod p for a <= p (0 for a = 0 and a = p).
P256F_INLINE void neg(uint64_t r[4], const uint64_t a[4]) {
  const uint64_t zero[4] = {0, 0, 0, 0};
  uint64_t d[4], e[4];
  unsigned char bo = sbb(0, zero[0], a[0], &d[0]);
  bo = sbb(bo, zero[1], a[1], &d[1]);
  bo = sbb(bo, zero[2], a[2], &d[2]);
  bo = sbb(bo, zero[3], a[3], &d[3]);
  unsigned char c = adc(0, d[0], kP[0], &e[0]);
  c = adc(c, d[1], kP[1], &e[1]);
  c = adc(c, d[2], kP[2], &e[2]);
  adc(c, d[3], kP[3], &e[3]);
  const uint64_t m = 0 - static_cast<uint64_t>(bo);
  #pragma GCC unroll 8
  for (int i = 0; i < 4; i++) r[i] = (e[i] & m) | (d[i] & ~m);
  // a = p: d = -p borrowed, e = 0; a = 0: no borrow, d = 0. Both give 0.
}

}  // namespace quzlc::p256f
