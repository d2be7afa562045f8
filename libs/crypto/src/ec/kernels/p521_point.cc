// P-521 point doubling on Jacobian points of 27 words (x, y, z held plainly,
// below p): the MULX form and the `_alt` form, equal words. Constant time:
// one straight-line sequence for every input, infinity included.
#include "ec/kernels/p521_field.h"
#include "ec/kernels/p521_kernels.h"

extern "C" {

__attribute__((target("bmi2,adx"))) void p521_jdouble(uint64_t p3[27], const uint64_t p1[27]) {
  quzlc::p521f::jdouble<true, true>(p3, p1);
}
void p521_jdouble_alt(uint64_t p3[27], const uint64_t p1[27]) {
  quzlc::p521f::jdouble<false, true>(p3, p1);
}

} // extern "C"
