// Internal interface of the prime code (prime.cc).
#pragma once

#include <stdint.h>

#include <array>

#include <quzlc/bn.h>

namespace quzlc {

using PrimeTable = std::array<uint16_t, 1024>;

// The first 1024 primes, 2 to 8161 (trial division uses entries 1 to 511
// for numbers of at most 16 words, 1 to 1023 above).
const PrimeTable &bn_small_primes();

}  // namespace quzlc
