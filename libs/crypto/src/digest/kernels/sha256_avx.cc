// SHA-256 with an AVX (VEX-encoded) message schedule.
#define SHA256_VEC_TARGET "avx"
#define SHA256_VEC_NAME sha256_block_data_order_avx
#define VEC_CLEAR_REGISTERS quzlc::digest::clear_ymm_registers
#include "digest/kernels/sha256_vec128.inc"
