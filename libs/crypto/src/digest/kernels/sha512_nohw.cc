// Portable SHA-512 compression (FIPS 180-4 6.4.2) with a 16-word schedule ring.
#include "digest/kernels/sha2_rounds.h"

void sha512_block_data_order_nohw(uint64_t state[8], const uint8_t *data, size_t num) {
  quzlc::digest::sha2_blocks_portable<quzlc::digest::Sha512>(state, data, num);
}
