// Portable SHA-256 compression (FIPS 180-4 6.2.2) with a 16-word schedule ring.
#include "digest/kernels/sha2_rounds.h"

void sha256_block_data_order_nohw(uint32_t state[8], const uint8_t *data, size_t num) {
  quzlc::digest::sha2_blocks_portable<quzlc::digest::Sha256>(state, data, num);
}
