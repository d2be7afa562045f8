// P-384 Jacobian point doubling (a = -3) on Montgomery-form coordinates:
// five squarings and three products, x3 = M^2 - 2 S, y3 = M (S - x3) - 8 y^4,
// z3 = 2 y z with M = 3 (x + z^2)(x - z^2) and S = 4 x y^2, the multiples
// folded into three linear forms. A MULX form and a MUL form with equal
// words; straight-line code, the input read before the output is written.
#include <cstring>

#include "ec/kernels/p384_field.h"
#include "ec/kernels/p384_kernels.h"

namespace {

namespace f = quzlc::p384f;

template <bool kMulx>
[[gnu::always_inline]] inline void p384dbl_body(uint64_t out[18],
                                                const uint64_t in[18]) {
  const uint64_t *x = in, *y = in + 6, *z = in + 12;
  uint64_t zz[6], yy[6], xp[6], xm[6], m[6], c[6], mm[6], s[6], e[6], y4[6],
      em[6];
  uint64_t x3[6], y3[6], z3[6];
  f::p384_montmul<kMulx>(zz, z, z);
  f::p384_montmul<kMulx>(yy, y, y);
  f::p384_weak_add(xp, x, zz);
  f::p384_sub(xm, x, zz);
  f::p384_montmul<kMulx>(m, xp, xm);
  f::p384_add(c, y, z);
  f::p384_montmul<kMulx>(mm, m, m);
  f::p384_montmul<kMulx>(s, x, yy);
  f::p384_montmul<kMulx>(c, c, c);
  f::p384_linear(e, 12, s, 9, mm);
  f::p384_sub(c, c, zz);
  f::p384_montmul<kMulx>(y4, yy, yy);
  f::p384_sub(z3, c, yy);
  f::p384_montmul<kMulx>(em, e, m);
  f::p384_linear(x3, 4, s, 1, e);
  f::p384_linear(y3, 3, em, 8, y4);
  std::memcpy(out, x3, 48);
  std::memcpy(out + 6, y3, 48);
  std::memcpy(out + 12, z3, 48);
}

} // namespace

extern "C" {

__attribute__((target("bmi2,adx"))) void
p384_montjdouble(uint64_t out[18], const uint64_t in[18]) {
  p384dbl_body<true>(out, in);
}

void p384_montjdouble_alt(uint64_t out[18], const uint64_t in[18]) {
  p384dbl_body<false>(out, in);
}

} // extern "C"
