// The Montgomery kernels' shared cores (not exported). Each computes
// r = a * b / 2^(64 num) mod n (squaring: a * a) and ends with the
// constant-time conditional subtraction; num <= BN_MONTGOMERY_MAX_WORDS.
#pragma once

#include <quzlc/bn.h>

namespace quzlc::bn_kernels {

void mont_mul_portable(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                       const BN_ULONG *np, BN_ULONG n0, size_t num);
void mont_mul_4x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                 BN_ULONG n0, size_t num);
void mont_mul_mulx(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                   BN_ULONG n0, size_t num);
void mont_sqr_portable(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0,
                       size_t num);
void mont_sqr_mulx(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0,
                   size_t num);

// Interleaved 32-entry table: word j of entry k at table[32 j + k]. Every
// entry is read; power only changes mask contents.
void gather5(BN_ULONG *out, size_t num, const BN_ULONG *table, size_t power);
void mul_mont_gather5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table,
                      const BN_ULONG *np, BN_ULONG n0, size_t num, size_t power);
void power5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table, const BN_ULONG *np,
            BN_ULONG n0, size_t num, size_t power);

}  // namespace quzlc::bn_kernels
