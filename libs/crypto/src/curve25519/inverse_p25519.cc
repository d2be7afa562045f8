// The divstep inversion modulo 2^255 - 19 for the ladder kernels, one copy
// per form. Kept out of the ladder's file: unlike the ladder, its four
// parallel matrix updates gain from the straight-line vectoriser.
#include "curve25519/divstep.h"
#include "curve25519/internal.h"

namespace quzlc::c25519 {

__attribute__((target("bmi2,adx"))) void inverse_p25519_mulx(uint64_t out[4],
                                                              const uint64_t z[4]) {
  divstep::inverse_p25519(out, z);
}

void inverse_p25519_alt(uint64_t out[4], const uint64_t z[4]) { divstep::inverse_p25519(out, z); }

}  // namespace quzlc::c25519
