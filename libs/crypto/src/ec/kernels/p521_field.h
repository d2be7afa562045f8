// The P-521 field's inline arithmetic on nine 64-bit words, p = 2^521 - 1,
// elements held plainly (no Montgomery form): the product in a row form
// (compiled for MULX) and a column form with equal words, the square, the
// fold that uses 2^521 = 1 (mod p), sum, difference and negation. Shared by
// the field entry points and the point kernels. No branch and no index
// depends on the values.
#pragma once

#include <x86intrin.h>

#include <cstdint>

// Arithmetic modulo 2^521 - 1 on little-endian arrays of nine words, the top word holding 9 value
// bits, and a Jacobian doubling built from it. A product runs through three stages: the full
// 17-word product, a fold that adds the part above bit 521 to the part below, and one conditional
// subtraction of p. Functions take and return values below p, except that the folded product stays
// below 2^522 and may only go where that is allowed, as the first operand of the linear form.
// Scratch arrays are local and results are stored last, so an output may be one of the inputs.
// Forced inlining puts each body under its caller's target options.
#define P521F_INLINE [[gnu::always_inline]] inline

namespace quzlc::p521f {

using u128 = unsigned __int128;

// Carry and borrow steps through the intrinsics: as 128-bit sums GCC turned
// the chains into pairs of zeroed registers and ADC per word.
P521F_INLINE unsigned char add_carry(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  // The intrinsic wants an unsigned long long pointer, while uint64_t is unsigned long on 64-bit
  // Linux, so the sum passes through a local. That also lets out point at the word a or b came
  // from.
  unsigned long long o;
  // Computes a + b + c and returns the carry out, 0 or 1. With c = 1, a = 2^64 - 1 and b = 0 the
  // word becomes 0 and the carry is 1, which is how a carry ripples through full words.
  c = _addcarry_u64(c, a, b, &o);
  *out = o;
  return c;
}
// Computes a - b - c modulo 2^64 and returns 1 when the true difference is negative. With a = 0, b
// = 0 and c = 1 the word becomes 2^64 - 1 and the borrow goes on to the next word.
P521F_INLINE unsigned char sub_borrow(unsigned char c, uint64_t a, uint64_t b, uint64_t *out) {
  unsigned long long o;
  c = _subborrow_u64(c, a, b, &o);
  *out = o;
  return c;
}

// The full product of two elements whose top words are below 2^9 (17 words;
// of x8 y8 only the low 64 bits are kept, which is all of it for such
// inputs). kRows (the MULX form): the columns in one assembly block;
// otherwise column by column in C++ with a three-word accumulator. The
// words are the same.
template <bool kRows>
P521F_INLINE void mul_full(uint64_t c[17], const uint64_t x[9], const uint64_t y[9]) {
  // c must not overlap x or y in either form: low columns are stored while later columns still
  // read every input word. The callers here pass a local array. The choice is made at compile
  // time, so the MULX block is emitted only where kRows is true, and the CPU running it must have
  // BMI2.
  if constexpr (kRows) {
    // Column by column in one MULX block: each product's halves added into
    // a three-register accumulator that moves up a column by renaming;
    // words 0..15 stored, the last column's accumulator word returned.
    uint64_t a0, a1, a2, lo, hi;
    // In column k each y[j] goes through rdx and is multiplied by x[k - j]; MOV and MULX leave the
    // flags alone, and each ADD, ADC, ADC group adds one 128-bit product. The finished low
    // register is stored and zeroed, then serves as the new top word, so the low role cycles a0,
    // a1, a2 and column k uses register k mod 3. An edit to one column has to keep that cycle. The
    // early-clobber outputs keep the pointers out of registers written before the last read, and
    // the memory clobber covers the accesses through xp, yp and cp.
    __asm__(
        "xorl %k[a0], %k[a0]\n\t"
        "xorl %k[a1], %k[a1]\n\t"
        "xorl %k[a2], %k[a2]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a0], 0(%[cp])\n\t"
        "xorl %k[a0], %k[a0]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq %[a1], 8(%[cp])\n\t"
        "xorl %k[a1], %k[a1]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq %[a2], 16(%[cp])\n\t"
        "xorl %k[a2], %k[a2]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a0], 24(%[cp])\n\t"
        "xorl %k[a0], %k[a0]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq %[a1], 32(%[cp])\n\t"
        "xorl %k[a1], %k[a1]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq %[a2], 40(%[cp])\n\t"
        "xorl %k[a2], %k[a2]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a0], 48(%[cp])\n\t"
        "xorl %k[a0], %k[a0]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq %[a1], 56(%[cp])\n\t"
        "xorl %k[a1], %k[a1]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 0(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 0(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq %[a2], 64(%[cp])\n\t"
        "xorl %k[a2], %k[a2]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 8(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a0], 72(%[cp])\n\t"
        "xorl %k[a0], %k[a0]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 16(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq %[a1], 80(%[cp])\n\t"
        "xorl %k[a1], %k[a1]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 24(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq %[a2], 88(%[cp])\n\t"
        "xorl %k[a2], %k[a2]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 32(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a0], 96(%[cp])\n\t"
        "xorl %k[a0], %k[a0]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 40(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a1]\n\t"
        "adcq %[hi], %[a2]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq %[a1], 104(%[cp])\n\t"
        "xorl %k[a1], %k[a1]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 48(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a2]\n\t"
        "adcq %[hi], %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq %[a2], 112(%[cp])\n\t"
        "xorl %k[a2], %k[a2]\n\t"
        "movq 64(%[yp]), %%rdx\n\t"
        "mulxq 56(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 56(%[yp]), %%rdx\n\t"
        "mulxq 64(%[xp]), %[lo], %[hi]\n\t"
        "addq %[lo], %[a0]\n\t"
        "adcq %[hi], %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a0], 120(%[cp])\n\t"
        : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [xp] "r"(x), [yp] "r"(y), [cp] "r"(c)
        : "rdx", "cc", "memory");
    // Column 15 ended in a0 because 15 mod 3 is 0, so the word for column 16 is in a1. Both top
    // words are below 2^9, which puts their product below 2^18 and lets a plain 64-bit multiply
    // and add finish the result without overflow.
    c[16] = a1 + x[8] * y[8];
  } else {
    // A column sums at most nine 128-bit products plus what the column below left over, so it
    // needs a little more than 128 bits; a2 takes that excess and cannot overflow.
    uint64_t a0 = 0, a1 = 0, a2 = 0;
    // Columns go from low to high because each one starts from the carry words of the one before.
    // Word 16 is left for the end, where a single product remains.
    for (int k = 0; k < 16; k++) {
      for (int i = 0; i < 9; i++) {
        // The indices of a column add up to k, and pairs outside 0..8 are skipped. For k = 10 the
        // values i = 0 and i = 1 would need j = 10 and j = 9, so the first product taken is x[2]
        // y[8]. These tests depend on loop counters alone, not on the operands.
        const int j = k - i;
        if (j < 0 || j > 8 || (i == 8 && j == 8)) continue;
        // Widening x[i] before the multiplication is what keeps the high half; a 64-bit product
        // would lose it.
        const u128 t = static_cast<u128>(x[i]) * y[j];
        // The low half is added first and its carry goes in with the high half; the carry out of
        // that second addition is counted in a2.
        unsigned char cy = add_carry(0, a0, static_cast<uint64_t>(t), &a0);
        cy = add_carry(cy, a1, static_cast<uint64_t>(t >> 64), &a1);
        a2 += cy;
      }
      c[k] = a0;
      // Moves the accumulator down one word, which divides it by 2^64 for the next column. The
      // order matters: a1 has to be copied to a0 before a2 overwrites it.
      a0 = a1, a1 = a2, a2 = 0;
    }
    // After the shift at the end of column 15, a0 already holds the carry into word 16, the same
    // value that the assembly form finds in a1.
    c[16] = a0 + x[8] * y[8];
  }
}

// The full square for the MULX form, the same words as mul_full(c, x, x):
// per column the cross products once, doubled, plus the column's square
// term, then added into the running three-register accumulator (which
// carries the column below and must not be doubled).
P521F_INLINE void sqr_full_mulx(uint64_t c[17], const uint64_t x[9]) {
  // a0, a1, a2 are the running accumulator, whose roles rotate as in mul_full, and b0, b1, b2
  // collect one column by itself. Using each cross product once leaves 36 of them and 9 squares,
  // against 81 multiplications in the general product.
  uint64_t a0, a1, a2, b0, b1, b2, lo, hi;
  // In every column from 1 up, b2 is cleared first, the cross products are summed, ADD, ADC, ADC
  // of b with itself doubles them, and only then is the square term of an even column added; a
  // square added earlier would be doubled too. For column 2 this gives 2 x0 x2 + x1^2. XOR changes
  // the flags, so the clearing has to stay outside the carry chains. As in mul_full, c must not
  // overlap x, since words are stored while x is still being read.
  __asm__(
      "xorl %k[a1], %k[a1]\n\t"
      "xorl %k[a2], %k[a2]\n\t"
      "movq 0(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[a0], %[a1]\n\t"
      "movq %[a0], 0(%[cp])\n\t"
      "xorl %k[a0], %k[a0]\n\t"
      // Column 1: x0 x1 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 8(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a1]\n\t"
      "adcq %[b1], %[a2]\n\t"
      "adcq %[b2], %[a0]\n\t"
      "movq %[a1], 8(%[cp])\n\t"
      "xorl %k[a1], %k[a1]\n\t"
      // Column 2: x0 x2 doubled, x1^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 16(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 8(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a2]\n\t"
      "adcq %[b1], %[a0]\n\t"
      "adcq %[b2], %[a1]\n\t"
      "movq %[a2], 16(%[cp])\n\t"
      "xorl %k[a2], %k[a2]\n\t"
      // Column 3: x0 x3, x1 x2 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 24(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "movq 16(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a0]\n\t"
      "adcq %[b1], %[a1]\n\t"
      "adcq %[b2], %[a2]\n\t"
      "movq %[a0], 24(%[cp])\n\t"
      "xorl %k[a0], %k[a0]\n\t"
      // Column 4: x0 x4, x1 x3 doubled, x2^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 32(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "movq 24(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 16(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a1]\n\t"
      "adcq %[b1], %[a2]\n\t"
      "adcq %[b2], %[a0]\n\t"
      "movq %[a1], 32(%[cp])\n\t"
      "xorl %k[a1], %k[a1]\n\t"
      // Column 5: x0 x5, x1 x4, x2 x3 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 40(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "movq 32(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 24(%[xp]), %%rdx\n\t"
      "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a2]\n\t"
      "adcq %[b1], %[a0]\n\t"
      "adcq %[b2], %[a1]\n\t"
      "movq %[a2], 40(%[cp])\n\t"
      "xorl %k[a2], %k[a2]\n\t"
      // Column 6: x0 x6, x1 x5, x2 x4 doubled, x3^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "movq 40(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 32(%[xp]), %%rdx\n\t"
      "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 24(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a0]\n\t"
      "adcq %[b1], %[a1]\n\t"
      "adcq %[b2], %[a2]\n\t"
      "movq %[a0], 48(%[cp])\n\t"
      "xorl %k[a0], %k[a0]\n\t"
      // Column 7: x0 x7, x1 x6, x2 x5, x3 x4 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 40(%[xp]), %%rdx\n\t"
      "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 32(%[xp]), %%rdx\n\t"
      "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a1]\n\t"
      "adcq %[b1], %[a2]\n\t"
      "adcq %[b2], %[a0]\n\t"
      "movq %[a1], 56(%[cp])\n\t"
      "xorl %k[a1], %k[a1]\n\t"
      // Column 8: x0 x8, x1 x7, x2 x6, x3 x5 doubled, x4^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 0(%[xp]), %[b0], %[b1]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 40(%[xp]), %%rdx\n\t"
      "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 32(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a2]\n\t"
      "adcq %[b1], %[a0]\n\t"
      "adcq %[b2], %[a1]\n\t"
      "movq %[a2], 64(%[cp])\n\t"
      "xorl %k[a2], %k[a2]\n\t"
      // Column 9: x1 x8, x2 x7, x3 x6, x4 x5 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 8(%[xp]), %[b0], %[b1]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 16(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 40(%[xp]), %%rdx\n\t"
      "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a0]\n\t"
      "adcq %[b1], %[a1]\n\t"
      "adcq %[b2], %[a2]\n\t"
      "movq %[a0], 72(%[cp])\n\t"
      "xorl %k[a0], %k[a0]\n\t"
      // Column 10: x2 x8, x3 x7, x4 x6 doubled, x5^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 16(%[xp]), %[b0], %[b1]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 24(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 40(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a1]\n\t"
      "adcq %[b1], %[a2]\n\t"
      "adcq %[b2], %[a0]\n\t"
      "movq %[a1], 80(%[cp])\n\t"
      "xorl %k[a1], %k[a1]\n\t"
      // Column 11: x3 x8, x4 x7, x5 x6 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 24(%[xp]), %[b0], %[b1]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 32(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a2]\n\t"
      "adcq %[b1], %[a0]\n\t"
      "adcq %[b2], %[a1]\n\t"
      "movq %[a2], 88(%[cp])\n\t"
      "xorl %k[a2], %k[a2]\n\t"
      // Column 12: x4 x8, x5 x7 doubled, x6^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 32(%[xp]), %[b0], %[b1]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 40(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 48(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a0]\n\t"
      "adcq %[b1], %[a1]\n\t"
      "adcq %[b2], %[a2]\n\t"
      "movq %[a0], 96(%[cp])\n\t"
      "xorl %k[a0], %k[a0]\n\t"
      // Column 13: x5 x8, x6 x7 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 40(%[xp]), %[b0], %[b1]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq 48(%[xp]), %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a1]\n\t"
      "adcq %[b1], %[a2]\n\t"
      "adcq %[b2], %[a0]\n\t"
      "movq %[a1], 104(%[cp])\n\t"
      "xorl %k[a1], %k[a1]\n\t"
      // Column 14: x6 x8 doubled, x7^2.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 48(%[xp]), %[b0], %[b1]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "movq 56(%[xp]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "addq %[lo], %[b0]\n\t"
      "adcq %[hi], %[b1]\n\t"
      "adcq $0, %[b2]\n\t"
      "addq %[b0], %[a2]\n\t"
      "adcq %[b1], %[a0]\n\t"
      "adcq %[b2], %[a1]\n\t"
      "movq %[a2], 112(%[cp])\n\t"
      "xorl %k[a2], %k[a2]\n\t"
      // Column 15: x7 x8 doubled.
      "xorl %k[b2], %k[b2]\n\t"
      "movq 64(%[xp]), %%rdx\n\t"
      "mulxq 56(%[xp]), %[b0], %[b1]\n\t"
      "addq %[b0], %[b0]\n\t"
      "adcq %[b1], %[b1]\n\t"
      "adcq %[b2], %[b2]\n\t"
      "addq %[b0], %[a0]\n\t"
      "adcq %[b1], %[a1]\n\t"
      "adcq %[b2], %[a2]\n\t"
      "movq %[a0], 120(%[cp])\n\t"
      : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [b0] "=&r"(b0), [b1] "=&r"(b1),
        [b2] "=&r"(b2), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [xp] "r"(x), [cp] "r"(c)
      : "rdx", "cc", "memory");
  // The last stored column used a0, so a1 is the carry into word 16. The square of a top word
  // below 2^9 is below 2^18 and fits with it.
  c[16] = a1 + x[8] * x[8];
}

// l + h for c = h 2^521 + l: congruent to c, below 2^522 for a product of
// reduced elements (not corrected by p).
P521F_INLINE void fold(uint64_t z[9], const uint64_t c[17]) {
  // Holds the part of c above bit 521, moved down to bit 0; its last word also takes in the top
  // bits of the low part.
  uint64_t h[9];
  #pragma GCC unroll 9
  // Bit 521 is bit 9 of word 8, so each word of h joins the upper 55 bits of one word of c to the
  // lower 9 bits of the next. If c is exactly 2^521, then c[8] = 512, h[0] = 1 and the result is
  // 1, as 2^521 = 1 (mod p) requires.
  for (int i = 0; i < 8; i++) h[i] = (c[8 + i] >> 9) | (c[9 + i] << 55);
  // Adds the two top words ahead of the chain: the last bits of h and the 9 bits of l that sit in
  // c[8]. For reduced factors c is below 2^1042, so each term is at most 511.
  h[8] = (c[16] >> 9) + (c[8] & 511);
  // Every shift done before the carry chain starts: interleaved with it,
  // each shift's flags forced the carry out to a register and back.
  __asm__("" : "+r"(h[0]), "+r"(h[1]), "+r"(h[2]), "+r"(h[3]), "+r"(h[4]), "+r"(h[5]),
          "+r"(h[6]), "+r"(h[7]), "+r"(h[8]));
  unsigned char cy = 0;
  #pragma GCC unroll 9
  // Adds the low eight words of l, which are those of c unchanged, to h.
  for (int i = 0; i < 8; i++) cy = add_carry(cy, c[i], h[i], &z[i]);
  // At most 511 + 511 + 1 = 1023, so nothing carries out of the top word and the result stays
  // below 2^522.
  z[8] = h[8] + cy;
}

// The reduced value of s below 2p (s = l + h): s + 1 carries into bit 521
// exactly when s >= p; then s - p = (s + 1) - 2^521, else s itself.
P521F_INLINE void reduce_once(uint64_t z[9], const uint64_t s[9]) {
  // Holds the trial value, so s is fully read before z is written and the two may be the same
  // array.
  uint64_t r[9];
  // The starting carry is the + 1 of s + 1. Comparing s + 1 with 2^521 needs just the top word,
  // where comparing s with p would involve all nine.
  unsigned char cy = 1;
  #pragma GCC unroll 9
  for (int i = 0; i < 8; i++) cy = add_carry(cy, s[i], 0, &r[i]);
  // The constant is 2^64 - 512, so this subtracts 512 from the top word and carries out exactly
  // when that word, with its incoming carry, was at least 512. For s = p the sum s + 1 is 2^521,
  // the carry is set and r is 0.
  cy = add_carry(cy, s[8], 0xfffffffffffffe00ull, &r[8]);
  // r = s + 1 - 2^9 2^512 (mod 2^576); carry set iff s + 1 >= 2^521.
  unsigned char b = static_cast<unsigned char>(cy ^ 1);
  #pragma GCC unroll 9
  // With the carry set b is 0 and r = s - p is copied as it is; otherwise this takes the extra 1
  // off again. Both cases run the same instructions, so timing does not tell them apart.
  for (int i = 0; i < 9; i++) b = sub_borrow(b, r[i], 0, &z[i]);
  // In the case s < p the value is s - 2^521 wrapped modulo 2^576, with bits 521 to 575 all ones;
  // the mask removes them and leaves s. For s = 5 that gives 5 again. The bound on s is strict: s
  // = 2p would come out as p, not 0.
  z[8] &= 511;
}

// The fully reduced product x y mod p for reduced x and y. Their product is at most (p - 1)^2, so
// the high part is at most 2^521 - 4 and the folded sum stays below 2p, which is the range a
// single conditional subtraction can handle.
template <bool kRows>
P521F_INLINE void mul(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  // Both stages work in local arrays and z is written last, so z may be x, y or both.
  uint64_t c[17], s[9];
  mul_full<kRows>(c, x, y);
  fold(s, c);
  reduce_once(z, s);
}

// The product folded only: congruent to x y, below 2^522.
template <bool kRows>
P521F_INLINE void mul_folded(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  // Stopping before reduce_once saves one carry pass and one borrow pass. The result may be p or
  // more, so it must not go to add, sub or another product, which expect reduced operands; linear
  // takes it as a.
  uint64_t c[17];
  mul_full<kRows>(c, x, y);
  fold(z, c);
}

// The reduced square. The words equal those of mul with both operands x; only the work done
// differs between the two forms.
template <bool kRows>
P521F_INLINE void sqr(uint64_t z[9], const uint64_t x[9]) {
  if constexpr (kRows) {
    uint64_t c[17], s[9];
    // The square of a reduced value has the same bounds as a product, so the fold and the single
    // subtraction work unchanged.
    sqr_full_mulx(c, x);
    fold(s, c);
    reduce_once(z, s);
  } else {
    // The column form has no squaring of its own and computes each cross product twice.
    mul<kRows>(z, x, x);
  }
}

// The reduced sum of two reduced values. It forms x + y + 1 first, so that bit 521 alone tells
// whether p has to come off.
P521F_INLINE void add(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  uint64_t s[9];
  // The extra 1 enters as the starting carry. With x + y at most 2p - 2 the sum is at most 2^522 -
  // 3, so nothing leaves the ninth word and bit 521 is the highest that can be set.
  unsigned char cy = 1;
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) cy = add_carry(cy, x[i], y[i], &s[i]);
  // Bit 521 set: x + y >= p, keep s - 2^521; else s - 1.
  unsigned char b = static_cast<unsigned char>(((s[8] >> 9) & 1) ^ 1);
  #pragma GCC unroll 9
  // Takes the extra 1 away only when x + y < p. For 2 + 3 the first pass gives 6, bit 521 is clear
  // and the result is 5.
  for (int i = 0; i < 9; i++) b = sub_borrow(b, s[i], 0, &z[i]);
  // Clearing bit 521 subtracts 2^521, which together with the kept + 1 subtracts p. For x = p - 1
  // and y = 1 the sum is 2^521 and the result is 0.
  z[8] &= 511;
}

