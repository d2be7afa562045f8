/*
 * Defines the two vectorised modular exponentiation entry points with bodies that only abort, so
 * references to them link but a call ends the process.
 */
#include "bn/internal.h"
extern "C" {
void RSAZ_1024_mod_exp_avx2(BN_ULONG *, const BN_ULONG *, const BN_ULONG *, const BN_ULONG *,
                            const BN_ULONG *, BN_ULONG, BN_ULONG *) { abort(); }
int RSAZ_mod_exp_avx512_x2(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *,
                           const uint64_t *, uint64_t, uint64_t *, const uint64_t *,
                           const uint64_t *, const uint64_t *, const uint64_t *, uint64_t, int) { abort(); }
}
