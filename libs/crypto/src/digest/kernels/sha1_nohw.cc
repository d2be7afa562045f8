// Portable SHA-1 compression (FIPS 180-4 6.1.2) with a 16-word schedule ring.
#include "digest/kernels/kernels.h"
#include "digest/kernels/sha1_rounds.h"

using namespace quzlc::digest;

// Computes the schedule while the rounds run, so it relies on sha1_rounds asking for each t once
// and in ascending order.
void sha1_block_data_order_nohw(uint32_t state[5], const uint8_t *data, size_t num) {
  static constexpr uint32_t kK[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};
  uint32_t w[16];
  run_blocks<uint32_t, 5, 64>(state, data, num, [&w](uint32_t s[5], const uint8_t *block)
                                                    __attribute__((always_inline)) {
    sha1_rounds(s, [&w, block](int t) __attribute__((always_inline)) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t] = load_be32(block + 4 * t);
      } else {
        // Modulo 16, t + 13 is t - 3, and slot t & 15 still holds W[t - 16]. For t = 16 this reads
        // slots 13, 8, 2 and 0, then overwrites slot 0.
        wt = w[t & 15] = rotl32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      }
      return wt + kK[t / 20];
    });
  });
  wipe_scratch(w, sizeof(w));
}