// The reduced difference of two reduced values: a wrapped subtraction, then a correction driven by
// its final borrow, with no comparison beforehand.
P521F_INLINE void sub(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  uint64_t d[9];
  unsigned char b = 0;
  #pragma GCC unroll 9
  // The borrow left in b after the ninth word says that x < y. It is not reset, because the next
  // pass takes it as its starting borrow and so subtracts 1 in just that case.
  for (int i = 0; i < 9; i++) b = sub_borrow(b, x[i], y[i], &d[i]);
  // A borrow: x - y + 2^576; x - y - 1 + 2^521 = x - y + p after the cut.
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) b = sub_borrow(b, d[i], 0, &z[i]);
  // For x = 0 and y = 1 the first pass gives all ones, the second makes the lowest word end in
  // binary 10, and the cut to 521 bits leaves 2^521 - 2 = p - 1. Without a borrow the value is
  // already below p and the mask changes nothing.
  z[8] &= 511;
}

// The reduced negative of a reduced value. Since p is 521 one bits, p - x is x with those bits
// flipped, and no borrow can occur.
P521F_INLINE void neg(uint64_t z[9], const uint64_t x[9]) {
  // Gathers all words to find out whether x is zero; flipping the bits of zero would give p, which
  // is not the reduced form of 0.
  uint64_t acc = 0;
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) acc |= x[i];
  // For a nonzero acc, acc or its negative has the top bit set, so m is all ones; for acc = 0 both
  // are 0 and m is 0. This replaces a branch on the value.
  const uint64_t m = 0 - ((acc | (0 - acc)) >> 63);
  #pragma GCC unroll 9
  for (int i = 0; i < 8; i++) z[i] = x[i] ^ m;
  // The top word has just 9 value bits, so the flip is limited to them. For x = 1 the words become
  // those of 2^521 - 2, which is p - 1.
  z[8] = x[8] ^ (m & 511);
}

