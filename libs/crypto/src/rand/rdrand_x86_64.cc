// RDRAND word fill (see rand/rdrand.h).
#include "rand/rdrand.h"

#include <immintrin.h>

namespace {

// Draws words with the RDRAND instruction and passes them to the shared fill loop; the target
// attribute enables the instruction for single functions, without a file-wide compiler flag.
[[gnu::target("rdrnd")]] inline int rdrand_step(uint64_t *out) {
  unsigned long long v;
  if (!_rdrand64_step(&v)) return 0;
  *out = v;
  return 1;
}

}  // namespace

[[gnu::target("rdrnd")]] int CRYPTO_rdrand_multiple8(uint8_t *buf, size_t len) {
  return quzlc::rand::rdrand_multiple8_loop(rdrand_step, buf, len);
}

int CRYPTO_rdrand_multiple8_with_step_FOR_TESTING(rdrand_step_fn step, uint8_t *buf, size_t len) {
  return quzlc::rand::rdrand_multiple8_loop(step, buf, len);
}
