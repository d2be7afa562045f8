/*
 * Gathers the functions and sizes of ML-DSA-44, 65 and 87 in one constant table, looked up by set
 * number.
 */
#include <quzlc/mldsa.h>

#include "mldsa/internal.h"

#include "test_util.h"

namespace mldsa_test {

#define SET(N, OMEGA, K, HINT)                                                                                      \
  {N, MLDSA##N##_PUBLIC_KEY_BYTES, MLDSA##N##_PRIVATE_KEY_BYTES, MLDSA##N##_SIGNATURE_BYTES,                        \
   ml_dsa_##N##_keypair_internal, ml_dsa_##N##_pack_pk_from_sk, ml_dsa_##N##_sign, ml_dsa_extmu_##N##_sign,         \
   ml_dsa_##N##_sign_internal, ml_dsa_extmu_##N##_sign_internal, ml_dsa_##N##_verify, ml_dsa_extmu_##N##_verify, \
   ml_dsa_##N##_verify_internal, OMEGA, K, HINT}

// HINT is the signature length less OMEGA and K: 2420 - 80 - 4 = 2336.
static const Set kSets[3] = {SET(44, 80, 4, 2336), SET(65, 55, 6, 3248), SET(87, 75, 8, 4544)};

const Set *all_sets() { return kSets; }
// A number other than 44 or 65 selects the ML-DSA-87 row.
const Set &set_for(int n) { return n == 44 ? kSets[0] : n == 65 ? kSets[1] : kSets[2]; }

}  // namespace mldsa_test