// x mod p for any nine words: (x mod 2^521) + (x >> 521) is below 2p.
P521F_INLINE void reduce_any(uint64_t z[9], const uint64_t x[9]) {
  // This accepts inputs with all 576 bits in use, unlike the other operations; the inversion uses
  // it to bring its argument into range before the divsteps.
  uint64_t s[9];
  // The bits above 521 number at most 55, so they fit in one word and are added at the bottom,
  // because 2^521 = 1 (mod p).
  unsigned char cy = add_carry(0, x[0], x[8] >> 9, &s[0]);
  #pragma GCC unroll 9
  for (int i = 1; i < 8; i++) cy = add_carry(cy, x[i], 0, &s[i]);
  // At most 511 + 1, with no loss. The input p has nothing above bit 521, so it passes through
  // here unchanged and reduce_once turns it into 0.
  s[8] = (x[8] & 511) + cy;
  reduce_once(z, s);
}

} // namespace quzlc::p521f

namespace quzlc::p521f {

// k1 a + k2 (p - b), fully reduced, for a below 2^522 (a folded product) and
// b at most p; p - b is b's 521-bit complement. The sum is below 2^527, so
// one fold leaves a value below 2p.
P521F_INLINE void linear(uint64_t z[9], uint64_t k1, const uint64_t a[9], uint64_t k2,
                         const uint64_t b[9]) {
  // The result equals k1 a - k2 b (mod p), as k2 p vanishes. Writing the subtraction as an
  // addition of the complement keeps every intermediate value non-negative, so one carry chain
  // does the whole form.
  uint64_t s[9];
  u128 acc = 0;
  #pragma GCC unroll 9
  for (int i = 0; i < 9; i++) {
    // The nine words of p - b. The top word is flipped in its 9 value bits only, which is why b
    // must not exceed p: higher bits would survive the flip and add a wrong multiple. For b = 0
    // this is p itself, which does no harm modulo p.
    const uint64_t nb = i < 8 ? ~b[i] : (b[i] ^ 511);
    // The multipliers have to stay small. The largest pair used in jdouble is 12 and 9, giving
    // less than 12 2^522 + 9 2^521 = 33 2^521; the nine words hold that, and acc ends at zero.
    acc += static_cast<u128>(k1) * a[i] + static_cast<u128>(k2) * nb;
    s[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  uint64_t t[9];
  // The part above bit 521 is below 2^6 and comes back in at the bottom. With k1 = 4, a = 1, k2 =
  // 1 and b = 1 the sum is 4 + p - 1 = 2^521 + 2, and the fold gives 2 + 1 = 3.
  unsigned char cy = add_carry(0, s[0], s[8] >> 9, &t[0]);
  #pragma GCC unroll 9
  for (int i = 1; i < 8; i++) cy = add_carry(cy, s[i], 0, &t[i]);
  // The folded value is less than 2^521 + 2^6, far below 2p, so one reduce_once is enough.
  t[8] = (s[8] & 511) + cy;
  reduce_once(z, t);
}

// Doubling on the a = -3 formulas in sixteen fixed steps. kFolded: the two
// products that feed only linear forms (s and em) are folded, not reduced
// (the public doubling and the scalar multiplication's); kFolded = false
// reduces them fully. The outputs are the same. p1 is read only before p3 is written.
template <bool kRows, bool kFolded>
P521F_INLINE void jdouble(uint64_t p3[27], const uint64_t p1[27]) {
  // A point is 27 words: x, y and z, nine each, in that order for both input and output.
  const uint64_t *x1 = p1, *y1 = p1 + 9, *z1 = p1 + 18;
  uint64_t zz[9], yy[9], xp[9], xm[9], m[9], c[9], mm[9], s[9], cc[9], e[9], t[9], y4[9],
      em[9];
  // From here on zz = z^2 and yy = y^2; both are used several times below.
  sqr<kRows>(zz, z1);
  sqr<kRows>(yy, y1);
  add(xp, x1, zz);
  sub(xm, x1, zz);
  // m = (x + z^2)(x - z^2) = x^2 - z^4. The slope is 3 m, which is where a = -3 is used; the
  // factor 3 is left out here and enters later through the multipliers 9 and 3.
  mul<kRows>(m, xp, xm);
  // Prepares y + z, whose square yields 2 y z without a separate product.
  add(c, y1, z1);
  sqr<kRows>(mm, m);
  // s = x y^2. It is used only as the first operand of linear, which accepts values up to 2^522,
  // so the folded form loses nothing. Using s anywhere else would require the reduced form.
  if constexpr (kFolded)
    mul_folded<kRows>(s, x1, yy);
  else
    mul<kRows>(s, x1, yy);
  sqr<kRows>(cc, c);
  // e = 12 s - 9 m^2. With S = 4 s and x3 = 9 m^2 - 8 s this is S - x3, the factor needed for y3,
  // so it can be formed before x3 itself. The folded s has to stay in the first place and the
  // reduced mm in the second.
  linear(e, 12, s, 9, mm);
  // t = (y + z)^2 - z^2; taking off y^2 as well leaves 2 y z.
  sub(t, cc, zz);
  sqr<kRows>(y4, yy);
  // The first write to p3. The coordinates of p1 were last read in the steps for c and s, and the
  // rest uses locals, so doubling in place works; a new step that reads p1 has to go above this
  // line. If z1 is 0 then cc equals yy and z3 comes out as 0, so the point at infinity stays at
  // infinity without a special case.
  sub(p3 + 18, t, yy);
  if constexpr (kFolded)
    mul_folded<kRows>(em, m, e);
  else
    mul<kRows>(em, m, e);
  // x3 = 4 s - e = 4 s - 12 s + 9 m^2 = 9 m^2 - 8 s. The value e is reduced, as the complemented
  // operand must be.
  linear(p3, 4, s, 1, e);
  // y3 = 3 m e - 8 y^4, that is the slope 3 m times S - x3, less 8 y^4. Both linear forms reduce
  // fully, so the words are the same whether s and em were folded or reduced.
  linear(p3 + 9, 3, em, 8, y4);
}

} // namespace quzlc::p521f
