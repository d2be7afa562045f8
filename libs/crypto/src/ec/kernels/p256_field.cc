// The P-256 field entry points: Montgomery product and square in the
// MULX/ADCX/ADOX form or the base form, chosen at each call from word 2 of
// the capability vector (BMI2 and ADX both: mask 0x80100), and negation.
#include "core/cpucap.h"
#include "ec/kernels/p256_kernels.h"
#include "ec/kernels/p256_field.h"

namespace quzlc::p256f {

__attribute__((target("bmi2,adx"))) void mul_mont_x(uint64_t r[4], const uint64_t a[4],
                                                     const uint64_t b[4]) {
  mul_mont<true>(r, a, b);
}
void mul_mont_base(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  mul_mont<false>(r, a, b);
}
__attribute__((target("bmi2,adx"))) void sqr_mont_x(uint64_t r[4], const uint64_t a[4]) {
  sqr_mont<true>(r, a);
}
void sqr_mont_base(uint64_t r[4], const uint64_t a[4]) { sqr_mont<false>(r, a); }

bool use_mulx() { return (cpucap_word(2) & 0x80100u) == 0x80100u; }

}  // namespace quzlc::p256f

extern "C" {

void ecp_nistz256_mul_mont(uint64_t res[4], const uint64_t a[4], const uint64_t b[4]) {
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::mul_mont_x(res, a, b);
  } else {
    quzlc::p256f::mul_mont_base(res, a, b);
  }
}

void ecp_nistz256_sqr_mont(uint64_t res[4], const uint64_t a[4]) {
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::sqr_mont_x(res, a);
  } else {
    quzlc::p256f::sqr_mont_base(res, a);
  }
}

void ecp_nistz256_neg(uint64_t res[4], const uint64_t a[4]) { quzlc::p256f::neg(res, a); }

}  // extern "C"
