// The AVX-512 IFMA exponentiation's algorithm on a scalar model of the
// 52-bit multiply-add instructions: same digit form, table, windows and
// final steps, so that tests check the algorithm on any processor. Not a
// production path.
#pragma once

#include <stdint.h>

namespace quzlc {

int rsaz_mod_exp_x2_model(uint64_t *res1, const uint64_t *base1, const uint64_t *exp1,
                          const uint64_t *m1, const uint64_t *rr1, uint64_t k0_1,
                          uint64_t *res2, const uint64_t *base2, const uint64_t *exp2,
                          const uint64_t *m2, const uint64_t *rr2, uint64_t k0_2, int bits);

// One almost Montgomery product on the scalar model (d digits in slot
// words), for the tests' comparison with the IFMA kernels.
void rsaz_amm52_model(uint64_t *res, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                      uint64_t k0, int d, int slot);

// The pair layout the IFMA exponentiation keeps its pairs in (digit k of
// half h at word 8 (k / 4) + 4 h + k % 4; slot a multiple of 4), and the
// table lookup in that layout (AVX-512 IFMA code: only where the processor
// has it), for the tests.
void rsaz_pair_pack(uint64_t *out, const uint64_t *in, int slot);
void rsaz_pair_unpack(uint64_t *out, const uint64_t *in, int slot);
void rsaz_pair_lookup(uint64_t *out, const uint64_t *table, int idx1, int idx2, int slot);

}  // namespace quzlc
