// Scalars modulo the edwards25519 group order n: reduction of any length and
// the multiply-add of signing, in a MULX/ADCX/ADOX form and a base form
// (MUL/ADD/ADC) with equal words. Neither branches nor indexes on values.
#include <quzlc/mem.h>

#include "curve25519/field64.h"
#include "curve25519/internal.h"

namespace {

using quzlc::f25519::adc;
using quzlc::f25519::W4;

// x y + c as eight words: the accumulator starts with c and takes the rows
// of x y on the two carry chains (high halves on ADCX, low halves on ADOX).
// c is added with the first row, x[0] y; each row's top word takes both
// chains' carries, and no carry leaves the eighth word (the sum is below
// 2^512).
[[gnu::always_inline]] inline void madd_product_mulx_n25519(uint64_t w[8], const uint64_t x[4],
                                                            const uint64_t y[4],
                                                            const uint64_t c[4]) {
  uint64_t r0 = c[0], r1 = c[1], r2 = c[2], r3 = c[3], r4, r5, r6, r7, h, l, z;
  __asm__(
      "xorl %k[z], %k[z]\n\t"
      "movq %[x0], %%rdx\n\t"
      "mulxq %[y0], %[l], %[h]\n\t"
      "adoxq %[l], %[r0]\n\t"
      "adcxq %[h], %[r1]\n\t"
      "mulxq %[y1], %[l], %[h]\n\t"
      "adoxq %[l], %[r1]\n\t"
      "adcxq %[h], %[r2]\n\t"
      "mulxq %[y2], %[l], %[h]\n\t"
      "adoxq %[l], %[r2]\n\t"
      "adcxq %[h], %[r3]\n\t"
      "mulxq %[y3], %[l], %[r4]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[z], %[r4]\n\t"
      "adoxq %[z], %[r4]\n\t"
      "movq %[x1], %%rdx\n\t"
      "mulxq %[y0], %[l], %[h]\n\t"
      "adoxq %[l], %[r1]\n\t"
      "adcxq %[h], %[r2]\n\t"
      "mulxq %[y1], %[l], %[h]\n\t"
      "adoxq %[l], %[r2]\n\t"
      "adcxq %[h], %[r3]\n\t"
      "mulxq %[y2], %[l], %[h]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "mulxq %[y3], %[l], %[r5]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[z], %[r5]\n\t"
      "adoxq %[z], %[r5]\n\t"
      "movq %[x2], %%rdx\n\t"
      "mulxq %[y0], %[l], %[h]\n\t"
      "adoxq %[l], %[r2]\n\t"
      "adcxq %[h], %[r3]\n\t"
      "mulxq %[y1], %[l], %[h]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "mulxq %[y2], %[l], %[h]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[h], %[r5]\n\t"
      "mulxq %[y3], %[l], %[r6]\n\t"
      "adoxq %[l], %[r5]\n\t"
      "adcxq %[z], %[r6]\n\t"
      "adoxq %[z], %[r6]\n\t"
      "movq %[x3], %%rdx\n\t"
      "mulxq %[y0], %[l], %[h]\n\t"
      "adoxq %[l], %[r3]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "mulxq %[y1], %[l], %[h]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[h], %[r5]\n\t"
      "mulxq %[y2], %[l], %[h]\n\t"
      "adoxq %[l], %[r5]\n\t"
      "adcxq %[h], %[r6]\n\t"
      "mulxq %[y3], %[l], %[r7]\n\t"
      "adoxq %[l], %[r6]\n\t"
      "adcxq %[z], %[r7]\n\t"
      "adoxq %[z], %[r7]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [h] "=&r"(h), [l] "=&r"(l),
        [z] "=&r"(z)
      : [x0] "m"(x[0]), [x1] "m"(x[1]), [x2] "m"(x[2]), [x3] "m"(x[3]), [y0] "m"(y[0]),
        [y1] "m"(y[1]), [y2] "m"(y[2]), [y3] "m"(y[3])
      : "rdx", "cc");
  w[0] = r0, w[1] = r1, w[2] = r2, w[3] = r3, w[4] = r4, w[5] = r5, w[6] = r6, w[7] = r7;
}

// The same eight words column by column: the products of each column and
// the carries into it summed in three words, c added into the first four
// columns.
[[gnu::always_inline]] inline void madd_product_alt_n25519(uint64_t w[8], const uint64_t x[4],
                                                           const uint64_t y[4],
                                                           const uint64_t c[4]) {
  using u128 = unsigned __int128;
  uint64_t acc0 = 0, acc1 = 0, acc2 = 0;  // the running column sum, 192 bits
  for (int col = 0; col < 7; col++) {
    if (col < 4) {
      unsigned char cf = adc(0, acc0, c[col], &acc0);
      cf = adc(cf, acc1, 0, &acc1);
      acc2 += cf;
    }
    for (int i = 0; i < 4; i++) {
      const int j = col - i;
      if (j < 0 || j > 3) continue;  // public loop bounds
      const u128 p = static_cast<u128>(x[i]) * y[j];
      unsigned char cf = adc(0, acc0, static_cast<uint64_t>(p), &acc0);
      cf = adc(cf, acc1, static_cast<uint64_t>(p >> 64), &acc1);
      acc2 += cf;
    }
    w[col] = acc0;
    acc0 = acc1, acc1 = acc2, acc2 = 0;
  }
  w[7] = acc0;
}

}  // namespace

extern "C" {

void bignum_mod_n25519(uint64_t z[4], uint64_t k, const uint64_t *x) {
  quzlc::c25519::mod_n25519(z, static_cast<size_t>(k), x);
}

__attribute__((target("bmi2,adx"))) void bignum_madd_n25519(uint64_t z[4], const uint64_t x[4],
                                                             const uint64_t y[4],
                                                             const uint64_t c[4]) {
  uint64_t w[8];
  madd_product_mulx_n25519(w, x, y, c);
  quzlc::c25519::mod_n25519(z, 8, w);
  ZIDUVUD_cleanse(w, sizeof(w));
}

void bignum_madd_n25519_alt(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                            const uint64_t c[4]) {
  uint64_t w[8];
  madd_product_alt_n25519(w, x, y, c);
  quzlc::c25519::mod_n25519(z, 8, w);
  ZIDUVUD_cleanse(w, sizeof(w));
}

}  // extern "C"
