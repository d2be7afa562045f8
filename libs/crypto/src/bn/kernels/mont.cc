// Montgomery multiplication and squaring kernels, and the constant-time
// table access of the fixed-window exponentiation.
//
// Every kernel ends with the same constant-time step: d = T - n over all
// words, then a word-by-word mask selection between T and d made from the
// carry word of T minus the borrow. For inputs below R the result is below R
// and congruent to a*b/R; for inputs below n it is fully reduced.
#include <string.h>

#include "bn/internal.h"
#include "bn/kernels/mont_core.h"

using namespace quzlc;

extern "C" {

int bn_mul_mont_nohw(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                     const BN_ULONG *n0, size_t num) {
  bn_kernels::mont_mul_portable(rp, ap, bp, np, n0[0], num);
  return 1;
}

int bn_mul4x_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                  const BN_ULONG *n0, size_t num) {
  bn_kernels::mont_mul_4x(rp, ap, bp, np, n0[0], num);
  return 1;
}

int bn_mulx4x_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                   const BN_ULONG *n0, size_t num) {
  bn_kernels::mont_mul_mulx(rp, ap, bp, np, n0[0], num);
  return 1;
}

int bn_sqr8x_mont(BN_ULONG *rp, const BN_ULONG *ap, BN_ULONG mulx_adx_capable,
                  const BN_ULONG *np, const BN_ULONG *n0, size_t num) {
  if (mulx_adx_capable) {
    bn_kernels::mont_sqr_mulx(rp, ap, np, n0[0], num);
  } else {
    bn_kernels::mont_sqr_portable(rp, ap, np, n0[0], num);
  }
  return 1;
}

void bn_scatter5(const BN_ULONG *inp, size_t num, BN_ULONG *table, size_t power) {
  for (size_t i = 0; i < num; i++) table[i * 32 + power] = inp[i];
}

void bn_gather5(BN_ULONG *out, size_t num, const BN_ULONG *table, size_t power) {
  bn_kernels::gather5(out, num, table, power);
}

int bn_mul_mont_gather5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table,
                        const BN_ULONG *np, const BN_ULONG *n0, int num, int power) {
  bn_kernels::mul_mont_gather5(rp, ap, table, np, n0[0], static_cast<size_t>(num),
                               static_cast<size_t>(power));
  return 1;
}

int bn_power5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table, const BN_ULONG *np,
              const BN_ULONG *n0, int num, int power) {
  bn_kernels::power5(rp, ap, table, np, n0[0], static_cast<size_t>(num),
                     static_cast<size_t>(power));
  return 1;
}

}  // extern "C"
