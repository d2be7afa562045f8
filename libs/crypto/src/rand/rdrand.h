// The processor's random-word fill: one RDRAND per 8 bytes, no retry inside
// a call. The step that runs the instruction can be swapped for tests.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <quzlc/base.h>

extern "C" {

// One RDRAND draw: 1 with the word in *out when the processor reports
// success (carry set), 0 otherwise.
typedef int (*rdrand_step_fn)(uint64_t *out);

// Fills len bytes (a multiple of 8, 0 allowed) with RDRAND words: 1 when
// every word was filled, 0 at the first failed draw or at a word 0 or
// 2^64 - 1 (a known processor fault returns all ones with success). Words
// stored before a failure stay; the whole buffer is then unusable. The
// caller checks that the processor has RDRAND.
QUZLC_EXPORT int CRYPTO_rdrand_multiple8(uint8_t *buf, size_t len);

// The same loop over another step.
QUZLC_EXPORT int CRYPTO_rdrand_multiple8_with_step_FOR_TESTING(rdrand_step_fn step, uint8_t *buf, size_t len);

}  // extern "C"

namespace quzlc::rand {

template <class Step>
inline int rdrand_multiple8_loop(Step step, uint8_t *buf, size_t len) {
  while (len >= 8) {
    uint64_t v;
    if (step(&v) != 1) return 0;
    if (v == 0 || v == ~uint64_t{0}) return 0;
    // Little-endian store of the word (x86-64).
    memcpy(buf, &v, 8);
    buf += 8;
    len -= 8;
  }
  return 1;
}

}  // namespace quzlc::rand
