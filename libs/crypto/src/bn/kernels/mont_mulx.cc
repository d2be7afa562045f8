// Montgomery product and square on MULX/ADCX/ADOX (BMI2 and ADX): every row
// r += a * w runs two independent carry chains, ADCX for the low halves of the
// products and ADOX for the high halves, four words per loop step. Only
// called when the capability vector has BMI2 and ADX.
#include <immintrin.h>
#include <string.h>

#include "bn/internal.h"
#include "bn/kernels/mont_core.h"

namespace quzlc::bn_kernels {
namespace {

using u128 = unsigned __int128;

// The eight-row register kernels need more registers than an
// address-sanitizer build leaves; such builds take the row loops, and the
// helpers only those kernels use are left out with them.
#if defined(__SANITIZE_ADDRESS__)
#define QUZLC_BN_REDC8 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUZLC_BN_REDC8 0
#endif
#endif
#ifndef QUZLC_BN_REDC8
#define QUZLC_BN_REDC8 1
#endif

// r[0..4 blocks) += a[0..4 blocks) * w; returns the carry word. The loop
// count is public (a width); no branch or address depends on the values.
inline BN_ULONG mulx_row4(BN_ULONG *r, const BN_ULONG *a, size_t blocks, BN_ULONG w) {
  BN_ULONG carry;
  __asm__ volatile(
      "xorl %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx (%[a]), %%r9, %%r10\n\t"
      "movq (%[r]), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, (%[r])\n\t"
      "mulx 8(%[a]), %%r9, %%r8\n\t"
      "movq 8(%[r]), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 8(%[r])\n\t"
      "mulx 16(%[a]), %%r9, %%r10\n\t"
      "movq 16(%[r]), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 16(%[r])\n\t"
      "mulx 24(%[a]), %%r9, %%r8\n\t"
      "movq 24(%[r]), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 24(%[r])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movl $0, %%r9d\n\t"
      "adcx %%r9, %%r8\n\t"
      "adox %%r9, %%r8\n\t"
      "movq %%r8, %[carry]\n\t"
      : [carry] "=r"(carry), [a] "+r"(a), [r] "+r"(r), "+c"(blocks)
      : "d"(w)
      : "r8", "r9", "r10", "r11", "cc", "memory");
  return carry;
}

__attribute__((target("bmi2,adx"))) inline BN_ULONG mul_add_row(BN_ULONG *r, const BN_ULONG *a,
                                                                size_t n, BN_ULONG w) {
  const size_t blocks = n / 4;
  BN_ULONG carry = 0;
  if (blocks != 0) carry = mulx_row4(r, a, blocks, w);
  for (size_t j = blocks * 4; j < n; j++) {
    u128 p = static_cast<u128>(a[j]) * w + r[j] + carry;
    r[j] = static_cast<BN_ULONG>(p);
    carry = static_cast<BN_ULONG>(p >> 64);
  }
  return carry;
}

// The cross products a[i] * a[j], i < j, of a square, all rows in one loop:
// t (2 num + 4 words, zero on entry) receives sum a[i] a[j] 2^(64 (i + j)).
// Each row runs over whole four-word blocks of a_pad (a followed by four zero
// words), so no row has a tail; the zero products only carry the row's carry
// up into words that are zero at that point.
inline void mulx_cross_products(BN_ULONG *t, const BN_ULONG *a_pad, size_t num) {
  if (num < 2) return;
  BN_ULONG *tp = t + 1;
  const BN_ULONG *ap = a_pad + 1;
  size_t len = num - 1;
  __asm__ volatile(
      "4:\n\t"
      "movq -8(%[ap]), %%rdx\n\t"
      "leaq 3(%[len]), %%rcx\n\t"
      "shrq $2, %%rcx\n\t"
      "movq %[tp], %%r12\n\t"
      "movq %[ap], %%r13\n\t"
      "xorl %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx (%%r13), %%r9, %%r10\n\t"
      "movq (%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, (%%r12)\n\t"
      "mulx 8(%%r13), %%r9, %%r8\n\t"
      "movq 8(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 8(%%r12)\n\t"
      "mulx 16(%%r13), %%r9, %%r10\n\t"
      "movq 16(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 16(%%r12)\n\t"
      "mulx 24(%%r13), %%r9, %%r8\n\t"
      "movq 24(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 24(%%r12)\n\t"
      "leaq 32(%%r13), %%r13\n\t"
      "leaq 32(%%r12), %%r12\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movl $0, %%r9d\n\t"
      "adcx %%r9, %%r8\n\t"
      "adox %%r9, %%r8\n\t"
      "movq %%r8, (%%r12)\n\t"
      "leaq 16(%[tp]), %[tp]\n\t"
      "leaq 8(%[ap]), %[ap]\n\t"
      "decq %[len]\n\t"
      "jnz 4b\n\t"
      : [tp] "+r"(tp), [ap] "+r"(ap), [len] "+r"(len)
      :
      : "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
}

#if QUZLC_BN_REDC8
// Adds c[g] at word 8 g of r for g < groups, in one carry chain over
// r[0..8 groups); returns the carry out. Each pass of the eight-row kernels
// leaves one carry word at such a position.
inline BN_ULONG add_group_carries_asm(BN_ULONG *r, const BN_ULONG *c, size_t groups) {
  BN_ULONG carry = 0;
  if (groups == 0) return 0;
  __asm__ volatile(
      "clc\n\t"
      "1:\n\t"
      "movq (%[c]), %%rax\n\t"
      "adcq %%rax, (%[r])\n\t"
      "adcq $0, 8(%[r])\n\t"
      "adcq $0, 16(%[r])\n\t"
      "adcq $0, 24(%[r])\n\t"
      "adcq $0, 32(%[r])\n\t"
      "adcq $0, 40(%[r])\n\t"
      "adcq $0, 48(%[r])\n\t"
      "adcq $0, 56(%[r])\n\t"
      "leaq 8(%[c]), %[c]\n\t"
      "leaq 64(%[r]), %[r]\n\t"
      "decq %%rcx\n\t"  // leaves CF alone
      "jnz 1b\n\t"
      "adcq $0, %[carry]\n\t"
      : [r] "+r"(r), [c] "+r"(c), "+c"(groups), [carry] "+r"(carry)
      :
      : "rax", "cc", "memory");
  return carry;
}

// Sets n words to zero with 16-byte stores. At the few hundred bytes of
// these kernels' scratch the compiler's inline memset is a REP STOS, whose
// start-up costs more than the stores; the empty asm in the loop keeps it
// from turning back into one.
inline void zero_words(BN_ULONG *p, size_t n) {
  const __m128i z = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), z);
    __asm__ volatile("" : : : "memory");
  }
  if (i < n) p[i] = 0;
}

// Clears secret-derived scratch; the barrier keeps the stores.
inline void wipe_words(BN_ULONG *p, size_t n) {
  zero_words(p, n);
  __asm__ volatile("" : : "r"(p) : "memory");
}
#endif

// t[0..2 num) = 2 t + sum a[i]^2 2^(128 i): the doubling runs on the ADCX
// chain (each word added to itself, the top bit carried up), the squares on
// the ADOX chain. The total is a square below 2^(128 num), so both chains
// end clear. Four words of a per loop step (num a multiple of 4), two (num
// even), else one.
inline void double_add_squares_asm(BN_ULONG *t, const BN_ULONG *a, size_t num) {
  if (num == 0) return;  // the loops below run at least once
  if (num % 4 == 0) {
    size_t quads = num / 4;
    __asm__ volatile(
        "xorl %%r8d, %%r8d\n\t"
        "1:\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%r10, %%r11\n\t"
        "movq 0(%[t]), %%r8\n\t"
        "movq 8(%[t]), %%r9\n\t"
        "adcx %%r8, %%r8\n\t"
        "adcx %%r9, %%r9\n\t"
        "adox %%r10, %%r8\n\t"
        "adox %%r11, %%r9\n\t"
        "movq %%r8, 0(%[t])\n\t"
        "movq %%r9, 8(%[t])\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%r10, %%r11\n\t"
        "movq 16(%[t]), %%r8\n\t"
        "movq 24(%[t]), %%r9\n\t"
        "adcx %%r8, %%r8\n\t"
        "adcx %%r9, %%r9\n\t"
        "adox %%r10, %%r8\n\t"
        "adox %%r11, %%r9\n\t"
        "movq %%r8, 16(%[t])\n\t"
        "movq %%r9, 24(%[t])\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%r10, %%r11\n\t"
        "movq 32(%[t]), %%r8\n\t"
        "movq 40(%[t]), %%r9\n\t"
        "adcx %%r8, %%r8\n\t"
        "adcx %%r9, %%r9\n\t"
        "adox %%r10, %%r8\n\t"
        "adox %%r11, %%r9\n\t"
        "movq %%r8, 32(%[t])\n\t"
        "movq %%r9, 40(%[t])\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%r10, %%r11\n\t"
        "movq 48(%[t]), %%r8\n\t"
        "movq 56(%[t]), %%r9\n\t"
        "adcx %%r8, %%r8\n\t"
        "adcx %%r9, %%r9\n\t"
        "adox %%r10, %%r8\n\t"
        "adox %%r11, %%r9\n\t"
        "movq %%r8, 48(%[t])\n\t"
        "movq %%r9, 56(%[t])\n\t"
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 64(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        : [t] "+r"(t), [a] "+r"(a), "+c"(quads)
        :
        : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    return;
  }
  if (num % 2 == 0) {
    size_t pairs = num / 2;
    __asm__ volatile(
        "xorl %%r8d, %%r8d\n\t"
        "1:\n\t"
        "movq (%[a]), %%rdx\n\t"
        "mulx %%rdx, %%r10, %%r11\n\t"
        "movq (%[t]), %%r8\n\t"
        "movq 8(%[t]), %%r9\n\t"
        "adcx %%r8, %%r8\n\t"
        "adcx %%r9, %%r9\n\t"
        "adox %%r10, %%r8\n\t"
        "adox %%r11, %%r9\n\t"
        "movq %%r8, (%[t])\n\t"
        "movq %%r9, 8(%[t])\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%r10, %%r11\n\t"
        "movq 16(%[t]), %%r8\n\t"
        "movq 24(%[t]), %%r9\n\t"
        "adcx %%r8, %%r8\n\t"
        "adcx %%r9, %%r9\n\t"
        "adox %%r10, %%r8\n\t"
        "adox %%r11, %%r9\n\t"
        "movq %%r8, 16(%[t])\n\t"
        "movq %%r9, 24(%[t])\n\t"
        "leaq 16(%[a]), %[a]\n\t"
        "leaq 32(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        : [t] "+r"(t), [a] "+r"(a), "+c"(pairs)
        :
        : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    return;
  }
  __asm__ volatile(
      "xorl %%r8d, %%r8d\n\t"
      "1:\n\t"
      "movq (%[a]), %%rdx\n\t"
      "mulx %%rdx, %%r10, %%r11\n\t"
      "movq (%[t]), %%r8\n\t"
      "movq 8(%[t]), %%r9\n\t"
      "adcx %%r8, %%r8\n\t"
      "adcx %%r9, %%r9\n\t"
      "adox %%r10, %%r8\n\t"
      "adox %%r11, %%r9\n\t"
      "movq %%r8, (%[t])\n\t"
      "movq %%r9, 8(%[t])\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 16(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      : [t] "+r"(t), [a] "+r"(a), "+c"(num)
      :
      : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
}

// rp = u - n when that does not borrow past the carry word (0 or 1), else
// u. The choice is a CMOV on a flag computed once, no branch; d is scratch
// of num words.
inline void final_sub_asm(BN_ULONG *rp, const BN_ULONG *u, BN_ULONG carry, BN_ULONG *d,
                          const BN_ULONG *np, size_t num) {
  if (num == 0) return;  // the loops below run at least once
  BN_ULONG borrow = 0;
  {
    BN_ULONG *dp = d;
    const BN_ULONG *up = u, *nq = np;
    size_t n = num;
    __asm__ volatile(
        "clc\n\t"
        "1:\n\t"
        "movq (%[u]), %%rax\n\t"
        "sbbq (%[np]), %%rax\n\t"
        "movq %%rax, (%[d])\n\t"
        "leaq 8(%[u]), %[u]\n\t"
        "leaq 8(%[np]), %[np]\n\t"
        "leaq 8(%[d]), %[d]\n\t"
        "decq %%rcx\n\t"  // leaves CF alone
        "jnz 1b\n\t"
        "adcq $0, %[borrow]\n\t"
        : [d] "+r"(dp), [u] "+r"(up), [np] "+r"(nq), "+c"(n), [borrow] "+r"(borrow)
        :
        : "rax", "cc", "memory");
  }
  // keep = carry - borrow is all ones (keep u) or zero (take d); CF = its
  // low bit.
  const BN_ULONG keep = value_barrier(carry - borrow);
  size_t n = num;
  __asm__ volatile(
      "btq $0, %[keep]\n\t"
      "1:\n\t"
      "movq (%[d]), %%rax\n\t"
      "cmovcq (%[u]), %%rax\n\t"
      "movq %%rax, (%[r])\n\t"
      "leaq 8(%[u]), %[u]\n\t"
      "leaq 8(%[d]), %[d]\n\t"
      "leaq 8(%[r]), %[r]\n\t"
      "decq %%rcx\n\t"
      "jnz 1b\n\t"
      : [r] "+r"(rp), [u] "+r"(u), [d] "+r"(d), "+c"(n)
      : [keep] "r"(keep)
      : "rax", "cc", "memory");
}

// The same for num a multiple of 8, eight words per loop step: the loop
// bookkeeping of the word-by-word form costs as much as the work at these
// widths.
inline void final_sub8_asm(BN_ULONG *rp, const BN_ULONG *u, BN_ULONG carry, BN_ULONG *d,
                           const BN_ULONG *np, size_t num) {
  if (num == 0) return;  // the loops below run at least once
  BN_ULONG borrow = 0;
  {
    BN_ULONG *dp = d;
    const BN_ULONG *up = u, *nq = np;
    size_t n = num / 8;
    __asm__ volatile(
        "clc\n\t"
        "1:\n\t"
        "movq 0(%[u]), %%rax\n\t"
        "movq 8(%[u]), %%rdx\n\t"
        "sbbq 0(%[np]), %%rax\n\t"
        "sbbq 8(%[np]), %%rdx\n\t"
        "movq %%rax, 0(%[d])\n\t"
        "movq %%rdx, 8(%[d])\n\t"
        "movq 16(%[u]), %%rax\n\t"
        "movq 24(%[u]), %%rdx\n\t"
        "sbbq 16(%[np]), %%rax\n\t"
        "sbbq 24(%[np]), %%rdx\n\t"
        "movq %%rax, 16(%[d])\n\t"
        "movq %%rdx, 24(%[d])\n\t"
        "movq 32(%[u]), %%rax\n\t"
        "movq 40(%[u]), %%rdx\n\t"
        "sbbq 32(%[np]), %%rax\n\t"
        "sbbq 40(%[np]), %%rdx\n\t"
        "movq %%rax, 32(%[d])\n\t"
        "movq %%rdx, 40(%[d])\n\t"
        "movq 48(%[u]), %%rax\n\t"
        "movq 56(%[u]), %%rdx\n\t"
        "sbbq 48(%[np]), %%rax\n\t"
        "sbbq 56(%[np]), %%rdx\n\t"
        "movq %%rax, 48(%[d])\n\t"
        "movq %%rdx, 56(%[d])\n\t"
        "leaq 64(%[u]), %[u]\n\t"
        "leaq 64(%[np]), %[np]\n\t"
        "leaq 64(%[d]), %[d]\n\t"
        "decq %%rcx\n\t"  // leaves CF alone
        "jnz 1b\n\t"
        "adcq $0, %[borrow]\n\t"
        : [d] "+r"(dp), [u] "+r"(up), [np] "+r"(nq), "+c"(n), [borrow] "+r"(borrow)
        :
        : "rax", "rdx", "cc", "memory");
  }
  // keep = carry - borrow is all ones (keep u) or zero (take d); CF = its
  // low bit.
  const BN_ULONG keep = value_barrier(carry - borrow);
  size_t n = num / 8;
  __asm__ volatile(
      "btq $0, %[keep]\n\t"
      "1:\n\t"
      "movq 0(%[d]), %%rax\n\t"
      "movq 8(%[d]), %%rdx\n\t"
      "cmovcq 0(%[u]), %%rax\n\t"
      "cmovcq 8(%[u]), %%rdx\n\t"
      "movq %%rax, 0(%[r])\n\t"
      "movq %%rdx, 8(%[r])\n\t"
      "movq 16(%[d]), %%rax\n\t"
      "movq 24(%[d]), %%rdx\n\t"
      "cmovcq 16(%[u]), %%rax\n\t"
      "cmovcq 24(%[u]), %%rdx\n\t"
      "movq %%rax, 16(%[r])\n\t"
      "movq %%rdx, 24(%[r])\n\t"
      "movq 32(%[d]), %%rax\n\t"
      "movq 40(%[d]), %%rdx\n\t"
      "cmovcq 32(%[u]), %%rax\n\t"
      "cmovcq 40(%[u]), %%rdx\n\t"
      "movq %%rax, 32(%[r])\n\t"
      "movq %%rdx, 40(%[r])\n\t"
      "movq 48(%[d]), %%rax\n\t"
      "movq 56(%[d]), %%rdx\n\t"
      "cmovcq 48(%[u]), %%rax\n\t"
      "cmovcq 56(%[u]), %%rdx\n\t"
      "movq %%rax, 48(%[r])\n\t"
      "movq %%rdx, 56(%[r])\n\t"
      "leaq 64(%[u]), %[u]\n\t"
      "leaq 64(%[d]), %[d]\n\t"
      "leaq 64(%[r]), %[r]\n\t"
      "decq %%rcx\n\t"  // leaves CF alone
      "jnz 1b\n\t"
      : [r] "+r"(rp), [u] "+r"(u), [d] "+r"(d), "+c"(n)
      : [keep] "r"(keep)
      : "rax", "rdx", "cc", "memory");
}

// Montgomery reduction of t (2 num words, num a multiple of 4) in place:
// afterwards t[num..2 num) plus the returned carry bit equals
// (t + q n) / R for the q that clears the low half. One loop over the rows
// in assembly: each row m = t[i] n0, t[i..) += n m on the two carry chains,
// and the row's carry word added into t[i + num] with the running carry bit.
inline BN_ULONG mulx_reduce(BN_ULONG *t, const BN_ULONG *np, BN_ULONG n0, size_t num) {
  BN_ULONG carry_bit = 0;
  size_t rows = num;
  const size_t blocks = num / 4;
  __asm__ volatile(
      "3:\n\t"
      "movq (%[t]), %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "movq %[t], %%r12\n\t"
      "movq %[np], %%r13\n\t"
      "movq %[blocks], %%rcx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx (%%r13), %%r9, %%r10\n\t"
      "movq (%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, (%%r12)\n\t"
      "mulx 8(%%r13), %%r9, %%r8\n\t"
      "movq 8(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 8(%%r12)\n\t"
      "mulx 16(%%r13), %%r9, %%r10\n\t"
      "movq 16(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 16(%%r12)\n\t"
      "mulx 24(%%r13), %%r9, %%r8\n\t"
      "movq 24(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 24(%%r12)\n\t"
      "leaq 32(%%r13), %%r13\n\t"
      "leaq 32(%%r12), %%r12\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movl $0, %%r9d\n\t"
      "adcx %%r9, %%r8\n\t"
      "adox %%r9, %%r8\n\t"
      // r12 now points at t[i + num]: add the row carry and the carry bit.
      "movq (%%r12), %%r11\n\t"
      "addq %%r8, %%r11\n\t"
      "adcq $0, %%r9\n\t"
      "addq %[cb], %%r11\n\t"
      "adcq $0, %%r9\n\t"
      "movq %%r11, (%%r12)\n\t"
      "movq %%r9, %[cb]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 3b\n\t"
      : [t] "+r"(t), [rows] "+r"(rows), [cb] "+r"(carry_bit)
      : [np] "m"(np), [n0] "m"(n0), [blocks] "m"(blocks)
      : "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
  return carry_bit;
}

#if !QUZLC_BN_REDC8
// The same with eight words per loop step, for num a multiple of 8 (the
// row loop that address-sanitizer builds take instead of the eight-row
// kernels).
inline BN_ULONG mulx_reduce8(BN_ULONG *t, const BN_ULONG *np, BN_ULONG n0, size_t num) {
  BN_ULONG carry_bit = 0;
  size_t rows = num;
  const size_t blocks = num / 8;
  __asm__ volatile(
      "3:\n\t"
      "movq (%[t]), %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "movq %[t], %%r12\n\t"
      "movq %[np], %%r13\n\t"
      "movq %[blocks], %%rcx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      "1:\n\t"
      "mulx 0(%%r13), %%r9, %%r10\n\t"
      "movq 0(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 0(%%r12)\n\t"
      "mulx 8(%%r13), %%r9, %%r8\n\t"
      "movq 8(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 8(%%r12)\n\t"
      "mulx 16(%%r13), %%r9, %%r10\n\t"
      "movq 16(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 16(%%r12)\n\t"
      "mulx 24(%%r13), %%r9, %%r8\n\t"
      "movq 24(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 24(%%r12)\n\t"
      "mulx 32(%%r13), %%r9, %%r10\n\t"
      "movq 32(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 32(%%r12)\n\t"
      "mulx 40(%%r13), %%r9, %%r8\n\t"
      "movq 40(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 40(%%r12)\n\t"
      "mulx 48(%%r13), %%r9, %%r10\n\t"
      "movq 48(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r8, %%r11\n\t"
      "movq %%r11, 48(%%r12)\n\t"
      "mulx 56(%%r13), %%r9, %%r8\n\t"
      "movq 56(%%r12), %%r11\n\t"
      "adcx %%r9, %%r11\n\t"
      "adox %%r10, %%r11\n\t"
      "movq %%r11, 56(%%r12)\n\t"
      "leaq 64(%%r13), %%r13\n\t"
      "leaq 64(%%r12), %%r12\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movl $0, %%r9d\n\t"
      "adcx %%r9, %%r8\n\t"
      "adox %%r9, %%r8\n\t"
      // r12 now points at t[i + num]: add the row carry and the carry bit.
      "movq (%%r12), %%r11\n\t"
      "addq %%r8, %%r11\n\t"
      "adcq $0, %%r9\n\t"
      "addq %[cb], %%r11\n\t"
      "adcq $0, %%r9\n\t"
      "movq %%r11, (%%r12)\n\t"
      "movq %%r9, %[cb]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "decq %[rows]\n\t"
      "jnz 3b\n\t"
      : [t] "+r"(t), [rows] "+r"(rows), [cb] "+r"(carry_bit)
      : [np] "m"(np), [n0] "m"(n0), [blocks] "m"(blocks)
      : "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory");
  return carry_bit;
}
#endif

#if QUZLC_BN_REDC8
// Eight rows of the reduction with the running window in registers (see
// tools/make_bn_redc8.py): tp points at word i of the 2 num-word sum, num a
// multiple of 8. Returns the carry into word i + num + 8. (Address-sanitizer
// builds, short of registers, take the row loop instead.)
inline BN_ULONG mulx_redc8_group(BN_ULONG *tp, const BN_ULONG *np, BN_ULONG n0, size_t blocks) {
  BN_ULONG mk[8];
  BN_ULONG carry = 0;
  const BN_ULONG zero = 0;
  __asm__ volatile(
#include "bn/kernels/mulx_redc8.inc"
      : [tp] "+r"(tp), [np] "+r"(np), [blocks] "+r"(blocks), [mk] "=m"(mk), [carry] "+r"(carry)
      : [n0] "m"(n0), [zero] "m"(zero)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
        "memory");
  return carry;
}
#endif

#if QUZLC_BN_REDC8
// t[tp..) += n[0..8 blocks) * mk (eight multiplier words), the same pass as
// the reduction with the multipliers given. Returns the carry into word
// 8 blocks + 8 of tp.
inline BN_ULONG mulx_mac8_group(BN_ULONG *tp, const BN_ULONG *np, const BN_ULONG *mk,
                                size_t blocks) {
  BN_ULONG carry = 0;
  const BN_ULONG zero = 0;
  // A local copy: addressed from the stack pointer, it needs no register.
  BN_ULONG mkl[8];
  memcpy(mkl, mk, sizeof(mkl));
  __asm__ volatile(
#include "bn/kernels/mulx_mac8.inc"
      : [tp] "+r"(tp), [np] "+r"(np), [blocks] "+r"(blocks), [carry] "+r"(carry)
      : [mk] "m"(mkl), [zero] "m"(zero)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
        "memory");
  wipe_words(mkl, 8);
  return carry;
}
#endif

#if QUZLC_BN_REDC8
// out[0..16) = sum_{i<j<8} a_i a_j 2^(64 (i + j)) (see tools/make_bn_sqr8.py).
inline void mulx_sqr8_cross(BN_ULONG *out, const BN_ULONG *a) {
  const BN_ULONG zero = 0;
  __asm__ volatile(
#include "bn/kernels/mulx_sqr8.inc"
      :
      : [out] "r"(out), [a] "r"(a), [zero] "m"(zero)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
        "memory");
}
#endif

// t (2 num words, destroyed) reduced into rp: rp = t / R mod n, below R.
// Inlined so that a constant width reaches the scratch sizes and wipes.
__attribute__((target("bmi2,adx"), always_inline)) inline void reduce(BN_ULONG *rp, BN_ULONG *t, const BN_ULONG *np,
                                                BN_ULONG n0, size_t num) {
  BN_ULONG carry = 0;
  if (num % 8 == 0) {
#if QUZLC_BN_REDC8
    // Each pass's carry belongs at word i + num + 8. No later pass computes
    // its multipliers from those words (they are all at or above num + 8),
    // so the carries are collected and added in one chain at the end.
    BN_ULONG cv[BN_MONTGOMERY_MAX_WORDS / 8];
    for (size_t i = 0; i + 8 < num; i += 8) cv[i / 8] = mulx_redc8_group(t + i, np, n0, num / 8);
    carry = mulx_redc8_group(t + num - 8, np, n0, num / 8);
    carry += add_group_carries_asm(t + num + 8, cv, num / 8 - 1);
    wipe_words(cv, num / 8);
#else
    carry = mulx_reduce8(t, np, n0, num);
#endif
  } else if (num % 4 == 0) {
    carry = mulx_reduce(t, np, n0, num);
  } else {
    for (size_t i = 0; i < num; i++) {
      const BN_ULONG m = t[i] * n0;
      const BN_ULONG cc = mul_add_row(t + i, np, num, m);
      u128 s = static_cast<u128>(t[i + num]) + cc + carry;
      t[i + num] = static_cast<BN_ULONG>(s);
      carry = static_cast<BN_ULONG>(s >> 64);
    }
  }
  // Constant-time final subtraction on the upper half.
  if (num % 8 == 0) {
    final_sub8_asm(rp, t + num, carry, t, np, num);
  } else {
    final_sub_asm(rp, t + num, carry, t, np, num);
  }
}

#if QUZLC_BN_REDC8
// The eight-word-block paths (num a multiple of 8). Called with a constant
// width for 1024-bit moduli, where the calls, clears and wipes around the
// passes are a sizeable part of the work.
__attribute__((target("bmi,bmi2,adx"), always_inline)) inline void mont_mul_blocks8(
    BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, BN_ULONG n0,
    size_t num) {
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS];
  // a * b[8I..8I+8) per pass, the window in registers.
  // Each pass's carry belongs at word i + num + 8: collected and added in
  // one chain at the end (the last pass's carry is zero, the product
  // fitting in 2 num words).
  BN_ULONG cv[BN_MONTGOMERY_MAX_WORDS / 8];
  zero_words(t, 2 * num);
  for (size_t i = 0; i < num; i += 8) cv[i / 8] = mulx_mac8_group(t + i, ap, bp + i, num / 8);
  add_group_carries_asm(t + num + 8, cv, num / 8 - 1);
  wipe_words(cv, num / 8);
  reduce(rp, t, np, n0, num);
  wipe_words(t, 2 * num);
}

__attribute__((target("bmi,bmi2,adx"), always_inline)) inline void mont_sqr_blocks8(
    BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0, size_t num) {
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS];
  // In eight-word blocks A_I, every pass with the window in registers:
  // the cross products inside each block (stored: the blocks' ranges of
  // t do not overlap), then the blocks above the diagonal added on top.
  const size_t nb = num / 8;
  for (size_t I = 0; I < nb; I++) mulx_sqr8_cross(t + 16 * I, ap + 8 * I);
  // Block row I lands at word 16 I + 8 and leaves its carry at word
  // 8 I + num + 8; the carries are added in one chain.
  BN_ULONG cv[BN_MONTGOMERY_MAX_WORDS / 8];
  for (size_t I = 0; I + 1 < nb; I++) {
    cv[I] = mulx_mac8_group(t + 16 * I + 8, ap + 8 * (I + 1), ap + 8 * I, nb - I - 1);
  }
  add_group_carries_asm(t + num + 8, cv, nb - 1);
  wipe_words(cv, nb);
  double_add_squares_asm(t, ap, num);
  reduce(rp, t, np, n0, num);
  wipe_words(t, 2 * num);
}
#endif

}  // namespace

__attribute__((target("bmi,bmi2,adx"))) void mont_mul_mulx(BN_ULONG *rp, const BN_ULONG *ap,
                                                           const BN_ULONG *bp,
                                                           const BN_ULONG *np, BN_ULONG n0,
                                                           size_t num) {
#if QUZLC_BN_REDC8
  if (num == 16) {
    mont_mul_blocks8(rp, ap, bp, np, n0, 16);
    return;
  }
  if (num % 8 == 0) {
    mont_mul_blocks8(rp, ap, bp, np, n0, num);
    return;
  }
#endif
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS];
  memset(t, 0, num * sizeof(BN_ULONG));
  for (size_t i = 0; i < num; i++) t[i + num] = mul_add_row(t + i, ap, num, bp[i]);
  reduce(rp, t, np, n0, num);
  ZIDUVUD_cleanse(t, 2 * num * sizeof(BN_ULONG));
}

__attribute__((target("bmi,bmi2,adx"))) void mont_sqr_mulx(BN_ULONG *rp, const BN_ULONG *ap,
                                                           const BN_ULONG *np, BN_ULONG n0,
                                                           size_t num) {
#if QUZLC_BN_REDC8
  if (num == 16) {
    mont_sqr_blocks8(rp, ap, np, n0, 16);
    return;
  }
  if (num % 8 == 0) {
    mont_sqr_blocks8(rp, ap, np, n0, num);
    return;
  }
#endif
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS + 4];
  // Cross products a[i] * a[j], i < j, each once, then doubled with the
  // squares of the words added.
  memset(t, 0, (2 * num + 4) * sizeof(BN_ULONG));
  BN_ULONG a_pad[BN_MONTGOMERY_MAX_WORDS + 4];
  memcpy(a_pad, ap, num * sizeof(BN_ULONG));
  memset(a_pad + num, 0, 4 * sizeof(BN_ULONG));
  mulx_cross_products(t, a_pad, num);
  double_add_squares_asm(t, ap, num);
  reduce(rp, t, np, n0, num);
  ZIDUVUD_cleanse(t, (2 * num + 4) * sizeof(BN_ULONG));
  ZIDUVUD_cleanse(a_pad, num * sizeof(BN_ULONG));
}

}  // namespace quzlc::bn_kernels
